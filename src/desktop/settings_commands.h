// The snapshot, published-configuration and settings commands:
// get_snapshot, refresh_desktop_config and update_settings.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "app/state.h"
#include "core/store/settings.h"
#include "desktop/commands.h"
#include "desktop/desktop_services.h"

namespace kovra_desktop {

using SaveSettings = std::function<Result<void>(const kovra_core::settings::Settings&)>;

// Whether a relay base URL may replace the stored one: https without user
// name, password, query or fragment (plain http only on a loopback host), and
// equal (trailing "/" aside) to one of `allowed`.
bool relay_base_allowed(std::string_view url, const std::vector<std::string>& allowed);
// The relay base and the base URLs of the site's lines.
std::vector<std::string> allowed_relay_bases(const kovra_core::site::SiteConfig& site);

// Applies the page's loose patch to the settings; keys of another type,
// unknown keys and anything but an object change nothing. `relays` are the
// relay bases a `relay_base_url` may name.
void apply_settings_patch(kovra_core::settings::Settings& settings, const commands::Json& patch,
                          const std::vector<std::string>& relays);

// The page's snapshot with the start-at-login flag read from the system
// (the stored one when it cannot be read).
Result<commands::Json> snapshot_reply(kovra_app::state::App& app, DesktopServices& services);
Result<commands::Json> refresh_desktop_config(kovra_app::state::App& app, DesktopServices& services,
                                              bool force);
// Under the configuration lock: registration, patch, save, theme; a failed
// save puts the registration and the settings back.
Result<kovra_core::settings::Settings> update_settings(kovra_app::state::App& app,
                                                       DesktopServices& services,
                                                       const commands::Json& patch,
                                                       const SaveSettings& save = {});

struct PageCommandOptions {
  // Writes settings.json; Settings::save when unset (tests inject failures).
  SaveSettings save_settings;
  // Runs the sign-in's completion and revocation tasks; the global runtime
  // when unset.
  std::function<void(std::function<void()>)> spawn;
};

void register_settings_commands(commands::CommandTable& table,
                                std::shared_ptr<kovra_app::state::App> app,
                                std::shared_ptr<DesktopServices> services,
                                const PageCommandOptions& options = {});

}  // namespace kovra_desktop
