/*
 * Translates tool names between page and storage form, refuses a thread count of zero, and
 * describes the JSON shape of the per-tool records. Each table function pairs JSON keys with
 * struct members, and the macro lines at the end turn those tables into codecs. A nested record,
 * such as the credential inside a binding, goes through its own table.
 */
#include "core/store/settings_records.h"

namespace kovra_core::settings {

// "claude" becomes "claude_code", while a name such as "codex" comes back unchanged. The result
// may view the caller's text, so it must not outlive that text.
std::string_view agent_key(std::string_view tool) {
  return tool == kClaudePageId ? kClaudeAgentKey : tool;
}

std::string_view page_tool_id(std::string_view agent_key) {
  return agent_key == kClaudeAgentKey ? kClaudePageId : agent_key;
}

Result<void> CodexMultiAgent::validate() const {
  // The field is unsigned, so zero is the one value refused; 1 passes, and no upper limit is set
  // here.
  if (max_threads == 0) {
    return KovraError(ErrorCode::ConfigAmbiguous, "子智能体数量必须是大于 0 的整数。");
  }
  return ok();
}

}  // namespace kovra_core::settings

namespace kovra_core::json {
namespace {

using settings::AgentState;
using settings::AppliedBinding;
using settings::ClaudeModels;
using settings::CodexMultiAgent;
using settings::CredentialRef;
using settings::NotifySettings;

// The table is built on the first call and shared afterwards. The return type is deduced, so this
// definition must stand before the macro that uses it.
const auto& credential_fields() {
  static const auto table =
      std::make_tuple(fields::required("source", &CredentialRef::source),
                      fields::required("issuer", &CredentialRef::issuer),
                      fields::required("subject", &CredentialRef::subject),
                      fields::optional("id", &CredentialRef::id),
                      fields::optional("local_handle", &CredentialRef::local_handle));
  return table;
}

// The first member cannot be called "default", a C++ keyword, so the key and the member name
// differ.
const auto& claude_models_fields() {
  static const auto table =
      std::make_tuple(fields::required("default", &ClaudeModels::default_model),
                      fields::required("opus", &ClaudeModels::opus),
                      fields::required("sonnet", &ClaudeModels::sonnet),
                      fields::required("haiku", &ClaudeModels::haiku));
  return table;
}

// The initial threshold and switch in the struct do not stand in for absent keys: an object
// lacking either one fails to read.
const auto& notify_fields() {
  static const auto table =
      std::make_tuple(fields::required("threshold_raw_units", &NotifySettings::threshold_raw_units),
                      fields::required("enabled", &NotifySettings::enabled),
                      fields::optional("last_band", &NotifySettings::last_band),
                      fields::optional("last_notified_at", &NotifySettings::last_notified_at));
  return table;
}

// These fallbacks repeat the struct's initialisers by hand, so change both together. An empty
// object reads as disabled with 8 threads.
const auto& multi_agent_fields() {
  static const auto table =
      std::make_tuple(fields::defaulted("enabled", &CodexMultiAgent::enabled, false),
                      fields::defaulted("max_threads", &CodexMultiAgent::max_threads, 8u));
  return table;
}

// Rows follow the struct's declaration order. Digests are taken over the written text, so a
// changed order or key would give an equal binding a different digest.
const auto& binding_fields() {
  static const auto table = std::make_tuple(
      fields::optional("desktop_config", &AppliedBinding::desktop_config),
      fields::optional("codex_provider_id", &AppliedBinding::codex_provider_id),
      fields::required("credential_ref", &AppliedBinding::credential_ref),
      fields::optional("claude_models", &AppliedBinding::claude_models),
      fields::required("vault_handle", &AppliedBinding::vault_handle),
      fields::required("model", &AppliedBinding::model),
      fields::required("relay_base_url", &AppliedBinding::relay_base_url),
      fields::required("applied_at", &AppliedBinding::applied_at),
      fields::optional("verified_at", &AppliedBinding::verified_at),
      fields::required("verification", &AppliedBinding::verification),
      fields::required("configuration_fingerprint", &AppliedBinding::configuration_fingerprint));
  return table;
}

// {"connected":true} is a complete record: both defaulted flags read as false and the optionals
// stay empty.
const auto& agent_fields() {
  static const auto table = std::make_tuple(
      fields::optional("applied_binding", &AgentState::applied_binding),
      fields::required("connected", &AgentState::connected),
      fields::defaulted("unmanaged_after_migration", &AgentState::unmanaged_after_migration, false),
      fields::defaulted("full_access", &AgentState::full_access, false),
      fields::optional("codex_multi_agent", &AgentState::codex_multi_agent),
      fields::optional("model", &AgentState::model));
  return table;
}

}  // namespace

KOVRA_DEFINE_TABLE_CODEC(CredentialRef, "CredentialRef", credential_fields)
KOVRA_DEFINE_TABLE_CODEC(ClaudeModels, "ClaudeModels", claude_models_fields)
KOVRA_DEFINE_TABLE_CODEC(NotifySettings, "NotifySettings", notify_fields)
KOVRA_DEFINE_TABLE_CODEC(CodexMultiAgent, "CodexMultiAgent", multi_agent_fields)
KOVRA_DEFINE_TABLE_CODEC(AppliedBinding, "AppliedBinding", binding_fields)
KOVRA_DEFINE_TABLE_CODEC(AgentState, "AgentState", agent_fields)

}  // namespace kovra_core::json
