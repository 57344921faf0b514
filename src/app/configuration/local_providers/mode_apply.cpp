// Carrying out a mode change, restoring the state from before the first
// mode, the mode view, and the move of Codex back to its official login.
// Each write is one local transaction on the settings file, run by the proxy
// manager while it starts, swaps or stops the proxy to match.
#include <algorithm>
#include <cerrno>
#include <charconv>
#include <set>

#include "app/written_keys.h"
#include "agents/codex.h"
#include "agents/manifest.h"
#include "app/configuration/connection_state.h"
#include "app/configuration/local_providers/binding_store.h"
#include "app/configuration/local_providers/local_providers.h"
#include "app/configuration/local_providers/modes.h"
#include "app/configuration/plan.h"
#include "app/configuration/recovery.h"
#include "app/local_proxy/config.h"
#include "app/state.h"
#include "core/backup.h"
#include "core/encoding.h"
#include "core/formats/toml.h"
#include "core/paths.h"
#include "migrate/running.h"

namespace kovra_app::configuration::local_providers::modes {

namespace fs = std::filesystem;
namespace json = kovra_core::json;
namespace toml = kovra_core::toml;
using kovra_core::ErrorCode;
using kovra_core::backup::BackupRecord;

namespace {

KovraError refuse(std::string message) { return KovraError(ErrorCode::ConfigAmbiguous, std::move(message)); }

Result<void> at(const Seams& seams, std::string_view step) {
  return seams.step ? seams.step(step) : Result<void>();
}

bool operation_name(std::string_view id) {
  return !id.empty() && std::all_of(id.begin(), id.end(), [](char c) { return (c >= '0' && c <= '9') || c == '-'; });
}

// The settings as the transaction writes them: pretty, in field order.
Result<std::string> settings_text(const Settings& s) {
  auto text = json::to_pretty(json::write(s));
  if (!text.ok()) return KovraError(ErrorCode::Internal, text.error().message());
  return text;
}

std::optional<std::string> binding_handle(const Settings& s, std::string_view client) {
  auto it = s.agents.find(profile_for(client));
  if (it == s.agents.end() || !it->second.applied_binding) return std::nullopt;
  return it->second.applied_binding->vault_handle;
}

// Queues the mode credential `handle` for deletion once the new settings are
// committed; cleanup_pending keeps any entry still in use.
void supersede(Settings& s, const std::optional<std::string>& handle) {
  if (!handle || !handle->starts_with(kCredentialPrefix)) return;
  auto& queue = s.pending_local_credential_cleanup;
  if (std::find(queue.begin(), queue.end(), *handle) == queue.end()) queue.push_back(*handle);
}

// Recovery points hold copies of keys: those no mode refers to go once a
// newer application succeeded, except the one it just captured and those
// holding the files a restoration replaced, which are the user's.
void prune_recovery_points(const Settings& s, std::string_view keep) {
  std::set<std::string> referred = {std::string(keep)};
  for (const auto& [client, mode] : s.connection_modes) referred.insert(mode.backup_id);
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator(recovery_root(), ec)) {
    const std::string name = entry.path().filename().string();
    if (!operation_name(name) || referred.contains(name)) continue;
    if (!entry.is_directory(ec) || entry.is_symlink(ec) || keeps_replaced(entry.path())) continue;
    fs::remove_all(entry.path(), ec);
  }
}

// After the commit: superseded credentials and unused recovery points go;
// failures stay queued or on disk and never fail the change.
void after_commit(state::App& app, const Settings& committed, std::string_view recovery_point) {
  (void)cleanup_pending(app);
  if (!recovery_point.empty()) prune_recovery_points(committed, recovery_point);
}

// Runs the transaction through the proxy manager: a runtime when routes
// remain, none otherwise.
Result<void> commit_with_proxy(state::App& app, local_proxy::Manager& proxy, const ProxyConfig& config,
                               std::vector<FileChange> changes, const std::string& settings_bytes,
                               const Seams& seams) {
  std::shared_ptr<const local_proxy::Runtime> runtime;
  if (!config.routes.empty()) runtime = KOVRA_TRY(proxy.prepare(app, config));
  return proxy.commit_mode(std::move(runtime), [&]() -> Result<void> {
    KOVRA_TRY(at(seams, "commit"));
    return local_transaction::commit_many(kovra_core::paths::settings_path(), std::move(changes), settings_bytes);
  });
}

// The view once a change is committed; a view that cannot be read then is
// made from what was written, so a committed change never reports failure.
View view_after(state::App& app, const local_proxy::Manager& proxy, std::string_view client, const Settings& s,
                const ProxyConfig& config) {
  if (auto v = view(app, proxy, client); v.ok()) return std::move(*v);
  View out;
  out.client = std::string(client);
  out.mode = "direct";
  out.status = "saved";
  if (auto it = s.connection_modes.find(std::string(client)); it != s.connection_modes.end()) {
    out.mode = it->second.mode;
    out.status = it->second.mode == "route" && !proxy.running() ? "stopped" : "active";
    out.default_provider = it->second.default_provider;
    out.members = it->second.members;
    out.config_fingerprint = it->second.fingerprint;
  }
  if (auto h = state_hash(s, config); h.ok()) out.state_fingerprint = *h;
  out.running = proxy.running();
  return out;
}

// One copy of the recovery point, checked before it is used.
struct CopyMessages {
  const char* untrusted;
  const char* missing;
  const char* mismatch;
  const char* encoding;
};

Result<std::optional<std::string>> checked_copy(const BackupRecord& record, const fs::path& folder,
                                                const CopyMessages& messages) {
  if (record.backup.parent_path() != folder) return refuse(messages.untrusted);
  auto copy = checked_read(record.backup);
  if (!copy.ok()) return copy.error();
  if (!*copy) return refuse(messages.missing);
  if (kovra_core::backup::sha256_hex(**copy) != record.sha256) return refuse(messages.mismatch);
  if (!record.original_exists) return std::optional<std::string>();
  if (messages.encoding != nullptr && !kovra_core::encoding::is_valid_utf8(**copy)) {
    return refuse(messages.encoding);
  }
  return std::move(*copy);
}

const BackupRecord* find_record(const std::vector<BackupRecord>& files, const fs::path& original) {
  for (const auto& r : files) {
    if (r.original == original) return &r;
  }
  return nullptr;
}

Result<std::vector<BackupRecord>> read_ledger(const fs::path& folder) {
  auto text = checked_read(folder / "ledger.json");
  if (!text.ok()) return KovraError::io_message(text.error().message());
  if (!*text) return KovraError::io(ENOENT);
  auto parsed = json::parse(**text);
  if (!parsed.ok()) return KovraError(ErrorCode::Internal, parsed.error().message());
  const Json& root = parsed->value();
  if (!root.is_object() || !root.contains("files")) return KovraError(ErrorCode::Internal, "ledger.json: files");
  auto files = json::read<std::vector<BackupRecord>>(root["files"]);
  if (!files.ok()) return KovraError(ErrorCode::Internal, files.error().message());
  return std::move(*files);
}

}  // namespace

