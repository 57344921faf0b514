// The page commands of the Codex recovery centre: `codex_recovery_scan`,
// `codex_recovery_run`, `codex_recovery_restore` and
// `codex_recovery_reopen`. They decode their arguments and call the
// centre, which takes the configuration lock itself.
#pragma once

#include <memory>

#include "app/codex_recovery.h"
#include "desktop/app_state.h"
#include "desktop/commands.h"

namespace kovra_desktop {

// Installs them when `state` is the application object; a stand-in leaves
// them unavailable. `deps` are the centre's neighbours (the real ones unless
// a test gives others).
void register_recovery_commands(commands::CommandTable& table, const std::shared_ptr<AppState>& state,
                                kovra_app::codex_recovery::Deps deps = {});

}  // namespace kovra_desktop
