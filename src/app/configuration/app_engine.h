// The engine wired to the application object: its settings, site, secure
// store, account API client, credentials and configuration lock.
#pragma once

#include "app/account.h"
#include "app/configuration/engine.h"
#include "app/state.h"

namespace kovra_app::configuration {

// The final diagnostics' answer until they run here: this platform has no
// Codex desktop app, so every requirement of that app is not applicable and
// never a failure.
CodexDiagnostics desktop_app_not_applicable();

// `pending` and `ctx` must outlive the engine; the table of parked previews
// belongs beside the App for as long as the App lives.
Engine engine_for_app(state::App& app, AccountContext ctx, PendingConfigs& pending);

}  // namespace kovra_app::configuration
