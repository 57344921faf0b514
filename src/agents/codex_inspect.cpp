#include "agents/codex.h"
#include "core/atomic.h"
#include "core/encoding.h"
#include "core/formats/json_fields.h"
#include "core/paths.h"
#include "core/text.h"

namespace kovra_agents::codex {

namespace toml = kovra_core::toml;

namespace {

std::string_view strip_trailing(std::string_view s, std::string_view suffix) {
  while (s.ends_with(suffix)) s.remove_suffix(suffix.size());
  return s;
}

bool non_empty_string(const toml::Table& t, std::string_view key) {
  const toml::Item* it = t.get(key);
  return it != nullptr && it->as_string() != nullptr && !it->as_string()->empty();
}

}  // namespace

Result<AuthJsonState> inspect_auth_json() {
  AuthJsonState st;
  std::optional<std::string> bytes =
      KOVRA_TRY(kovra_core::atomic::read_optional(kovra_core::paths::codex_auth_path()));
  if (!bytes) return st;
  st.exists = true;
  Result<kovra_core::json::Doc> doc = kovra_core::json::parse(*bytes);
  if (!doc.ok()) {
    st.parse_error = "auth.json is invalid JSON: " + doc.error().message();
    return st;
  }
  const Json& root = doc->value();
  if (!root.is_object()) {
    st.parse_error = "auth.json is not a JSON object";
    return st;
  }
  if (auto k = root.find("OPENAI_API_KEY"); k != root.end() && k->is_string()) {
    st.has_api_key = !kovra_core::text::is_blank(k->get_ref<const std::string&>());
  }
  if (auto m = root.find("auth_mode"); m != root.end() && m->is_string()) {
    st.auth_mode = m->get<std::string>();
  }
  if (auto t = root.find("tokens"); t != root.end() && !t->is_null()) st.has_chatgpt_tokens = true;
  return st;
}

Result<ConfigState> inspect_config(std::string_view provider_id, std::string_view relay_base_url) {
  ConfigState st;
  std::optional<std::string> bytes =
      KOVRA_TRY(kovra_core::atomic::read_optional(kovra_core::paths::codex_config_path()));
  if (!bytes) return st;
  st.exists = true;
  Result<toml::Document> doc = toml::Document::parse(kovra_core::encoding::utf8_lossy(*bytes));
  if (!doc.ok()) {
    st.parse_error = doc.error().message();
    return st;
  }
  const toml::Table& root = doc->root();
  if (const toml::Item* it = root.get("model_provider"); it && it->as_string()) {
    st.model_provider = *it->as_string();
  }
  if (const toml::Item* it = root.get("model"); it && it->as_string()) st.model = *it->as_string();
  const std::string active = st.model_provider.value_or("openai");
  const toml::Table* providers = root.get_table("model_providers");
  const toml::Item* entry = providers == nullptr ? nullptr : providers->get(active);
  if (entry != nullptr && entry->as_table_like() != nullptr) {
    const toml::Table& t = *entry->as_table_like();
    if (const toml::Item* b = t.get("base_url"); b && b->as_string()) {
      st.provider_base_url = *b->as_string();
    }
    st.provider_has_bearer =
        non_empty_string(t, "experimental_bearer_token") || non_empty_string(t, "env_key");
    const toml::Item* r = t.get("requires_openai_auth");
    st.provider_requires_openai_auth = r != nullptr && r->as_bool() == std::optional<bool>(true);
  }
  Result<AuthJsonState> auth = inspect_auth_json();
  const bool chatgpt_login = auth.ok() && auth->exists && !auth->parse_error &&
                             auth->auth_mode == std::optional<std::string>("chatgpt");

  const std::string_view expected = strip_trailing(relay_base_url, "/");
  bool bases_match = false;
  if (st.provider_base_url) {
    const std::string_view base = strip_trailing(strip_trailing(*st.provider_base_url, "/"), "/v1");
    bases_match = base == expected;
  }
  st.installer_provisioned = active == provider_id && bases_match && st.provider_has_bearer;
  st.chatgpt_leak_risk = active != "openai" && st.provider_requires_openai_auth &&
                         !st.provider_has_bearer && chatgpt_login;
  st.credential_missing =
      active == provider_id && !st.provider_has_bearer && !st.provider_requires_openai_auth;
  return st;
}

}  // namespace kovra_agents::codex

namespace kovra_core::json {
namespace {
using kovra_agents::codex::AuthJsonState;
using kovra_agents::codex::ConfigState;
const auto& config_state_fields() {
  static const auto table = std::make_tuple(
      fields::required("exists", &ConfigState::exists),
      fields::optional("model_provider", &ConfigState::model_provider),
      fields::optional("model", &ConfigState::model),
      fields::optional("provider_base_url", &ConfigState::provider_base_url),
      fields::required("provider_has_bearer", &ConfigState::provider_has_bearer),
      fields::required("provider_requires_openai_auth",
                       &ConfigState::provider_requires_openai_auth),
      fields::required("installer_provisioned", &ConfigState::installer_provisioned),
      fields::required("chatgpt_leak_risk", &ConfigState::chatgpt_leak_risk),
      fields::required("credential_missing", &ConfigState::credential_missing),
      fields::optional("parse_error", &ConfigState::parse_error));
  return table;
}
const auto& auth_state_fields() {
  static const auto table =
      std::make_tuple(fields::required("exists", &AuthJsonState::exists),
                      fields::required("has_api_key", &AuthJsonState::has_api_key),
                      fields::optional("auth_mode", &AuthJsonState::auth_mode),
                      fields::required("has_chatgpt_tokens", &AuthJsonState::has_chatgpt_tokens),
                      fields::optional("parse_error", &AuthJsonState::parse_error));
  return table;
}
}  // namespace
KOVRA_DEFINE_TABLE_CODEC(kovra_agents::codex::ConfigState, "ConfigState", config_state_fields);
KOVRA_DEFINE_TABLE_CODEC(kovra_agents::codex::AuthJsonState, "AuthJsonState", auth_state_fields);
}  // namespace kovra_core::json
