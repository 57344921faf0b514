#include "app/configuration/local_providers/community.h"

#include <chrono>
#include <system_error>

#include "agents/additional_clients/ccs_group_c.h"
#include "app/community_clients.h"
#include "app/configuration/local_providers/community_dsh.h"
#include "app/configuration/plan.h"
#include "app/transactions/client_files.h"
#include "app/transactions/secure_transaction.h"
#include "core/backup.h"
#include "core/digest.h"
#include "core/encoding.h"
#include "core/formats/json.h"
#include "core/formats/jsonc.h"

namespace kovra_app::configuration::local_providers::community {

namespace fs = std::filesystem;
namespace sct = kovra_app::secure_client_transaction;
namespace group_c = kovra_agents::additional_clients::ccs_group_c;
namespace zcode_lock = kovra_agents::additional_clients::zcode_lock;
using kovra_core::ErrorCode;
using kovra_core::KovraError;
using kovra_core::json::Json;

namespace {

constexpr int kChangeWaitSeconds = 8;

bool is_dsh(std::string_view client) { return client == "dsh"; }

Result<void> keychain_only(const Vault& vault) {
  if (vault.backend() != Vault::Backend::Keychain) return refusal(std::string(kFileStoreMessage));
  return kovra_core::ok();
}

Result<fs::path> client_path(std::string_view client) {
  return fs::path(KOVRA_TRY(kovra_app::community_clients::path(client)));
}

// The guard and the client's path, with any interrupted transaction settled.
struct Opened {
  ClientGuard guard;
  fs::path path;
};

Result<Opened> open(const Vault& vault, std::string_view client, int wait_seconds) {
  KOVRA_TRY(keychain_only(vault));
  ClientGuard guard = KOVRA_TRY(locked(client, wait_seconds));
  fs::path path = KOVRA_TRY(client_path(client));
  KOVRA_TRY(recover(vault, client, path, guard));
  return Opened{std::move(guard), std::move(path)};
}

std::optional<std::int64_t> context_window(const LocalProvider& provider) {
  if (!provider.platform) return std::nullopt;
  return provider.platform->advanced.model_context_window;
}

// The file as it would be with `previous` undone, nothing written.
Result<Text> undone(std::string_view client, const Text& current, const Binding& previous,
                    const std::optional<std::string>& model) {
  if (client == "zcode") {
    const bool model_changed = !previous.model || previous.model != model;
    return group_c::validate_zcode_for_update(current, previous.before, previous.applied,
                                              model_changed);
  }
  return kovra_app::community_clients::restore(client, current, previous.before, previous.applied,
                                               previous.model);
}

Result<std::string> record_text(const Binding& b) {
  auto text = kovra_core::json::to_compact(kovra_core::json::write(b));
  if (!text.ok()) return KovraError::make(ErrorCode::Internal, text.error().message());
  return std::move(text).value();
}

}  // namespace

// ---- internals ----------------------------------------------------------------

std::pair<std::string, std::string> keys(std::string_view client) {
  const std::string base = "community-provider-" + std::string(client);
  return {base + "-index", base + "-journal"};
}

std::string owner(std::string_view client) {
  return std::string(kAppIdentifier) + ":" + std::string(client);
}

bool additive(std::string_view client) {
  for (std::string_view id : {"pi", "omp", "mcode", "zcode", "hermes", "copilot", "openclaw",
                              "codebuddy", "dsh"}) {
    if (client == id) return true;
  }
  return false;
}

Result<std::string> label(std::string_view client, const fs::path& path) {
  const std::string& text = path.native();
  if (!kovra_core::encoding::is_valid_utf8(text)) return refusal(std::string(kLabelPathMessage));
  return std::string(client) + ":" + kovra_core::digest::sha256_hex(text);
}

Result<std::string> digest(std::string_view client, const fs::path& path, const Text& contents) {
  const std::string& text = path.native();
  if (!kovra_core::encoding::is_valid_utf8(text)) return refusal(std::string(kDigestPathMessage));
  Json array = Json::array();
  array.push_back(std::string(client));
  array.push_back(text);
  array.push_back(contents ? Json(*contents) : Json(nullptr));
  auto compact = kovra_core::json::to_compact(array);
  if (!compact.ok()) return refusal(std::string(kDigestPathMessage));
  return kovra_core::digest::sha256_hex(*compact);
}

Result<ClientGuard> locked(std::string_view client, int wait_seconds) {
  const fs::path path = KOVRA_TRY(client_path(client));
  sct::ProcessLock process = KOVRA_TRY(sct::ProcessLock::acquire(path));
  ClientGuard guard{std::move(process), std::nullopt};
  if (client == "zcode") {
    KOVRA_TRY(sct::read(path));
    const fs::path parent = path.parent_path();
    if (!path.has_parent_path() || parent == path) return refusal(std::string(kZcodePathMessage));
    std::error_code ec;
    fs::create_directories(parent, ec);
    if (ec) return KovraError::io(ec);
    KOVRA_TRY(sct::read(path));
    guard.zcode = KOVRA_TRY(
        zcode_lock::ZcodeLock::acquire(path, std::chrono::seconds(wait_seconds)));
  }
  return guard;
}

Result<void> recover(const Vault& vault, std::string_view client, const fs::path& path,
                     const ClientGuard& guard) {
  const std::string name = KOVRA_TRY(label(client, path));
  const auto [index, journal] = keys(client);
  return sct::recover_marked(guard.process, owner(client), vault, journal, index, name, path);
}

Result<void> check_codebuddy_selection(const fs::path& path,
                                       const std::optional<std::string>& model) {
  if (!model) return refusal("缺少 CodeBuddy 模型恢复记录。");
  const Text settings = KOVRA_TRY(sct::read(path.parent_path() / "settings.json"));
  if (!settings) return kovra_core::ok();
  std::string_view text = *settings;
  if (text.find_first_not_of(" \t\r\n") == std::string_view::npos) return kovra_core::ok();
  constexpr std::string_view kBom = "\xEF\xBB\xBF";
  while (text.starts_with(kBom)) text.remove_prefix(kBom.size());
  auto parsed = kovra_core::jsonc::parse_json5(text);
  if (!parsed.ok()) return refusal("CodeBuddy 设置无法解析，已保留模型。");
  if (!parsed->is_object()) return refusal("CodeBuddy 设置格式无效，已保留模型。");
  const auto selected = parsed->find("model");
  if (selected == parsed->end()) return kovra_core::ok();
  if (!selected->is_string()) return refusal("CodeBuddy 当前模型格式无效，已保留模型。");
  std::string_view chosen = selected->get_ref<const std::string&>();
  constexpr std::string_view kLocalPrefix = "custom-local:";
  if (chosen.starts_with(kLocalPrefix)) chosen.remove_prefix(kLocalPrefix.size());
  if (chosen == *model) return refusal("请先在 CodeBuddy 选择其他默认模型，再恢复此配置。");
  return kovra_core::ok();
}

// ---- public operations ------------------------------------------------------------

Result<std::vector<std::string>> target(std::string_view client) {
  if (is_dsh(client)) return dsh::target();
  return std::vector<std::string>{KOVRA_TRY(kovra_app::community_clients::path(client))};
}

Result<std::string> fingerprint(const Vault& vault, std::string_view client) {
  if (is_dsh(client)) return dsh::fingerprint(vault);
  const Opened opened = KOVRA_TRY(open(vault, client, 0));
  const Text current = KOVRA_TRY(sct::read(opened.path));
  return digest(client, opened.path, current);
}

Result<bool> uses(const Vault& vault, std::string_view client, std::string_view provider_id) {
  if (is_dsh(client)) return dsh::uses(vault, provider_id);
  const Opened opened = KOVRA_TRY(open(vault, client, 0));
  const std::optional<Binding> bound = KOVRA_TRY(binding(vault, client));
  return bound.has_value() && bound->provider_id == provider_id;
}

Result<std::string> status(const Vault& vault, const LocalProvider& provider) {
  const std::string& client = provider.agent;
  if (is_dsh(client)) return dsh::status(vault, provider);
  const Opened opened = KOVRA_TRY(open(vault, client, 0));
  if (client == "copilot") KOVRA_TRY(group_c::ensure_no_copilot_environment_conflict());
  const std::optional<Binding> bound = KOVRA_TRY(binding(vault, client));
  if (!bound || bound->provider_id != provider.id) return std::string("saved");
  if (KOVRA_TRY(label(client, opened.path)) != bound->path_hash) return std::string("changed");
  const Text current = KOVRA_TRY(sct::read(opened.path));
  const Result<Text> undo =
      client == "zcode"
          ? group_c::validate_zcode_for_update(current, bound->before, bound->applied, false)
          : kovra_app::community_clients::restore(client, current, bound->before, bound->applied,
                                                  bound->model);
  if (!undo.ok()) return std::string("changed");
  if (bound->revision != provider.revision) return std::string("pending");
  return std::string(additive(client) ? "registered" : "active");
}

Result<ProviderSwitchResult> apply(const Vault& vault, const LocalProvider& provider,
                                   std::string_view key, std::string_view expected_fingerprint) {
  const std::string& client = provider.agent;
  if (is_dsh(client)) return dsh::apply(vault, provider, key, expected_fingerprint);
  const Opened opened = KOVRA_TRY(open(vault, client, kChangeWaitSeconds));
  const fs::path& path = opened.path;
  if (client == "copilot") KOVRA_TRY(group_c::ensure_no_copilot_environment_conflict());
  const Text current = KOVRA_TRY(sct::read(path));
  if (KOVRA_TRY(digest(client, path, current)) != expected_fingerprint) {
    return refusal(std::string(kApplyStaleMessage));
  }
  const std::optional<Binding> previous = KOVRA_TRY(binding(vault, client));
  if (client == "codebuddy" && previous &&
      (!previous->model || *previous->model != provider.model)) {
    KOVRA_TRY(check_codebuddy_selection(path, previous->model));
  }
  const std::string name = KOVRA_TRY(label(client, path));
  Text base = current;
  if (previous) {
    if (previous->path_hash != name) return refusal(std::string(kPathMovedMessage));
    base = KOVRA_TRY(undone(client, current, *previous, provider.model));
    if (base && !kovra_core::encoding::is_valid_utf8(*base)) {
      return refusal(std::string(kBaseEncodingMessage));
    }
  }
  // CodeBuddy is planned on the undone file and never updates in place; the
  // others update their own entry in place when a binding is being replaced.
  const bool codebuddy = client == "codebuddy";
  const Text& input = codebuddy ? base : current;
  const bool update = !codebuddy && previous.has_value();
  const std::string planned = KOVRA_TRY(kovra_app::community_clients::plan(
      client, input, provider.base_url, key, provider.model, provider.api_format, update,
      context_window(provider)));
  if (!kovra_core::encoding::is_valid_utf8(planned)) return refusal(std::string(kEncodingMessage));

  Binding next;
  next.generation = operation_id();
  next.provider_id = provider.id;
  next.revision = provider.revision;
  next.path_hash = name;
  next.before = base;
  next.applied = planned;
  next.model = provider.model;
  // The bits of the user's file from before the first write, kept across
  // switches; the file is private while it holds a key.
  if (previous) {
    next.mode = previous->mode;
  } else if (current) {
    next.mode = kovra_core::backup::permission_bits(path);
  }
  const std::string record = KOVRA_TRY(record_text(next));
  const auto [index, journal] = keys(client);
  KOVRA_TRY(sct::commit_marked(opened.guard.process, owner(client), next.generation, vault, journal,
                               index, name, path, current, planned, record));
  ProviderSwitchResult out;
  out.agent = client;
  out.name = provider.name;
  out.backup_id = next.generation;
  if (additive(client)) out.warnings.emplace_back(kAddedWarning);
  return out;
}

Result<void> restore(const Vault& vault, const LocalProvider& provider,
                     std::string_view expected_fingerprint) {
  const std::string& client = provider.agent;
  if (is_dsh(client)) return dsh::restore(vault, provider, expected_fingerprint);
  const Opened opened = KOVRA_TRY(open(vault, client, kChangeWaitSeconds));
  const fs::path& path = opened.path;
  if (client == "copilot") KOVRA_TRY(group_c::ensure_no_copilot_environment_conflict());
  const Text current = KOVRA_TRY(sct::read(path));
  if (KOVRA_TRY(digest(client, path, current)) != expected_fingerprint) {
    return refusal(std::string(kRestoreStaleMessage));
  }
  const std::optional<Binding> bound = KOVRA_TRY(binding(vault, client));
  if (!bound || bound->provider_id != provider.id) return refusal(std::string(kNoRecordMessage));
  if (KOVRA_TRY(label(client, path)) != bound->path_hash) {
    return refusal(std::string(kPathMovedMessage));
  }
  if (client == "codebuddy") KOVRA_TRY(check_codebuddy_selection(path, bound->model));
  const Text restored = KOVRA_TRY(kovra_app::community_clients::restore(
      client, current, bound->before, bound->applied, bound->model));
  if (restored && !kovra_core::encoding::is_valid_utf8(*restored)) {
    return refusal(std::string(kEncodingMessage));
  }
  Binding cleared;
  cleared.generation = operation_id();
  cleared.path_hash = bound->path_hash;
  const std::string record = KOVRA_TRY(record_text(cleared));
  const auto [index, journal] = keys(client);
  return sct::commit_marked(opened.guard.process, owner(client), cleared.generation, vault, journal,
                            index, bound->path_hash, path, current, restored, record, bound->mode);
}

}  // namespace kovra_app::configuration::local_providers::community
