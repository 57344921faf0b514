/*
 * Installs the Codex command-line tool and Claude Code, reporting each stage through the
 * application's event channel. Both entry points first take the configuration lock and then open
 * an EnvironmentMutation, so no other holder of that lock runs alongside and cached probes go
 * stale. After the npm step they load the manifest, add a receipt for the program and then set up
 * PATH, in that order, so that a PATH failure does not lose the receipt. Blocking checks run on
 * the runtime's pool while the calling thread waits for them.
 */
#include "app/configuration/agents/install.h"

#include <openssl/evp.h>

#include <algorithm>
#include <exception>
#include <fstream>
#include <memory>

#include "agents/detection.h"
#include "agents/path_setup.h"
#include "app/additional_clients/page.h"
#include "app/configuration/agents/blocking.h"
#include "app/configuration/agents/environment_cache.h"
#include "app/state.h"
#include "core/encoding.h"
#include "core/paths.h"
#include "core/runtime/runtime.h"

namespace kovra_app::agents {

namespace fs = std::filesystem;
namespace install = kovra_agents::install;
namespace manifest = kovra_agents::manifest;
using kovra_core::ErrorCode;
using kovra_core::KovraError;

namespace {

// Options given by the caller replace the defaults as a whole, so the two time limits below do not
// apply to them.
kovra_core::http::Client node_client(const InstallOptions& options) {
  if (options.http) return kovra_core::http::Client(*options.http);
  kovra_core::http::ClientOptions http;
  http.connect_timeout = std::chrono::seconds(20);
  http.timeout = std::chrono::seconds(30);
  return kovra_core::http::Client(http);
}

// ensure_on_path after a receipt was recorded: when PATH set-up fails the
// manifest (with the receipt) is still saved, then the set-up's error is
// returned.
Result<void> put_on_path(manifest::Manifest& m) {
  Result<std::vector<std::string>> notes = kovra_agents::path_setup::ensure_on_path(m);
  // The result of this save is dropped on purpose: the caller gets the PATH error, which came
  // first.
  if (!notes.ok()) {
    (void)m.save();
    return std::move(notes).error();
  }
  return {};
}

}  // namespace

kovra_core::json::Json to_json(const CodexSetupInstallResult& result) {
  kovra_core::json::Json out = kovra_core::json::Json::object();
  out["path"] = result.path.string();
  out["version"] = result.version;
  out["source"] = result.source;
  if (result.desktop) out["desktop"] = kovra_agents::codex_desktop::to_json(*result.desktop);
  out["cli"] = kovra_agents::codex_cli::to_json(result.cli);
  return out;
}

install::ProgressFn progress_events(state::App& app) {
  // The sender is copied: events go out as long as any receiver listens.
  return [events = app.events](const install::Progress& p) {
    (void)events.send(InstallProgress{p.stage, p.downloaded, p.total});
  };
}

// Compares whole components, so "/a/bin2/x" is not inside "/a/bin", which a plain text prefix test
// would accept. Normalising first folds "..": "/a/bin/../x" becomes "/a/x" and is outside. The
// comparison is purely lexical; links are not resolved and neither path needs to exist.
bool inside_folder(const fs::path& path, const fs::path& dir) {
  const fs::path p = path.lexically_normal();
  fs::path d = dir.lexically_normal();
  // "/a/bin/" ends in an empty component that no file below it would match, so it is cut to
  // "/a/bin".
  if (!d.has_filename()) d = d.parent_path();  // a trailing separator
  auto pi = p.begin();
  for (auto di = d.begin(); di != d.end(); ++di, ++pi) {
    if (pi == p.end() || *pi != *di) return false;
  }
  // Something must remain after the folder's components: the folder itself, written with or
  // without a trailing separator, does not count as inside.
  return pi != p.end() && !pi->empty();
}

std::optional<std::string> binary_sha256(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  if (!ctx || EVP_DigestInit_ex(ctx.get(), EVP_sha256(), nullptr) != 1) return std::nullopt;
  std::vector<char> buf(1 << 16);
  // The last read usually falls short and sets the fail state, yet gcount() still tells how many
  // bytes arrived. With 70000 bytes the loop hashes 65536 and then 4464 before it stops.
  while (in) {
    in.read(buf.data(), static_cast<std::streamsize>(buf.size()));
    if (in.gcount() > 0) EVP_DigestUpdate(ctx.get(), buf.data(), static_cast<std::size_t>(in.gcount()));
  }
  // Reaching the end also leaves the stream failed, so only bad() tells a real read error from a
  // normal finish; a partly read file must not yield a hash.
  if (in.bad()) return std::nullopt;
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int size = 0;
  if (EVP_DigestFinal_ex(ctx.get(), digest, &size) != 1) return std::nullopt;
  return kovra_core::encoding::hex_lower(
      std::string_view(reinterpret_cast<const char*>(digest), size));
}

// Doubt counts as changed: without a recorded hash, or when the file cannot be read now, the
// answer is true.
bool binary_changed_from_receipt(const fs::path& path, const std::optional<std::string>& recorded) {
  if (!recorded) return true;
  const std::optional<std::string> current = binary_sha256(path);
  return !current || *current != *recorded;
}

void record_installed_binary(manifest::Manifest& m, const CodexInstallResult& result,
                             const fs::path& bin_dir) {
  if (!inside_folder(result.path, bin_dir)) return;
  if (result.source == "existing installation") return;
  // The same key goes into the list and the hash map, so a path's hash can be found from its list
  // entry.
  const std::string key = kovra_core::encoding::utf8_lossy(result.path.string());
  // Installing again to the same path keeps one list entry while the hash below is replaced by
  // that of the new file.
  if (std::find(m.binaries.begin(), m.binaries.end(), key) == m.binaries.end())
    m.binaries.push_back(key);
  if (std::optional<std::string> hash = binary_sha256(result.path)) m.binary_sha256[key] = *hash;
}

Result<CodexCliInstallResult> install_codex_cli(state::App& app, const InstallOptions& options) {
  const kovra_core::http::Client client = node_client(options);
  install::CodexInstallOptions codex;
  codex.progress = progress_events(app);
  codex.node = options.node;
  codex.npm_limit = options.npm_limit;
  codex.package = options.codex_package;
  CodexCliInstallResult result =
      KOVRA_TRY(kovra_agents::codex_cli::install_or_update(client, codex, options.update));
  // Loaded only after the install succeeded, so a failed install returns before this function
  // touches the manifest.
  manifest::Manifest m = KOVRA_TRY(manifest::Manifest::load());
  record_installed_binary(m, CodexInstallResult{result.path, result.version, result.source},
                          kovra_core::paths::kovra_bin_dir());
  // On failure put_on_path has already saved the manifest and this returns its error; on success
  // the save below writes receipt and PATH changes together.
  KOVRA_TRY(put_on_path(m));
  KOVRA_TRY(m.save());
  return result;
}

Result<CodexSetupInstallResult> install_codex(state::App& app, const InstallOptions& options) {
  // The lambda bounds the lock and the mutation: both have ended before the additional clients'
  // cache is locked and reset below. Inside it the mutation is declared second and so ends first,
  // moving the counter while the configuration lock is still held.
  Result<CodexSetupInstallResult> done = [&]() -> Result<CodexSetupInstallResult> {
    auto held = app.config_lock.lock();
    const EnvironmentMutation mutation = EnvironmentMutation::begin();
    CodexCliInstallResult cli = KOVRA_TRY(install_codex_cli(app, options));
    app.emit(InstallProgress{"desktop-checking", 0, std::nullopt});
    // There is no desktop app here: its detection answers "not installed",
    // which is no failure of the command-line set-up.
    (void)kovra_agents::codex_desktop::detect();
    CodexSetupInstallResult reply;
    reply.path = cli.path;
    reply.version = cli.version;
    reply.source = cli.source;
    // Moved last, because the three lines above still read from it.
    reply.cli = std::move(cli);
    return reply;
  }();
  // The additional clients' Codex CLI row detects afresh, as after their own
  // installs; else the overview reports it missing for up to two minutes.
  if (done.ok()) kovra_app::additional_clients::cache().lock()->reset();
  return done;
}

// A usable existing copy ends the run early; otherwise Node.js and npm are checked, Node.js is
// installed if either falls short, and the package follows. The lock and the mutation cover even
// the early return, so cached probes go stale in that case too.
Result<CodexInstallResult> install_claude(state::App& app, const InstallOptions& options) {
  auto held = app.config_lock.lock();
  const EnvironmentMutation mutation = EnvironmentMutation::begin();
  const install::ProgressFn progress = progress_events(app);
  progress(install::Progress{"checking", 0, std::nullopt});

  const kovra_agents::Detection found =
      KOVRA_TRY(on_blocking_pool([] { return kovra_agents::claude::detect(); }));
  const fs::path bin = kovra_core::paths::kovra_bin_dir();
  // All three are needed for a reply; a detection that lacks its path or version goes on to a
  // fresh install.
  if (found.installed && found.path && found.version) {
    CodexInstallResult existing{*found.path, *found.version, "existing installation"};
    // PATH is set up only for a copy in the product's bin folder; one found elsewhere is reported
    // as it is.
    if (inside_folder(existing.path, bin)) {
      manifest::Manifest m = KOVRA_TRY(manifest::Manifest::load());
      KOVRA_TRY(kovra_agents::path_setup::ensure_on_path(m));
    }
    return existing;
  }

  // Started as a separate task so that the Node.js check can run while this thread waits for
  // npm's.
  auto node_task = kovra_core::runtime::Runtime::global().run_blocking(
      [] { return install::check_nodejs(); });
  const Result<install::ToolCheck> npm = on_blocking_pool([] { return install::check_npm(); });
  // Joined before either result is examined, so no error return leaves the task unjoined. If both
  // checks failed, the Node.js error is the one reported.
  Result<install::ToolCheck> node = joined(node_task, "");
  if (!node.ok()) return std::move(node).error();
  if (!npm.ok()) return npm.error();
  std::optional<fs::path> node_dir;
  // A recent enough Node.js is not sufficient: without a usable npm the install runs as well.
  if (!install::node_supports_claude(*node) || !npm->usable()) {
    progress(install::Progress{"node-install", 0, std::nullopt});
    const kovra_core::http::Client client = node_client(options);
    install::NodeInstallOptions node_options = options.node;
    node_options.minimum_major = 22;
    node_options.progress = progress;
    const install::NodeInstallResult installed =
        KOVRA_TRY(install::install_nodejs_minimum(client, node_options));
    // A hand-off to the user counts as not ready, and its message becomes the error text.
    if (!installed.ready || installed.manual_handoff)
      return KovraError(ErrorCode::NodeInstallRequired, installed.message);
    // The npm install runs on the Node.js that passed, not on an older one
    // that the search would find first (a system copy in /usr/bin).
    if (installed.node.executable && installed.node.executable->has_parent_path())
      node_dir = installed.node.executable->parent_path();
  }

  install::NpmInstallOptions npm_options{progress, options.npm_limit, options.claude_package};
  npm_options.node_dir = node_dir;
  // Two layers of failure: the outer Result tells that the task itself threw, the inner one is
  // npm's own outcome. Capturing by reference works because on_blocking_pool waits for the task
  // before it returns.
  const Result<Result<CodexInstallResult>> ran =
      on_blocking_pool([&] { return install::npm_install_claude_detailed(npm_options); });
  if (!ran.ok()) return ran.error();
  const CodexInstallResult result = KOVRA_TRY(Result<CodexInstallResult>(*ran));

  manifest::Manifest m = KOVRA_TRY(manifest::Manifest::load());
  record_installed_binary(m, result, bin);
  KOVRA_TRY(put_on_path(m));
  return result;
}

}  // namespace kovra_app::agents
