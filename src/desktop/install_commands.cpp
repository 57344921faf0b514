/*
 * Binds four page commands to the agents services, each handler passing the page's arguments on
 * and turning the service's result into JSON. Failures travel back unchanged through KOVRA_TRY.
 */
#include "desktop/install_commands.h"

#include "agents/installer/npm_install.h"
#include "app/configuration/agents/agents_view.h"
#include "app/configuration/agents/launcher.h"
#include "desktop/real_app_state.h"

namespace kovra_desktop::agents {

Result<Json> install_codex(App& app, const InstallCommandOptions& options) {
  return kovra_app::agents::to_json(KOVRA_TRY(kovra_app::agents::install_codex(app, options.install)));
}

Result<Json> install_claude(App& app, const InstallCommandOptions& options) {
  return kovra_agents::install::to_json(
      KOVRA_TRY(kovra_app::agents::install_claude(app, options.install)));
}

Result<void> launch_agent(App& app, const std::string& agent) {
  return kovra_app::launcher::launch(app, agent);
}

Result<Json> agents_view(App& app, bool force_refresh) {
  return kovra_app::agents::to_json(KOVRA_TRY(kovra_app::agents::view_with_refresh(app, force_refresh)));
}

}  // namespace kovra_desktop::agents

namespace kovra_desktop {

using commands::Args;

void register_install_commands(commands::CommandTable& table, const std::shared_ptr<AppState>& state,
                               const agents::InstallCommandOptions& options) {
  auto real = std::dynamic_pointer_cast<RealAppState>(state);
  // For any other kind of state the cast gives null and the table is left as it was.
  if (!real) return;
  std::shared_ptr<kovra_app::state::App> app = real->app();
  // Each handler holds its own shared pointer to the application and, for the installs, a copy of
  // the options, so neither depends on this function's arguments staying alive.
  table.set_handler("install_codex", [app, options](const Args&) -> Result<Json> {
    return agents::install_codex(*app, options);
  });
  table.set_handler("install_claude", [app, options](const Args&) -> Result<Json> {
    return agents::install_claude(*app, options);
  });
  table.set_handler("launch_agent", [app](const Args& a) -> Result<Json> {
    KOVRA_TRY(agents::launch_agent(*app, a.text("agent")));
    // A launch has no result of its own; success is answered with null.
    return Json(nullptr);
  });
  table.set_handler("agents_view", [app](const Args& a) -> Result<Json> {
    // A call without forceRefresh counts as false and may be answered from cached probes.
    return agents::agents_view(*app, a.opt_boolean("forceRefresh").value_or(false));
  });
}

}  // namespace kovra_desktop
