// The binding library of Gemini CLI and OpenCode: switching a client to a
// saved provider, its status, and the exact restore from the baseline of the
// first switch. Every change of the client files and of "bindings.json" is
// one local transaction.
#include <sys/stat.h>

#include <system_error>

#include "agents/additional_clients/gemini.h"
#include "app/configuration/local_providers/binding_store.h"
#include "app/configuration/local_providers/client_entries.h"
#include "app/configuration/plan.h"
#include "core/atomic.h"
#include "core/backup.h"
#include "core/digest.h"
#include "core/encoding.h"
#include "core/formats/jsonc.h"

namespace kovra_app::configuration::local_providers::clients {

namespace fs = std::filesystem;
using kovra_core::ErrorCode;
using kovra_core::KovraError;
using kovra_core::settings::LocalProvider;
using Contents = std::vector<std::optional<std::string>>;

namespace {

KovraError refuse(std::string_view message) {
  return KovraError::make(ErrorCode::ConfigAmbiguous, std::string(message));
}

constexpr std::string_view kStructureMessage = "客户端管理字段的结构已变化。";
constexpr const char* kOpenCodeSchema = "$schema";

// The value under a path of object keys; null when any step is missing.
Json at(const Json& root, std::initializer_list<const char*> keys) {
  const Json* v = &root;
  for (const char* key : keys) {
    if (!v->is_object()) return nullptr;
    auto it = v->find(key);
    if (it == v->end()) return nullptr;
    v = &*it;
  }
  return *v;
}

// Removes `key`; the last member takes its place.
void swap_remove(Json& object, const std::string& key) {
  if (!object.contains(key)) return;
  const std::string last = std::prev(object.end()).key();
  Json out = Json::object();
  for (auto it = object.begin(); it != object.end(); ++it) {
    if (it.key() == key) {
      if (key != last) out[last] = std::move(object[last]);
    } else if (it.key() != last) {
      out[it.key()] = std::move(*it);
    }
  }
  object = std::move(out);
}

// Lines split at "\n", a "\r" before it dropped.
std::vector<std::string_view> split_lines(std::string_view text) {
  std::vector<std::string_view> lines;
  while (true) {
    const std::size_t nl = text.find('\n');
    std::string_view line = text.substr(0, nl);
    if (nl != std::string_view::npos && line.ends_with('\r')) line.remove_suffix(1);
    lines.push_back(line);
    if (nl == std::string_view::npos) break;
    text.remove_prefix(nl + 1);
  }
  return lines;
}

// Lines that keep their "\n".
std::vector<std::string_view> raw_lines(std::string_view text) {
  std::vector<std::string_view> lines;
  while (!text.empty()) {
    const std::size_t nl = text.find('\n');
    const std::size_t n = nl == std::string_view::npos ? text.size() : nl + 1;
    lines.push_back(text.substr(0, n));
    text.remove_prefix(n);
  }
  return lines;
}

Result<Json> jsonc_value(const std::optional<std::string>& text) {
  auto doc = KOVRA_TRY(kovra_core::jsonc::JsoncDocument::parse(text ? *text : "{}"));
  return doc.value();
}

Json entry_of(const Json& root, const char* table) {
  auto t = root.find(table);
  if (t == root.end() || !t->is_object()) return nullptr;
  auto e = t->find(std::string(kOpenCodeEntry));
  return e == t->end() ? Json(nullptr) : *e;
}

Result<std::optional<std::string>> restore_gemini_settings(const std::optional<std::string>& current,
                                                           const std::optional<std::string>& base) {
  const Json baseline = KOVRA_TRY(json_object(base));
  Json result = KOVRA_TRY(json_object(current));
  KOVRA_TRY(restore_json_path(result, baseline, {"security", "auth", "selectedType"}));
  KOVRA_TRY(restore_json_path(result, baseline, {"model", "name"}));
  if (kovra_core::jsonc::values_equal(result, baseline)) return base;
  std::string pretty = KOVRA_TRY(kovra_core::json::to_pretty(result));
  return std::optional<std::string>(std::move(pretty));
}

// The unmanaged lines of a ".env" as the Gemini plan writes them: each
// without its "\n" and the "\r"s before it, ended by "\n".
std::string planned_unmanaged(std::string_view text) {
  std::string out;
  for (std::string_view line : raw_lines(text)) {
    if (managed_env_line(line)) continue;
    if (line.ends_with('\n')) line.remove_suffix(1);
    while (line.ends_with('\r')) line.remove_suffix(1);
    out.append(line).append("\n");
  }
  return out == "\n" ? std::string() : out;
}

std::optional<std::string> restore_gemini_env(const std::optional<std::string>& current,
                                              const std::optional<std::string>& base) {
  const std::string current_text = current.value_or("");
  const std::string base_text = base.value_or("");
  std::string kept;
  std::string baseline_kept;
  std::string baseline_managed;
  for (std::string_view line : raw_lines(current_text)) {
    if (!managed_env_line(line)) kept.append(line);
  }
  for (std::string_view line : raw_lines(base_text)) {
    (managed_env_line(line) ? baseline_managed : baseline_kept).append(line);
  }
  // Unchanged lines, also when they only differ from the baseline the way
  // the plan rewrote them (line ends, a missing final line feed): the
  // baseline exactly.
  if (kept == baseline_kept || kept == planned_unmanaged(base_text)) return base;
  if (!kept.empty() && !kept.ends_with('\n') && !baseline_managed.empty()) kept += '\n';
  return kept + baseline_managed;
}

Result<std::optional<std::string>> restore_opencode(const std::optional<std::string>& current,
                                                    const std::optional<std::string>& base) {
  const Json baseline = KOVRA_TRY(jsonc_value(base));
  auto doc = KOVRA_TRY(kovra_core::jsonc::JsoncDocument::parse(current ? *current : "{}"));
  Json result = doc.value();
  KOVRA_TRY(restore_json_path(result, baseline, {"model"}));
  KOVRA_TRY(restore_json_path(result, baseline, {"provider", std::string(kOpenCodeEntry)}));
  if (kovra_core::jsonc::values_equal(result, baseline)) return base;
  // OpenCode writes its own "$schema" member into the file when it runs; a
  // file that holds nothing else of the user's changes since is given back
  // as it was (or removed when there was none), not kept for that line.
  if (result.is_object() && result.contains(kOpenCodeSchema) &&
      !(baseline.is_object() && baseline.contains(kOpenCodeSchema))) {
    Json without = result;
    without.erase(kOpenCodeSchema);
    if (kovra_core::jsonc::values_equal(without, baseline)) return base;
  }
  KOVRA_TRY(doc.apply(std::move(result)));
  std::string text = KOVRA_TRY(doc.validated_source());
  return std::optional<std::string>(std::move(text));
}

Result<std::string> compact_digest(const Json& value) {
  const std::string text = KOVRA_TRY(kovra_core::json::to_compact(value));
  return kovra_core::digest::sha256_hex(text);
}

}  // namespace

// ---- pure parts ------------------------------------------------------------------

Result<std::string> managed_digest(std::string_view client, const Contents& contents) {
  Json doc = Json::object();
  if (client == "gemini") {
    const Json settings = KOVRA_TRY(json_object(contents.empty() ? std::nullopt : contents[0]));
    doc["auth"] = at(settings, {"security", "auth", "selectedType"});
    doc["enforced"] = at(settings, {"security", "auth", "enforcedType"});
    doc["model"] = at(settings, {"model", "name"});
    Json env = Json::array();
    if (contents.size() > 1 && contents[1]) {
      for (std::string_view line : split_lines(*contents[1])) {
        if (managed_env_line(line)) env.push_back(std::string(line));
      }
    }
    doc["env"] = std::move(env);
  } else {
    const Json root = KOVRA_TRY(jsonc_value(contents.empty() ? std::nullopt : contents[0]));
    doc["model"] = at(root, {"model"});
    doc["slot"] = entry_of(root, "provider");
    doc["shadow"] = entry_of(root, "providers");
    doc["enabled"] = at(root, {"enabled_providers"});
    doc["disabled"] = at(root, {"disabled_providers"});
  }
  return compact_digest(doc);
}

Result<Contents> restore_contents(std::string_view client, const Contents& current,
                                  const std::vector<Captured>& captured) {
  auto base = [&](std::size_t i) {
    return i < captured.size() ? captured[i].content : std::optional<std::string>();
  };
  auto now = [&](std::size_t i) { return i < current.size() ? current[i] : std::nullopt; };
  Contents out;
  if (client == "gemini") {
    out.push_back(KOVRA_TRY(restore_gemini_settings(now(0), base(0))));
    out.push_back(restore_gemini_env(now(1), base(1)));
  } else {
    out.push_back(KOVRA_TRY(restore_opencode(now(0), base(0))));
  }
  return out;
}

Result<void> restore_json_path(Json& target, const Json& source, const std::vector<std::string>& keys) {
  if (!target.is_object()) return refuse(kStructureMessage);
  if (keys.empty()) return {};
  const std::string& key = keys.front();
  const bool source_has = source.is_object() && source.contains(key);
  if (keys.size() == 1) {
    if (source_has) {
      target[key] = source.at(key);
    } else {
      swap_remove(target, key);
    }
    return {};
  }
  if (!source_has && !target.contains(key)) return {};
  if (!target.contains(key)) target[key] = Json::object();
  const Json empty = Json::object();
  const Json& inner_source = source_has ? source.at(key) : empty;
  const std::vector<std::string> rest(keys.begin() + 1, keys.end());
  KOVRA_TRY(restore_json_path(target[key], inner_source, rest));
  if (!source_has && target[key].is_object() && target[key].empty()) swap_remove(target, key);
  return {};
}

// ---- the library -------------------------------------------------------------------

Result<std::vector<std::string>> Library::labels(std::string_view client) const {
  const auto paths = KOVRA_TRY(targets(client));
  std::vector<std::string> out;
  for (std::size_t i = 0; i < paths.size(); ++i) out.push_back(label(client, i, paths[i]));
  return out;
}

Result<Contents> Library::read_all(std::string_view client) const {
  const auto paths = KOVRA_TRY(targets(client));
  Contents out;
  for (const auto& p : paths) out.push_back(KOVRA_TRY(checked_limit(p, kStoreLimit)));
  return out;
}

Result<std::string> Library::fingerprint(std::string_view client) const {
  const auto paths = KOVRA_TRY(targets(client));
  Json list = Json::array();
  for (const auto& p : paths) {
    auto content = KOVRA_TRY(checked_limit(p, kStoreLimit));
    list.push_back(Json::array({kovra_core::encoding::utf8_lossy(p.native()),
                                content ? Json(*content) : Json(nullptr)}));
  }
  return compact_digest(list);
}

Result<std::vector<FileChange>> Library::changes(std::string_view client, const Contents& before,
                                                 const Contents& after) const {
  const auto paths = KOVRA_TRY(targets(client));
  std::vector<FileChange> out;
  for (std::size_t i = 0; i < paths.size(); ++i) {
    out.push_back(FileChange{label(client, i, paths[i]), paths[i],
                             i < before.size() ? before[i] : std::nullopt,
                             i < after.size() ? after[i] : std::nullopt});
  }
  return out;
}

Result<fs::path> Library::resolve(std::string_view wanted) const {
  const std::pair<std::string_view, std::size_t> all[] = {{"gemini", 0}, {"gemini", 1}, {"opencode", 0}};
  for (const auto& [client, index] : all) {
    const auto paths = KOVRA_TRY(targets(client));
    if (label(client, index, paths[index]) != wanted) continue;
    KOVRA_TRY(checked_limit(paths[index], kStoreLimit));
    return paths[index];
  }
  return refuse("客户端配置路径已变化，未应用旧恢复记录。请恢复原配置路径后重试。");
}

Result<std::string> Library::status(const LocalProvider& provider) const {
  const Store store = KOVRA_TRY(load());
  auto it = store.clients.find(provider.agent);
  if (it == store.clients.end() || it->second.provider_id != provider.id) return std::string("saved");
  const Binding& binding = it->second;
  const auto current_labels = KOVRA_TRY(labels(provider.agent));
  const Contents contents = KOVRA_TRY(read_all(provider.agent));
  auto digest = managed_digest(provider.agent, contents);
  if (current_labels != binding.labels || !digest.ok() || *digest != binding.digest) {
    return std::string("changed");
  }
  return std::string(provider.revision == binding.revision ? "active" : "pending");
}

Result<Baseline> Library::read_baseline(std::string_view id) const {
  const fs::path path = KOVRA_TRY(baseline_path(id));
  const auto text = KOVRA_TRY(checked_limit(path, kBaselineLimit));
  if (!text) return refuse("客户端原始备份缺失，已保留当前配置。");
  auto read = kovra_core::json::read_text<Baseline>(*text);
  if (!read.ok()) return refuse("客户端原始备份损坏。");
  return read;
}

Result<ProviderSwitchResult> Library::apply(const LocalProvider& provider, std::string_view secret,
                                            std::string_view expected_fingerprint) const {
  const std::string& client = provider.agent;
  Store store = KOVRA_TRY(load());
  if (KOVRA_TRY(fingerprint(client)) != expected_fingerprint) {
    return refuse("客户端配置已变化，请刷新后重新切换。");
  }
  const Contents before = KOVRA_TRY(read_all(client));
  Contents after;
  auto existing = store.clients.find(client);
  if (client == "gemini") {
    auto planned = KOVRA_TRY(kovra_agents::additional_clients::gemini_plan(
        before[0], before[1], provider.base_url, secret, provider.model));
    if (!kovra_core::encoding::is_valid_utf8(planned.settings)) return refuse("Gemini 配置编码无效。");
    if (!kovra_core::encoding::is_valid_utf8(planned.env)) return refuse("Gemini 环境配置编码无效。");
    after = {std::move(planned.settings), std::move(planned.env)};
  } else {
    after = {KOVRA_TRY(opencode_plan(before[0], provider, secret, existing != store.clients.end()))};
  }
  const auto current_labels = KOVRA_TRY(labels(client));
  std::string baseline_id;
  if (existing != store.clients.end()) {
    if (existing->second.labels != current_labels) {
      return refuse("客户端配置路径已变化，请先恢复原路径并解除旧绑定。");
    }
    baseline_id = existing->second.baseline_id;
  } else {
    baseline_id = configuration::operation_id();
    Baseline baseline;
    const auto paths = KOVRA_TRY(targets(client));
    for (std::size_t i = 0; i < current_labels.size(); ++i) {
      baseline.files.push_back(Captured{
          current_labels[i], before[i],
          before[i] ? kovra_core::backup::permission_bits(paths[i]) : std::nullopt});
    }
    const fs::path path = KOVRA_TRY(baseline_path(baseline_id));
    KOVRA_TRY(checked_limit(path, kStoreLimit));
    const std::string text = KOVRA_TRY(kovra_core::json::to_compact(kovra_core::json::write(baseline)));
    if (text.size() > kBaselineLimit) return refuse("客户端原始备份超过 64 MiB，未更改配置。");
    // The copies hold keys: their folder is the owner's alone.
    std::error_code ec;
    if (fs::create_directories(path.parent_path(), ec)) {
      fs::permissions(path.parent_path(), fs::perms::owner_all, fs::perm_options::replace, ec);
    }
    KOVRA_TRY(kovra_core::atomic::write_atomic(path, text, true));
  }
  store.clients[client] = Binding{provider.id, provider.revision,
                                  KOVRA_TRY(managed_digest(client, after)), baseline_id,
                                  current_labels};
  if (KOVRA_TRY(fingerprint(client)) != expected_fingerprint) {
    return refuse("客户端配置已变化，请刷新后重试。");
  }
  auto changed = KOVRA_TRY(changes(client, before, after));
  const std::string bytes = KOVRA_TRY(kovra_core::json::to_compact(kovra_core::json::write(store)));
  KOVRA_TRY(kovra_app::local_transaction::commit_many(store_path(), std::move(changed), bytes));
  return ProviderSwitchResult{client, provider.name, baseline_id, {}};
}

Result<void> Library::restore(const LocalProvider& provider, std::string_view expected_fingerprint) const {
  const std::string& client = provider.agent;
  Store store = KOVRA_TRY(load());
  auto it = store.clients.find(client);
  if (it == store.clients.end() || it->second.provider_id != provider.id) {
    return refuse("该服务商没有可恢复的客户端绑定。");
  }
  const Binding binding = it->second;
  const Contents current = KOVRA_TRY(read_all(client));
  const std::string now = KOVRA_TRY(fingerprint(client));
  const std::string digest = KOVRA_TRY(managed_digest(client, current));
  if (now != expected_fingerprint || digest != binding.digest) {
    return refuse("服务商连接字段已被外部修改，未覆盖。请检查客户端配置后再恢复。");
  }
  const Baseline baseline = KOVRA_TRY(read_baseline(binding.baseline_id));
  std::vector<std::string> captured_labels;
  for (const auto& f : baseline.files) captured_labels.push_back(f.label);
  if (captured_labels != binding.labels) return refuse("原始备份与客户端路径不匹配。");
  for (const auto& l : binding.labels) KOVRA_TRY(resolve(l));
  const Contents restored = KOVRA_TRY(restore_contents(client, current, baseline.files));
  store.clients.erase(client);
  auto changed = KOVRA_TRY(changes(client, current, restored));
  // The user's own content gets the user's bits back.
  for (std::size_t i = 0; i < changed.size() && i < baseline.files.size(); ++i) {
    changed[i].mode = baseline.files[i].mode;
  }
  const std::string bytes = KOVRA_TRY(kovra_core::json::to_compact(kovra_core::json::write(store)));
  KOVRA_TRY(kovra_app::local_transaction::commit_many(store_path(), std::move(changed), bytes));
  // The baseline holds whole client files, keys included: once given back it
  // is not kept. A copy that cannot be removed is only left behind.
  if (auto path = baseline_path(binding.baseline_id); path.ok()) {
    std::error_code ec;
    fs::remove(*path, ec);
  }
  return {};
}

}  // namespace kovra_app::configuration::local_providers::clients
