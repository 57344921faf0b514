// Moving every connected tool to another relay line of the active site in
// one operation. The preview stores nothing: it returns a scope fingerprint
// over everything the switch depends on (the line, the tools' saved states,
// their files and the published-configuration version), and the switch
// computes it again under the configuration lock and refuses unless it is
// unchanged. The new line is recorded (settings, "lines.json", the
// `line_switched` event) only when every tool it moves was moved; connected
// tools it cannot move are named in `skipped` and left as they are.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "app/configuration/engine.h"
#include "app/configuration/records.h"
#include "app/state.h"

namespace kovra_app::configuration {

// The additional clients a switch may carry ("gemini", "antigravity",
// "workbuddy", "claude_desktop").
bool is_additional_client(std::string_view tool);

// The fingerprint of an additional client's files. Unset: those clients are
// not available here, and a connected one is left alone and named, like any
// tool the switch cannot move.
using ClientFingerprint = std::function<Result<std::string>(std::string_view tool)>;

struct LineSwitchContext {
  state::App* app = nullptr;
  Engine* engine = nullptr;
  ClientFingerprint client_fingerprint;
};

// The caller holds the configuration lock. Reads only.
Result<LineSwitchPreview> line_switch_preview_locked(const LineSwitchContext& ctx,
                                                     const std::string& line_id);

// Takes the configuration lock, refreshes the published configuration, then
// line_switch_preview_locked.
Result<LineSwitchPreview> preview_line_switch(const LineSwitchContext& ctx,
                                              const std::string& line_id);

// Cancels the active probe run first, then takes the configuration lock for
// the rest: refresh, preview, scope check, one re-apply per tool, and the
// record when all of them succeeded. A record that cannot be written puts
// every tool back on the line it was on before the error is returned (or,
// when that cannot be done either, leaves it to the next start), so that the
// error means no tool moved.
Result<ConfigApplyResult> switch_line(const LineSwitchContext& ctx, const std::string& line_id,
                                      const std::string& expected_scope);

}  // namespace kovra_app::configuration
