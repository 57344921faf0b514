// The records that the settings document holds per tool: the state of each
// connected tool, the binding last applied to it, the key it uses (named,
// never held), the Claude model names, the Codex multi-agent setting, and
// the low-balance notification settings.
//
// Every record reads strictly (a known key twice fails, a missing required
// key fails, numbers only of their exact kind and range; unknown keys are
// skipped and lost at the next write) and writes every member in declaration
// order, an absent optional as null. Compact text of a record is what
// digests and fingerprints are taken over.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/site/desktop_config.h"
#include "core/error.h"
#include "core/formats/json.h"
#include "core/formats/json_fields.h"

namespace kovra_core::settings {

// Tool identifiers. The page and the connection modes call Claude Code
// "claude"; its entries in `agents` and `configuration_keys` are stored under
// "claude_code". Every other identifier is the same in both places.
inline constexpr std::string_view kClaudePageId = "claude";
inline constexpr std::string_view kClaudeAgentKey = "claude_code";
// The key under which a tool's entries are stored ("claude" -> "claude_code").
std::string_view agent_key(std::string_view tool);
// The identifier the page uses for a stored key ("claude_code" -> "claude").
std::string_view page_tool_id(std::string_view agent_key);

// Names an API key without holding it: "user", "cli", "external" or
// "local_provider" (any other text is kept as it is).
struct CredentialRef {
  std::string source;
  std::string issuer;
  std::string subject;
  std::optional<std::int64_t> id;
  std::optional<std::string> local_handle;

  bool operator==(const CredentialRef&) const = default;
};

// Claude model names for Claude Code; JSON keys "default", "opus", "sonnet",
// "haiku", all required.
struct ClaudeModels {
  std::string default_model;
  std::string opus;
  std::string sonnet;
  std::string haiku;

  bool operator==(const ClaudeModels&) const = default;
};

// Low-balance notification settings. Defaults: 2,500,000 raw units (five US
// dollars at 500,000 units per dollar), switched on, nothing notified yet.
struct NotifySettings {
  std::int64_t threshold_raw_units = 2'500'000;
  bool enabled = true;
  std::optional<std::string> last_band;         // "warn", "critical" or "zero"
  std::optional<std::string> last_notified_at;  // RFC 3339, zero offset

  bool operator==(const NotifySettings&) const = default;
};

// Codex's multi-agent setting. Reading accepts 0 threads; validate refuses it
// before anything is written into Codex's configuration.
struct CodexMultiAgent {
  bool enabled = false;
  std::uint32_t max_threads = 8;

  // CONFIG_AMBIGUOUS when max_threads is 0, whatever `enabled` says.
  Result<void> validate() const;

  bool operator==(const CodexMultiAgent&) const = default;
};

// The connection the system last applied to one tool.
struct AppliedBinding {
  std::optional<desktop_config::DesktopConfigVersion> desktop_config;
  std::optional<std::string> codex_provider_id;
  CredentialRef credential_ref;
  std::optional<ClaudeModels> claude_models;
  std::string vault_handle;
  std::string model;
  std::string relay_base_url;
  std::string applied_at;  // RFC 3339, zero offset, compared as text
  std::optional<std::string> verified_at;
  std::string verification;  // "passed" or "configured"
  std::string configuration_fingerprint;

  bool operator==(const AppliedBinding&) const = default;
};

// What the system last did to one tool; `connected` is the one required key.
struct AgentState {
  std::optional<AppliedBinding> applied_binding;
  bool connected = false;
  bool unmanaged_after_migration = false;
  bool full_access = false;
  std::optional<CodexMultiAgent> codex_multi_agent;
  std::optional<std::string> model;

  bool operator==(const AgentState&) const = default;
};

}  // namespace kovra_core::settings

KOVRA_TABLE_CODEC(kovra_core::settings::CredentialRef);
KOVRA_TABLE_CODEC(kovra_core::settings::ClaudeModels);
KOVRA_TABLE_CODEC(kovra_core::settings::NotifySettings);
KOVRA_TABLE_CODEC(kovra_core::settings::CodexMultiAgent);
KOVRA_TABLE_CODEC(kovra_core::settings::AppliedBinding);
KOVRA_TABLE_CODEC(kovra_core::settings::AgentState);
