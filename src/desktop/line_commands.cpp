#include "desktop/line_commands.h"

#include "agents/additional_clients/client_files.h"
#include "app/accounts/account_app.h"
#include "app/accounts/credentials.h"
#include "desktop/real_app_state.h"

namespace kovra_desktop {

using commands::Args;
using commands::Json;
using kovra_app::state::App;
using kovra_core::Result;
namespace probes = kovra_lines::line_probes;

probes::ProbeContext probe_context(std::shared_ptr<App> app) {
  probes::ProbeContext ctx;
  ctx.site = [app] { return *app->site.read(); };
  ctx.resolve_credential =
      [app](const kovra_core::settings::CredentialRef& ref) -> Result<kovra_core::SecretString> {
    const kovra_app::AccountContext account =
        kovra_app::account_context(*app, [app] { return app->access_token(); });
    return kovra_app::resolve_probe_credential(account, ref);
  };
  ctx.session_subject = [app]() -> std::optional<std::string> {
    const kovra_app::AccountContext account =
        kovra_app::account_context(*app, [app] { return app->access_token(); });
    auto session = kovra_app::current_session(account);
    if (!session) return std::nullopt;
    return session->sub;
  };
  ctx.emit = [app](Json event) {
    const std::string kind = event.value("kind", std::string());
    if (kind == "line_probe_progress") {
      kovra_app::LineProbeProgress progress;
      for (auto it = event.begin(); it != event.end(); ++it) {
        if (it.key() != "kind") progress.fields[it.key()] = it.value();
      }
      app->emit(std::move(progress));
    } else if (kind == "error") {
      app->emit(kovra_app::ErrorEvent{event.value("code", std::string()),
                                      event.value("message", std::string())});
    }
  };
  return ctx;
}

std::vector<kovra_core::site::LineConfig> site_lines(const App& app) {
  return app.site.read()->lines;
}

Result<std::vector<kovra_lines::ProbeResult>> probe_lines(
    std::shared_ptr<App> app, const std::optional<kovra_core::settings::CredentialRef>& credential_ref,
    const LineCommandOptions& options) {
  kovra_lines::ProbeLinesContext ctx;
  ctx.resolve = [app](const kovra_core::settings::CredentialRef& ref) {
    return kovra_app::resolve_probe_credential(
        kovra_app::account_context(*app, [app] { return app->access_token(); }), ref);
  };
  ctx.lines = [app] { return site_lines(*app); };
  if (options.probe_client) ctx.client_options = *options.probe_client;
  return kovra_lines::probe_lines(ctx, credential_ref);
}

Result<std::string> real_client_fingerprint(std::string_view tool) {
  return kovra_agents::additional_clients::fingerprint(tool);
}

kovra_app::configuration::LineSwitchContext line_switch_context(
    App& app, kovra_app::configuration::Engine& engine, const LineCommandOptions& options) {
  return {&app, &engine, options.client_fingerprint};
}

void register_line_commands(commands::CommandTable& table, const std::shared_ptr<AppState>& state,
                            const LineCommandOptions& options) {
  namespace cfg = kovra_app::configuration;
  namespace conn = kovra_lines::connection;
  auto real = std::dynamic_pointer_cast<RealAppState>(state);
  if (!real) return;
  std::shared_ptr<App> app = real->app();

  table.set_handler("probe_lines", [app, options](const Args& a) -> Result<Json> {
    std::optional<kovra_core::settings::CredentialRef> ref =
        a.opt_record<kovra_core::settings::CredentialRef>("credentialRef");
    return kovra_lines::to_json(KOVRA_TRY(probe_lines(app, ref, options)));
  });
  table.set_handler("measure_line_connection", [app, options](const Args& a) -> Result<Json> {
    const std::string id = a.text("lineId");
    return conn::to_json(
        KOVRA_TRY(conn::measure_line_connection(site_lines(*app), id, options.speed_test)));
  });
  table.set_handler("measure_line_connections", [app, options](const Args&) -> Result<Json> {
    Json out = Json::array();
    for (const auto& r : conn::measure_line_connections(site_lines(*app), options.speed_test)) {
      out.push_back(conn::to_json(r));
    }
    return out;
  });
  table.set_handler("preview_line_switch", [app, options](const Args& a) -> Result<Json> {
    const std::string id = a.text("lineId");
    cfg::Engine engine = agents::engine_for(*app, options.agents);
    return kovra_core::json::write(
        KOVRA_TRY(cfg::preview_line_switch(line_switch_context(*app, engine, options), id)));
  });
  table.set_handler("switch_line", [app, options](const Args& a) -> Result<Json> {
    const std::string id = a.text("lineId");
    const std::string expected = a.text("expectedScope");
    cfg::Engine engine = agents::engine_for(*app, options.agents);
    return KOVRA_TRY(cfg::switch_line(line_switch_context(*app, engine, options), id, expected))
        .to_json();
  });

  auto runs = std::dynamic_pointer_cast<LineProbeRuns>(app->line_probes);
  if (!runs) return;
  std::shared_ptr<probes::LineProbeManager> manager = runs->manager;

  table.set_handler("start_line_probe", [app, manager](const Args& a) -> Result<Json> {
    auto request = KOVRA_TRY(probes::StartLineProbeRequest::read(a.value("req")));
    auto started = KOVRA_TRY(probes::start(manager, probe_context(app), std::move(request)));
    return started.to_json();
  });
  table.set_handler("get_line_probe", [manager](const Args& a) -> Result<Json> {
    auto snapshot = KOVRA_TRY(probes::get_line_probe(*manager, a.text("runId")));
    return kovra_lines::protocol::to_json(snapshot);
  });
  table.set_handler("cancel_line_probe", [manager](const Args& a) -> Result<Json> {
    auto cancelled = KOVRA_TRY(probes::cancel_line_probe(*manager, a.text("runId")));
    return cancelled.to_json();
  });
}

}  // namespace kovra_desktop
