// Connecting tools to a relay line in two steps: preview_locked plans and
// parks a masked preview, apply_locked re-checks it, writes each tool with a
// recovery point and records the bindings. Both run under the caller's
// configuration lock.
//
// The engine reaches its neighbours (published configuration, credentials,
// relay checks, tool detection, connection modes, diagnostics) through
// EngineServices, so that the application wires the real ones and a
// neighbour that does not exist on a platform answers "not applicable".
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/configuration/diagnostics/final_report.h"
#include "app/config_lock.h"
#include "app/configuration/records.h"
#include "app/desktop_config/desktop_config_state.h"
#include "core/error.h"
#include "core/runtime/runtime_sync.h"
#include "core/store/secret.h"
#include "core/store/secret.h"
#include "core/store/settings.h"
#include "core/site/site.h"
#include "api/types.h"
#include "core/store/vault.h"

namespace kovra_app::configuration {

using PendingConfig = PendingConfigOf<kovra_app::desktop_config::ResolvedDesktopConfig>;
using PendingConfigs = PendingTable<PendingConfig>;

// A relay smoke test the caller already ran for exactly these values.
struct CodexAdmission {
  std::string relay_base_url;
  std::string model;
  kovra_core::SecretString key;

  bool operator==(const CodexAdmission& other) const {
    return relay_base_url == other.relay_base_url && model == other.model &&
           key.view() == other.key.view();
  }
};

struct EngineServices {
  using Ref = kovra_core::settings::CredentialRef;
  std::function<Result<kovra_app::desktop_config::ResolvedDesktopConfig>()> current_desktop_config;
  std::function<Result<std::string>(const Ref&, std::string_view model)> credential_metadata;
  std::function<Result<kovra_core::SecretString>(const Ref&)> resolve_secret;
  std::function<Result<void>(const Ref&, std::string_view key)> retain_cli_credential;
  // Refuses a tool that a connection mode manages. Unset: no modes.
  std::function<Result<void>(std::string_view tool)> ensure_unmanaged;
  std::function<Result<std::vector<std::string>>(std::string_view base, std::string_view key)>
      relay_models;
  std::function<Result<void>(std::string_view base, std::string_view key, std::string_view model)>
      relay_smoke;
  std::function<Result<void>(std::string_view base, std::string_view key, std::string_view model)>
      claude_messages;
  std::function<bool()> codex_installed;
  std::function<bool()> claude_installed;
  // Unset: Codex's home needs no preparation.
  std::function<Result<void>()> ensure_codex_home_usable;
  // The final diagnostics of the Codex connection just written, on the
  // line in use. Unset: the relay smoke test of that line is Codex's check.
  std::function<Result<diagnostics::FinalDiagnostics>(
      std::string_view provider_id, std::string_view key, std::string_view model)>
      codex_final_diagnostics;
  // Default command-line key ("cli-key").
  std::function<std::optional<kovra_core::SecretString>()> cli_key;
  std::function<Result<void>(std::string_view)> store_cli_key;
  std::function<Result<void>()> forget_cli_key;
  // The key a connected tool keeps in the secure store, through its binding.
  std::function<Result<kovra_core::SecretString>(const kovra_core::settings::AppliedBinding&)>
      tool_secret;
  // Whether the Codex desktop app is installed. Unset: the platform has none.
  std::function<bool()> codex_desktop_installed;
  // Re-applies an additional client ("gemini", "workbuddy", "antigravity",
  // "claude_desktop") from its saved values. Unset: those clients are not
  // available here and are refused like any unknown tool.
  std::function<Result<void>(std::string_view tool, const kovra_core::settings::AppliedBinding&,
                             std::string_view line_id)>
      reapply_additional_client;
  // One-step run: refresh of the published configuration (under the
  // configuration lock), the account's automatic credential for the
  // targets, and a user key's record by id.
  std::function<Result<void>()> refresh_desktop_config;
  std::function<Result<std::pair<Ref, std::optional<kovra_api::types::UserKey>>>(
      const std::vector<std::string>& tools)>
      auto_credential;
  std::function<Result<kovra_api::types::UserKey>(std::int64_t id)> get_user_key;
  // Seconds since the Unix epoch. Unset: the system clock.
  std::function<std::int64_t()> now_seconds;
  // Test seam: called with the name of each step of writing a tool
  // ("capture", "write", "read_back", "verify", "store_key", "save"); an
  // error fails that step.
  std::function<Result<void>(std::string_view step)> fault;
};

struct Engine {
  kovra_core::runtime::RwLock<kovra_core::settings::Settings>* settings = nullptr;
  kovra_core::runtime::RwLock<kovra_core::site::SiteConfig>* site = nullptr;
  const kovra_core::vault::Vault* vault = nullptr;
  PendingConfigs* pending = nullptr;
  // The configuration lock; taken by configure() only, the "_locked"
  // functions expect their caller to hold it.
  kovra_app::state::ConfigLock* config_lock = nullptr;
  EngineServices services;
};

Result<ConfigPreview> preview_locked(Engine& engine, const ConfigRequest& request);

Result<ConfigApplyResult> apply_locked(Engine& engine, const std::string& preview_id,
                                       const std::optional<CodexAdmission>& admission);

// Writes one tool as one recoverable step; never fails as a call.
ConfigTargetResult apply_target(Engine& engine, const std::string& operation_id,
                                const std::string& tool, const std::string& relay_base_url,
                                std::string_view key,
                                const kovra_app::desktop_config::ResolvedDesktopConfig& desktop,
                                const ConfigRequest& request, bool record_credential);

struct ConfigRunResult {
  ConfigPreview preview;
  ConfigApplyResult result;
  std::optional<kovra_api::types::UserKey> key;
};

// Connects the tools in one call: finds a line that serves the key, picks a
// model, proves the tools' protocols on it, then previews and applies.
// Takes the configuration lock.
Result<ConfigRunResult> configure(Engine& engine, const ConfigRunRequest& request);
Result<ConfigRunResult> configure_with_current_site(Engine& engine, const ConfigRunRequest& request);

// Connects an already connected tool again, from its saved binding, to the
// line `line_id`; no preview. Refusals before writing are errors; the
// write's outcome is the result.
Result<ConfigTargetResult> reapply_tool_locked(Engine& engine, const std::string& tool,
                                               const std::string& line_id);

// "claude_code" for "claude", else the tool itself.
std::string settings_key(std::string_view tool);

}  // namespace kovra_app::configuration
