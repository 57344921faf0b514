// The page command that connects an additional client: the Codex
// command-line tool goes through the configuration engine, the desktop
// clients and Gemini CLI through their own verified configuration.
#pragma once

#include <memory>

#include "app/additional_clients/configure.h"
#include "app/state.h"
#include "desktop/app_state.h"
#include "desktop/commands.h"

namespace kovra_desktop {

// additional_client_configure(req). Takes the configuration lock itself.
kovra_core::Result<kovra_app::additional_clients::ConfigureResult> configure_additional_client(
    kovra_app::state::App& app, const kovra_app::additional_clients::Services& services,
    const kovra_app::additional_clients::ConfigureRequest& request);

// additional_client_configure, additional_clients_view, additional_client_install,
// additional_client_launch and restore_claude_desktop / restore_antigravity /
// restore_workbuddy. Nothing when `state` is not the application object.
void register_additional_client_commands(commands::CommandTable& table,
                                         const std::shared_ptr<AppState>& state);

}  // namespace kovra_desktop
