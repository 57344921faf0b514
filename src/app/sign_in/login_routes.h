// Login routes: alternate hosts of the platform through which a user may sign
// in to the built-in issuer instead of the issuer's own host. None, empty or
// "main" is the issuer itself.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "api/discovery.h"
#include "core/error.h"

namespace kovra_app::state {

using kovra_core::Result;

inline constexpr std::string_view kRouteNotOfSiteMessage = "登录线路不属于当前站点。";
inline constexpr std::string_view kAuthorizationMismatchMessage = "授权地址与站点不一致。";
inline constexpr std::string_view kRouteInvalidMessage = "登录线路无效。";
inline constexpr std::string_view kBackupDiscoveryMessage = "备用登录入口的授权配置与主站不一致。";

// Whether the route is the issuer's own host (none, empty or "main").
bool is_main_route(const std::optional<std::string>& route);

// The authorization endpoint for signing in through `route`. The main route
// gives `authorization_endpoint` unchanged without any check; an alternate
// route needs the built-in issuer (trailing "/" ignored) and that issuer's own
// "/connect/authorize" endpoint. ISSUER_REJECTED otherwise.
Result<std::string> authorization_for_route(std::string_view issuer,
                                            std::string_view authorization_endpoint,
                                            const std::optional<std::string>& route);

// Whether a discovery document fetched through a route's host describes the
// issuer's own endpoints, compared byte for byte with the issuer as given.
Result<void> validate_backup_discovery(const kovra_api::discovery::Discovery& discovery,
                                       std::string_view issuer);

// Moves every endpoint of the document onto the route's host; "issuer" and
// the lists stay, so ID tokens are still checked against the issuer. On
// failure the document is unchanged.
Result<void> project_oauth_transport(kovra_api::discovery::Discovery& discovery,
                                     const std::optional<std::string>& route);

}  // namespace kovra_app::state
