// The page commands of the local proxy (start, save, provision, stop, status,
// route-able providers) and of the official accounts that the proxy routes to
// (import, removal, model, opening the sign-in page). The proxy's manager
// lives as long as the shell; the orchestration is in the named functions
// below, the handlers only decode and encode.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "app/configuration/local_providers/local_providers.h"
#include "app/local_proxy/manager.h"
#include "desktop/app_state.h"
#include "desktop/commands.h"

namespace kovra_platform {
class Opener;
}

namespace kovra_desktop {

namespace local_proxy = kovra_app::local_proxy;

inline constexpr std::string_view kLocalProvidersChanged = "local-providers-changed";

// The local-provider service's save; the caller holds the configuration lock.
using ProvisionSave = std::function<kovra_core::Result<void>(
    kovra_app::state::App&, const kovra_app::configuration::local_providers::SaveProvider&)>;
kovra_core::Result<void> save_local_provider(kovra_app::state::App& app,
                                             const kovra_app::configuration::local_providers::SaveProvider& request);

// Saves (or updates) the local provider through which `client` (not Codex
// or Claude Code, which go through the connection modes) reaches the live
// proxy, by the client's route in the proxy's current runtime. Holds the
// configuration lock, then the manager, throughout.
kovra_core::Result<void> provision_local_proxy(kovra_app::state::App& app, local_proxy::Manager& manager,
                                               const std::string& client,
                                               const ProvisionSave& save = save_local_provider);

// Before the proxy uses a platform-bound provider: the line, key, account
// and model rights it was saved with still hold (the saved-provider check,
// with the signed-in account). Providers of the user's own pass.
kovra_core::Result<void> check_saved_binding(kovra_app::state::App& app,
                                             const kovra_app::configuration::local_providers::LocalProvider& provider);

// The manager's options for the shell: the defaults with check_saved_binding.
local_proxy::Manager::Options manager_options();

// At start-up: when a stored connection mode routes a client through the
// proxy, starts it from the stored configuration and writes the current
// access token into routed tools that carry an older one (as
// start_local_proxy does); otherwise does nothing.
kovra_core::Result<void> start_proxy_at_launch(kovra_app::state::App& app, local_proxy::Manager& manager);

// The official-account commands that change the store. Each holds the
// manager, with the proxy stopped, until its save is done, so the proxy
// cannot start with the accounts half changed.
kovra_core::Result<kovra_app::official_auth::AccountView> import_official_codex(
    local_proxy::Manager& manager, const kovra_core::vault::Vault& vault);
kovra_core::Result<void> remove_official_account(local_proxy::Manager& manager,
                                                 const kovra_core::vault::Vault& vault, const std::string& id);
kovra_core::Result<void> set_official_account_model(local_proxy::Manager& manager,
                                                    const kovra_core::vault::Vault& vault, const std::string& id,
                                                    const std::string& model);

struct ProxyCommandsHost {
  std::shared_ptr<local_proxy::Manager> manager;
  kovra_platform::Opener* opener = nullptr;
  // Sends a page event (name, payload); best effort.
  std::function<void(std::string_view, const commands::Json&)> emit;
};

// Installs them when `app` is the application object; a stand-in leaves
// them unavailable.
void register_proxy_commands(commands::CommandTable& table, const std::shared_ptr<AppState>& app,
                             std::shared_ptr<ProxyCommandsHost> host);

}  // namespace kovra_desktop
