// The engine wired to the application object: its settings, site, secure
// store, account API client, credentials and configuration lock.
#pragma once

#include "app/accounts/account.h"
#include "app/additional_clients/configure.h"
#include "app/additional_clients/page.h"
#include "app/configuration/engine.h"
#include "app/state.h"

namespace kovra_app::configuration {

// The App's table of parked previews, made on first use.
PendingConfigs& pending_configs(state::App& app);

// The engine over the App's own state and parked previews; `app` must
// outlive it. Additional clients are re-applied through their own
// configuration.
Engine engine_for_app(state::App& app, AccountContext ctx);

// The additional clients' services the application was started with, with
// this engine's Anthropic Messages check as the Claude desktop app's probe.
additional_clients::Services additional_client_services();

// The additional-clients page's services: the Codex binding check
// (verify_current of "codex"), the Codex installation under an environment
// mutation, and the terminal launcher (x-terminal-emulator or $TERMINAL)
// for the command-line clients; the rest are the page's own defaults.
additional_clients::PageServices additional_client_page_services();

// Connects an additional client; the caller holds the configuration lock.
// The client's files, the settings file and the record of its original
// change as one step that a crash cannot leave half done
// (additional_client_step). `expected_fingerprint` and `local_provider` as
// additional_clients::configure_locked_tracked takes them.
Result<additional_clients::ConfigureResult> configure_additional_client_locked(
    state::App& app, const additional_clients::Services& services,
    const additional_clients::ConfigureRequest& request,
    const std::optional<std::string>& expected_fingerprint = std::nullopt,
    const std::optional<additional_clients::LocalProviderIdentity>& local_provider = std::nullopt);

// Puts an additional client's original configuration back
// (additional_clients::restore_client), as one step (additional_client_step). Takes
// the configuration lock.
Result<void> restore_additional_client(state::App& app, const additional_clients::Services& services,
                                       std::string_view client);

// Connects an additional client again from its saved binding, on `line_id`.
// The caller holds the configuration lock.
Result<void> reapply_additional_client_locked(state::App& app,
                                              const additional_clients::Services& services,
                                              std::string_view tool,
                                              const kovra_core::settings::AppliedBinding& binding,
                                              std::string_view line_id);

}  // namespace kovra_app::configuration
