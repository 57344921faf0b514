// The page commands whose work the application object holds: sign-out,
// announcements, balances of local providers and the device sign-in to
// official accounts.
#pragma once

#include <memory>

#include "desktop/app_state.h"
#include "desktop/commands.h"

namespace kovra_desktop {

// Installs them when `app` is the application object; a stand-in leaves
// them unavailable.
void register_account_commands(commands::CommandTable& table, const std::shared_ptr<AppState>& app);

}  // namespace kovra_desktop
