#include "desktop/update_commands.h"

#include "core/site/build_settings.h"

namespace kovra_desktop {

using commands::Args;
using commands::Json;
using kovra_core::Result;

updater::UpdaterConfig build_updater_config() {
  updater::UpdaterConfig config;
  config.public_key = std::string(kovra_core::build_settings::update_public_key());
  config.endpoints.emplace_back(kovra_core::build_settings::update_endpoint());
  return config;
}

std::shared_ptr<updater::AppUpdates> make_app_updates(
    kovra_core::runtime::Runtime* runtime, std::function<std::shared_ptr<void>()> try_config_lock) {
  updater::Deps deps;
  deps.try_config_lock = std::move(try_config_lock);
  deps.config = [] { return std::optional<updater::UpdaterConfig>(build_updater_config()); };
  deps.runtime = runtime;
  return updater::AppUpdates::create(std::move(deps));
}

void register_update_commands(commands::CommandTable& table,
                              std::shared_ptr<updater::AppUpdates> updates) {
  table.set_handler("check_app_update", [updates](const Args& a) -> Result<Json> {
    return updates->start_check(a.boolean("force")).to_json();
  });
  table.set_handler("get_app_update_status",
                    [updates](const Args&) -> Result<Json> { return updates->status().to_json(); });
  table.set_handler("download_app_update", [updates](const Args&) -> Result<Json> {
    return updates->download().to_json();
  });
  table.set_handler("install_app_update", [updates](const Args&) -> Result<Json> {
    return updates->install().to_json();
  });
}

}  // namespace kovra_desktop
