/*
 * Runs the browser sign-in in two halves. The first invalidates the earlier attempt, prepares a
 * flow for the chosen route, stores it in the login gate and opens the page. The second takes the
 * flow back on a background task, waits for its outcome and commits the session. A generation
 * number travels with the attempt and is checked again under config_lock before anything is stored
 * or committed. Preparation and the wait for the browser run without that lock, so a cancel or a
 * newer login can come in between.
 */
#include "desktop/sign_in_commands.h"

#include <spdlog/spdlog.h>

#include "app/sign_in/login_routes.h"
#include "auth/token.h"
#include "core/net/url.h"
#include "core/runtime/runtime.h"
#include "core/text.h"

namespace kovra_desktop {

using commands::Args;
using commands::Json;
using kovra_app::state::App;
using kovra_core::KovraError;
using kovra_core::error::ErrorCode;

namespace {

constexpr std::string_view kAuthorizePath = "/connect/authorize";

bool loopback(const kovra_core::url::Url& url) {
  const std::string host = url.hostname();
  return host == "127.0.0.1" || host == "localhost" || host == "[::1]";
}

// The error for an attempt whose wake token was cancelled while it was working.
KovraError replaced() {
  return KovraError(ErrorCode::SessionExpired,
                    std::string(kovra_app::state::kLoginReplacedMessage));
}

// The authorization path starts with a slash, so a slash left on the issuer would give a doubled
// one when they are joined.
std::string trimmed_issuer(std::string issuer) {
  return std::string(kovra_core::text::trim_trailing_slashes(issuer));
}

Spawn default_spawn() {
  // Adapts a plain function to the runtime, whose tasks receive a cancel token; the work itself
  // does not see that token.
  return [](std::function<void()> work) {
    kovra_core::runtime::spawn(
        [work = std::move(work)](const kovra_core::runtime::CancelToken&) { work(); });
  };
}

// Steps of the commit, under the configuration lock; a stale generation
// ends silently (nullopt), any failure without an event.
Result<void> commit_login_with_route(App& app, std::uint64_t generation,
                                     const std::optional<std::string>& route,
                                     kovra_auth::flow::LoginOutcome outcome,
                                     const std::string& token_endpoint) {
  // Held to the end. login and cancel_login invalidate under the same lock, so the generation
  // checked next cannot be changed by them before the commit is through.
  auto held = app.config_lock.lock();
  if (!app.ensure_current_login(generation).ok()) return {};
  const std::string issuer = trimmed_issuer(app.settings.read()->issuer);
  const std::string endpoint = KOVRA_TRY(kovra_app::state::authorization_for_route(
      issuer, issuer + std::string(kAuthorizePath), route));
  // The length test guards the subtraction: for an endpoint shorter than the path the unsigned
  // result would wrap round.
  if (endpoint.size() < kAuthorizePath.size() ||
      endpoint.compare(endpoint.size() - kAuthorizePath.size(), kAuthorizePath.size(),
                       kAuthorizePath) != 0) {
    return KovraError(ErrorCode::IssuerRejected,
                      std::string(kovra_app::state::kRouteInvalidMessage));
  }
  // The path has 18 characters, so an endpoint of 40 characters leaves its first 22 as the account
  // origin.
  const std::string origin = endpoint.substr(0, endpoint.size() - kAuthorizePath.size());
  const kovra_api::client::ApiClient current = *app.api.read();
  // The moved client is made before the commit, so a refused origin leaves both the session and
  // the current client as they were.
  kovra_api::client::ApiClient moved = KOVRA_TRY(current.with_account_origin(origin));
  // The main route is stored as no route at all, so both ways of choosing it leave the same
  // session.
  outcome.session.account_route = kovra_app::state::is_main_route(route) ? std::nullopt : route;
  auto manager = KOVRA_TRY(app.sessions());
  // The last step that can fail. The shared client is replaced only after it, so the client never
  // moves for a session that was not stored.
  KOVRA_TRY(manager->commit_login_on_endpoint(std::move(outcome.session),
                                              std::move(outcome.access_token), outcome.expires_in,
                                              token_endpoint));
  *app.api.write() = std::move(moved);
  // Sent once the session and the client are both in place.
  app.emit(kovra_app::AuthChanged{true});
  (void)app.snapshot();
  return {};
}

}  // namespace

bool authorization_url_allowed(std::string_view url, std::string_view endpoint) {
  auto page = kovra_core::url::Url::parse(url);
  auto expected = kovra_core::url::Url::parse(endpoint);
  if (!page.ok() || !expected.ok()) return false;
  const bool https = page->scheme() == "https";
  const bool local_http = page->scheme() == "http" && loopback(*page);
  if (!https && !local_http) return false;
  if (page->has_credentials()) return false;
  // The query is left out of the comparison, so the flow's own parameters may differ from the bare
  // endpoint.
  return page->origin() == expected->origin() && page->pathname() == expected->pathname();
}

Result<PreparedSignIn> login_start_with_route(App& app, const std::optional<std::string>& route) {
  std::string issuer;
  std::string client_id;
  {
    // Both values are copied from one read guard, so they belong together, and the guard is gone
    // before discovery starts.
    auto settings = app.settings.read();
    issuer = settings->issuer;
    client_id = settings->client_id;
  }
  kovra_api::discovery::Discovery doc = KOVRA_TRY(app.discovery_with_backup(issuer, route));
  // Taken from the discovery document before project_oauth_transport gets it; the token endpoint
  // and the key address are read after that call.
  const std::string authorize = KOVRA_TRY(
      kovra_app::state::authorization_for_route(issuer, doc.authorization_endpoint, route));
  KOVRA_TRY(kovra_app::state::project_oauth_transport(doc, route));
  kovra_auth::flow::FlowConfig config{doc.issuer.empty() ? issuer : doc.issuer,
                                      client_id,
                                      authorize,
                                      doc.token_endpoint,
                                      doc.jwks_uri,
                                      kovra_auth::flow::sign_in_scopes(doc.scopes_supported)};
  config.issuer = issuer;
  auto flow = KOVRA_TRY(kovra_auth::flow::AuthFlow::start(std::move(config)));
  // The endpoint goes along with the flow so that login can hold the page URL against it.
  return PreparedSignIn{std::move(flow), authorize};
}

Result<void> login(std::shared_ptr<App> app, DesktopServices& services,
                   const std::optional<std::string>& route, const Spawn& spawn) {
  std::uint64_t generation = 0;
  {
    // Invalidating and reading the number under one lock makes sure the generation belongs to this
    // attempt and not to one that started a moment later.
    auto held = app->config_lock.lock();
    app->invalidate_login();
    generation = app->login.current();
  }
  const kovra_core::runtime::CancelToken wake = app->login.wake_token();
  // The wake token was fetched outside the lock. If another attempt came in between, this check
  // ends the older one before it prepares anything.
  KOVRA_TRY(app->ensure_current_login(generation));
  Result<PreparedSignIn> prepared = login_start_with_route(*app, route);
  // Tested before the result, so a replaced attempt reports that it was replaced even when its
  // preparation failed as well.
  if (wake.is_cancelled()) return replaced();
  if (!prepared.ok()) return std::move(prepared).error();

  // Read now, because the flow is moved into the login gate below.
  std::string url = prepared->flow.authorization_url();
  {
    auto held = app->config_lock.lock();
    // Checked again since the preparation ran without the lock; a stale flow must not take the
    // place of a newer one.
    KOVRA_TRY(app->ensure_current_login(generation));
    // The page opened must be the route's own authorization endpoint.
    if (!authorization_url_allowed(url, prepared->authorization_endpoint)) {
      return KovraError(ErrorCode::IssuerRejected, "授权地址与站点不一致。");
    }
    // Stored before the browser is asked to open the page, so the completion task started later
    // finds its attempt.
    app->login.store({generation, std::move(prepared->flow), route});
  }
  if (auto opened = services.open_uri(url); !opened.ok()) {
    return KovraError(ErrorCode::Internal, opened.error().message());
  }
  (spawn ? spawn : default_spawn())([app] { finish_login(app); });
  return {};
}

void finish_login(const std::shared_ptr<App>& app) {
  std::optional<kovra_app::state::LoginGate::Pending> pending = app->login.take();
  // With no stored attempt there is nothing to finish, and the task ends without an event.
  if (!pending) return;
  const kovra_core::runtime::CancelToken wake = app->login.wake_token();
  // The same order as in login: token first, then the generation, so a token that belongs to a
  // newer attempt is not waited on.
  if (!app->ensure_current_login(pending->generation).ok()) return;
  // The commit needs it, and the flow is consumed by finish below.
  const std::string token_endpoint = pending->flow.token_endpoint();
  kovra_auth::flow::FinishOptions options;
  // Points at the local token, which lives longer than the finish call that uses it.
  options.cancel = &wake;
  kovra_core::http::Client client(kovra_auth::token::token_client_options());
  Result<kovra_auth::flow::LoginOutcome> outcome = std::move(pending->flow).finish(client, options);
  // A success that arrives together with a cancellation is turned into a failure, so it cannot
  // reach the commit.
  if (wake.is_cancelled() && outcome.ok()) outcome = replaced();
  if (!outcome.ok()) {
    if (app->login.current() == pending->generation) {
      // The page gets the wire name of the error code along with the message.
      app->emit(
          kovra_app::LoginFailed{std::string(kovra_core::error::wire_name(outcome.error().code())),
                                 outcome.error().message()});
    }
    return;
  }
  auto committed = commit_login_with_route(*app, pending->generation, pending->route,
                                           std::move(*outcome), token_endpoint);
  if (!committed.ok()) spdlog::warn("sign-in not committed: {}", committed.error().to_string());
}

void cancel_login(App& app) {
  auto held = app.config_lock.lock();
  // Taking the lock means a running commit either completes before this or has not yet checked its
  // generation and will find it stale.
  app.invalidate_login();
}

void register_sign_in_commands(commands::CommandTable& table, std::shared_ptr<App> app,
                               std::shared_ptr<DesktopServices> services,
                               const PageCommandOptions& options) {
  table.set_handler("login", [app, services, spawn = options.spawn](const Args& a) -> Result<Json> {
    // The null reply says only that the browser was asked; an error before that point is returned
    // here directly.
    KOVRA_TRY(login(app, *services, a.opt_text("route"), spawn));
    return Json(nullptr);
  });
  table.set_handler("cancel_login", [app](const Args&) -> Result<Json> {
    cancel_login(*app);
    return Json(nullptr);
  });
}

}  // namespace kovra_desktop
