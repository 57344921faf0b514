// Verification of an OpenID Connect ID token (a JWS in compact form) against
// the issuer's JSON Web Key Set: the signature (RS256 or ES256, nothing
// else), then "iss", "aud" (and "azp" when there are several audiences),
// "exp" and "nbf" with a leeway for clock skew, "nonce" and "sub".
//
// Every failure is ID_TOKEN_INVALID; the messages name what failed and never
// quote the token.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/error.h"
#include "core/net/http.h"

namespace kovra_auth::id_token {

// Skew allowed between the issuer's clock and ours for "exp" and "nbf".
inline constexpr std::int64_t kDefaultLeewaySeconds = 60;

struct Expectations {
  std::string issuer;     // compared byte for byte with "iss"
  std::string client_id;  // must be among "aud"
  std::string nonce;      // must equal "nonce"
  std::int64_t now = 0;   // Unix seconds
  std::int64_t leeway = kDefaultLeewaySeconds;
};

// The claims the session keeps.
struct Claims {
  std::string sub;
  std::optional<std::string> name;
  std::optional<std::string> preferred_username;
  std::optional<std::string> email;
  std::int64_t exp = 0;
};

kovra_core::Result<Claims> verify(std::string_view token, std::string_view jwks_json,
                                  const Expectations& expect);

// GETs the key set (at most 256 KiB, status 200). A transport failure is
// NETWORK_UNREACHABLE or ID_TOKEN_INVALID; another status ID_TOKEN_INVALID.
kovra_core::Result<std::string> fetch_jwks(
    const kovra_core::http::Client& client, const std::string& jwks_uri,
    const kovra_core::runtime::CancelToken* cancel = nullptr);

}  // namespace kovra_auth::id_token
