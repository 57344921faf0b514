/*
 * Joins host names from the generated settings header into complete addresses while compiling, and
 * hands them out as views. The tables and strings have static storage, so spans, string views and
 * pointers returned here stay valid for the life of the program. Nothing changes at run time, and
 * the two lookups scan their small tables in order.
 */
#include "core/site/build_settings.h"

#include <array>

#include "kovra_generated/build_settings_values.h"

namespace kovra_core::build_settings {
namespace {

// Relies on the joining of adjacent string literals, so each host setting has to be a literal
// macro; a constexpr variable would not compile here.
#define KOVRA_HTTPS(host) "https://" host

// Keep the count equal to the rows. With a count that is too large the array still compiles,
// padded with rows of empty views, and an empty id would then match one.
constexpr std::array<LoginRoute, 5> kLoginRoutes = {{
    {"hk", KOVRA_HTTPS(KOVRA_BS_ROUTE_HK_HOST)},
    {"us", KOVRA_HTTPS(KOVRA_BS_ROUTE_US_HOST)},
    {"cf", KOVRA_HTTPS(KOVRA_BS_ROUTE_CF_HOST)},
    {"cdn", KOVRA_HTTPS(KOVRA_BS_ROUTE_CDN_HOST)},
    {"quassimonde", KOVRA_HTTPS(KOVRA_BS_ROUTE_QUASSIMONDE_HOST)},
}};

constexpr std::array<std::string_view, 4> kNodeMirrors = {
    KOVRA_HTTPS(KOVRA_BS_NODE_MIRROR_NPM_HOST) "/mirrors/node",
    KOVRA_HTTPS(KOVRA_BS_NODE_MIRROR_CLOUD_A_HOST) "/nodejs-release",
    KOVRA_HTTPS(KOVRA_BS_NODE_MIRROR_CLOUD_B_HOST) "/nodejs",
    KOVRA_HTTPS(KOVRA_BS_NODE_OFFICIAL_HOST) "/dist",
};

// Rows are keyed by host, not by kind: "stepfun" stands twice, and its second host takes the
// address built from the first.
constexpr std::array<BalanceHost, 7> kBalanceHosts = {{
    {"openrouter", KOVRA_BS_BALANCE_OPENROUTER_HOST,
     KOVRA_HTTPS(KOVRA_BS_BALANCE_OPENROUTER_HOST) "/api/v1/credits"},
    {"novita", KOVRA_BS_BALANCE_NOVITA_HOST,
     KOVRA_HTTPS(KOVRA_BS_BALANCE_NOVITA_HOST) "/v3/user/balance"},
    {"stepfun", KOVRA_BS_BALANCE_STEPFUN_HOST,
     KOVRA_HTTPS(KOVRA_BS_BALANCE_STEPFUN_HOST) "/v1/accounts"},
    {"stepfun", KOVRA_BS_BALANCE_STEPFUN_SECOND_HOST,
     KOVRA_HTTPS(KOVRA_BS_BALANCE_STEPFUN_HOST) "/v1/accounts"},
    {"deepseek", KOVRA_BS_BALANCE_DEEPSEEK_HOST,
     KOVRA_HTTPS(KOVRA_BS_BALANCE_DEEPSEEK_HOST) "/user/balance"},
    {"siliconflow-cn", KOVRA_BS_BALANCE_SILICONFLOW_CN_HOST,
     KOVRA_HTTPS(KOVRA_BS_BALANCE_SILICONFLOW_CN_HOST) "/v1/user/info"},
    {"siliconflow-en", KOVRA_BS_BALANCE_SILICONFLOW_EN_HOST,
     KOVRA_HTTPS(KOVRA_BS_BALANCE_SILICONFLOW_EN_HOST) "/v1/user/info"},
}};

#undef KOVRA_HTTPS

}  // namespace

std::span<const LoginRoute> login_routes() {
  return kLoginRoutes;
}

std::optional<std::string_view> login_route_origin(std::string_view id) {
  for (const LoginRoute& r : kLoginRoutes) {
    if (r.id == id) return r.origin;
  }
  return std::nullopt;
}

std::string_view refused_issuer_domain() {
  return KOVRA_BS_REFUSED_ISSUER_DOMAIN;
}

std::string_view update_endpoint() {
  return "https://" KOVRA_BS_UPDATE_HOST "/kovra-desktop/updater/{{target}}/{{arch}}.json";
}

std::string_view update_public_key() {
  return KOVRA_BS_UPDATE_PUBLIC_KEY;
}

std::span<const std::string_view> node_mirrors() {
  return kNodeMirrors;
}

std::string_view npm_registry() {
  return "https://" KOVRA_BS_NPM_REGISTRY_HOST;
}
std::string_view npm_mirror_registry() {
  return "https://" KOVRA_BS_NPM_MIRROR_REGISTRY_HOST;
}

std::string_view claude_download_host() {
  return KOVRA_BS_CLAUDE_DOWNLOAD_HOST;
}

std::span<const BalanceHost> balance_hosts() {
  return kBalanceHosts;
}

// Returns a pointer into the static table, which the caller must not free, or null when no row
// matches.
const BalanceHost* balance_host(std::string_view host) {
  for (const BalanceHost& b : kBalanceHosts) {
    if (b.host == host) return &b;
  }
  return nullptr;
}

}  // namespace kovra_core::build_settings
