#include "app/sign_in/login_routes.h"

#include <algorithm>

#include "core/site/build_settings.h"
#include "core/site/site.h"

namespace kovra_app::state {

namespace {

using kovra_core::ErrorCode;
using kovra_core::KovraError;

constexpr std::string_view kAuthorizePath = "/connect/authorize";

KovraError rejected(std::string_view message) {
  return KovraError(ErrorCode::IssuerRejected, std::string(message));
}

bool contains(const std::vector<std::string>& list, std::string_view item) {
  return std::find(list.begin(), list.end(), item) != list.end();
}

bool optional_is(const std::optional<std::string>& value, const std::string& expected) {
  return !value || *value == expected;
}

}  // namespace

bool is_main_route(const std::optional<std::string>& route) {
  return !route || route->empty() || *route == "main";
}

Result<std::string> authorization_for_route(std::string_view issuer,
                                            std::string_view authorization_endpoint,
                                            const std::optional<std::string>& route) {
  if (is_main_route(route)) return std::string(authorization_endpoint);
  std::string_view trimmed = issuer;
  while (!trimmed.empty() && trimmed.back() == '/') trimmed.remove_suffix(1);
  const std::string main_issuer = kovra_core::site::SiteConfig::builtin().issuer;
  std::optional<std::string_view> origin = kovra_core::build_settings::login_route_origin(*route);
  if (trimmed != main_issuer || !origin) return rejected(kRouteNotOfSiteMessage);
  if (authorization_endpoint != std::string(trimmed) + std::string(kAuthorizePath)) {
    return rejected(kAuthorizationMismatchMessage);
  }
  return std::string(*origin) + std::string(kAuthorizePath);
}

Result<void> validate_backup_discovery(const kovra_api::discovery::Discovery& d,
                                       std::string_view issuer_view) {
  const std::string issuer(issuer_view);
  const bool ok = d.issuer == issuer && d.authorization_endpoint == issuer + "/connect/authorize" &&
                  d.token_endpoint == issuer + "/connect/token" &&
                  d.jwks_uri == issuer + "/connect/jwks.json" &&
                  optional_is(d.userinfo_endpoint, issuer + "/connect/userinfo") &&
                  optional_is(d.revocation_endpoint, issuer + "/connect/revoke") &&
                  optional_is(d.end_session_endpoint, issuer + "/connect/logout") &&
                  contains(d.scopes_supported, "openid") &&
                  contains(d.code_challenge_methods_supported, "S256");
  if (!ok) return rejected(kBackupDiscoveryMessage);
  return {};
}

Result<void> project_oauth_transport(kovra_api::discovery::Discovery& d,
                                     const std::optional<std::string>& route) {
  if (is_main_route(route)) return {};
  KOVRA_TRY(validate_backup_discovery(d, d.issuer));
  std::string endpoint =
      KOVRA_TRY(authorization_for_route(d.issuer, d.authorization_endpoint, route));
  if (!endpoint.ends_with(kAuthorizePath)) return rejected(kRouteInvalidMessage);
  const std::string base = endpoint.substr(0, endpoint.size() - kAuthorizePath.size());
  d.authorization_endpoint = endpoint;
  d.token_endpoint = base + "/connect/token";
  d.jwks_uri = base + "/connect/jwks.json";
  if (d.userinfo_endpoint) d.userinfo_endpoint = base + "/connect/userinfo";
  if (d.revocation_endpoint) d.revocation_endpoint = base + "/connect/revoke";
  if (d.end_session_endpoint) d.end_session_endpoint = base + "/connect/logout";
  return {};
}

}  // namespace kovra_app::state
