/*
 * Binds the page commands of the two repair services to the application object, with the same
 * scan, run and restore steps for each service.
 */
#include "desktop/repair_commands.h"

#include "app/chat_repair.h"
#include "app/configuration/legacy_repair.h"
#include "desktop/real_app_state.h"

namespace kovra_desktop {

using commands::Args;
using commands::Json;
using kovra_app::state::App;
using kovra_core::Result;
namespace legacy = kovra_app::legacy_repair;
namespace chat = kovra_app::chat_repair;

void register_repair_commands(commands::CommandTable& table, const std::shared_ptr<AppState>& state) {
  auto real = std::dynamic_pointer_cast<RealAppState>(state);
  if (!real) return;
  // Each handler captures this pointer by value, so the application object stays alive while the
  // table holds a handler, even after the caller has dropped `state`.
  std::shared_ptr<App> app = real->app();

  table.set_handler("codex_legacy_repair_scan", [app](const Args&) -> Result<Json> {
    // KOVRA_TRY leaves the handler with the service's error, so to_json is reached only with a
    // finished scan; the other five handlers rely on the same early return.
    return KOVRA_TRY(legacy::scan(*app)).to_json();
  });
  table.set_handler("codex_legacy_repair_run", [app](const Args& a) -> Result<Json> {
    return KOVRA_TRY(legacy::run(*app, a.text("scanToken"))).to_json();
  });
  table.set_handler("codex_legacy_repair_restore", [app](const Args& a) -> Result<Json> {
    return KOVRA_TRY(legacy::restore(*app, a.text("backupId"))).to_json();
  });
  table.set_handler("codex_chat_repair_scan", [app](const Args&) -> Result<Json> {
    return KOVRA_TRY(chat::scan(*app)).to_json();
  });
  table.set_handler("codex_chat_repair_run", [app](const Args& a) -> Result<Json> {
    return KOVRA_TRY(chat::run(*app, a.text("scanToken"))).to_json();
  });
  table.set_handler("codex_chat_repair_restore", [app](const Args& a) -> Result<Json> {
    return KOVRA_TRY(chat::restore(*app, a.text("backupId"))).to_json();
  });
}

}  // namespace kovra_desktop
