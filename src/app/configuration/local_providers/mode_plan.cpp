// Planning a mode change: the page's view checked for freshness, outside
// changes and providers, then every file's new text, the proxy's routes and
// the settings computed without writing anything.
#include <algorithm>
#include <set>

#include "agents/codex.h"
#include "agents/connect_spec.h"
#include "app/accounts/account_app.h"
#include "app/configuration/connection_state.h"
#include "app/configuration/local_providers/local_providers.h"
#include "app/configuration/local_providers/modes.h"
#include "app/configuration/local_providers/platform.h"
#include "app/configuration/plan.h"
#include "app/env_conflicts.h"
#include "app/local_proxy/config.h"
#include "app/state.h"
#include "core/backup.h"
#include "core/encoding.h"
#include "core/formats/toml.h"
#include "core/rfc3339.h"

namespace kovra_app::configuration::local_providers::modes {

namespace fs = std::filesystem;
namespace json = kovra_core::json;
namespace toml = kovra_core::toml;
using kovra_core::ErrorCode;
using kovra_core::settings::AgentState;
using kovra_core::settings::AppliedBinding;
using kovra_core::settings::CredentialRef;

namespace {

KovraError refuse(std::string message) { return KovraError(ErrorCode::ConfigAmbiguous, std::move(message)); }

constexpr const char* kStale = "配置或服务商已变化，请刷新后重新预览。";

std::optional<std::string> digest(const std::optional<std::string>& text) {
  if (!text) return std::nullopt;
  return kovra_core::backup::sha256_hex(*text);
}

// The planned primary and auxiliary texts, with the catalog change of a
// released aggregate mode.
struct ClientFiles {
  std::string primary;
  std::string aux;
  bool release_catalog = false;
};

Result<ClientFiles> codex_files(const kovra_agents::ConnectSpec& spec, const std::string& base, bool route,
                                const LocalProvider& provider, const std::optional<ConnectionMode>& stored,
                                ConnectionMode& record) {
  const auto paths = target_paths("codex");
  auto current = read_text(paths[0]);
  if (!current.ok()) return current.error();
  auto planned = kovra_agents::codex::plan_provider(*current, spec, base);
  if (!planned.ok()) return refuse("Codex 配置存在覆盖项或格式错误，请检查后重试。");
  auto doc = toml::Document::parse(planned->after);
  if (!doc.ok()) return refuse("Codex 配置解析失败。");
  if (provider.platform) {
    const auto& advanced = provider.platform->advanced;
    KOVRA_TRY(platform::options::apply_codex(*doc, advanced, advanced.review_model));
  }
  ClientFiles out;
  toml::Table& root = doc->root();
  if (route) {
    // The local proxy answers HTTP requests only: offered a WebSocket, Codex
    // would try it and reconnect for seconds before it falls back to HTTP.
    toml::Item* providers = root.get("model_providers");
    toml::Item* entry = providers != nullptr && providers->as_table_like() != nullptr
                            ? providers->as_table_like()->get(spec.provider_id)
                            : nullptr;
    if (entry == nullptr || entry->as_table_like() == nullptr) return refuse("Codex 配置解析失败。");
    entry->as_table_like()->set_plain("supports_websockets", toml::Value::boolean(false));
  }
  if (stored && stored->mode == "stack") {
    if (stored->catalog_before) {
      root.set_keep_decor("model_catalog_json", toml::Value::string(*stored->catalog_before));
    } else {
      root.remove("model_catalog_json");
    }
    out.release_catalog = true;
  } else {
    const toml::Value* value = root.get_value("model_catalog_json");
    const std::string* text = value != nullptr ? value->as_string() : nullptr;
    record.catalog_before = text != nullptr ? std::optional<std::string>(*text) : std::nullopt;
  }
  out.primary = doc->to_string();
  auto auth = checked_read(paths[1]);
  if (!auth.ok()) return auth.error();
  auto aux = auth_plan(*auth);
  if (!aux.ok()) return aux.error();
  out.aux = std::move(*aux);
  return out;
}

Result<ClientFiles> claude_files(const kovra_agents::ConnectSpec& spec, const LocalProvider& provider,
                                 const std::optional<ConnectionMode>& stored, ConnectionMode& record) {
  auto planned = planned_files("claude", spec);
  if (!planned.ok()) return planned.error();
  if (planned->size() != 2) return refuse("配置语义校验失败。");
  auto parsed = json::parse((*planned)[0].content);
  if (!parsed.ok()) return KovraError(ErrorCode::Internal, parsed.error().message());
  Json settings = std::move(*parsed).take();
  if (!settings.is_object()) return refuse("配置语义校验失败。");
  if (stored && stored->mode == "stack") {
    if (stored->claude_picker_before) {
      settings["modelPicker"] = *stored->claude_picker_before;
    } else {
      settings.erase("modelPicker");
    }
  } else if (settings.contains("modelPicker")) {
    record.claude_picker_before = json::sort_keys(settings["modelPicker"]);
  } else {
    record.claude_picker_before.reset();
  }
  if (provider.platform) {
    auto applied = platform::options::apply_claude(settings, provider.platform->advanced,
                                                   [](const std::string& m) { return m; });
    if (!applied.ok()) return applied.error();
  }
  auto text = json::to_pretty(settings);
  if (!text.ok()) return text.error();
  return ClientFiles{std::move(*text), std::move((*planned)[1].content), false};
}

}  // namespace

Result<ModePlan> plan(state::App& app, const Request& request, const Seams& seams) {
  KOVRA_TRY(validate_agent(request.client));
  if (request.mode == "stack") return refuse("聚合模式已移除，请选择直连或路由。");
  if (request.mode != "direct" && request.mode != "route") return refuse("未知接入模式。");
  const std::string& client = request.client;
  const bool route = request.mode == "route";

  ModePlan out;
  out.settings = settings_copy(app);
  Settings& s = out.settings;
  ProxyConfig config = KOVRA_TRY(local_proxy::config());

  if (KOVRA_TRY(mode_files(client)) != request.expected_config) return refuse(kStale);
  if (KOVRA_TRY(state_hash(s, config)) != request.expected_state) return refuse(kStale);
  if (!request.accept_conflicts && !env_conflicts::check(client).empty()) {
    return refuse("环境变量可能覆盖接入配置，请确认后应用。");
  }
  std::optional<ConnectionMode> stored;
  if (auto it = s.connection_modes.find(client); it != s.connection_modes.end()) stored = it->second;
  if (stored && !request.accept_conflicts) {
    constexpr const char* kOutside = "外部配置或代理线路有变更，请确认后应用。";
    if (mode_connection_changed(app, client, *stored, request.expected_config)) return refuse(kOutside);
    if (stored->mode != "direct" && !stored->proxy_fingerprint.empty() &&
        KOVRA_TRY(proxy_hash(config, client)) != stored->proxy_fingerprint) {
      return refuse(kOutside);
    }
  }

  auto found = s.local_providers.find(request.default_provider);
  if (found == s.local_providers.end()) return refuse("默认服务商已删除。");
  const LocalProvider provider = found->second;
  if (provider.agent != client || provider.name.starts_with(kProxyProviderPrefix)) {
    return refuse("请选择对应客户端的真实服务商。");
  }
  std::vector<std::string> members = {provider.id};
  if (route) {
    members = request.members;
    const std::set<std::string> distinct(members.begin(), members.end());
    if (members.empty() || members.size() > 6 || distinct.size() != members.size() ||
        !distinct.contains(provider.id)) {
      return refuse("请选择 1 至 6 个成员，默认配置必须在其中。");
    }
  }
  std::optional<AccountContext> own_account;
  for (const std::string& id : members) {
    auto m = s.local_providers.find(id);
    if (m == s.local_providers.end()) return refuse("成员已删除。");
    if (m->second.agent != client) return refuse("成员客户端不匹配。");
    if (m->second.platform) {
      const AccountContext* account = seams.account;
      if (account == nullptr) {
        if (!own_account) own_account = account_context(app, [&app] { return app.access_token(); });
        account = &*own_account;
      }
      KOVRA_TRY(platform::validate_saved(app, *account, m->second));
    }
  }

  config.stacks.erase(client);
  if (route) {
    std::vector<std::string> queue = {provider.id};
    for (const auto& id : members) {
      if (id != provider.id) queue.push_back(id);
    }
    config.routes[client] = std::move(queue);
  } else {
    config.routes.erase(client);
  }

  ConnectionMode record = stored.value_or(ConnectionMode{});
  record.mode = request.mode;
  record.default_provider = provider.id;
  record.members = members;

  if (route) {
    out.secret = KOVRA_TRY(proxy_token(app));
  } else {
    auto key = app.vault->get(provider.vault_handle);
    if (!key.ok()) return key.error();
    if (!*key || (*key)->view().empty()) return refuse("服务商凭据缺失。");
    out.secret = std::string((*key)->view());
  }
  // Direct: a platform provider saved without its line's address gets the
  // checked default address of its base, the others their saved address.
  const std::string base = route ? "http://127.0.0.1:" + std::to_string(config.port) + "/" + client +
                                       (client == "codex" ? "/v1" : "")
                                 : KOVRA_TRY(platform::effective_base(provider));
  kovra_agents::ConnectSpec spec;
  spec.provider_id = std::string(kCodexProviderId);
  spec.provider_name = provider.name;
  spec.relay_base_url = base;
  spec.key = kovra_core::SecretString(std::string_view(out.secret));
  spec.model = provider.model;

  ClientFiles files = client == "codex" ? KOVRA_TRY(codex_files(spec, base, route, provider, stored, record))
                                        : KOVRA_TRY(claude_files(spec, provider, stored, record));
  if (!kovra_core::encoding::is_valid_utf8(files.primary) || !kovra_core::encoding::is_valid_utf8(files.aux)) {
    return refuse("配置编码错误。");
  }
  const auto paths = target_paths(client);
  out.changes.push_back({client + "_primary", paths[0], KOVRA_TRY(read_text(paths[0])), files.primary});
  out.changes.push_back({client + "_aux", paths[1], KOVRA_TRY(read_text(paths[1])), files.aux});
  std::optional<std::string> catalog_after;
  if (client == "codex") {
    auto current = KOVRA_TRY(read_text(catalog("codex")));
    if (files.release_catalog) {
      out.changes.push_back({"codex_catalog", catalog("codex"), current, std::nullopt});
    } else {
      catalog_after = std::move(current);
    }
  }
  out.changes.push_back({"proxy", local_proxy::path(), KOVRA_TRY(read_text(local_proxy::path())),
                         local_proxy::pretty(config)});

  Json list = Json::array();
  list.push_back(kovra_core::backup::sha256_hex(files.primary));
  list.push_back(kovra_core::backup::sha256_hex(files.aux));
  if (client == "codex") {
    const auto d = digest(catalog_after);
    list.push_back(d ? Json(*d) : Json(nullptr));
  }
  record.fingerprint = kovra_core::backup::sha256_hex(KOVRA_TRY(json::to_compact(list)));
  record.proxy_fingerprint = KOVRA_TRY(proxy_hash(config, client));
  record.member_revisions.clear();
  for (const auto& id : members) {
    if (auto m = s.local_providers.find(id); m != s.local_providers.end()) {
      record.member_revisions[id] = m->second.revision;
    }
  }
  s.connection_modes[client] = record;
  out.vault_handle = std::string(kCredentialPrefix) + operation_id();

  auto fingerprint = connection_state::fingerprint_bytes(client, files.primary, files.aux);
  if (!fingerprint) return refuse("配置语义校验失败。");
  AgentState& agent = s.agents[profile_for(client)];
  agent.connected = true;
  agent.unmanaged_after_migration = false;
  agent.model = provider.model;
  AppliedBinding binding;
  binding.credential_ref = CredentialRef{std::string(kLocalSource), base, provider.revision, std::nullopt,
                                         provider.id};
  binding.vault_handle = out.vault_handle;
  binding.model = provider.model;
  binding.relay_base_url = base;
  binding.applied_at = kovra_core::rfc3339::format_utc(kovra_core::rfc3339::now());
  binding.verification = "configured";
  binding.configuration_fingerprint = *fingerprint;
  if (client == "codex") binding.codex_provider_id = std::string(kCodexProviderId);
  agent.applied_binding = std::move(binding);
  out.config = std::move(config);
  return out;
}

Result<Preview> preview(state::App& app, const Request& request, const Seams& seams) {
  auto held = app.config_lock.lock();
  ModePlan planned = KOVRA_TRY(plan(app, request, seams));
  Preview out;
  out.files = file_previews(planned.changes, planned.secret);
  out.models = planned.models;
  out.warnings = {std::string(kPreviewWarning)};
  return out;
}

}  // namespace kovra_app::configuration::local_providers::modes
