/*
 * Runs one browser sign-in in two halves. start() binds the loopback listener, makes the PKCE
 * pair, state and nonce, and builds the authorization URL from them. finish() waits for the
 * callback with that state, trades the code and verifier for tokens, and checks the ID token
 * against the issuer's keys and the nonce before it fills a session. The secrets of the attempt
 * live in the flow object between the halves, and finish() consumes it, so each attempt needs a
 * new flow.
 */
#include "auth/flow.h"

#include <algorithm>

#include "auth/id_token.h"
#include "auth/pkce.h"
#include "auth/token.h"
#include "core/net/url.h"

namespace kovra_auth::flow {

using kovra_core::ErrorCode;
using kovra_core::KovraError;

namespace {

bool contains(const std::vector<std::string>& list, std::string_view item) {
  return std::find(list.begin(), list.end(), item) != list.end();
}

// Empty pieces are skipped, so "openid  profile" with two spaces still gives two scopes.
std::vector<std::string> split_scopes(std::string_view text) {
  std::vector<std::string> out;
  while (!text.empty()) {
    const std::size_t sp = text.find(' ');
    if (sp != 0) out.emplace_back(text.substr(0, sp));
    if (sp == std::string_view::npos) break;
    text.remove_prefix(sp + 1);
  }
  return out;
}

}  // namespace

// The order is fixed here, not taken from the issuer's list. An empty list gives openid, profile
// and offline_access; a list with only "keys.read" gives openid and keys.read, because the basic
// scopes are assumed only when nothing is listed.
std::vector<std::string> sign_in_scopes(const std::vector<std::string>& supported) {
  std::vector<std::string> out = {"openid"};
  for (const char* scope : {"profile", "offline_access", "keys.read", "keys.write"}) {
    const bool basic =
        std::string_view(scope) == "profile" || std::string_view(scope) == "offline_access";
    if (contains(supported, scope) || (basic && supported.empty())) out.emplace_back(scope);
  }
  return out;
}

Result<AuthFlow> AuthFlow::start(FlowConfig config) {
  // Bound before anything else because the redirect address contains the port. From here on the
  // flow owns the listener, so an early error return also gives up the port.
  Result<loopback::Listener> listener = loopback::Listener::bind();
  if (!listener.ok()) return std::move(listener).error();
  AuthFlow flow(std::move(config), std::move(listener).value());
  flow.redirect_uri_ = flow.listener_.redirect_uri();
  Result<pkce::Pkce> pair = pkce::make();
  if (!pair.ok()) return std::move(pair).error();
  Result<std::string> state = pkce::random_token();
  if (!state.ok()) return std::move(state).error();
  Result<std::string> nonce = pkce::random_token();
  if (!nonce.ok()) return std::move(nonce).error();
  // The verifier stays in the flow until the exchange; only the challenge, its SHA-256 hash, goes
  // into the URL that the browser sees.
  flow.verifier_ = std::move(pair->verifier);
  flow.state_ = std::move(state).value();
  flow.nonce_ = std::move(nonce).value();

  Result<kovra_core::url::Url> url =
      kovra_core::url::Url::parse(flow.config_.authorization_endpoint);
  if (!url.ok()) {
    return KovraError(ErrorCode::IssuerRejected, "authorization endpoint is not a URL");
  }
  std::string scope;
  for (const std::string& s : flow.config_.scopes) {
    if (!scope.empty()) scope.push_back(' ');
    scope += s;
  }
  url->append_query_pair("response_type", "code");
  url->append_query_pair("client_id", flow.config_.client_id);
  // The token exchange sends this same string again, since the issuer compares the two.
  url->append_query_pair("redirect_uri", flow.redirect_uri_);
  url->append_query_pair("scope", scope);
  url->append_query_pair("state", flow.state_);
  url->append_query_pair("nonce", flow.nonce_);
  url->append_query_pair("code_challenge", pair->challenge);
  url->append_query_pair("code_challenge_method", "S256");
  flow.authorization_url_ = url->href();
  return flow;
}

Result<LoginOutcome> AuthFlow::finish(const kovra_core::http::Client& client,
                                      const FinishOptions& options) && {
  // Only the callback that carries this attempt's state ends the wait; the
  // port is open to every local process, and a stray callback must not end
  // the user's sign-in.
  const auto ours = [this](const loopback::Callback& c) {
    // A callback without any state is refused as well. Because this runs before the other
    // parameters are looked at, a stray "error" callback cannot end the attempt either.
    const auto it = c.params.find("state");
    return it != c.params.end() && it->second == state_;
  };
  Result<loopback::Callback> callback = listener_.wait(options.timeout, options.cancel, ours);
  // Only a TokenExchangeFailed after refused callbacks is turned into a state mismatch; other
  // errors from the wait pass through unchanged.
  if (!callback.ok()) {
    // Callbacks came back only with another state: that is what failed.
    if (callback.error().code() == ErrorCode::TokenExchangeFailed && listener_.refused() > 0) {
      return KovraError(ErrorCode::StateMismatch, std::string(kStateMismatchMessage));
    }
    return std::move(callback).error();
  }
  const auto& params = callback->params;
  const bool chinese = callback->chinese;

  auto param = [&](const char* name) -> const std::string* {
    auto it = params.find(name);
    return it == params.end() ? nullptr : &it->second;
  };
  // Looked at before the code, so a callback carrying both counts as a refusal. The browser is
  // answered before each return, so that the user sees the outcome.
  if (const std::string* error = param("error")) {
    listener_.respond(false, chinese);
    std::string message = "authorization failed: " + *error;
    if (const std::string* description = param("error_description")) {
      message += ": " + *description;
    }
    return KovraError(ErrorCode::TokenExchangeFailed, std::move(message))
        .with("oauth_error", *error);
  }
  const std::string* code = param("code");
  if (code == nullptr || code->empty()) {
    listener_.respond(false, chinese);
    return KovraError(ErrorCode::TokenExchangeFailed, "authorization callback carried no code");
  }
  // The browser has done its part; what remains is between us and the issuer.
  listener_.respond(true, chinese);

  // Read before the exchange and kept as the session's start time. The ID token check reads the
  // clock again, because the network requests in between take time.
  const std::int64_t now = options.unix_now();
  Result<token::TokenResponse> reply = token::exchange_code(
      client, config_.token_endpoint, config_.client_id, *code, redirect_uri_, verifier_.view(),
      kovra_core::http_date::Clock::time_point(std::chrono::seconds(now)), options.cancel);
  // The verifier serves one exchange only; clearing it before the reply is checked covers the
  // failure path too.
  verifier_.clear();
  if (!reply.ok()) return std::move(reply).error();
  token::TokenResponse& r = reply.value();
  if (!r.id_token) {
    return KovraError(ErrorCode::IdTokenInvalid, "token response carried no ID token");
  }
  // An empty refresh token is treated like a missing one: the session is built around it, so the
  // sign-in fails here.
  if (!r.refresh_token || r.refresh_token->empty()) {
    return KovraError(ErrorCode::TokenExchangeFailed, "token response carried no refresh token");
  }
  Result<std::string> jwks = id_token::fetch_jwks(client, config_.jwks_uri, options.cancel);
  if (!jwks.ok()) return std::move(jwks).error();
  // The nonce ties the ID token to this attempt: a validly signed token issued for another sign-in
  // is refused.
  Result<id_token::Claims> claims =
      id_token::verify(r.id_token->view(), *jwks,
                       id_token::Expectations{config_.issuer, config_.client_id, nonce_,
                                              options.unix_now(), options.leeway});
  if (!claims.ok()) return std::move(claims).error();

  LoginOutcome out;
  out.session.refresh_token = std::move(*r.refresh_token);
  out.session.id_token = std::move(*r.id_token);
  out.session.sub = std::move(claims->sub);
  // An issuer may leave out the scope when it granted exactly what was asked, so the requested
  // scopes stand in for it.
  out.session.scopes = r.scope ? split_scopes(*r.scope) : config_.scopes;
  out.session.family_started_at = now;
  // Falls back to the e-mail claim when there is no preferred user name.
  out.session.username = claims->preferred_username ? claims->preferred_username : claims->email;
  out.session.display_name = std::move(claims->name);
  out.access_token = std::move(r.access_token);
  out.expires_in = r.expires_in;
  return out;
}

}  // namespace kovra_auth::flow