// ---- application ------------------------------------------------------------

namespace {

// An application under the configuration lock; the plan it committed.
Result<ModePlan> apply_locked(state::App& app, local_proxy::Manager& proxy, const Request& request,
                              const Seams& seams) {
  ModePlan planned = KOVRA_TRY(plan(app, request, seams));
  const std::string& client = request.client;

  std::vector<fs::path> capture;
  for (const auto& c : planned.changes) capture.push_back(c.path);
  if (client == "codex" && std::find(capture.begin(), capture.end(), catalog("codex")) == capture.end()) {
    capture.push_back(catalog("codex"));
  }
  capture.push_back(kovra_core::paths::settings_path());
  const std::string op = operation_id();
  KOVRA_TRY(at(seams, "capture"));
  KOVRA_TRY(OperationBackup::capture_at(recovery_root() / op, op, capture));

  ConnectionMode& record = planned.settings.connection_modes[client];
  if (record.backup_id.empty()) record.backup_id = op;
  supersede(planned.settings, binding_handle(settings_copy(app), client));

  KOVRA_TRY(at(seams, "vault"));
  KOVRA_TRY(written_keys::remember(*app.vault, planned.secret));
  KOVRA_TRY(app.vault->set(planned.vault_handle, planned.secret));
  Result<void> committed = [&]() -> Result<void> {
    const std::string bytes = KOVRA_TRY(settings_text(planned.settings));
    return commit_with_proxy(app, proxy, planned.config, planned.changes, bytes, seams);
  }();
  if (!committed.ok()) {
    (void)app.vault->remove(planned.vault_handle);
    return committed.error();
  }
  {
    auto s = app.settings.write();
    *s = planned.settings;
  }
  if (at(seams, "cleanup").ok()) after_commit(app, planned.settings, op);
  return planned;
}

}  // namespace

