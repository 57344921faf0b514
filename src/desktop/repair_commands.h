// The page commands of the two repairs of Codex conversation histories:
// `codex_legacy_repair_scan`, `codex_legacy_repair_run`,
// `codex_legacy_repair_restore` and `codex_chat_repair_scan`,
// `codex_chat_repair_run`, `codex_chat_repair_restore`. Each decodes its
// argument and calls the repair service, which takes the configuration lock
// for the whole call, derives the repair target, runs the engine on the
// blocking pool and validates scan tokens and backup identifiers; the
// commands take no lock of their own.
#pragma once

#include <memory>

#include "desktop/app_state.h"
#include "desktop/commands.h"

namespace kovra_desktop {

// Installs the six when `app` is the application object.
void register_repair_commands(commands::CommandTable& table, const std::shared_ptr<AppState>& app);

}  // namespace kovra_desktop
