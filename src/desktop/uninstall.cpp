#include "desktop/uninstall.h"

#include <openssl/evp.h>
#include <sys/stat.h>

#include <cerrno>

#include <array>
#include <fstream>
#include <memory>
#include <set>

#include "agents/additional_clients/undo.h"
#include "agents/claude.h"
#include "agents/codex.h"
#include "agents/manifest.h"
#include "agents/path_setup.h"
#include "app/additional_clients/rules.h"
#include "app/configuration/local_providers/binding_store.h"
#include "app/configuration/local_providers/modes.h"
#include "app/configuration/point_marks.h"
#include "app/configuration/recovery.h"
#include "app/written_keys.h"
#include "core/atomic.h"
#include "core/backup.h"
#include "core/encoding.h"
#include "core/formats/json.h"
#include "core/paths.h"
#include "desktop/agent_commands.h"
#include "desktop/kept_copies.h"

namespace kovra_desktop::agents {

namespace fs = std::filesystem;
using kovra_app::state::App;
using kovra_core::ErrorCode;
using kovra_core::KovraError;
using kovra_core::Result;
namespace manifest = kovra_agents::manifest;
namespace bindings = kovra_app::configuration::local_providers;
namespace modes = kovra_app::configuration::local_providers::modes;

namespace {

// Undone in this order; each receipt under "additional-original-<client>".
constexpr std::array<std::string_view, 4> kReceiptClients = {"gemini", "claude_desktop",
                                                             "workbuddy", "antigravity"};

std::optional<std::string> file_sha256(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  if (!ctx || EVP_DigestInit_ex(ctx.get(), EVP_sha256(), nullptr) != 1) return std::nullopt;
  std::array<char, 1 << 16> buf{};
  while (in) {
    in.read(buf.data(), buf.size());
    if (in.gcount() > 0 &&
        EVP_DigestUpdate(ctx.get(), buf.data(), static_cast<std::size_t>(in.gcount())) != 1) {
      return std::nullopt;
    }
  }
  if (in.bad()) return std::nullopt;
  unsigned char out[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  if (EVP_DigestFinal_ex(ctx.get(), out, &len) != 1) return std::nullopt;
  return kovra_core::encoding::hex_lower(std::string_view(reinterpret_cast<const char*>(out), len));
}

// The names the page shows the clients under; a client missing here is
// named by its identifier.
std::string client_label(std::string_view client) {
  static constexpr std::pair<std::string_view, std::string_view> kLabels[] = {
      {"codex", "Codex"},          {"claude", "Claude Code CLI"},   {"gemini", "Gemini CLI"},
      {"opencode", "OpenCode"},    {"pi", "Pi"},                    {"omp", "Oh My Pi"},
      {"hermes", "Hermes Agent"},  {"openclaw", "OpenClaw"},        {"dsh", "DeepSeek Harness"},
      {"kimi", "Kimi Code"},       {"mcode", "MiniMax Code"},       {"qoder", "Qoder CLI 国际版"},
      {"qoder_cn", "Qoder CLI 国内版"}, {"grokbuild", "Grok Build"}, {"zcode", "ZCode"},
      {"copilot", "Copilot CLI"},  {"codebuddy", "CodeBuddy"},
  };
  for (const auto& [id, label] : kLabels) {
    if (id == client) return std::string(label);
  }
  return std::string(client);
}

// Where the user restores one entry of active_bindings() first, in words.
std::string restore_first(std::string_view active) {
  std::string_view client = active;
  for (std::string_view prefix : {"connection mode ", "provider binding "}) {
    if (client.starts_with(prefix)) client.remove_prefix(prefix.size());
  }
  const std::string label = client_label(client);
  return label + "：接入配置 → 客户端选 " + label + " → 在用的服务商「更多」→ 恢复接入前配置";
}

// A secure-store file set aside as damaged ("<store>.damaged-<time>") is
// this application's copy of every key it held then: the record of the keys
// written into the tools' files, the bindings' keys and the additional
// clients' receipts among them.
struct SetAsideStore {
  fs::path path;
  // The clients whose receipt it holds (or names, where the receipt itself
  // no longer reads).
  std::vector<std::string> receipt_clients;
};

// The stores set aside beside the file store and the receipts each holds;
// the keys they hold are found by recalling the record of written keys.
std::vector<SetAsideStore> set_aside_stores(const App& app) {
  std::vector<SetAsideStore> out;
  for (const fs::path& path : kovra_app::written_keys::set_aside_stores(*app.vault)) {
    auto text = kovra_core::atomic::read_optional(path);
    if (!text.ok() || !*text) continue;
    SetAsideStore found{path, {}};
    for (std::string_view client : kReceiptClients) {
      if ((*text)->find("additional-original-" + std::string(client)) != std::string::npos) {
        found.receipt_clients.emplace_back(client);
      }
    }
    kovra_core::wipe(**text);
    out.push_back(std::move(found));
  }
  return out;
}

// Once the copies are cleaned: a set-aside store goes, unless it holds the
// only record of a client's original not put back; that client is named as
// not restored, and the store as where its record stays.
void settle_set_aside_stores(const std::vector<SetAsideStore>& stores, std::vector<std::string>& report) {
  for (const SetAsideStore& store : stores) {
    std::vector<std::string> left;
    for (const std::string& client : store.receipt_clients) {
      if (std::find(report.begin(), report.end(), "additional client restored " + client) == report.end()) {
        left.push_back(client);
      }
    }
    if (!left.empty()) {
      for (const std::string& client : left) {
        report.push_back("additional client " + client + " not restored: its record is in the damaged secure store kept at " +
                         store.path.string());
      }
      continue;
    }
    std::error_code ec;
    if (fs::remove(store.path, ec) || !fs::exists(fs::symlink_status(store.path, ec))) {
      report.push_back("damaged secure store set aside earlier removed: " + store.path.string());
    } else {
      report.push_back("damaged secure store set aside earlier not removed: " + store.path.string());
    }
  }
}

// Rolls back each additional client's receipt and deletes it, with a report
// line for each client put back.
Result<void> roll_back_receipts(const App& app, std::vector<std::string>& report) {
  for (std::string_view client : kReceiptClients) {
    const std::string entry = "additional-original-" + std::string(client);
    const auto stored = KOVRA_TRY(app.vault->get(entry));
    if (!stored) continue;
    auto undo = kovra_agents::additional_clients::ConfigUndo::from_json(stored->view());
    if (!undo.ok()) {
      return KovraError(ErrorCode::ConfigAmbiguous, "原始客户端配置记录无效，已保留当前配置。");
    }
    if (auto back = undo->rollback(); !back.ok()) {
      return kovra_app::additional_clients::way_back_refusal(client, std::move(back).error());
    }
    KOVRA_TRY(app.vault->remove(entry));
    // What a restore of the client cut short by a full disk left for the
    // next start to put back is settled now.
    kovra_app::configuration::end_held_steps(client);
    report.push_back("additional client restored " + std::string(client));
  }
  return {};
}

// A client the settings still list as connected whose record of the
// original is gone (and no store set aside holds it, which names it itself):
// its files stay as they are, and may still hold the key this application
// wrote, so it is named as not restored.
void name_clients_without_receipt(const App& app, const std::vector<SetAsideStore>& set_aside,
                                  std::vector<std::string>& report) {
  const auto settings = app.settings.read();
  for (std::string_view client : kReceiptClients) {
    const std::string name(client);
    if (std::find(report.begin(), report.end(), "additional client restored " + name) != report.end()) continue;
    const auto agent = settings->agents.find(name);
    if (agent == settings->agents.end() || !agent->second.connected) continue;
    const bool held_aside = std::any_of(set_aside.begin(), set_aside.end(), [&](const SetAsideStore& s) {
      return std::find(s.receipt_clients.begin(), s.receipt_clients.end(), name) != s.receipt_clients.end();
    });
    if (held_aside) continue;
    report.push_back("additional client " + name + " not restored: no record of its original, its files left as they are");
  }
}

// The clients of the binding library (Gemini CLI, OpenCode) whose copy of
// the files as they were before the first binding is still kept while no
// binding of the library's record names it: that record is gone, so nothing
// tells what in the client's files is this application's. Unless the files
// hold that copy's content again (nothing of this application is in them),
// they stay as they are, the copy stays where it is, and both are named.
void name_bindings_without_record(std::vector<std::string>& report) {
  auto library = bindings::clients::Library::native();
  if (!library.ok()) return;
  // A record that does not read has refused the undo already.
  auto store = library->load();
  if (!store.ok()) return;
  std::set<std::string> named;
  for (const auto& [client, binding] : store->clients) named.insert(binding.baseline_id);
  std::error_code ec;
  for (fs::directory_iterator it(library->originals_folder(), ec), end; !ec && it != end; it.increment(ec)) {
    const fs::path path = it->path();
    if (path.extension() != ".json" || named.contains(path.stem().string())) continue;
    auto text = kovra_core::atomic::read_optional(path);
    if (!text.ok() || !*text) continue;
    auto baseline = kovra_core::json::read_text<bindings::clients::Baseline>(**text);
    kovra_core::wipe(**text);
    std::string client = "unknown";
    if (baseline.ok() && !baseline->files.empty()) {
      client = baseline->files.front().label.substr(0, baseline->files.front().label.find(':'));
    }
    if (baseline.ok() && bindings::clients::supports(client)) {
      auto now = library->read_all(client);
      bool same = now.ok() && now->size() == baseline->files.size();
      for (std::size_t i = 0; same && i < now->size(); ++i) same = (*now)[i] == baseline->files[i].content;
      if (now.ok()) {
        for (auto& content : *now) {
          if (content) kovra_core::wipe(*content);
        }
      }
      for (auto& f : baseline->files) {
        if (f.content) kovra_core::wipe(*f.content);
      }
      if (same) continue;
    }
    report.push_back("provider binding " + client +
                     " not restored: no record of its binding, its files left as they are, their original kept at " +
                     path.string());
  }
}

// The published binaries: deleted when still exactly as installed.
Result<void> remove_binaries(manifest::Manifest& m, std::vector<std::string>& report) {
  const std::vector<std::string> binaries = std::exchange(m.binaries, {});
  const std::map<std::string, std::string> hashes = std::exchange(m.binary_sha256, {});
  for (const std::string& path : binaries) {
    const auto it = hashes.find(path);
    const std::optional<std::string> recorded =
        it == hashes.end() ? std::nullopt : std::optional<std::string>(it->second);
    // A recorded binary that is gone was removed by an earlier, interrupted
    // run (or by the user): nothing of the user's is being kept.
    struct stat st {};
    if (recorded && ::lstat(path.c_str(), &st) != 0 && errno == ENOENT) {
      report.push_back("already absent " + path);
      continue;
    }
    if (binary_changed_from_receipt(path, recorded)) {
      report.push_back("preserved user-modified binary " + path);
      continue;
    }
    std::error_code ec;
    if (fs::remove(path, ec)) {
      report.push_back("removed " + path);
    } else if (!ec) {
      report.push_back("already absent " + path);
    } else {
      return KovraError::io(ec).with("path", path);
    }
  }
  return {};
}

constexpr std::string_view kModePrefix = "connection mode ";

// The refusal while `active` (entries of active_bindings()) is not empty,
// with where the page restores each.
Result<void> refuse_active(const std::vector<std::string>& active) {
  if (active.empty()) return {};
  std::vector<std::string> steps;
  std::string listed;
  for (const std::string& a : active) {
    steps.push_back(restore_first(a));
    listed += (listed.empty() ? "" : "；") + steps.back();
  }
  return KovraError(ErrorCode::ConfigAmbiguous,
                    "以下客户端仍在使用本应用写入的配置，请先逐个恢复，再撤销全部配置：" + listed + "。")
      .with("active", active)
      .with("restore_first", steps);
}

// Every recovery point of the connection modes, once no mode is left,
// except those holding the files a restoration replaced: they are the
// user's, and the report says where each one stays. Failures leave a folder
// behind and are not the recovery's.
void remove_recovery_points(const App& app, std::vector<std::string>& report) {
  if (!app.settings.read()->connection_modes.empty()) return;
  std::error_code ec;
  for (fs::directory_iterator it(modes::recovery_root(), ec), end; !ec && it != end; it.increment(ec)) {
    std::error_code entry_ec;
    if (!it->is_directory(entry_ec) || it->is_symlink(entry_ec) || modes::keeps_replaced(it->path())) continue;
    fs::remove_all(it->path(), entry_ec);
  }
  for (const fs::path& kept : modes::replaced_copies()) {
    report.push_back("kept files a restore replaced: " + kept.string());
  }
}

// The copies kept of the tools' files serve while this application manages
// them; once the files are back, none of them keeps a key this application
// wrote there. Codex's own copies stay as they are while its files could not
// be put back: they may be its way back.
// Whether any copy still holds one of the keys.
bool clean_copies(const KeysPutInFiles& keys, bool codex_kept, std::vector<std::string>& report) {
  const CleanedCopies done = clean_kept_copies(keys, kept_copy_scope(codex_kept));
  if (!done.cleaned.empty()) {
    report.push_back("keys this application wrote taken out of kept copies: " + std::to_string(done.cleaned.size()));
  }
  for (const fs::path& left : done.left) {
    report.push_back("kept copy still holds a key this application wrote: " + left.string());
  }
  for (const fs::path& spared : done.spared) {
    report.push_back("kept copy of codex left with its key while codex is not restored: " + spared.string());
  }
  return !done.left.empty() || !done.spared.empty();
}

}  // namespace

Result<std::vector<std::string>> active_bindings(const App& app) {
  std::vector<std::string> out;
  {
    auto settings = app.settings.read();
    for (const auto& [client, mode] : settings->connection_modes) {
      out.push_back(std::string(kModePrefix) + client);
    }
  }
  const auto library = KOVRA_TRY(bindings::clients::Library::native());
  for (const auto& [client, binding] : KOVRA_TRY(library.load()).clients) {
    out.push_back("provider binding " + client);
  }
  for (const std::string& client : KOVRA_TRY(bindings::community::bound_clients(*app.vault))) {
    out.push_back("provider binding " + client);
  }
  return out;
}

bool binary_changed_from_receipt(const fs::path& path,
                                 const std::optional<std::string>& recorded_sha256) {
  if (!recorded_sha256) return true;
  const std::optional<std::string> now = file_sha256(path);
  return !now || *now != *recorded_sha256;
}

namespace {

// The report's line for the first copy that restore_original would refuse
// to put back: lost, or no longer what its record says.
std::optional<std::string> unusable_copy(const std::vector<kovra_agents::codex::RestoreTarget>& targets) {
  using kovra_agents::codex::CopyState;
  for (const kovra_agents::codex::RestoreTarget& t : targets) {
    // A copy that cannot be read is left to the restore, which names it.
    const Result<CopyState> state = kovra_agents::codex::copy_state(t.record);
    if (!state.ok() || *state == CopyState::Whole) continue;
    return std::string("codex config/auth not restored: its copy from before the first connection is ") +
           (*state == CopyState::Lost ? "lost" : "changed") + ": " + t.record.backup.string();
  }
  return std::nullopt;
}

}  // namespace

Result<std::vector<std::string>> restore_connection_modes(App& app, kovra_app::local_proxy::Manager& proxy) {
  std::vector<std::string> clients;
  {
    auto settings = app.settings.read();
    for (const auto& [client, mode] : settings->connection_modes) clients.push_back(client);
  }
  std::vector<std::string> report;
  for (const std::string& client : clients) {
    // As the access page restores it: the mode as it is now, with the
    // outside changes of the client's files accepted.
    Result<modes::View> restored = [&]() -> Result<modes::View> {
      const modes::View current = KOVRA_TRY(modes::view(app, proxy, client));
      modes::Request request;
      request.client = client;
      request.mode = "direct";
      request.default_provider = current.default_provider.value_or("");
      request.members = {request.default_provider};
      request.expected_config = current.config_fingerprint;
      request.expected_state = current.state_fingerprint;
      request.accept_conflicts = true;
      return modes::restore_mode(app, proxy, request);
    }();
    if (!restored.ok()) {
      const std::string step = restore_first(std::string(kModePrefix) + client);
      return KovraError(restored.error().code(),
                        client_label(client) + " 的接入配置未能恢复（" + restored.error().message() +
                            "）。请先恢复此客户端：" + step + "。")
          .with("active", std::vector<std::string>{std::string(kModePrefix) + client})
          .with("restore_first", std::vector<std::string>{step});
    }
    report.push_back("client restored " + client);
  }
  return report;
}

namespace {

// Whether the settings list Claude Code as connected.
bool claude_listed(const App& app) {
  auto settings = app.settings.read();
  auto it = settings->agents.find("claude_code");
  return it != settings->agents.end() && it->second.connected;
}

// The steps of uninstall_revert(), each adding its line to `report` once it
// is done.
Result<void> revert_all(App& app, kovra_app::local_proxy::Manager* proxy, const std::vector<std::string>& confirmed,
                        std::vector<std::string>& report) {
  // Read while the secure store and the tools' states still name them.
  const KeysPutInFiles keys = keys_put_in_files(app);
  const std::vector<SetAsideStore> set_aside = set_aside_stores(app);
  const bool record_damaged = kovra_app::written_keys::damaged(*app.vault).value_or(false);
  if (proxy != nullptr) {
    // What only its own restore undoes is named before any mode is left, so
    // that a refusal changes nothing.
    {
      auto held = app.config_lock.lock();
      std::vector<std::string> active = KOVRA_TRY(active_bindings(app));
      std::erase_if(active, [](const std::string& a) { return a.starts_with(kModePrefix); });
      KOVRA_TRY(refuse_active(active));
    }
    for (std::string& line : KOVRA_TRY(restore_connection_modes(app, *proxy))) {
      report.push_back(std::move(line));
    }
  }
  auto held = app.config_lock.lock();
  // What the steps below cannot undo would be left pointing at a proxy or
  // holding keys once the application is gone: refuse before changing
  // anything.
  const std::vector<std::string> active = KOVRA_TRY(active_bindings(app));
  KOVRA_TRY(refuse_active(active));

  KOVRA_TRY(roll_back_receipts(app, report));
  name_clients_without_receipt(app, set_aside, report);
  name_bindings_without_record(report);

  manifest::Manifest m = KOVRA_TRY(manifest::Manifest::load());
  const std::string provider = KOVRA_TRY(app.configured_codex_provider_id());
  LostCodexWrites lost = lost_codex_writes(provider);
  // The record of a connection of Codex is gone: the copies from before it
  // are put back once the user has confirmed them, else named for that.
  UnrecordedOriginals originals;
  if (lost.points.empty() && lost.copies.empty()) originals = unrecorded_originals(m, provider);
  const bool awaiting = !originals.copies.empty() && !originals.confirmed_by(confirmed);
  if (!originals.copies.empty() && !awaiting) lost.copies = originals.copies;
  // Each tool's files, the manifest and the tool's state in the settings
  // change as one whole step: a failure, or a kill, leaves them as they
  // were, or as the next start puts them. A tool whose files cannot be put
  // back keeps its state, so that its own disconnect can still take the
  // connection out.
  bool codex_kept = false;
  bool codex_restored = false;
  // Codex is looked at whenever anything of a connection is left: a record,
  // a copy of a write cut short, or config.toml still carrying it (a
  // connection cut short whose record start-up could only pin).
  if (m.files.contains(std::string(manifest::kCodexConfig)) ||
      m.files.contains(std::string(manifest::kCodexAuth)) || !lost.copies.empty() ||
      !lost.disagree.empty() || !lost.damaged.empty() || !originals.copies.empty() || config_carries(provider)) {
    const std::vector<std::string> without = files_without_way_back(m, lost);
    const std::vector<kovra_agents::codex::RestoreTarget> targets =
        kovra_agents::codex::restore_targets(m, lost.copies, provider);
    if (auto refused = copies_disagree(m, lost)) {
      std::string named;
      for (const std::string& c : refused->param("copies")->get<std::vector<std::string>>()) {
        named += (named.empty() ? "" : ", ") + c;
      }
      report.push_back((refused->param("damaged") != nullptr
                            ? "codex config/auth not restored: its copy from before the first connection is cut short: "
                            : "codex config/auth not restored: its copies from before the first connection disagree: ") +
                       named);
      codex_kept = true;
    } else if (awaiting) {
      std::string named;
      for (const auto& c : originals.copies) named += (named.empty() ? "" : ", ") + c.backup.string();
      report.push_back("codex config/auth not restored: its record is lost; confirm " + originals.confirm +
                       " to put back its copies from before the first connection: " + named);
      codex_kept = true;
    } else if (const std::optional<std::string> unusable = unusable_copy(targets)) {
      // A copy that is gone or no longer matches its digest cannot be put
      // back; Codex stays connected for its disconnect, which undoes the
      // connection key by key, and the rest is still done.
      report.push_back(*unusable);
      codex_kept = true;
    } else if ((!kovra_agents::codex::has_pinned_original(m) && lost.copies.empty()) || !without.empty() ||
               connection_stays(targets, lost)) {
      // Nothing to put back, or not all of it: the files keep the
      // connection, and the report says so instead of calling them
      // restored.
      report.emplace_back("codex config/auth not restored: no copy from before the first connection");
      codex_kept = true;
    } else {
      // Files edited since the connection are kept first, as restore-original
      // keeps them; the report lists every such copy that stays.
      const std::optional<KeptEdits> kept =
          KOVRA_TRY(keep_codex_edits(targets, lost));
      Result<void> step = whole_tool_step(app, "codex", "codex", [&]() -> Result<void> {
        KOVRA_TRY(kovra_agents::codex::restore_original(m, lost.copies, provider));
        return forget_state(app, "codex");
      });
      after_kept_edits(kept, step);
      KOVRA_TRY(std::move(step));
      report.emplace_back("codex config/auth restored to pre-connect originals");
      codex_restored = true;
      const bool settled = settle_lost_writes(lost, "uninstall_revert");
      for (const cfg::KeptPoint& p : lost.points) {
        report.push_back((settled ? "codex connection cut short put back from the copies kept in: "
                                  : "codex connection cut short put back, its notice not cleared; copies kept in: ") +
                         p.folder.string());
      }
    }
  }
  if (!codex_restored) {
    for (const cfg::KeptPoint& p : lost.points) {
      report.push_back("codex connection cut short kept as it was, its record damaged: " +
                       p.folder.string());
    }
  }
  bool claude_kept = false;
  if (m.files.contains(std::string(manifest::kClaudeSettings))) {
    KOVRA_TRY(whole_tool_step(app, "claude", "claude_code", [&]() -> Result<void> {
      KOVRA_TRY(kovra_agents::claude::disconnect(m));
      return forget_state(app, "claude_code");
    }));
    report.emplace_back("claude settings env reverted");
  } else if (claude_listed(app)) {
    // Listed as connected with no record of what the connection changed:
    // nothing tells which values are the user's, so the file stays as it
    // is, the tool stays listed for its own way out, and the report says so;
    // the copy from before the first connection is put back once the user
    // has confirmed it.
    const UnrecordedOriginals original = originals_beside({kovra_core::paths::claude_settings_path()});
    if (original.copies.empty()) {
      report.emplace_back("claude settings not restored: no record of the connection, its files left as they are");
      claude_kept = true;
    } else if (!original.confirmed_by(confirmed)) {
      report.push_back("claude settings not restored: its record is lost; confirm " + original.confirm +
                       " to put back its copy from before the first connection: " +
                       original.copies[0].backup.string());
      claude_kept = true;
    } else {
      KOVRA_TRY(manifest::refuse_linked(kovra_core::paths::claude_settings_path()));
      KOVRA_TRY(whole_tool_step(app, "claude", "claude_code", [&]() -> Result<void> {
        KOVRA_TRY(kovra_core::backup::restore(original.copies[0]));
        return forget_state(app, "claude_code");
      }));
      report.push_back("claude settings restored from its copy from before the first connection: " +
                       original.copies[0].backup.string());
    }
  }
  KOVRA_TRY(kovra_agents::path_setup::remove_from_path(m));
  KOVRA_TRY(remove_binaries(m, report));
  KOVRA_TRY(m.save());

  KOVRA_TRY(app.forget_cli_key());
  std::vector<std::string> handles;
  {
    auto settings = app.settings.read();
    for (const auto& [key, state] : settings->agents) {
      if ((codex_kept && key == "codex") || (claude_kept && key == "claude_code")) continue;
      if (state.applied_binding && !state.applied_binding->vault_handle.empty()) {
        handles.push_back(state.applied_binding->vault_handle);
      }
    }
  }
  for (const std::string& handle : handles) KOVRA_TRY(app.vault->remove(handle));
  KOVRA_TRY(app.update_settings([&](kovra_core::settings::Settings& s) {
    s.cli_key_id.reset();
    s.cli_key_masked.reset();
    s.cli_key_source.reset();
    s.cli_key_issuer.reset();
    s.cli_key_subject.reset();
    std::erase_if(s.agents, [&](const auto& entry) {
      return !(codex_kept && entry.first == "codex") && !(claude_kept && entry.first == "claude_code");
    });
  }));

  // The connection modes' recovery points hold the client files as the modes
  // wrote them, keys and the local proxy's token included; with every mode
  // restored no record names them any more.
  remove_recovery_points(app, report);
  const bool keys_left = clean_copies(keys, codex_kept, report);
  if (record_damaged) {
    report.emplace_back("record of the keys this application wrote is damaged: kept copies may still hold some of them");
  }

  // Signed out as sign-out does: the refresh token is revoked with the
  // issuer, then nothing of the application is left in the secure store.
  // The revocation needs the issuer's endpoint; a failure to read it only
  // leaves the token to expire on its own.
  (void)app.discovery();
  KOVRA_TRY(app.logout_locked());
  report.emplace_back("signed out; refresh token revocation sent");
  KOVRA_TRY(app.vault->remove_all());
  // A copy still holding a key is cleaned by the next run, which must still
  // know the key: only the keys this application put into files are kept
  // for it, and the line says that one entry stays.
  if (keys_left) {
    KOVRA_TRY(kovra_app::written_keys::keep(*app.vault, {keys.keys, keys.urls}));
    report.push_back("secure store entries of " + std::string(kovra_core::vault::kServiceName) +
                     " deleted but the keys this application wrote into the copies named, kept to clean them next time");
  } else {
    report.push_back("all secure store entries of " + std::string(kovra_core::vault::kServiceName) +
                     " deleted");
  }
  settle_set_aside_stores(set_aside, report);
  return {};
}

}  // namespace

Result<std::vector<std::string>> uninstall_revert(App& app, kovra_app::local_proxy::Manager* proxy,
                                                  const std::vector<std::string>& confirmed) {
  std::vector<std::string> report;
  Result<void> done = revert_all(app, proxy, confirmed, report);
  if (done.ok()) return report;
  // What the steps before the failure did stays done: the failure says so.
  if (report.empty()) return std::move(done).error();
  return std::move(done).error().with("done", report);
}

}  // namespace kovra_desktop::agents
