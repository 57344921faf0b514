// The issuer: which addresses may serve as the platform's sign-in issuer, and
// the OpenID discovery document it publishes.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"
#include "core/formats/json.h"
#include "core/formats/json_fields.h"
#include "core/net/url.h"

namespace kovra_api::discovery {

// The fields of the discovery document this application uses.
struct Discovery {
  std::string issuer;
  std::string authorization_endpoint;
  std::string token_endpoint;
  std::string jwks_uri;
  std::optional<std::string> userinfo_endpoint;
  std::optional<std::string> revocation_endpoint;
  std::optional<std::string> end_session_endpoint;
  std::vector<std::string> scopes_supported;
  std::vector<std::string> code_challenge_methods_supported;

  // True exactly when "scopes_supported" holds "keys.write".
  bool supports_key_minting() const;

  bool operator==(const Discovery&) const = default;
};

// Checks an issuer and gives its parsed URL. ISSUER_REJECTED with:
//   - the URL parser's message for text that is no URL;
//   - "issuer must be https" (plain http only on localhost, 127.0.0.1, [::1]);
//   - "issuer must be a host root with no path";
//   - "issuer must not carry query, fragment, or userinfo" (a password alone too);
//   - "<domain> is denied on anonymous surfaces by the backend" for the
//     build's refused domain and its subdomains.
kovra_core::Result<kovra_core::url::Url> validate_issuer(std::string_view issuer);

// Checks the endpoints that codes, tokens and keys travel to: "token_endpoint",
// "jwks_uri" and, when present, "revocation_endpoint" are https URLs, or plain
// http on a loopback host when the issuer itself is on a loopback host.
// ISSUER_REJECTED "discovery <field> must be https", with the field's name.
kovra_core::Result<void> validate_endpoints(const Discovery& doc,
                                            const kovra_core::url::Url& issuer);

// The issuer URL without trailing "/", then "/.well-known/openid-configuration".
std::string well_known_url(const kovra_core::url::Url& issuer);

}  // namespace kovra_api::discovery

// Absent lists read as empty; absent optional endpoints are left out when written.
KOVRA_TABLE_CODEC(kovra_api::discovery::Discovery);