Result<View> apply(state::App& app, local_proxy::Manager& proxy, const Request& request, const Seams& seams) {
  auto held = app.config_lock.lock();
  const ModePlan planned = KOVRA_TRY(apply_locked(app, proxy, request, seams));
  // The proxy may have just started listening again: the other routed
  // client follows, and the view is taken after it.
  reapply_superseded_locked(app, proxy, seams);
  return view_after(app, proxy, request.client, planned.settings, planned.config);
}

bool token_superseded(const state::App& app, const Settings& settings, std::string_view client) {
  const auto handle = binding_handle(settings, client);
  if (!handle || !handle->starts_with(kCredentialPrefix)) return false;
  auto written = app.vault->get(*handle);
  if (!written.ok() || !*written) return false;
  auto token = app.vault->get(local_proxy::kAccessTokenEntry);
  if (!token.ok()) return false;
  return !*token || (*token)->view() != (*written)->view();
}

namespace {

// The port of an address on the proxy's host, as the proxy's addresses are
// written; none for any other address.
std::optional<std::uint16_t> proxy_port(std::string_view base) {
  constexpr std::string_view prefix = "http://127.0.0.1:";
  if (!base.starts_with(prefix)) return std::nullopt;
  const std::string_view rest = base.substr(prefix.size());
  std::uint16_t port = 0;
  const auto [end, ec] = std::from_chars(rest.data(), rest.data() + rest.size(), port);
  if (ec != std::errc() || end == rest.data()) return std::nullopt;
  return port;
}

// Whether `base` is the address the proxy's record of `client` has on some
// port, as the record is provisioned: not one the user edited.
bool provisioned_base(std::string_view base, std::string_view client, std::string_view format) {
  const auto port = proxy_port(base);
  return port && proxy_provider_base(*port, client, format) == base;
}

// Whether a routed client's files and route are as its mode left them but
// for the proxy's port, which a save has moved since: the route is applied
// again on the new port rather than counted as changed outside.
bool moved_with_proxy(const state::App& app, const Settings& s, std::string_view client,
                      const ProxyConfig& config) {
  const auto record = s.connection_modes.find(std::string(client));
  const auto agent = s.agents.find(profile_for(client));
  if (record == s.connection_modes.end() || record->second.mode != "route" ||
      record->second.proxy_fingerprint.empty() || agent == s.agents.end() || !agent->second.applied_binding) {
    return false;
  }
  const auto written = proxy_port(agent->second.applied_binding->relay_base_url);
  if (!written || *written == config.port) return false;
  auto files = mode_files(client);
  if (!files.ok() || mode_connection_changed(app, client, record->second, *files)) return false;
  ProxyConfig before = config;
  before.port = *written;
  auto recorded = proxy_hash(before, client);
  return recorded.ok() && *recorded == record->second.proxy_fingerprint;
}

// The proxy's records of the clients that keep several providers, brought to
// the live runtime's token and port; a client switched to one follows
// through its library's own switch when its files are as that switch left
// them. What fails is left as it was and shows in the record's view.
void reprovision_superseded_locked(state::App& app, local_proxy::Manager& proxy) {
  (void)proxy.while_live([&](const local_proxy::Runtime&, const local_proxy::Runtime& current) -> Result<void> {
    auto library = clients::Library::native();
    const Settings before = settings_copy(app);
    for (const auto& [id, record] : before.local_providers) {
      if (!clients::supports(record.agent) || record.name != proxy_provider_name(record.agent) ||
          !provisioned_base(record.base_url, record.agent, record.api_format)) {
        continue;
      }
      const std::string base = proxy_provider_base(current.config.port, record.agent, record.api_format);
      auto key = app.vault->get(record.vault_handle);
      if (!key.ok() || (base == record.base_url && *key && (*key)->view() == current.token)) continue;
      const bool follows = library.ok() && library->status(record).value_or("") == "active";
      SaveProvider request;
      request.id = id;
      request.expected_revision = record.revision;
      request.agent = record.agent;
      request.name = record.name;
      request.base_url = base;
      request.api_format = record.api_format;
      request.model = record.model;
      request.api_key = current.token;
      if (!save_bound_locked(app, request, record.platform).ok() || !follows) continue;
      const Settings now = settings_copy(app);
      const auto saved = now.local_providers.find(id);
      auto fingerprint = library->fingerprint(record.agent);
      if (saved == now.local_providers.end() || !fingerprint.ok()) continue;
      (void)library->apply(saved->second, current.token, *fingerprint);
    }
    return {};
  });
}

}  // namespace

