/*
 * Binds the page's recovery commands to the recovery centre, each handler passing its arguments on
 * and turning the result into JSON.
 */
#include "desktop/recovery_commands.h"

#include "desktop/real_app_state.h"

namespace kovra_desktop {

using commands::Args;
using commands::Json;
using kovra_core::Result;
namespace recovery = kovra_app::codex_recovery;

void register_recovery_commands(commands::CommandTable& table, const std::shared_ptr<AppState>& state,
                                recovery::Deps deps) {
  auto real = std::dynamic_pointer_cast<RealAppState>(state);
  if (!real) return;
  std::shared_ptr<kovra_app::state::App> app = real->app();
  // One constant copy of the dependencies serves the four handlers. Each also holds its own
  // reference to the application object, so both live as long as the table keeps a handler.
  auto shared = std::make_shared<const recovery::Deps>(std::move(deps));

  table.set_handler("codex_recovery_scan", [app, shared](const Args&) -> Result<Json> {
    auto view = KOVRA_TRY(recovery::scan(*app, *shared));
    return view.to_json();
  });
  table.set_handler("codex_recovery_run", [app, shared](const Args& a) -> Result<Json> {
    // The token goes on unexamined; when the centre refuses, KOVRA_TRY returns its error and no
    // view is encoded.
    auto view = KOVRA_TRY(recovery::run(*app, a.text("scanToken"), *shared));
    return view.to_json();
  });
  table.set_handler("codex_recovery_restore", [app, shared](const Args& a) -> Result<Json> {
    auto view = KOVRA_TRY(recovery::restore(*app, a.text("backupId"), *shared));
    return view.to_json();
  });
  table.set_handler("codex_recovery_reopen", [app, shared](const Args&) -> Result<Json> {
    auto result = KOVRA_TRY(recovery::reopen(*app, *shared));
    return result.to_json();
  });
}

}  // namespace kovra_desktop
