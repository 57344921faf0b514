// The issuer's token and revocation endpoints: the HTTP client they share,
// the token reply, and how an unsuccessful reply or a transport failure
// becomes a KovraError.
//
// Every token travels as a SecretString; the form bodies and reply bodies
// that held one are wiped once they have been used.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>

#include "core/error.h"
#include "core/net/http.h"
#include "core/net/http_date.h"
#include "core/store/secret.h"

namespace kovra_auth::token {

using kovra_core::KovraError;
using kovra_core::Result;
using kovra_core::SecretString;

// JSON reply of the token endpoint. "access_token", "token_type" and
// "expires_in" are required; other keys are ignored.
struct TokenResponse {
  SecretString access_token;
  std::string token_type;
  std::int64_t expires_in = 0;
  std::optional<SecretString> refresh_token;
  std::optional<std::string> scope;
  std::optional<SecretString> id_token;
};

// Reads a token reply; the error is the JSON reader's, with anything that
// looks like a credential masked out of its message.
Result<TokenResponse> parse_token_response(std::string_view body);

// Options of the token client: User-Agent "Kovra-Desktop/<version>", Accept
// "application/json", 10 s to connect, 30 s for a whole request, redirects
// not followed.
kovra_core::http::ClientOptions token_client_options();
// The client of the token and revocation endpoints; INTERNAL when it cannot
// be built.
Result<kovra_core::http::Client> token_client();
Result<kovra_core::http::Client> token_client(kovra_core::http::ClientOptions options);

// An unsuccessful reply of the token endpoint:
// - 429: RATE_LIMITED "token endpoint rate limited";
// - 404 with an empty body: OIDC_DISABLED "token endpoint returned an empty 404";
// - an OAuth error body ("error" required): SESSION_REVOKED for exactly
//   "invalid_grant", else TOKEN_EXCHANGE_FAILED; message "error: description",
//   detail "oauth_error";
// - anything else: TOKEN_EXCHANGE_FAILED "status N", detail "status".
KovraError classify(int status, std::string_view body);

// classify, and for 429 also "source" = "oauth_token_endpoint" and
// "retry_after_seconds" from Retry-After (1 to 86,400; 60 when the header is
// missing, not printable ASCII or not readable).
KovraError classify_response(int status, std::string_view body,
                             const kovra_core::http::Headers& headers,
                             kovra_core::http_date::Clock::time_point now);

// A transport failure of the token client: NETWORK_UNREACHABLE for a time-out
// or a failure to reach the server, else TOKEN_EXCHANGE_FAILED; the message
// is the failure's, with no details.
KovraError net(const KovraError& transport);

// Whether an error of a token request says that the endpoint answered
// definitively (a 429 or an OAuth error reply), as opposed to an outcome that
// is unknown (no reply, a reply that could not be read, a bare status).
bool is_definitive_reply(const KovraError& error);

struct FormField {
  std::string_view name;
  std::string_view value;
};

// POSTs an application/x-www-form-urlencoded body of the fields, in order.
// The body is wiped after the request; the reply's body is the caller's to
// wipe. Transport failures go through net().
Result<kovra_core::http::Response> post_form(
    const kovra_core::http::Client& client, const std::string& url,
    std::initializer_list<FormField> fields,
    const kovra_core::runtime::CancelToken* cancel = nullptr);

// The reply of a token request: a parsed TokenResponse for status 200
// (TOKEN_EXCHANGE_FAILED with the reader's message when it is not one), else
// classify_response. The body is wiped.
Result<TokenResponse> read_token_reply(kovra_core::http::Response&& response,
                                       kovra_core::http_date::Clock::time_point now);

// The refresh grant: "grant_type" = "refresh_token", "client_id",
// "refresh_token".
Result<TokenResponse> refresh(const kovra_core::http::Client& client, const std::string& endpoint,
                              std::string_view client_id, std::string_view refresh_token,
                              kovra_core::http_date::Clock::time_point now);

// The authorization-code grant with its PKCE verifier: "grant_type" =
// "authorization_code", "code", "redirect_uri", "client_id", "code_verifier".
Result<TokenResponse> exchange_code(const kovra_core::http::Client& client,
                                    const std::string& endpoint, std::string_view client_id,
                                    std::string_view code, std::string_view redirect_uri,
                                    std::string_view code_verifier,
                                    kovra_core::http_date::Clock::time_point now,
                                    const kovra_core::runtime::CancelToken* cancel = nullptr);

// RFC 7009 revocation of a refresh token: a fresh token client, a form of
// "client_id" and "token" (no type hint). Status 200 succeeds; any other
// status is classify()'d, a transport failure net()'d. Sign-out runs it
// detached and drops the result.
Result<void> revoke(const std::string& endpoint, std::string_view client_id,
                    std::string_view refresh_token,
                    std::optional<kovra_core::http::ClientOptions> options = std::nullopt);

}  // namespace kovra_auth::token