void reapply_superseded_locked(state::App& app, local_proxy::Manager& proxy, const Seams& seams) {
  Seams own;
  own.account = seams.account;
  for (const char* client : {"codex", "claude"}) {
    // Written only into a proxy that listens: while another program holds
    // the port, it would be sent the new token too.
    if (!proxy.running()) return;
    {
      const Settings s = settings_copy(app);
      const auto record = s.connection_modes.find(client);
      if (record == s.connection_modes.end() || record->second.mode != "route" ||
          !token_superseded(app, s, client)) {
        continue;
      }
    }
    auto current = view(app, proxy, client);
    if (!current.ok() || current->mode != "route") continue;
    if (current->status == "changed") {
      auto config = local_proxy::config();
      if (!config.ok() || !moved_with_proxy(app, settings_copy(app), client, *config)) continue;
    }
    // The view has just found nothing changed outside, and its fingerprints
    // hold the plan to that; the environment was confirmed when the mode was
    // first applied.
    Request again;
    again.client = client;
    again.mode = "route";
    again.default_provider = current->default_provider.value_or("");
    again.members = current->members;
    again.expected_config = current->config_fingerprint;
    again.expected_state = current->state_fingerprint;
    again.accept_conflicts = true;
    (void)apply_locked(app, proxy, again, own);
  }
  reprovision_superseded_locked(app, proxy);
}

Result<void> start_proxy(state::App& app, local_proxy::Manager& proxy) {
  auto held = app.config_lock.lock();
  const ProxyConfig stored = KOVRA_TRY(local_proxy::config(proxy.config_file()));
  KOVRA_TRY(proxy.activate(app, stored));
  reapply_superseded_locked(app, proxy);
  return {};
}

// ---- restoration ------------------------------------------------------------

