// Installs the page commands of the account, keys, settings and sign-in
// over the application object.
#pragma once

#include <memory>

#include "desktop/app_state.h"
#include "desktop/commands.h"
#include "desktop/desktop_services.h"
#include "desktop/settings_commands.h"

namespace kovra_desktop {

// Nothing when `state` is not the application object (a stand-in keeps
// them unavailable).
void register_page_commands(commands::CommandTable& table, const std::shared_ptr<AppState>& state,
                            std::shared_ptr<DesktopServices> services,
                            const PageCommandOptions& options = {});

}  // namespace kovra_desktop
