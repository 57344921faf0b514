#include "desktop/line_commands.h"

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

void register_line_commands(commands::CommandTable& table, const std::shared_ptr<AppState>& state) {
  auto real = std::dynamic_pointer_cast<RealAppState>(state);
  if (!real) return;
  std::shared_ptr<App> app = real->app();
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