Result<View> restore_mode(state::App& app, local_proxy::Manager& proxy, const Request& request,
                          const Seams& seams) {
  auto held = app.config_lock.lock();
  const std::string& client = request.client;
  KOVRA_TRY(validate_agent(client));
  Settings s = settings_copy(app);
  ProxyConfig config = KOVRA_TRY(local_proxy::config());
  constexpr const char* kStale = "配置已变化，请刷新后重新恢复。";
  if (KOVRA_TRY(mode_files(client)) != request.expected_config) return refuse(kStale);
  if (KOVRA_TRY(state_hash(s, config)) != request.expected_state) return refuse(kStale);
  auto found = s.connection_modes.find(client);
  if (found == s.connection_modes.end()) return refuse("没有可恢复的模式备份。");
  const ConnectionMode record = found->second;
  if (!request.accept_conflicts && record.fingerprint != request.expected_config) {
    return refuse("配置已在外部修改，请确认后恢复。");
  }
  if (!operation_name(record.backup_id)) return refuse("模式备份标识无效。");
  const fs::path folder = recovery_root() / record.backup_id;
  const std::vector<BackupRecord> ledger = KOVRA_TRY(read_ledger(folder));

  std::vector<FileChange> changes;
  const auto targets = target_paths(client);
  const char* labels[] = {"_primary", "_aux"};
  for (std::size_t n = 0; n < 2; ++n) {
    const BackupRecord* r = find_record(ledger, targets[n]);
    if (r == nullptr) return refuse("原始配置备份不完整。");
    auto after = KOVRA_TRY(checked_copy(
        *r, folder, {"备份路径不可信。", "原始配置备份已丢失。", "原始配置备份校验失败。", "备份编码不支持。"}));
    // The file comes back with the permissions it had before the mode, in
    // the same step as its bytes, so a crash cannot leave one without the
    // other.
    std::optional<std::uint32_t> bits;
    if (r->original_exists && r->mode) bits = *r->mode & 07777u;
    changes.push_back({client + labels[n], targets[n], KOVRA_TRY(read_text(targets[n])), std::move(after), bits});
  }
  if (client == "codex") {
    std::optional<std::string> after;
    if (const BackupRecord* r = find_record(ledger, catalog("codex"))) {
      after = KOVRA_TRY(checked_copy(
          *r, folder, {"备份路径不可信。", "模型目录备份丢失。", "模型目录备份校验失败。", "模型目录备份编码错误。"}));
    }
    changes.push_back({"codex_catalog", catalog("codex"), KOVRA_TRY(read_text(catalog("codex"))), std::move(after)});
  }
  config.routes.erase(client);
  config.stacks.erase(client);
  changes.push_back({"proxy", local_proxy::path(), KOVRA_TRY(read_text(local_proxy::path())),
                     local_proxy::pretty(config)});

  const std::string agent_key = profile_for(client);
  const std::optional<std::string> superseded = binding_handle(s, client);
  s.connection_modes.erase(client);
  s.agents.erase(agent_key);
  if (const BackupRecord* r = find_record(ledger, kovra_core::paths::settings_path())) {
    auto copy = KOVRA_TRY(checked_copy(*r, folder, {"设置备份路径不可信。", "设置备份丢失。", "设置备份校验失败。", nullptr}));
    if (copy) {
      auto before = json::read_text<Settings>(*copy);
      if (!before.ok()) return KovraError(ErrorCode::Internal, before.error().message());
      if (auto a = before->agents.find(agent_key); a != before->agents.end()) s.agents[agent_key] = a->second;
    }
  }
  supersede(s, superseded);

  std::vector<fs::path> capture;
  for (const auto& c : changes) capture.push_back(c.path);
  capture.push_back(kovra_core::paths::settings_path());
  const std::string op = operation_id();
  const fs::path kept = recovery_root() / op;
  KOVRA_TRY(at(seams, "capture"));
  const OperationBackup captured = KOVRA_TRY(OperationBackup::capture_at(kept, op, capture));
  // Files that are no longer as the mode wrote them hold what the user put
  // there: their copies are marked before anything is replaced, so that no
  // clean-up, not even one after a crash in the commit, takes them.
  const bool edited = record.fingerprint != request.expected_config;
  if (edited) KOVRA_TRY(mark_replaced(kept, client));
  const std::string bytes = KOVRA_TRY(settings_text(s));
  if (auto r = commit_with_proxy(app, proxy, config, std::move(changes), bytes, seams); !r.ok()) {
    // Nothing was replaced: the point is an unused one again.
    std::error_code ec;
    if (edited) fs::remove(kept / std::string(kReplacedName), ec);
    return r.error();
  }
  {
    auto w = app.settings.write();
    *w = s;
  }
  if (at(seams, "cleanup").ok()) {
    after_commit(app, s, "");
    if (edited) prune_replaced(client);
  }
  reapply_superseded_locked(app, proxy, seams);
  View out = view_after(app, proxy, client, s, config);
  if (edited) {
    out.kept_copy = kept.string();
    out.message = "已恢复接入前配置。" + replaced_note(kept, captured.files, {targets[0], targets[1]});
  }
  return out;
}

