/*
 * Decides which issuer and endpoint URLs are acceptable, builds the address of the discovery
 * document and maps that document to and from JSON. An issuer's text goes through validate_issuer
 * first; the parsed URL it gives is the form that validate_endpoints and well_known_url take. Both
 * validators share the loopback test and report refusals under one error code. The JSON table
 * checks no URL, so a decoded document still needs validate_endpoints.
 */
#include "api/discovery.h"

#include <algorithm>
#include <tuple>

#include "core/site/build_settings.h"
#include "core/text.h"

namespace kovra_api::discovery {
namespace {

using kovra_core::ErrorCode;
using kovra_core::KovraError;
using kovra_core::Result;

KovraError rejected(std::string message) {
  return KovraError(ErrorCode::IssuerRejected, std::move(message));
}

// The comparison is exact: other addresses of the 127 block do not count, and the IPv6 address
// must carry its brackets.
bool is_loopback_host(std::string_view host) {
  return host == "localhost" || host == "127.0.0.1" || host == "[::1]";
}

// The refused domain and every subdomain of it. A fully qualified name with
// its final "." names the same host and is refused the same way.
bool is_refused_host(std::string_view host, std::string_view domain) {
  // An empty domain switches the refusal off.
  if (domain.empty()) return false;
  if (host.ends_with('.')) host.remove_suffix(1);
  if (host == domain) return true;
  // The character before the suffix must be a dot. For "example.com", "api.example.com" has one at
  // index 15 - 11 - 1 = 3 and is refused, while "badexample.com" has a "d" at index 2 and is not.
  // The size test keeps the index from wrapping.
  return host.size() > domain.size() && host.ends_with(domain) &&
         host[host.size() - domain.size() - 1] == '.';
}

}  // namespace

bool Discovery::supports_key_minting() const {
  // Whole entries are compared, so a longer scope that merely contains this text does not count,
  // and an empty list gives false.
  return std::find(scopes_supported.begin(), scopes_supported.end(), "keys.write") !=
         scopes_supported.end();
}

kovra_core::Result<kovra_core::url::Url> validate_issuer(std::string_view issuer) {
  kovra_core::Result<kovra_core::url::Url> parsed = kovra_core::url::Url::parse(issuer);
  if (!parsed.ok()) return rejected(parsed.error().message());
  const kovra_core::url::Url& url = parsed.value();
  const std::string host = url.hostname();

  const bool https = url.scheme() == "https";
  const bool loopback_http = url.scheme() == "http" && is_loopback_host(host);
  if (!https && !loopback_http) return rejected("issuer must be https");
  // Users of the issuer put their own path on it; desktop_config::endpoint replaces the path, so a
  // prefix such as "/v1" would be lost silently if it were accepted.
  if (url.pathname() != "/") return rejected("issuer must be a host root with no path");
  if (url.query().has_value() || url.fragment().has_value() || url.has_credentials()) {
    return rejected("issuer must not carry query, fragment, or userinfo");
  }
  const std::string_view refused = kovra_core::build_settings::refused_issuer_domain();
  if (is_refused_host(host, refused)) {
    return rejected(std::string(refused) + " is denied on anonymous surfaces by the backend");
  }
  return parsed;
}

kovra_core::Result<void> validate_endpoints(const Discovery& doc,
                                            const kovra_core::url::Url& issuer) {
  const bool loopback_issuer = is_loopback_host(issuer.hostname());
  const auto check = [&](std::string_view field, const std::string& text) -> Result<void> {
    Result<kovra_core::url::Url> url = kovra_core::url::Url::parse(text);
    const bool allowed =
        url.ok() && (url->scheme() == "https" ||
                     (url->scheme() == "http" && loopback_issuer && is_loopback_host(url->hostname())));
    if (!allowed) {
      return rejected("discovery " + std::string(field) + " must be https")
          .with("field", std::string(field));
    }
    return {};
  };
  // The first failure returns at once, so this order decides which field is named when several are
  // bad.
  KOVRA_TRY(check("token_endpoint", doc.token_endpoint));
  KOVRA_TRY(check("jwks_uri", doc.jwks_uri));
  if (doc.revocation_endpoint) KOVRA_TRY(check("revocation_endpoint", *doc.revocation_endpoint));
  return {};
}

std::string well_known_url(const kovra_core::url::Url& issuer) {
  const std::string href = issuer.href();
  return std::string(kovra_core::text::trim_trailing_slashes(href)) +
         "/.well-known/openid-configuration";
}

}  // namespace kovra_api::discovery

namespace kovra_core::json {
namespace {

using kovra_api::discovery::Discovery;

const auto& discovery_fields() {
  // Built on the first call and shared afterwards; initialization of a local static is
  // thread-safe.
  static const auto table = std::make_tuple(
      fields::required("issuer", &Discovery::issuer),
      fields::required("authorization_endpoint", &Discovery::authorization_endpoint),
      fields::required("token_endpoint", &Discovery::token_endpoint),
      fields::required("jwks_uri", &Discovery::jwks_uri),
      fields::omitted_when_none("userinfo_endpoint", &Discovery::userinfo_endpoint),
      fields::omitted_when_none("revocation_endpoint", &Discovery::revocation_endpoint),
      fields::omitted_when_none("end_session_endpoint", &Discovery::end_session_endpoint),
      fields::defaulted("scopes_supported", &Discovery::scopes_supported,
                        std::vector<std::string>{}),
      fields::defaulted("code_challenge_methods_supported",
                        &Discovery::code_challenge_methods_supported, std::vector<std::string>{}));
  return table;
}

}  // namespace

// Unknown members are accepted, since a discovery document usually carries more than the fields
// listed in the table.
KOVRA_DEFINE_TABLE_CODEC(Discovery, "Discovery", discovery_fields,
                         RecordShape{.accepts_array = false, .denies_unknown = false})

}  // namespace kovra_core::json
