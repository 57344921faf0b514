// The tools page's install, launch and view commands over the application
// object: thin doors over the agents services. The installs send their
// stages as `install_progress` events; the services take the configuration
// lock themselves, so no door here takes it.
#pragma once

#include <memory>
#include <string>

#include "app/configuration/agents/install.h"
#include "app/state.h"
#include "core/error.h"
#include "core/formats/json.h"
#include "desktop/app_state.h"
#include "desktop/commands.h"

namespace kovra_desktop::agents {

using kovra_app::state::App;
using kovra_core::Result;
using kovra_core::json::Json;

struct InstallCommandOptions {
  // The installers' download client, mirrors and limits (tests pin them).
  kovra_app::agents::InstallOptions install;
};

// The Codex set-up: {"path", "version", "source", ["desktop",] "cli"}.
Result<Json> install_codex(App& app, const InstallCommandOptions& options = {});
// The Claude Code install: {"path", "version", "source"}.
Result<Json> install_claude(App& app, const InstallCommandOptions& options = {});

// "codex" or "claude", refused before the lock; then the connection check
// and the start.
Result<void> launch_agent(App& app, const std::string& agent);

// The agents view, its tool probes cached unless `force_refresh`. Takes no
// lock of the command layer.
Result<Json> agents_view(App& app, bool force_refresh);

}  // namespace kovra_desktop::agents

namespace kovra_desktop {

// install_codex, install_claude, launch_agent and agents_view; nothing when
// `state` is not the application object.
void register_install_commands(commands::CommandTable& table, const std::shared_ptr<AppState>& state,
                               const agents::InstallCommandOptions& options = {});

}  // namespace kovra_desktop
