// The tools page's commands over the application object: preview and apply
// of a connection, the one-step run, the one-call connection with the
// account's default key, disconnect and restore of Codex and Claude Code,
// undo-everything.
//
// Each page command is a thin door over one named function here. The
// configuration lock is taken where the function says so and never twice:
// the engine's "_locked" steps run under the hold taken here, configure()
// takes it itself.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "agents/manifest.h"
#include "app/configuration/agents/connect.h"
#include "app/configuration/engine.h"
#include "app/configuration/point_marks.h"
#include "app/configuration/records.h"
#include "core/backup.h"
#include "app/state.h"
#include "desktop/app_state.h"
#include "desktop/commands.h"

namespace kovra_desktop::agents {

namespace cfg = kovra_app::configuration;
using kovra_app::state::App;
using kovra_core::Result;

struct AgentCommandOptions {
  // Adjusts every engine the commands make (tests replace the detection of
  // the installed tools here).
  std::function<void(cfg::Engine&)> adjust_engine;
};

// The engine over the application object, with its account context.
cfg::Engine engine_for(App& app, const AgentCommandOptions& options = {});

// CONFIG_AMBIGUOUS "此客户端正在由接入模式管理，…" while a connection mode
// manages `tool` (its page identifier: modes keep "claude").
Result<void> ensure_unmanaged(const App& app, std::string_view tool);

// Multi-agent check before the lock; then under it the refresh of the
// published configuration and the parked preview.
Result<cfg::ConfigPreview> preview_agent_config(App& app, cfg::Engine& engine,
                                                const cfg::ConfigRequest& request);
// Under the lock: the parked preview re-checked, written and recorded.
Result<cfg::ConfigApplyResult> apply_agent_config(App& app, cfg::Engine& engine,
                                                  const std::string& preview_id);
// {"preview", "result", "key"} of a one-step run.
kovra_core::json::Json run_result_json(const cfg::ConfigRunResult& run);

// The one-call connection of `request.agent` with the signed-in account's
// default key; the lock is taken by the configuration run alone.
Result<kovra_app::agents::ConnectResult> connect_agent(App& app,
                                                       const kovra_app::agents::ConnectRequest& request);

// "codex" or "claude" only, refused before the lock. Puts the keys the
// connection changed back, forgets the tool's state and deletes a secret
// that belonged to its local-provider binding alone. The files, the manifest
// and the settings change as one whole step: a failure puts them back, or
// leaves the step marked for the next start.
Result<void> disconnect_agent(App& app, std::string_view agent, bool keep_provider_id);

// The Codex writes that start-up kept because it could not roll them back
// (their records damaged), and the copies beside Codex's files that these
// writes pinned themselves: the way back of the files that the manifest does
// not record. A copy pinned before or after every one of these writes is not
// theirs and is left out.
struct LostCodexWrites {
  std::vector<cfg::KeptPoint> points;
  std::vector<kovra_core::backup::BackupRecord> copies;
};
LostCodexWrites lost_codex_writes();
// Refusal of a Codex restore when no copy from before is recorded.
inline constexpr std::string_view kNothingToRestore =
    "没有记录首次接入前的原始配置，无法恢复；文件未做任何修改。";
// The pinned pre-connection copies of Codex's files; for "claude" only the
// checks run. CONFIG_RESTORE_FAILED kNothingToRestore when Codex has none.
// The files, the manifest and the settings change as one whole step: a
// failure puts them back, or leaves the step marked for the next start.
// Where start-up kept a Codex write it could not roll back (its record
// damaged), the copies the cut-short connection pinned serve for the files
// the manifest does not record, and the answer, null otherwise, is
// {"message", "points": [kept_point_json]}: which record is damaged and
// where its copies are; a refusal says the same in its message and params.
Result<kovra_core::json::Json> restore_agent_original(App& app, std::string_view agent);

}  // namespace kovra_desktop::agents

namespace kovra_desktop {

// preview_agent_config, apply_agent_config, configure_agent, connect_agent,
// disconnect_agent, restore_agent_original, uninstall_revert; nothing when `state` is not the
// application object.
void register_agent_commands(commands::CommandTable& table, const std::shared_ptr<AppState>& state,
                             const agents::AgentCommandOptions& options = {});

}  // namespace kovra_desktop
