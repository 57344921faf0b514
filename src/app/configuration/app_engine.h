// The engine wired to the application object: its settings, site, secure
// store, account API client, credentials and configuration lock.
#pragma once

#include "app/accounts/account.h"
#include "app/configuration/engine.h"
#include "app/state.h"

namespace kovra_app::configuration {

// The App's table of parked previews, made on first use.
PendingConfigs& pending_configs(state::App& app);

// The engine over the App's own state and parked previews; `app` must
// outlive it.
Engine engine_for_app(state::App& app, AccountContext ctx);

}  // namespace kovra_app::configuration
