/*
 * Binds command names to calls on the shared App, turning each result into JSON and passing each
 * error back through KOVRA_TRY. Nothing is registered unless the state is a RealAppState. In the
 * device sign-in, start answers with the device's JSON, and poll and cancel then name the attempt
 * by its handle.
 */
#include "desktop/account_commands.h"

#include "app/sign_in/official_auth.h"
#include "desktop/real_app_state.h"

namespace kovra_desktop {

using commands::Args;
using commands::Json;
using kovra_app::state::App;
using kovra_core::Result;

void register_account_commands(commands::CommandTable& table,
                               const std::shared_ptr<AppState>& state) {
  auto real = std::dynamic_pointer_cast<RealAppState>(state);
  if (!real) return;
  std::shared_ptr<App> app = real->app();

  // Each handler captures the shared_ptr by value, so the App lives at least as long as the table
  // keeps the handler.
  table.set_handler("logout", [app](const Args&) -> Result<Json> {
    KOVRA_TRY(app->logout());
    return Json(nullptr);
  });
  table.set_handler("get_announcements", [app](const Args&) -> Result<Json> {
    auto view = KOVRA_TRY(app->read_announcements());
    return view.to_json();
  });
  table.set_handler("acknowledge_announcements", [app](const Args& a) -> Result<Json> {
    auto view = KOVRA_TRY(app->acknowledge_announcements(a.text("scope"), a.text_list("ids")));
    return view.to_json();
  });
  table.set_handler("query_provider_balance", [app](const Args& a) -> Result<Json> {
    auto balance = KOVRA_TRY(app->query_provider_balance(a.text("id"), a.text("expectedRevision")));
    return balance.to_json();
  });
  table.set_handler("start_official_auth", [app](const Args& a) -> Result<Json> {
    auto device = KOVRA_TRY(app->official_accounts.start(a.text("kind")));
    return device.to_json();
  });
  table.set_handler("poll_official_auth", [app](const Args& a) -> Result<Json> {
    // Polling is handed the vault, as listing is; starting and cancelling work without it.
    auto poll = KOVRA_TRY(app->official_accounts.poll(*app->vault, a.text("handle")));
    return poll.to_json();
  });
  table.set_handler("cancel_official_auth", [app](const Args& a) -> Result<Json> {
    app->official_accounts.cancel(a.text("handle"));
    return Json(nullptr);
  });
  table.set_handler("list_official_accounts", [app](const Args&) -> Result<Json> {
    auto accounts = KOVRA_TRY(kovra_app::official_auth::list(*app->vault));
    // Starts as an array so that no accounts gives [] to the page; a default Json would be null.
    Json out = Json::array();
    for (const auto& account : accounts) out.push_back(account.to_json());
    return out;
  });
}

}  // namespace kovra_desktop