// ---- view ---------------------------------------------------------------------

Result<View> view(state::App& app, const local_proxy::Manager& proxy, std::string_view client) {
  KOVRA_TRY(validate_agent(client));
  const Settings s = settings_copy(app);
  const ProxyConfig config = KOVRA_TRY(local_proxy::config());
  const std::string fingerprint = KOVRA_TRY(mode_files(client));
  std::optional<ConnectionMode> record;
  if (auto it = s.connection_modes.find(std::string(client)); it != s.connection_modes.end()) record = it->second;
  std::optional<kovra_core::settings::AppliedBinding> binding;
  if (auto it = s.agents.find(profile_for(client));
      it != s.agents.end() && it->second.connected && it->second.applied_binding) {
    binding = it->second.applied_binding;
  }
  const bool routed = binding && binding->relay_base_url.starts_with("http://127.0.0.1:");

  View out;
  out.client = std::string(client);
  out.mode = routed ? (record ? record->mode : "route") : "direct";
  if (routed) {
    if (record) out.default_provider = record->default_provider;
  } else if (binding && binding->credential_ref.local_handle) {
    out.default_provider = binding->credential_ref.local_handle;
  }
  // Only whether the proxy is live: the usage database is never read here.
  // A live proxy refuses a superseded token: the route must be applied again.
  const auto live = [&] {
    if (!routed) return "active";
    if (!proxy.running()) return "stopped";
    return token_superseded(app, s, client) ? "pending" : "active";
  };
  if (record && record->mode == out.mode) {
    if (mode_connection_changed(app, client, *record, fingerprint)) {
      out.status = "changed";
    } else if (record->mode != "direct" && !record->proxy_fingerprint.empty() &&
               KOVRA_TRY(proxy_hash(config, client)) != record->proxy_fingerprint) {
      out.status = "changed";
    } else {
      for (const auto& [id, revision] : record->member_revisions) {
        auto p = s.local_providers.find(id);
        if (p == s.local_providers.end() || p->second.revision != revision) out.status = "pending";
      }
      if (out.status.empty()) out.status = live();
    }
  } else if (!binding) {
    out.status = "saved";
  } else {
    out.status = connection_state::verify_current(app, client).ok() ? live() : "changed";
  }
  if (record && (routed || record->mode == "direct")) out.members = record->members;
  out.config_fingerprint = fingerprint;
  out.state_fingerprint = KOVRA_TRY(state_hash(s, config));
  out.running = proxy.running();
  return out;
}

// ---- official login -------------------------------------------------------------

