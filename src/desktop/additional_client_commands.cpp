/*
 * Connects, shows, installs, launches and restores additional clients on behalf of the page.
 * configure_additional_client checks the request and then takes one of two ways: codex_cli goes
 * through the configuration engine, and other tools are configured under the App's configuration
 * lock. The handlers unpack arguments, call these functions and write the answer as JSON. They
 * exist only when the state is a RealAppState.
 */
#include "desktop/additional_client_commands.h"

#include "app/accounts/account_app.h"
#include "app/additional_clients/page.h"
#include "app/additional_clients/rules.h"
#include "app/configuration/app_engine.h"
#include "desktop/real_app_state.h"

namespace kovra_desktop {

namespace ac = kovra_app::additional_clients;
namespace cfg = kovra_app::configuration;
using kovra_app::state::App;
using kovra_core::Result;
using kovra_core::json::Json;

namespace {

// Runs the engine for the single target codex, limited to the command-line tool by codex_cli_only,
// and folds the results of its targets into one answer.
Result<ac::ConfigureResult> configure_codex_cli(App& app, const ac::ConfigureRequest& request) {
  bool full_access = false;
  {
    // The block ends this hold on the settings before the engine runs; only the copied flag
    // outlives it. With no codex entry the flag stays false.
    auto held = app.settings.read();
    if (auto it = held->agents.find("codex"); it != held->agents.end()) {
      full_access = it->second.full_access;
    }
  }
  cfg::Engine engine =
      cfg::engine_for_app(app, kovra_app::account_context(app, [&app] { return app.access_token(); }));
  cfg::ConfigRunRequest run;
  run.target_tools = {"codex"};
  run.credential_ref = request.credential_ref;
  run.model = request.model;
  run.relay_line_id = request.relay_line_id;
  run.codex_multi_agent = request.codex_multi_agent;
  run.codex_cli_only = true;
  run.make_default = false;
  // Carried over from the stored codex state, so connecting the command-line tool does not reset
  // it.
  run.full_access = full_access;
  auto done = KOVRA_TRY(cfg::configure(engine, run));
  // A run that returns without an error can still hold a target that failed verification. The
  // first such target decides the answer, with its own error if it has one and a general message
  // otherwise.
  for (const cfg::ConfigTargetResult& target : done.result.targets) {
    if (!target.verified) {
      if (target.error) return *target.error;
      return ac::failure("Codex CLI 配置验证未通过。");
    }
  }
  return ac::ConfigureResult{"codex_cli", done.preview.model, done.preview.relay_base_url,
                             "Codex CLI 已配置并验证，与 Codex App 共用中文配置。"};
}

}  // namespace

Result<ac::ConfigureResult> configure_additional_client(App& app, const ac::Services& services,
                                                        const ac::ConfigureRequest& request) {
  KOVRA_TRY(ac::valid(request.tool));
  // Multi-agent settings sent for another tool are refused before anything is changed, instead of
  // being silently ignored.
  if (request.codex_multi_agent) {
    if (request.tool != "codex_cli") return ac::failure("多智能体设置仅适用于 Codex。");
    KOVRA_TRY(request.codex_multi_agent->validate());
  }
  // Leaves before config_lock is taken: cfg::configure is called without it, here as in the
  // configure_agent handler, unlike the functions below whose names end in _locked.
  if (request.tool == "codex_cli") return configure_codex_cli(app, request);

  // Held to the end of the function, so the checks and the configuration that relies on them
  // happen under one lock.
  auto held = app.config_lock.lock();
  if (request.tool == "workbuddy") {
    // The inspection is an optional service; without it the client is reported as unavailable
    // before any call is made.
    if (!services.files.workbuddy_inspect) return ac::failure(ac::kClientUnavailableMessage);
    KOVRA_TRY(services.files.workbuddy_inspect());
  } else if (request.tool == "gemini" || request.tool == "claude_desktop") {
    // These two clients need the desktop configuration refreshed first, and a failed refresh stops
    // the configuration. A tool named in neither branch goes straight on.
    KOVRA_TRY(app.refresh_desktop_config_locked(false));
  }
  return cfg::configure_additional_client_locked(app, services, request);
}

void register_additional_client_commands(commands::CommandTable& table,
                                         const std::shared_ptr<AppState>& state) {
  auto real = std::dynamic_pointer_cast<RealAppState>(state);
  if (!real) return;
  std::shared_ptr<App> app = real->app();
  table.set_handler("additional_client_configure", [app](const commands::Args& a) -> Result<Json> {
    const auto request = a.record<ac::ConfigureRequest>("req");
    auto done = KOVRA_TRY(configure_additional_client(*app, cfg::additional_client_services(), request));
    return kovra_core::json::write(done);
  });
  table.set_handler("additional_clients_view", [app](const commands::Args& a) -> Result<Json> {
    return ac::to_json(KOVRA_TRY(ac::view(*app, a.boolean("force"))));
  });
  table.set_handler("additional_client_install", [app](const commands::Args& a) -> Result<Json> {
    return kovra_agents::to_json(KOVRA_TRY(ac::install(*app, a.text("tool"))));
  });
  table.set_handler("additional_client_launch", [app](const commands::Args& a) -> Result<Json> {
    KOVRA_TRY(ac::launch(*app, a.text("tool")));
    return Json(nullptr);
  });
  // Registers one restore command per client, so "gemini" becomes restore_gemini. The handler
  // copies the pointer, which stays valid because it points to a string literal; a reference to
  // the loop variable would dangle once the loop ends.
  for (const char* client : {"claude_desktop", "antigravity", "workbuddy", "gemini"}) {
    table.set_handler("restore_" + std::string(client), [app, client](const commands::Args&) -> Result<Json> {
      KOVRA_TRY(cfg::restore_additional_client(*app, ac::installed_services(), client));
      return Json(nullptr);
    });
  }
}

}  // namespace kovra_desktop
