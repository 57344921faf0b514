// Starting the Codex desktop app again for the recovery centre, and only
// once the user has quit every Codex program: nothing here ever stops a
// process.
#pragma once

#include "core/error.h"

namespace kovra_agents::codex_recovery {

enum class LaunchOutcome {
  Launched,
  // This system has no Codex desktop app; nothing was started.
  NotApplicable,
};

// Reads the process table afresh; a process named "codex", "codex.exe",
// "codex-app" or "codex-app.exe" (ASCII case ignored) refuses with
// CODEX_RUNNING. Then starts the desktop app where one exists and calls
// mark_launched; the launch's error is returned.
kovra_core::Result<LaunchOutcome> safe_launch();

}  // namespace kovra_agents::codex_recovery
