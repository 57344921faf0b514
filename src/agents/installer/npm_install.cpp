/*
 * Runs npm as a child process to install two command-line tools under the runtime folder and links
 * each program into the bin folder. Both installers check npm first, create a staging folder with
 * private configuration files, build the command with npm_command and turn a failed run into an
 * error whose npm text is masked. They differ in how the result goes live: Codex is written
 * straight into its lasting prefix, with one attempt per registry, while Claude Code is built in
 * staging, has to report a version, and only then replaces the previous prefix by rename.
 */
#include "agents/installer/npm_install.h"

#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <sstream>

#include "agents/detection.h"
#include "agents/installer/tool_check.h"
#include "agents/process.h"
#include "core/encoding.h"
#include "core/paths.h"
#include "core/redact.h"
#include "core/text.h"

namespace kovra_agents::install {

namespace fs = std::filesystem;
using kovra_core::ErrorCode;
using kovra_core::KovraError;
using kovra_core::Result;

namespace {

// An empty callback is skipped, so callers may leave options.progress unset.
void report(const ProgressFn& progress, std::string stage, std::uint64_t done = 0,
            std::optional<std::uint64_t> total = std::nullopt) {
  if (progress) progress(Progress{std::move(stage), done, total});
}

// runtime/<stem>XXXXXX with empty user.npmrc and global.npmrc in it, so the
// user's npm configuration files cannot redirect the install.
Result<fs::path> make_staging(std::string_view stem) {
  const fs::path runtime = kovra_core::paths::kovra_runtime_dir();
  std::error_code ec;
  fs::create_directories(runtime, ec);
  if (ec) return KovraError::io(ec);
  std::string name = (runtime / (std::string(stem) + "XXXXXX")).string();
  // mkdtemp replaces the six X's inside the buffer it is given, so it needs a mutable string, and
  // name holds the real path only after the call.
  if (::mkdtemp(name.data()) == nullptr) return KovraError::last_os_error();
  const fs::path staging = name;
  for (const char* file : {"user.npmrc", "global.npmrc"}) {
    std::ofstream out(staging / file, std::ios::binary | std::ios::trunc);
    if (!out) {
      // The error is taken before remove_all, whose own system calls could overwrite errno.
      const KovraError err = KovraError::last_os_error();
      fs::remove_all(staging, ec);
      return err;
    }
  }
  return staging;
}

std::vector<std::string> private_config_args(const fs::path& staging) {
  return {"--userconfig=" + (staging / "user.npmrc").string(),
          "--globalconfig=" + (staging / "global.npmrc").string()};
}

// npm's own folder is handed over as the first search folder, so that the node beside it is
// preferred when npm's launcher looks for one.
Command npm_command(const fs::path& npm, std::vector<std::string> args, const fs::path& prefix) {
  Command command = tool_command(npm);
  command.args = std::move(args);
  command.env = controlled_npm_environment(process::process_environment(), npm.parent_path().string(),
                                           prefix);
  return command;
}

// The bytes are made valid UTF-8 first, because a child process may print anything and the masking
// works on text.
std::string masked(std::string_view bytes) {
  return kovra_core::redact::full_mask(kovra_core::encoding::utf8_lossy(bytes));
}

std::string registry_stage(std::string_view registry) {
  if (registry == kNpmjsRegistry) return "npm-install-npmjs";
  if (registry == kNpmMirrorRegistry) return "npm-install-npmmirror";
  return "npm-install-custom";
}

// The failure of an install: the certificate message when npm's output
// names a certificate error, else `message`, which then goes under "log".
KovraError install_failure(std::string message, std::string_view npm_output) {
  // npm_output is searched unmasked, but only the matched constant from the code table leaves this
  // function. The message must already be masked by the caller, since it is stored as given.
  if (std::optional<std::string> reason = certificate_failure(npm_output)) {
    return KovraError(ErrorCode::DownloadFailed, std::string(kNpmCertificateMessage))
        .with("reason", *reason)
        .with("log", std::move(message));
  }
  return KovraError(ErrorCode::DownloadFailed, std::move(message));
}

// Compares path text without touching the disk. For dir /p/pkg, the path /p/pkg/../x normalizes to
// /p/x, whose relative form ../x is refused. The folder itself gives "." and counts as inside, so
// callers also test for a regular file.
bool is_inside(const fs::path& path, const fs::path& dir) {
  const fs::path rel = path.lexically_normal().lexically_relative(dir.lexically_normal());
  return !rel.empty() && *rel.begin() != "..";
}

}  // namespace

nlohmann::ordered_json to_json(const CodexInstallResult& result) {
  nlohmann::ordered_json out;
  out["path"] = result.path.string();
  out["version"] = result.version;
  out["source"] = result.source;
  return out;
}

std::optional<std::string> certificate_failure(std::string_view npm_output) {
  // OpenSSL's verification errors as Node.js names them, and its own for a
  // name the certificate does not cover.
  static constexpr std::string_view kCodes[] = {
      "SELF_SIGNED_CERT_IN_CHAIN",     "DEPTH_ZERO_SELF_SIGNED_CERT", "UNABLE_TO_GET_ISSUER_CERT_LOCALLY",
      "UNABLE_TO_GET_ISSUER_CERT",     "UNABLE_TO_VERIFY_LEAF_SIGNATURE", "CERT_UNTRUSTED",
      "CERT_SIGNATURE_FAILURE",        "CERT_HAS_EXPIRED",            "CERT_NOT_YET_VALID",
      "CERT_REVOKED",                  "ERR_TLS_CERT_ALTNAME_INVALID"};
  std::optional<std::pair<std::size_t, std::string_view>> first;
  for (std::string_view code : kCodes) {
    const std::size_t at = npm_output.find(code);
    if (at == std::string_view::npos) continue;
    // A code that is part of a longer word is another one.
    const auto word = [](char c) { return (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_'; };
    // UNABLE_TO_GET_ISSUER_CERT is also the start of UNABLE_TO_GET_ISSUER_CERT_LOCALLY. There the
    // character after the match is an underscore, so the short code is skipped and the long one
    // matches through its own entry.
    if (at > 0 && word(npm_output[at - 1])) continue;
    const std::size_t end = at + code.size();
    if (end < npm_output.size() && word(npm_output[end])) continue;
    // The position in the output decides, not the order of the table: with CERT_HAS_EXPIRED at
    // offset 40 and SELF_SIGNED_CERT_IN_CHAIN at 90, the first is reported although it stands
    // later in the table.
    if (!first || at < first->first) first.emplace(at, code);
  }
  if (!first) return std::nullopt;
  return std::string(first->second);
}

std::vector<std::string> npm_registries() {
  return https_urls_from_env("CODEX_SETUP_NPM_REGISTRY", {kNpmjsRegistry, kNpmMirrorRegistry});
}

std::vector<std::string> npm_install_args(std::string_view registry,
                                          const std::optional<fs::path>& prefix) {
  // The package must stay at index 2, because npm_install_codex_detailed overwrites that element
  // when a package is given in the options.
  std::vector<std::string> args{"install", "-g", std::string(kCodexPackage),
                                "--registry=" + std::string(registry)};
  if (prefix) args.push_back("--prefix=" + prefix->string());
  return args;
}

std::optional<fs::path> find_installed_codex() {
  for (const fs::path& candidate : codex::candidate_binaries()) {
    std::error_code ec;
    // The error_code overload makes an unreadable candidate count as absent instead of throwing,
    // so the search goes on.
    if (!fs::is_regular_file(candidate, ec)) continue;
    const std::optional<std::string> version = codex::version_of(candidate);
    if (version && codex::version_meets_minimum(*version)) return candidate;
  }
  return std::nullopt;
}

// The two prefixes are separate folders because the Claude Code one is moved aside and replaced
// whole, which must not take Codex with it.
fs::path codex_npm_prefix() { return kovra_core::paths::kovra_runtime_dir() / "npm-global"; }
fs::path claude_npm_prefix() { return kovra_core::paths::kovra_runtime_dir() / "claude-code"; }

// Tries the registries in order and returns on the first attempt that leaves a good Codex. Failed
// attempts add one entry each to failures, and these are reported only when no registry worked.
// npm writes directly into codex_npm_prefix(), so there is no swap and nothing to roll back.
Result<CodexInstallResult> npm_install_codex_detailed(const NpmInstallOptions& options) {
  const ToolCheck npm = check_npm();
  if (!npm.usable())
    return KovraError(ErrorCode::NodeInstallRequired, npm.error.value_or("npm was not found"));
  const fs::path prefix = codex_npm_prefix();
  fs::path staging = KOVRA_TRY(make_staging("npm-install-"));
  // The guard has to live through the whole loop, since each npm run reads its two configuration
  // files from this folder.
  TreeGuard remove_staging(staging);

  std::vector<std::string> failures;
  std::string outputs;  // what npm said, every registry
  for (const std::string& registry : npm_registries()) {
    report(options.progress, registry_stage(registry));
    std::vector<std::string> args = npm_install_args(registry, prefix);
    if (options.package) args[2] = *options.package;
    for (std::string& arg : private_config_args(staging)) args.push_back(std::move(arg));
    // The package runs without its install scripts.
    for (const char* arg : {"--ignore-scripts", "--no-audit", "--no-fund", "--loglevel=error"})
      args.emplace_back(arg);
    Result<CommandOutput> run =
        run_command_timeout(npm_command(*npm.executable, std::move(args), prefix), options.limit);
    // This branch is for a run that gave no result at all, unlike a non-zero exit below. There is
    // no npm output to add to outputs, so the certificate search does not cover it.
    if (!run.ok()) {
      report(options.progress, "npm-fallback");
      failures.push_back(registry + ": " + masked(run.error().message()));
      continue;
    }
    if (!run->success()) {
      report(options.progress, "npm-fallback");
      // The raw text is collected for certificate_failure, while the message gets the masked copy.
      // Standard error is preferred, and standard output is used only when the former is empty.
      outputs += run->err.empty() ? run->out : run->err;
      const std::string output = masked(run->err.empty() ? run->out : run->err);
      std::string detail(kovra_core::text::trim_ascii(output));
      // A silent failure still needs a reason in the message, so the exit status stands in for the
      // missing text.
      if (detail.empty()) detail = "exit " + run->status_text();
      failures.push_back(registry + ": " + first_chars(detail, kNpmDetailChars));
      continue;
    }
    // A zero exit from npm is not enough: a binary must also answer with an accepted version. The
    // search covers the usual candidates in order, so the first one that qualifies is taken.
    const std::optional<fs::path> binary = find_installed_codex();
    if (!binary) {
      failures.push_back(registry + ": npm succeeded but codex --version failed");
      report(options.progress, "npm-fallback");
      continue;
    }
    // An error while linking ends the install at once. Another registry would not help, because
    // the package itself is already in place.
    const fs::path exposed = KOVRA_TRY(expose_codex_binary(*binary));
    const std::optional<std::string> version = codex::version_of(*binary);
    if (!version) return KovraError(ErrorCode::DownloadFailed, "Codex version verification failed");
    return CodexInstallResult{exposed, *version, registry};
  }
  std::string joined;
  // Entries are joined as "first; second", with no separator before the first.
  for (const std::string& f : failures) joined += (joined.empty() ? "" : "; ") + f;
  return install_failure("Codex CLI npm install failed: " + joined, outputs);
}

// Puts the name codex in the bin folder without replacing a working program of that name. The
// caller must use the returned path, which is either the link or the binary itself.
Result<fs::path> expose_codex_binary(const fs::path& binary) {
  const fs::path link = kovra_core::paths::kovra_bin_dir() / "codex";
  std::error_code ec;
  fs::create_directories(link.parent_path(), ec);
  if (ec) return KovraError::io(ec);
  // symlink_status describes the entry itself, while fs::exists(link) below follows it. A link
  // whose target is gone therefore exists in held but not in the second test, which is how it is
  // recognized and replaced.
  const fs::file_status held = fs::symlink_status(link, ec);
  if (fs::is_symlink(held)) {
    const fs::path target = fs::read_symlink(link, ec);
    if (!ec && target == binary) return link;
  }
  if (fs::exists(link, ec)) return binary;  // someone else's program or link
  if (fs::exists(held)) {                    // a dangling link
    fs::remove(link, ec);
    if (ec) return KovraError::io(ec);
  }
  fs::create_symlink(binary, link, ec);
  if (ec) return KovraError::io(ec);
  return link;
}

std::optional<fs::path> claude_package_binary(const fs::path& prefix) {
  const fs::path package = prefix / "lib" / "node_modules" / "@anthropic-ai" / "claude-code";
  std::ifstream in(package / "package.json", std::ios::binary);
  if (in) {
    std::ostringstream text;
    text << in.rdbuf();
    // With exceptions off, malformed JSON yields a discarded value that is not an object, so a
    // damaged package.json leads to the link lookup below. The contains tests must come before the
    // lookups, as operator[] on a const object requires the key to exist.
    const nlohmann::ordered_json doc =
        nlohmann::ordered_json::parse(text.str(), nullptr, /*allow_exceptions=*/false);
    std::optional<std::string> entry;
    if (doc.is_object() && doc.contains("bin")) {
      const auto& bin = doc["bin"];
      if (bin.is_string()) entry = bin.get<std::string>();
      if (bin.is_object() && bin.contains("claude") && bin["claude"].is_string())
        entry = bin["claude"].get<std::string>();
    }
    // An absolute entry is refused because joining it with operator/ would discard the package
    // folder. A relative one such as "../x" gets past this test and is stopped by is_inside after
    // normalizing.
    if (entry && !entry->empty() && fs::path(*entry).is_relative()) {
      const fs::path program = (package / *entry).lexically_normal();
      std::error_code ec;
      if (is_inside(program, package) && fs::is_regular_file(program, ec)) return program;
    }
  }
  std::error_code ec;
  const fs::path link = prefix / "bin" / "claude";
  if (!fs::is_regular_file(link, ec)) return std::nullopt;
  const fs::path resolved = fs::canonical(link, ec);
  if (ec) return std::nullopt;
  return resolved;
}

Result<void> publish_tool_link(const fs::path& target, const fs::path& destination) {
  if (!destination.has_parent_path())
    return KovraError::io_message("无效的工具安装目录");
  std::error_code ec;
  fs::create_directories(destination.parent_path(), ec);
  if (ec) return KovraError::io(ec);
  // The test of ec comes last because read_symlink sets it during the comparison; an earlier test
  // would see an old value.
  if (fs::is_symlink(fs::symlink_status(destination, ec)) &&
      fs::read_symlink(destination, ec) == target && !ec)
    return {};
  // create_symlink fails when the name is taken instead of replacing it, so the existing entry is
  // kept without a separate check that could be outdated by the time the link is made.
  fs::create_symlink(target, destination, ec);
  if (ec)
    return KovraError(ErrorCode::ConfigAmbiguous, "无法安装到 " + destination.string() +
                                                      "，该位置已有文件；已保留现有程序：" +
                                                      ec.message());
  return {};
}

// Everything up to the first rename works in staging only, so a failure before it leaves the
// installed prefix and the bin link as they were.
Result<CodexInstallResult> npm_install_claude_detailed(const NpmInstallOptions& options) {
  const fs::path destination = kovra_core::paths::kovra_bin_dir() / "claude";
  // With node_dir set, node and npm both come from that folder, and there is no fallback to the
  // search if either fails its probe.
  const ToolCheck node =
      options.node_dir ? check_executable(*options.node_dir / "node") : check_nodejs();
  const ToolCheck npm =
      options.node_dir ? check_executable(*options.node_dir / "npm") : check_npm();
  if (!node_supports_claude(node) || !npm.usable())
    return KovraError(ErrorCode::NodeInstallRequired,
                      "Claude Code 安装需要 Node.js 22 或更新版本及 npm");

  const fs::path staging = KOVRA_TRY(make_staging("claude-install-"));
  TreeGuard remove_staging(staging);
  // Staging and the final prefix both lie under the runtime folder, so the later step can be a
  // rename, which does not work across file systems.
  const fs::path staged_prefix = staging / "prefix";
  report(options.progress, "npm-install-npmjs");
  std::vector<std::string> args{"install",
                                "--global",
                                options.package.value_or(std::string(kClaudePackage)),
                                "--prefix=" + staged_prefix.string(),
                                "--registry=" + std::string(kNpmjsRegistry)};
  for (std::string& arg : private_config_args(staging)) args.push_back(std::move(arg));
  // The package's install script puts the native program for this machine
  // (from its platform package) in place of the declared bin entry; without
  // it that entry is a stub that only prints an error. It runs as the user,
  // inside the staging prefix.
  for (const char* arg : {"--ignore-scripts=false", "--strict-ssl=true", "--no-audit", "--no-fund",
                          "--fetch-retries=1", "--fetch-timeout=45000", "--loglevel=error"})
    args.emplace_back(arg);
  Result<CommandOutput> run =
      run_command_timeout(npm_command(*npm.executable, std::move(args), staged_prefix),
                          options.limit);
  if (!run.ok())
    return KovraError(ErrorCode::DownloadFailed,
                      "Claude Code 安装未完成：" + masked(run.error().message()));
  if (!run->success())
    return install_failure("Claude Code npm 安装失败（" + run->status_text() + "）：" +
                               first_chars(masked(run->err), kNpmDetailChars),
                           run->err);

  const std::optional<fs::path> staged_program = claude_package_binary(staged_prefix);
  // version can be set only when staged_program is, and the dereference of staged_program further
  // down relies on that.
  const std::optional<std::string> version =
      staged_program ? claude::version_of(*staged_program) : std::nullopt;
  if (!version)
    return KovraError(ErrorCode::DownloadFailed,
                      "官方 Claude Code 包下载完成，但原生程序未通过版本验证；现有配置未改动");

  // The link's name must be free (or ours) before the old prefix goes.
  const fs::path prefix = claude_npm_prefix();
  // The program's final path is worked out before the move: staging/prefix/lib/x becomes
  // claude-code/lib/x. An existing link is compared with this path, so one left by an earlier
  // install to the same place is accepted.
  const fs::path program = prefix / staged_program->lexically_relative(staged_prefix);
  std::error_code ec;
  const fs::file_status held = fs::symlink_status(destination, ec);
  if (fs::exists(held) &&
      !(fs::is_symlink(held) && fs::read_symlink(destination, ec) == program && !ec))
    return KovraError(ErrorCode::ConfigAmbiguous,
                      "无法安装到 " + destination.string() +
                          "，该位置已有文件；已保留现有程序：File exists");

  // Swap the verified prefix in; the old one ends in the staging folder.
  const fs::path old = staging / "old";
  const bool had_old = fs::exists(fs::symlink_status(prefix, ec));
  if (had_old) {
    // The old prefix has to move first, since a rename cannot replace a folder that has contents.
    // Once in staging it is deleted with it on return.
    fs::rename(prefix, old, ec);
    if (ec) return KovraError::io(ec);
  }
  fs::rename(staged_prefix, prefix, ec);
  if (ec) {
    // The error is built before the attempt to move the old prefix back, because that rename
    // reuses ec.
    const KovraError err = KovraError::io(ec);
    if (had_old) fs::rename(old, prefix, ec);
    return err;
  }
  // The new prefix is already live here, so an error from linking is returned without undoing the
  // swap.
  KOVRA_TRY(publish_tool_link(program, destination));
  report(options.progress, "verified", 1, 1);
  return CodexInstallResult{destination, *version, std::string(kNpmjsRegistry)};
}

}  // namespace kovra_agents::install
