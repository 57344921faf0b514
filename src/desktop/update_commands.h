// The page's update commands over the process's one update machine.
#pragma once

#include <functional>
#include <memory>

#include "core/runtime/runtime.h"
#include "desktop/commands.h"
#include "desktop/updater.h"

namespace kovra_desktop {

// The build's configuration: the update host's feed endpoint and the
// release public key (a key with "REPLACE" in it leaves updates off).
updater::UpdaterConfig build_updater_config();

// The machine with the build's configuration, the system clocks and this
// process's installation. `try_config_lock` tries the application's
// configuration lock without waiting (see updater::Deps); empty: nothing
// else takes it.
std::shared_ptr<updater::AppUpdates> make_app_updates(
    kovra_core::runtime::Runtime* runtime,
    std::function<std::shared_ptr<void>()> try_config_lock = {});

// check_app_update, get_app_update_status, download_app_update and
// install_app_update.
void register_update_commands(commands::CommandTable& table,
                              std::shared_ptr<updater::AppUpdates> updates);

}  // namespace kovra_desktop
