// The sign-in commands: login (prepare the browser sign-in, open the
// authorization page, finish in the background), cancel_login and logout.
// Attempts are told apart by the login generation; only the current one may
// change shared state or tell the page anything.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "app/state.h"
#include "auth/flow.h"
#include "desktop/commands.h"
#include "desktop/desktop_services.h"
#include "desktop/settings_commands.h"

namespace kovra_desktop {

using Spawn = std::function<void(std::function<void()>)>;

// Whether `url` may be opened as the authorization page of `endpoint`: https
// (plain http only on a loopback host), no user name or password, and the
// same origin and path as the endpoint.
bool authorization_url_allowed(std::string_view url, std::string_view endpoint);

// The browser sign-in prepared for a route: discovery (with the route's
// backup entry), the route's authorization endpoint, the listener and PKCE.
// Also gives the endpoint the URL must stay on.
struct PreparedSignIn {
  kovra_auth::flow::AuthFlow flow;
  std::string authorization_endpoint;
};
Result<PreparedSignIn> login_start_with_route(kovra_app::state::App& app,
                                              const std::optional<std::string>& route);

// login and cancel_login (logout stands with the account commands).
// login: answers once the browser was asked to open the page; the outcome
// arrives as auth_changed or login_failed from the completion task that
// `spawn` runs.
Result<void> login(std::shared_ptr<kovra_app::state::App> app, DesktopServices& services,
                   const std::optional<std::string>& route, const Spawn& spawn);
// The completion task: waits for the browser, commits the session when its
// attempt is still current.
void finish_login(const std::shared_ptr<kovra_app::state::App>& app);
void cancel_login(kovra_app::state::App& app);

void register_sign_in_commands(commands::CommandTable& table,
                               std::shared_ptr<kovra_app::state::App> app,
                               std::shared_ptr<DesktopServices> services,
                               const PageCommandOptions& options = {});

}  // namespace kovra_desktop
