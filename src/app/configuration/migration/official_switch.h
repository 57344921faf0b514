// The move of Codex back to its official login without touching any
// conversation: the quick official plan, the transition lock, and the
// connection-mode service's switch, which writes config.toml, drops Codex's
// mode and proxy route and marks Codex as no longer managed.
#pragma once

#include "app/configuration/local_providers/modes.h"
#include "app/configuration/migration/transition.h"

namespace kovra_app::local_proxy {
class Manager;
}

namespace kovra_app::migration {

// The caller holds the application's configuration lock.
Result<OfficialSwitchResult> switch_official_locked(
    state::App& app, local_proxy::Manager& proxy,
    const configuration::local_providers::modes::Seams& seams = {});

}  // namespace kovra_app::migration
