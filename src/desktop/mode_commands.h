// The page commands of the connection modes (view, preview, apply, restore)
// and the provider switch, which moves Codex and Claude Code through a
// direct mode and hands every other client to the plain switch. They sit
// beside the proxy commands and share the proxy's manager.
#pragma once

#include <functional>
#include <memory>

#include "app/configuration/local_providers/local_providers.h"
#include "app/configuration/local_providers/modes.h"
#include "app/local_proxy/manager.h"
#include "desktop/app_state.h"
#include "desktop/commands.h"
#include "desktop/proxy_commands.h"

namespace kovra_desktop {

namespace modes = kovra_app::configuration::local_providers::modes;

// Switches the provider's client to it. For "codex" and "claude": the
// revision and configuration fingerprint the page saw must still hold
// ("配置已变化，请在接入配置中确认。"), a mode view that says "changed" refuses
// ("外部配置有变更，请在接入配置中确认。"), else the direct mode with this
// provider alone is applied. Takes no lock itself.
kovra_core::Result<kovra_app::configuration::local_providers::ProviderSwitchResult> switch_profile(
    kovra_app::state::App& app, local_proxy::Manager& proxy,
    const kovra_app::configuration::local_providers::SwitchProvider& request, const modes::Seams& seams = {});

// connection_mode_view, preview_connection_mode, apply_connection_mode,
// restore_connection_mode and switch_local_provider. Apply and restore
// refresh the tray and send "local-providers-changed" whatever their
// outcome. Nothing when `app` is not the application object.
// `tray_refresh` rebuilds the tray's provider menu; never awaited.
void register_mode_commands(commands::CommandTable& table, const std::shared_ptr<AppState>& app,
                            std::shared_ptr<ProxyCommandsHost> host, std::function<void()> tray_refresh = {});

}  // namespace kovra_desktop