Result<void> switch_official_locked_with_check(const std::string& planned_config,
                                               const std::optional<std::string>& expected_config,
                                               const std::optional<std::string>& expected_auth,
                                               state::App& app, local_proxy::Manager& proxy,
                                               const Seams& seams) {
  constexpr const char* kOutside = "Codex 连接或代理线路已在外部修改，请先检查接入配置。";
  constexpr const char* kLogin = "Codex 登录状态已变化，请重试。";
  Settings s = settings_copy(app);
  std::optional<ConnectionMode> record;
  if (auto it = s.connection_modes.find("codex"); it != s.connection_modes.end()) record = it->second;
  const auto paths = target_paths("codex");

  std::optional<std::string> proxy_text;
  ProxyConfig config;
  if (record) {
    proxy_text = KOVRA_TRY(read_text(local_proxy::path()));
    if (proxy_text) {
      if (proxy_text->size() > 1024 * 1024) return refuse("代理配置过大。");
      auto parsed = local_proxy::parse_config(*proxy_text);
      if (!parsed.ok()) return refuse("代理配置格式无效。");
      config = std::move(*parsed);
    }
    const std::string fingerprint = KOVRA_TRY(mode_files("codex"));
    if (mode_connection_changed(app, "codex", *record, fingerprint)) return refuse(kOutside);
    if (record->mode != "direct" && !record->proxy_fingerprint.empty() &&
        KOVRA_TRY(proxy_hash(config, "codex")) != record->proxy_fingerprint) {
      return refuse(kOutside);
    }
  }
  const auto auth_unchanged = [&]() -> Result<void> {
    if (KOVRA_TRY(read_text(paths[1])) != expected_auth) return refuse(kLogin);
    return {};
  };
  KOVRA_TRY(auth_unchanged());
  auto doc = toml::Document::parse(planned_config);
  if (!doc.ok()) return refuse("Codex 配置解析失败。");
  if (record && record->mode == "stack") {
    if (record->catalog_before) {
      doc->root().set_keep_decor("model_catalog_json", toml::Value::string(*record->catalog_before));
    } else {
      doc->root().remove("model_catalog_json");
    }
  }
  const std::optional<std::string> superseded = binding_handle(s, "codex");
  s.connection_modes.erase("codex");
  auto& agent = s.agents["codex"];
  agent.connected = false;
  agent.unmanaged_after_migration = true;

  std::vector<FileChange> changes;
  changes.push_back({"codex_primary", paths[0], expected_config, doc->to_string()});
  ProxyConfig remaining = config;
  if (record) {
    remaining.routes.erase("codex");
    remaining.stacks.erase("codex");
    changes.push_back({"proxy", local_proxy::path(), proxy_text, local_proxy::pretty(remaining)});
  }
  std::vector<fs::path> capture = {paths[0], kovra_core::paths::settings_path()};
  if (record) capture.push_back(local_proxy::path());
  const std::string op = operation_id();
  KOVRA_TRY(at(seams, "capture"));
  KOVRA_TRY(OperationBackup::capture_at(recovery_root() / op, op, capture));
  const std::string bytes = KOVRA_TRY(settings_text(s));

  const auto commit = [&]() -> Result<void> {
    KOVRA_TRY(auth_unchanged());
    const auto running = seams.codex_running ? seams.codex_running() : kovra_migrate::codex_running();
    if (!running.empty()) return refuse("Codex 已启动，请保存工作并完全退出后重试。");
    KOVRA_TRY(at(seams, "commit"));
    // The switch records no undo values of its own: the file as it is now
    // stays the way back for "restore original" unless one is recorded.
    kovra_agents::manifest::Manifest manifest = KOVRA_TRY(kovra_agents::manifest::Manifest::load());
    KOVRA_TRY(kovra_agents::codex::pin_original_config(manifest, changes[0].after.value_or("")));
    return local_transaction::commit_many(kovra_core::paths::settings_path(), changes, bytes);
  };
  if (record) {
    KOVRA_TRY(proxy.detach_client("codex", remaining, commit));
  } else {
    KOVRA_TRY(commit());
  }
  {
    auto w = app.settings.write();
    *w = s;
  }
  // The mode's copy of the credential is no longer written anywhere.
  if (superseded && superseded->starts_with(kCredentialPrefix) && at(seams, "cleanup").ok()) {
    (void)app.vault->remove(*superseded);
  }
  return {};
}

}  // namespace kovra_app::configuration::local_providers::modes
