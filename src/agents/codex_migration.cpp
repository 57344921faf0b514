#include "agents/codex_migration.h"

#include <algorithm>
#include <array>
#include <optional>

#include "core/text.h"
#include "core/formats/toml.h"
#include "core/net/url.h"

#ifndef KOVRA_OPENAI_API_HOST
#define KOVRA_OPENAI_API_HOST "api.openai.com"
#endif
#ifndef KOVRA_OPENAI_API_US_HOST
#define KOVRA_OPENAI_API_US_HOST "us.api.openai.com"
#endif
#ifndef KOVRA_OPENAI_API_EU_HOST
#define KOVRA_OPENAI_API_EU_HOST "eu.api.openai.com"
#endif
#ifndef KOVRA_CHATGPT_WEB_HOST
#define KOVRA_CHATGPT_WEB_HOST "chatgpt.com"
#endif
#ifndef KOVRA_CHATGPT_LEGACY_HOST
#define KOVRA_CHATGPT_LEGACY_HOST "chat.openai.com"
#endif

namespace kovra_agents::codex_migration {
namespace {

using kovra_core::ErrorCode;
using kovra_core::KovraError;
namespace toml = kovra_core::toml;
using kovra_core::url::Url;

constexpr std::array<std::string_view, 3> kApiHosts = {
    KOVRA_OPENAI_API_HOST, KOVRA_OPENAI_API_US_HOST, KOVRA_OPENAI_API_EU_HOST};
constexpr std::array<std::string_view, 2> kChatgptHosts = {KOVRA_CHATGPT_WEB_HOST,
                                                           KOVRA_CHATGPT_LEGACY_HOST};

constexpr std::array<std::string_view, 10> kSelectionKeys = {
    "model",
    "review_model",
    "model_reasoning_effort",
    "model_reasoning_summary",
    "model_verbosity",
    "model_context_window",
    "model_auto_compact_token_limit",
    "model_supports_reasoning_summaries",
    "model_catalog_json",
    "service_tier"};
constexpr std::array<std::string_view, 7> kOpenaiCredentialKeys = {
    "env_key", "experimental_bearer_token", "auth", "http_headers", "env_http_headers",
    "query_params", "model_catalog_url"};
constexpr std::array<std::string_view, 7> kSiteProviderRemovedKeys = {
    "env_key", "env_key_instructions", "auth", "http_headers", "env_http_headers",
    "query_params", "model_catalog_url"};
constexpr std::array<std::string_view, 4> kBuiltinProviders = {"amazon-bedrock", "lmstudio",
                                                               "openai", "ollama"};
constexpr std::array<std::string_view, 11> kProjectOverrideKeys = {
    "model_provider",
    "model_providers",
    "profile",
    "preferred_auth_method",
    "forced_login_method",
    "forced_chatgpt_workspace_id",
    "cli_auth_credentials_store",
    "openai_base_url",
    "chatgpt_base_url",
    "experimental_realtime_ws_base_url",
    "experimental_realtime_model"};

template <std::size_t N>
bool contains(const std::array<std::string_view, N>& list, std::string_view s) {
  return std::find(list.begin(), list.end(), s) != list.end();
}

KovraError ambiguous(std::string_view message) {
  return KovraError(ErrorCode::ConfigAmbiguous, std::string(message));
}

KovraError refuse(std::string_view name) {
  return KovraError(ErrorCode::OfficialAuthFallbackRefused,
                    "Codex migration is blocked by an incompatible " + std::string(name) +
                        " override");
}

Result<toml::Document> parse(std::string_view text) {
  Result<toml::Document> doc = toml::Document::parse(text);
  if (!doc.ok()) return ambiguous("Codex config.toml is invalid TOML; no changes were made");
  return doc;
}

// The origin ("https://host[:port]") of a site relay base URL: https with a
// host, no user information, query or fragment, and an empty or "/" path.
std::optional<std::string> site_relay_origin(std::string_view text) {
  Result<Url> url = Url::parse(text);
  if (!url.ok()) return std::nullopt;
  if (url->scheme() != "https" || !url->has_host() || url->has_credentials()) return std::nullopt;
  if (url->query().has_value() || url->fragment().has_value()) return std::nullopt;
  const std::string path = url->pathname();
  if (!path.empty() && path != "/") return std::nullopt;
  return url->origin();
}

// Whether the item is a URL string on one of the site's origins; a
// WebSocket route ("wss") counts as its https origin.
bool owned_url(const toml::Item* item, const std::vector<std::string>& origins, bool websocket) {
  if (item == nullptr) return false;
  const std::string* text = item->as_string();
  if (text == nullptr) return false;
  Result<Url> url = Url::parse(*text);
  if (!url.ok()) return false;
  const bool https = url->scheme() == "https" || (websocket && url->scheme() == "wss");
  if (!https || !url->has_host()) return false;
  const std::string origin = "https://" + url->host();
  return std::find(origins.begin(), origins.end(), origin) != origins.end();
}

bool is_official_string(const toml::Item* item, bool chatgpt) {
  const std::string* text = item->as_string();
  return text != nullptr && official_url(*text, chatgpt);
}

// The active profile's name, if any, after checking that it can be edited.
Result<std::optional<std::string>> selected_profile(toml::Document& doc) {
  const toml::Item* profile = doc.root().get("profile");
  if (profile == nullptr) return std::optional<std::string>();
  const std::string* name = profile->as_string();
  if (name == nullptr || kovra_core::text::is_blank(*name)) {
    return ambiguous("Codex profile must name an existing configuration profile");
  }
  const toml::Table* profiles = doc.root().get_table("profiles");
  const toml::Table* table = profiles != nullptr ? profiles->get_table(*name) : nullptr;
  if (table == nullptr) {
    return ambiguous("Codex active profile is missing or external; migrate its configuration first");
  }
  if (table->contains("model_providers") || table->contains("profile")) {
    return ambiguous("Codex active profile contains unsupported routing overrides");
  }
  return std::optional<std::string>(*name);
}

void set(toml::Table& table, std::string_view key, toml::Value value) {
  table.set_keep_decor(key, std::move(value));
}

Result<void> check_global_routes(const toml::Table& table, bool official) {
  if (const toml::Item* v = table.get("chatgpt_base_url"); v && !is_official_string(v, true)) {
    return refuse("chatgpt_base_url");
  }
  if (official) {
    if (const toml::Item* v = table.get("openai_base_url"); v && !is_official_string(v, false)) {
      return refuse("openai_base_url");
    }
  }
  if (table.contains("experimental_realtime_ws_base_url")) {
    return refuse("experimental_realtime_ws_base_url");
  }
  return {};
}

void update_selection(toml::Table& table, const ConnectSpec* spec) {
  if (spec == nullptr) {
    for (std::string_view key : kSelectionKeys) table.remove(key);
    set(table, "model_provider", toml::Value::string("openai"));
    set(table, "preferred_auth_method", toml::Value::string("chatgpt"));
    if (table.contains("forced_login_method")) {
      set(table, "forced_login_method", toml::Value::string("chatgpt"));
    }
    return;
  }
  for (std::string_view key : kSelectionKeys) {
    if (key == "model") continue;
    if (key == "model_reasoning_effort" && spec->model_reasoning_effort) continue;
    if (key == "service_tier" && spec->service_tier) continue;
    table.remove(key);
  }
  set(table, "model_provider", toml::Value::string(spec->provider_id));
  set(table, "model", toml::Value::string(spec->model));
  set(table, "preferred_auth_method", toml::Value::string("apikey"));
  table.remove("forced_login_method");
  if (spec->model_reasoning_effort) {
    set(table, "model_reasoning_effort", toml::Value::string(*spec->model_reasoning_effort));
  }
  if (spec->service_tier) set(table, "service_tier", toml::Value::string(*spec->service_tier));
}

// `spec` null: towards the official login.
Result<void> update_root_and_profile(toml::Document& doc, const std::optional<std::string>& profile,
                                     const ConnectSpec* spec) {
  const bool official = spec == nullptr;
  KOVRA_TRY(check_global_routes(doc.root(), official));
  if (profile) {
    toml::Table* table = doc.root().get_table("profiles")->get_table(*profile);
    KOVRA_TRY(check_global_routes(*table, official));
    update_selection(*table, spec);
  }
  update_selection(doc.root(), spec);
  return {};
}

}  // namespace

std::span<const std::string_view> official_api_hosts() { return kApiHosts; }
std::span<const std::string_view> official_chatgpt_hosts() { return kChatgptHosts; }

bool official_url(std::string_view text, bool chatgpt) {
  Result<Url> url = Url::parse(text);
  if (!url.ok()) return false;
  if (url->scheme() != "https" || url->has_credentials()) return false;
  if (url->port_or_default() != 443) return false;
  if (url->query().has_value() || url->fragment().has_value()) return false;
  const std::string host = url->hostname();
  const std::string path(kovra_core::text::trim_trailing_slashes(url->pathname()));
  if (chatgpt) {
    return contains(kChatgptHosts, host) && (path.empty() || path == "/backend-api");
  }
  return contains(kApiHosts, host) && path == "/v1";
}

Result<std::string> official_plan(std::string_view config) {
  toml::Document doc = KOVRA_TRY(parse(config));
  const std::optional<std::string> profile = KOVRA_TRY(selected_profile(doc));
  if (const toml::Item* providers_item = doc.root().get("model_providers")) {
    const toml::Table* providers = providers_item->as_table_like();
    if (providers == nullptr) return ambiguous("Codex model_providers is not a table");
    if (const toml::Item* openai_item = providers->get("openai")) {
      // A user's override of the built-in provider must still be the
      // official endpoint with the official login.
      const toml::Table* openai = openai_item->as_table_like();
      if (openai == nullptr) return ambiguous("Codex openai provider is not a table");
      for (std::string_view key : kOpenaiCredentialKeys) {
        if (openai->contains(key)) return refuse("model_providers.openai." + std::string(key));
      }
      if (const toml::Item* v = openai->get("base_url"); v && !is_official_string(v, false)) {
        return refuse("model_providers.openai.base_url");
      }
      if (const toml::Item* v = openai->get("requires_openai_auth");
          v && v->as_bool() != std::optional<bool>(true)) {
        return refuse("model_providers.openai.requires_openai_auth");
      }
      if (const toml::Item* v = openai->get("wire_api");
          v && (v->as_string() == nullptr || *v->as_string() != "responses")) {
        return refuse("model_providers.openai.wire_api");
      }
    }
  }
  KOVRA_TRY(update_root_and_profile(doc, profile, nullptr));
  return doc.to_string();
}

Result<std::string> official_plan_for_site(std::string_view config,
                                           std::string_view site_provider_id,
                                           const std::vector<std::string>& relay_base_urls) {
  if (kovra_core::text::is_blank(site_provider_id) ||
      contains(kBuiltinProviders, site_provider_id)) {
    return ambiguous("Codex cleanup requires a non-built-in site provider id");
  }
  std::vector<std::string> origins;
  for (const std::string& relay : relay_base_urls) {
    Result<Url> url = Url::parse(relay);
    if (!url.ok()) return ambiguous("Codex cleanup relay must be an HTTPS origin");
    const std::optional<std::string> origin = site_relay_origin(relay);
    if (!origin || contains(kApiHosts, url->hostname()) ||
        contains(kChatgptHosts, url->hostname())) {
      return ambiguous("Codex cleanup relay must be a non-official HTTPS origin");
    }
    if (std::find(origins.begin(), origins.end(), *origin) == origins.end()) {
      origins.push_back(*origin);
    }
  }

  toml::Document doc = KOVRA_TRY(parse(config));
  KOVRA_TRY(selected_profile(doc));
  toml::Table& root = doc.root();

  std::vector<std::string> removal{std::string(site_provider_id)};
  if (toml::Item* providers_item = root.get("model_providers")) {
    toml::Table* providers = providers_item->as_table_like();
    if (providers == nullptr) return ambiguous("Codex model_providers is not a table");
    for (const toml::Table::Entry& entry : providers->entries()) {
      const toml::Table* provider = entry.item().as_table_like();
      if (provider == nullptr || !owned_url(provider->get("base_url"), origins, false)) continue;
      const std::string& id = entry.key().name();
      if (std::find(removal.begin(), removal.end(), id) == removal.end()) removal.push_back(id);
    }
    for (const std::string& id : removal) providers->remove(id);
  }
  auto in_removal = [&](const std::string& id) {
    return std::find(removal.begin(), removal.end(), id) != removal.end();
  };

  const toml::Item* root_provider_item = root.get("model_provider");
  const std::string root_provider = root_provider_item != nullptr && root_provider_item->as_string()
                                        ? *root_provider_item->as_string()
                                        : std::string("openai");

  auto remove_owned_routes = [&](toml::Table& table) {
    bool removed = false;
    for (std::string_view key : {"openai_base_url", "chatgpt_base_url"}) {
      if (owned_url(table.get(key), origins, false)) {
        table.remove(key);
        removed = true;
      }
    }
    if (owned_url(table.get("experimental_realtime_ws_base_url"), origins, true)) {
      table.remove("experimental_realtime_ws_base_url");
      removed = true;
    }
    return removed;
  };
  const bool root_route_removed = remove_owned_routes(root);

  if (toml::Item* profiles_item = root.get("profiles")) {
    toml::Table* profiles = profiles_item->as_table_like();
    if (profiles == nullptr) return ambiguous("Codex profiles is not a table");
    for (toml::Table::Entry& entry : profiles->entries()) {
      toml::Table* profile = entry.item().as_table_like();
      if (profile == nullptr) return ambiguous("Codex profile is not a table");
      const toml::Item* own = profile->get("model_provider");
      const bool has_own = own != nullptr;
      const std::string effective =
          own != nullptr && own->as_string() ? *own->as_string() : root_provider;
      const bool own_route_removed = remove_owned_routes(*profile);
      const bool convert = in_removal(effective) ||
                           (!has_own && root_provider == "openai" && root_route_removed) ||
                           (effective == "openai" && own_route_removed);
      if (!convert) continue;
      if (profile->contains("model_providers") || profile->contains("profile")) {
        return ambiguous("Codex site profile contains unsupported routing overrides");
      }
      KOVRA_TRY(check_global_routes(*profile, true));
      update_selection(*profile, nullptr);
    }
  }
  return official_plan(doc.to_string());
}

Result<std::string> site_plan(std::string_view config, const ConnectSpec& spec) {
  if (kovra_core::text::is_blank(spec.provider_id) || contains(kBuiltinProviders, spec.provider_id) ||
      kovra_core::text::is_blank(spec.key.view()) || kovra_core::text::is_blank(spec.model)) {
    return ambiguous(
        "Codex site migration requires a non-built-in provider, verified key, and model");
  }
  if (!site_relay_origin(spec.relay_base_url)) {
    return ambiguous("Codex site relay must be an HTTPS origin");
  }
  toml::Document doc = KOVRA_TRY(parse(config));
  const std::optional<std::string> profile = KOVRA_TRY(selected_profile(doc));
  KOVRA_TRY(update_root_and_profile(doc, profile, &spec));

  toml::Table& root = doc.root();
  toml::Table* providers = nullptr;
  if (toml::Item* item = root.get("model_providers")) {
    providers = item->as_table_like();
    if (providers == nullptr) return ambiguous("Codex model_providers is not a table");
  } else {
    toml::Table implicit;
    implicit.set_implicit(true);
    providers = root.set("model_providers", toml::Item(std::move(implicit))).as_table();
  }
  if (!providers->contains(spec.provider_id)) {
    if (providers->is_inline()) {
      providers->set(spec.provider_id, toml::Item(toml::Value::inline_table()));
    } else {
      providers->set(spec.provider_id, toml::Item(toml::Table()));
    }
  }
  toml::Table* entry = providers->get_table(spec.provider_id);
  if (entry == nullptr) return ambiguous("Codex destination provider is not a table");

  for (std::string_view key : kSiteProviderRemovedKeys) entry->remove(key);
  set(*entry, "name", toml::Value::string(spec.provider_name));
  set(*entry, "base_url", toml::Value::string(std::string(kovra_core::text::trim_trailing_slashes(spec.relay_base_url)) + "/v1"));
  set(*entry, "wire_api", toml::Value::string("responses"));
  set(*entry, "supports_websockets", toml::Value::boolean(true));
  set(*entry, "experimental_bearer_token", toml::Value::string(std::string(spec.key.view())));
  set(*entry, "requires_openai_auth", toml::Value::boolean(false));
  return doc.to_string();
}

Result<void> validate_environment(
    bool official_target, const std::vector<std::pair<std::string, std::string>>& environment) {
  for (const auto& [name, value] : environment) {
    if (kovra_core::text::is_blank(value)) continue;
    std::string upper = name;
    std::transform(upper.begin(), upper.end(), upper.begin(), [](unsigned char c) {
      return static_cast<char>(c >= 'a' && c <= 'z' ? c - 'a' + 'A' : c);
    });
    if (upper == "CODEX_PROFILE") return refuse(upper);
    if (official_target && (upper == "CODEX_API_KEY" || upper == "OPENAI_API_KEY")) {
      return refuse(upper);
    }
    if (official_target && upper == "OPENAI_BASE_URL" && !official_url(value, false)) {
      return refuse(upper);
    }
    if ((upper == "CHATGPT_BASE_URL" || upper == "CODEX_CHATGPT_BASE_URL") &&
        !official_url(value, true)) {
      return refuse(upper);
    }
  }
  return {};
}

Result<void> validate_project_config(std::string_view project_config) {
  Result<toml::Document> doc = toml::Document::parse(project_config);
  if (!doc.ok()) {
    return ambiguous("Codex project config.toml is invalid TOML; no changes were made");
  }
  auto first_override = [](const toml::Table& table) -> std::optional<std::string_view> {
    for (std::string_view key : kProjectOverrideKeys) {
      if (table.contains(key)) return key;
    }
    for (std::string_view key : kSelectionKeys) {
      if (table.contains(key)) return key;
    }
    return std::nullopt;
  };
  auto overrides = [](std::string_view key) {
    return ambiguous("Codex project configuration overrides " + std::string(key) +
                     "; remove this project setting before migration");
  };
  const toml::Table& root = doc->root();
  if (auto key = first_override(root)) return overrides(*key);
  if (const toml::Item* profiles_item = root.get("profiles")) {
    const toml::Table* profiles = profiles_item->as_table_like();
    if (profiles == nullptr) return ambiguous("Codex project profiles is not a table");
    for (const toml::Table::Entry& entry : profiles->entries()) {
      const toml::Table* profile = entry.item().as_table_like();
      if (profile == nullptr) return ambiguous("Codex project profile is not a table");
      if (auto key = first_override(*profile)) return overrides(*key);
    }
  }
  return {};
}

}  // namespace kovra_agents::codex_migration
