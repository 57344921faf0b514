// Connecting Codex or Claude Code in one call: the account's default key,
// the user's saved choices for the rest, and the configuration engine's
// one-step run (preview and apply without a confirmation in between),
// condensed into the files before and after, one note and the check's
// outcome.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "app/accounts/account.h"
#include "app/configuration/engine.h"
#include "app/configuration/records.h"
#include "core/error.h"
#include "core/formats/json.h"
#include "core/formats/json_fields.h"
#include "core/store/settings.h"
#include "core/store/settings_records.h"

namespace kovra_app::state {
class App;
}

namespace kovra_app::agents {

using kovra_core::Result;

struct ConnectRequest {
  std::string agent;
  std::optional<std::string> model;
  std::optional<bool> full_access;
  std::optional<kovra_core::settings::ClaudeModels> claude_models;
  bool skip_smoke = false;  // accepted; the run is the same

  bool operator==(const ConnectRequest&) const = default;
};

struct ConnectResult {
  std::string diff_before;
  std::string diff_after;
  std::vector<std::string> notes;
  bool smoke_ok = false;
  std::optional<std::string> diagnostics_report;
  bool recommended_retry_applied = false;

  bool operator==(const ConnectResult&) const = default;
};

inline constexpr std::string_view kBackupNote = "已保存本次操作备份；配置在新会话中生效";
inline constexpr std::string_view kRestartNote = "配置已保存，请重启 Codex App，使所选配置生效。";

// The engine's run request: the default key, the request's model and
// Claude models, the saved model choice and pinned line, and full access
// from the request or else the tool's saved state (false without one).
configuration::ConfigRunRequest connect_run_request(
    const kovra_core::settings::Settings& settings,
    const kovra_core::settings::CredentialRef& credential, const ConnectRequest& request);

// The run's first target condensed (see connect).
Result<ConnectResult> connect_result(const configuration::ConfigRunResult& run);

// Runs the engine's configure for `request.agent` with the default key.
// The default key's error, the engine's error, INTERNAL "配置结果缺失" for a
// run without a target, the target's own error or API_ERROR "配置未完成"
// for a target that did not succeed.
Result<ConnectResult> connect(state::App& app, const AccountContext& account,
                              const ConnectRequest& request);

}  // namespace kovra_app::agents

// ConnectRequest: strict object or array of the five members; "agent"
// required, "skip_smoke" a boolean when given. ConnectResult: every member.
KOVRA_TABLE_CODEC(kovra_app::agents::ConnectRequest);
KOVRA_TABLE_CODEC(kovra_app::agents::ConnectResult);
