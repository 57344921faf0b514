// The page commands of the local providers and the provider gateways, over
// the application object: listing, switching, deleting, and the doors that
// stay shut (saving or importing a provider of one's own, saving a gateway).
#pragma once

#include <functional>
#include <memory>

#include "desktop/app_state.h"
#include "desktop/commands.h"

namespace kovra_desktop {

// Asked to rebuild the tray's provider menu after every command that may
// change providers, whether it succeeded or not; never awaited.
using TrayRefresh = std::function<void()>;

// Installs them when `app` is the application object; a stand-in leaves
// them unavailable.
void register_provider_commands(commands::CommandTable& table, const std::shared_ptr<AppState>& app,
                                TrayRefresh tray_refresh = {});

}  // namespace kovra_desktop
