#include "agents/claude.h"

#include <array>
#include <utility>
#include <vector>

#include "agents/claude_connection.h"
#include "agents/ownership.h"
#include "core/atomic.h"
#include "core/backup.h"
#include "core/encoding.h"
#include "core/paths.h"
#include "core/text.h"

namespace kovra_agents::claude {
namespace {

namespace fs = std::filesystem;
using kovra_core::ErrorCode;
using kovra_core::KovraError;
namespace atomic = kovra_core::atomic;
namespace backup = kovra_core::backup;

constexpr std::array<std::string_view, 7> kManagedEnv = {
    "ANTHROPIC_BASE_URL",           "ANTHROPIC_AUTH_TOKEN",
    "ANTHROPIC_API_KEY",            "ANTHROPIC_MODEL",
    "ANTHROPIC_DEFAULT_OPUS_MODEL", "ANTHROPIC_DEFAULT_SONNET_MODEL",
    "ANTHROPIC_DEFAULT_HAIKU_MODEL"};
constexpr std::array<std::string_view, 4> kOverrideMembers = {
    "apiKeyHelper", "forceLoginMethod", "awsAuthRefresh", "awsCredentialExport"};
constexpr std::array<std::string_view, 3> kCloudSwitches = {
    "CLAUDE_CODE_USE_BEDROCK", "CLAUDE_CODE_USE_VERTEX", "CLAUDE_CODE_USE_FOUNDRY"};

KovraError ambiguous(std::string message) {
  return KovraError(ErrorCode::ConfigAmbiguous, std::move(message));
}

std::string display(const fs::path& p) { return kovra_core::encoding::utf8_lossy(p.native()); }

const Json* member(const Json& object, std::string_view key) {
  const auto it = object.find(key);
  return it == object.end() ? nullptr : &*it;
}

// Removes `key` the way the file's other writers do: the last member moves
// into the removed member's place.
void swap_remove(Json& object, std::string_view key) {
  std::vector<std::pair<std::string, Json>> members;
  members.reserve(object.size());
  for (const auto& item : object.items()) members.emplace_back(item.key(), item.value());
  std::size_t found = members.size();
  for (std::size_t i = 0; i < members.size(); ++i) {
    if (members[i].first == key) found = i;
  }
  if (found == members.size()) return;
  if (found + 1 != members.size()) members[found] = std::move(members.back());
  members.pop_back();
  Json rebuilt = Json::object();
  for (auto& [k, v] : members) rebuilt[k] = std::move(v);
  object = std::move(rebuilt);
}

bool blocks_gateway(const Json& v) {
  return !(v.is_null() || (v.is_string() && v.get_ref<const std::string&>().empty()));
}

// A cloud switch counts as set unless it is null, false, "", "0" or "false".
bool switch_set(const Json& v) {
  if (v.is_null() || (v.is_boolean() && !v.get<bool>())) return false;
  if (v.is_string()) {
    const std::string& s = v.get_ref<const std::string&>();
    return !(s.empty() || s == "0" || s == "false");
  }
  return true;
}

Result<std::string> pretty(const Json& root) {
  return KOVRA_TRY(kovra_core::json::to_pretty(root)) + "\n";
}

// config.json as read: absent and blank count as an empty object; content
// that is not JSON is refused before anything is written.
Result<Json> read_config(const fs::path& path) {
  const std::optional<std::string> bytes = KOVRA_TRY(atomic::read_optional(path));
  if (!bytes || kovra_core::text::is_blank(*bytes)) return Json::object();
  Result<kovra_core::json::Doc> doc =
      kovra_core::json::parse(kovra_core::encoding::utf8_lossy(*bytes));
  if (!doc.ok()) return ambiguous(std::string(kConfigUnreadableMessage));
  return std::move(*doc).take();
}

}  // namespace

Json env_block(const ConnectSpec& spec) {
  Json block = Json::object();
  block["ANTHROPIC_BASE_URL"] = std::string(kovra_core::text::trim_trailing_slashes(spec.relay_base_url));
  block["ANTHROPIC_AUTH_TOKEN"] = std::string(spec.key.view());
  block["ANTHROPIC_MODEL"] = spec.claude_models ? spec.claude_models->default_model : spec.model;
  return block;
}

// Whether settings.json already routes Claude Code to this relay: its
// ANTHROPIC_BASE_URL is the relay's base URL. False when it does not parse.
bool routes_to_relay(std::string_view settings, const ConnectSpec& spec) {
  Result<kovra_core::json::Doc> doc = kovra_core::json::parse(settings);
  if (!doc.ok()) return false;
  const Json* env = member(doc->value(), "env");
  const Json* base = env != nullptr ? member(*env, "ANTHROPIC_BASE_URL") : nullptr;
  return base != nullptr && base->is_string() &&
         kovra_core::text::trim_trailing_slashes(base->get_ref<const std::string&>()) ==
             kovra_core::text::trim_trailing_slashes(spec.relay_base_url);
}

namespace {

// The managed variables of a settings text as prior values (null: absent);
// nothing when the text is not a JSON object with an object "env" or none.
std::optional<Json> managed_values(std::string_view settings) {
  Json root = Json::object();
  if (!kovra_core::text::is_blank(settings)) {
    Result<kovra_core::json::Doc> doc =
        kovra_core::json::parse(kovra_core::encoding::utf8_lossy(settings));
    if (!doc.ok() || !doc->value().is_object()) return std::nullopt;
    root = std::move(*doc).take();
  }
  const Json* env = member(root, "env");
  if (env != nullptr && !env->is_object()) return std::nullopt;
  Json out = Json::object();
  for (std::string_view name : kManagedEnv) {
    const Json* v = env != nullptr ? member(*env, name) : nullptr;
    out[std::string(name)] = v != nullptr ? *v : Json(nullptr);
  }
  return out;
}

}  // namespace

// Prior values over a file routed to the relay that this system wrote
// before, with neither a record nor a copy from before that write that does
// not itself route there: what a connection sets is not recorded as the
// user's; otherwise a disconnect would write the relay and its key back and
// call that disconnected.
Json prior_over_connected(Json planned, const ConnectSpec& spec) {
  for (std::string_view name : {"ANTHROPIC_BASE_URL", "ANTHROPIC_AUTH_TOKEN"}) {
    planned[std::string(name)] = nullptr;
  }
  // The model the connection sets, without copying the key into a block.
  const std::string& connected_model =
      spec.claude_models ? spec.claude_models->default_model : spec.model;
  auto model = planned.find("ANTHROPIC_MODEL");
  if (model != planned.end() && model->is_string() &&
      model->get_ref<const std::string&>() == connected_model) {
    *model = nullptr;
  }
  return planned;
}

Result<Plan> plan(const std::optional<std::string>& current, const ConnectSpec& spec) {
  Json root = Json::object();
  if (current && !kovra_core::text::is_blank(*current)) {
    Result<kovra_core::json::Doc> doc = kovra_core::json::parse(*current);
    if (!doc.ok()) return ambiguous("settings.json does not parse: " + doc.error().message());
    root = std::move(*doc).take();
    if (!root.is_object()) return ambiguous("settings.json root is not an object");
  }
  for (std::string_view name : kOverrideMembers) {
    const Json* v = member(root, name);
    if (v != nullptr && blocks_gateway(*v)) {
      return ambiguous("Claude 配置中的 " + std::string(name) +
                       " 可能覆盖网关认证，请先检查该设置。");
    }
  }
  if (const Json* env = member(root, "env")) {
    if (!env->is_object()) return ambiguous("Claude env 配置必须是对象，原配置未修改。");
    for (std::string_view name : kCloudSwitches) {
      const Json* v = member(*env, name);
      if (v != nullptr && switch_set(*v)) {
        return ambiguous("Claude 配置中的 " + std::string(name) +
                         " 与网关接入冲突，请先检查该设置。");
      }
    }
  } else {
    root["env"] = Json::object();
  }
  Json& env = root["env"];
  Plan out;
  out.prior_values = Json::object();
  for (std::string_view name : kManagedEnv) {
    const Json* v = member(env, name);
    out.prior_values[std::string(name)] = v != nullptr ? *v : Json(nullptr);
  }
  for (std::string_view name : kManagedEnv) swap_remove(env, name);
  const Json block = env_block(spec);
  for (const auto& [k, v] : block.items()) env[k] = v;
  out.text = KOVRA_TRY(pretty(root));
  return out;
}

Result<void> apply(const ConnectSpec& spec, manifest::Manifest& manifest) {
  const fs::path settings_path = kovra_core::paths::claude_settings_path();
  const fs::path config_path = kovra_core::paths::claude_dir() / "config.json";

  std::optional<std::string> current = KOVRA_TRY(atomic::read_optional(settings_path));
  if (current) *current = kovra_core::encoding::utf8_lossy(*current);
  Plan planned = KOVRA_TRY(plan(current, spec));
  // Both files are checked before either is written, so that a config.json
  // we cannot read never leaves a half-made connection behind.
  Json config = KOVRA_TRY(read_config(config_path));

  // A file routed to the relay that no entry records is the user's own
  // setup, unless a copy beside it tells of an earlier write of this system
  // (its record lost): then the pinned copy is the file as it was before,
  // and the values to give back are its values.
  std::optional<backup::BackupRecord> earlier;
  std::optional<std::string> earlier_text;
  bool unrecorded_connection = false;
  if (!manifest.files.contains(std::string(manifest::kClaudeSettings)) && current &&
      routes_to_relay(*current, spec) && ownership::written_before(settings_path)) {
    earlier = ownership::earlier_original(settings_path);
    if (earlier) earlier_text = ownership::copy_text(*earlier);
    if (!earlier_text || routes_to_relay(*earlier_text, spec)) {
      // No copy tells what the user had before this system's write.
      earlier.reset();
      unrecorded_connection = true;
    }
  }
  Json earlier_prior;
  if (earlier) {
    std::optional<Json> values = managed_values(*earlier_text);
    if (!values) {
      return ambiguous("Claude 配置的首次接入前副本 " + display(earlier->backup) +
                       " 无法读取，原配置未修改。");
    }
    earlier_prior = std::move(*values);
  }
  {
    manifest::ManagedFile& entry =
        manifest.file_mut(manifest::kClaudeSettings, display(settings_path));
    if (!entry.pinned_original) {
      entry.pinned_original =
          earlier ? *earlier : KOVRA_TRY(backup::backup_file(settings_path, true));
    }
    entry.last_backup = KOVRA_TRY(backup::backup_file(settings_path, false));
    // Values recorded by an earlier connection win, so that disconnecting
    // goes back to the state before the first connection.
    Json prior = earlier                 ? std::move(earlier_prior)
                 : unrecorded_connection ? prior_over_connected(std::move(planned.prior_values), spec)
                                         : std::move(planned.prior_values);
    if (entry.prior_values.is_object()) {
      for (auto& [k, v] : entry.prior_values.items()) prior[k] = v;
    }
    entry.prior_values = std::move(prior);
    entry.strategy = std::string(kSettingsStrategy);
    // The plan keeps every setting it does not manage, the user's changes
    // since the last write included: the bytes recorded below are not this
    // system's alone then.
    manifest::note_user_change(entry, current);
    KOVRA_TRY(atomic::write_atomic(settings_path, planned.text, true));
    entry.written_sha256 = backup::sha256_hex(planned.text);
    entry.connection_sha256 = claude_connection::settings_hash(planned.text);
  }
  // Recorded at once: if config.json fails below, the prior values of
  // settings.json are not lost, and a retry cannot take the connected values
  // for the user's own.
  KOVRA_TRY(manifest.save());

  if (!config.is_object() || config.contains("primaryApiKey")) return {};
  manifest::ManagedFile& entry = manifest.file_mut(manifest::kClaudeConfig, display(config_path));
  if (!entry.pinned_original) {
    entry.pinned_original = KOVRA_TRY(backup::backup_file(config_path, true));
  }
  config["primaryApiKey"] = "any";
  KOVRA_TRY(atomic::write_atomic(config_path, KOVRA_TRY(pretty(config)), false));
  const std::optional<std::string> written = KOVRA_TRY(atomic::read_optional(config_path));
  const std::string_view bytes = written ? std::string_view(*written) : std::string_view();
  entry.written_sha256 = backup::sha256_hex(bytes);
  entry.connection_sha256 = claude_connection::config_hash(
      written ? std::optional<std::string_view>(*written) : std::nullopt);
  return manifest.save();
}

Result<void> disconnect(manifest::Manifest& manifest) {
  const auto it = manifest.files.find(std::string(manifest::kClaudeSettings));
  if (it == manifest.files.end()) return {};
  const fs::path settings_path = kovra_core::paths::claude_settings_path();
  KOVRA_TRY(manifest::refuse_linked(settings_path));
  const std::optional<std::string> bytes = KOVRA_TRY(atomic::read_optional(settings_path));
  if (!bytes) return {};
  Result<kovra_core::json::Doc> doc =
      kovra_core::json::parse(kovra_core::encoding::utf8_lossy(*bytes));
  if (!doc.ok()) return ambiguous(doc.error().message());
  Json root = std::move(*doc).take();

  const Json& prior = it->second.prior_values;
  if (root.is_object() && prior.is_object()) {
    auto env_it = root.find("env");
    if (env_it != root.end() && env_it->is_object()) {
      Json& env = *env_it;
      for (std::string_view name : kManagedEnv) {
        const Json* recorded = member(prior, name);
        if (recorded == nullptr) continue;
        if (recorded->is_null()) {
          swap_remove(env, name);
        } else {
          env[std::string(name)] = *recorded;
        }
      }
    }
  }
  KOVRA_TRY(backup::backup_file(settings_path, false));
  KOVRA_TRY(atomic::write_atomic(settings_path, KOVRA_TRY(pretty(root)), true));
  // Without the key the file goes back to the permissions it had before.
  KOVRA_TRY(backup::restore_mode_at(settings_path, it->second.pinned_original));
  manifest.files.erase(it);
  return manifest.save();
}

}  // namespace kovra_agents::claude
