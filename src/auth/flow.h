// A browser sign-in: the OAuth 2 authorization-code flow with PKCE (S256)
// for a native application (RFC 8252), with the loopback redirect
// "http://127.0.0.1:PORT/oauth/callback".
//
//   AuthFlow flow = AuthFlow::start(config);   // listener, PKCE, state, nonce
//   open_browser(flow.authorization_url());
//   LoginOutcome outcome = std::move(flow).finish(client, options);
//   manager.commit_login_on_endpoint(std::move(outcome.session), ...,
//                                    flow's token_endpoint());
//
// finish() waits for the callback, checks its state, answers the browser,
// exchanges the code at the token endpoint and verifies the ID token against
// the issuer's keys. Dropping the flow ends the attempt and releases the port.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "auth/loopback.h"
#include "auth/session.h"
#include "core/error.h"
#include "core/net/http.h"
#include "core/store/secret.h"

namespace kovra_auth::flow {

using kovra_core::Result;
using kovra_core::SecretString;

inline constexpr std::string_view kStateMismatchMessage = "state mismatch on the OAuth callback";

// The endpoints of the issuer (projected onto the login route by the caller)
// and what the request asks for.
struct FlowConfig {
  std::string issuer;  // the ID token's "iss" must equal it
  std::string client_id;
  std::string authorization_endpoint;
  std::string token_endpoint;
  std::string jwks_uri;
  std::vector<std::string> scopes;
};

// The scopes a sign-in asks for: "openid", "profile" and "offline_access",
// then "keys.read" and "keys.write" when the issuer offers them; an issuer
// that lists no scopes gets the first three.
std::vector<std::string> sign_in_scopes(const std::vector<std::string>& scopes_supported);

struct LoginOutcome {
  session::Session session;  // account_route left empty for the caller
  SecretString access_token;
  std::int64_t expires_in = 0;
};

struct FinishOptions {
  // How long the browser may take to come back.
  std::chrono::milliseconds timeout = std::chrono::minutes(5);
  const kovra_core::runtime::CancelToken* cancel = nullptr;
  std::function<std::int64_t()> unix_now = [] { return session::now(); };
  std::int64_t leeway = 60;
};

class AuthFlow {
 public:
  // Binds the listener and builds the authorization URL; IO when the
  // listener cannot be bound.
  static Result<AuthFlow> start(FlowConfig config);

  AuthFlow(AuthFlow&&) noexcept = default;
  AuthFlow& operator=(AuthFlow&&) noexcept = default;

  const std::string& authorization_url() const { return authorization_url_; }
  const std::string& token_endpoint() const { return config_.token_endpoint; }
  const std::string& redirect_uri() const { return redirect_uri_; }
  std::uint16_t port() const { return listener_.port(); }
  bool listening() const { return listener_.is_open(); }

  // Failures: the listener's time-out and cancellation; STATE_MISMATCH
  // "state mismatch on the OAuth callback" when the time runs out after
  // callbacks with another state only (each answered 400 while the wait
  // went on); TOKEN_EXCHANGE_FAILED for an
  // authorization error, a callback without a code, a failed exchange or a
  // reply without a refresh token; ID_TOKEN_INVALID for the ID token. The
  // port is released on every outcome.
  Result<LoginOutcome> finish(const kovra_core::http::Client& client,
                              const FinishOptions& options = {}) &&;

 private:
  AuthFlow(FlowConfig config, loopback::Listener listener)
      : config_(std::move(config)), listener_(std::move(listener)) {}
  FlowConfig config_;
  loopback::Listener listener_;
  std::string redirect_uri_;
  SecretString verifier_;
  std::string state_;
  std::string nonce_;
  std::string authorization_url_;
};

}  // namespace kovra_auth::flow
