// Login routes: which routes the built-in issuer accepts and how a discovery
// document is checked and moved onto a route's host.
#include <gtest/gtest.h>

#include "app/sign_in/login_routes.h"
#include "core/site/build_settings.h"
#include "core/site/site.h"

namespace {

using namespace kovra_app::state;
using kovra_api::discovery::Discovery;

std::string main_issuer() {
  return kovra_core::site::SiteConfig::builtin().issuer;
}
std::string hk_origin() {
  return std::string(*kovra_core::build_settings::login_route_origin("hk"));
}

Discovery document(const std::string& issuer) {
  Discovery d;
  d.issuer = issuer;
  d.authorization_endpoint = issuer + "/connect/authorize";
  d.token_endpoint = issuer + "/connect/token";
  d.jwks_uri = issuer + "/connect/jwks.json";
  d.revocation_endpoint = issuer + "/connect/revoke";
  d.scopes_supported = {"openid", "keys.write"};
  d.code_challenge_methods_supported = {"S256"};
  return d;
}

TEST(LoginRoutes, AuthorizationForRoute) {
  const std::string issuer = main_issuer();
  const std::string own = issuer + "/connect/authorize";
  struct Case {
    std::string issuer;
    std::string endpoint;
    std::optional<std::string> route;
    std::string result;  // the endpoint, or the error message
    bool ok;
  };
  const Case cases[] = {
      // The main route is never checked, whatever the issuer.
      {"https://other.example", "https://other.example/x", std::nullopt, "https://other.example/x",
       true},
      {"https://other.example", "e", "", "e", true},
      {"https://other.example", "e", "main", "e", true},
      {issuer, own, "hk", hk_origin() + "/connect/authorize", true},
      {issuer + "//", own, "hk", hk_origin() + "/connect/authorize", true},
      {issuer, own, "HK", std::string(kRouteNotOfSiteMessage), false},
      {issuer, own, "eu", std::string(kRouteNotOfSiteMessage), false},
      {"https://other.example", "https://other.example/connect/authorize", "hk",
       std::string(kRouteNotOfSiteMessage), false},
      {issuer, issuer + "/connect/authorize/", "hk", std::string(kAuthorizationMismatchMessage),
       false},
  };
  for (const Case& c : cases) {
    auto got = authorization_for_route(c.issuer, c.endpoint, c.route);
    ASSERT_EQ(got.ok(), c.ok) << c.issuer << " " << c.route.value_or("<none>");
    if (c.ok) {
      EXPECT_EQ(*got, c.result);
    } else {
      EXPECT_EQ(got.error().code(), kovra_core::ErrorCode::IssuerRejected);
      EXPECT_EQ(got.error().message(), c.result);
    }
  }
}

TEST(LoginRoutes, BackupDiscoveryMustNameTheIssuersOwnEndpoints) {
  const std::string issuer = main_issuer();
  EXPECT_TRUE(validate_backup_discovery(document(issuer), issuer).ok());
  struct Case {
    const char* what;
    void (*spoil)(Discovery&);
  };
  const Case cases[] = {
      {"token elsewhere",
       [](Discovery& d) { d.token_endpoint = "https://evil.example/connect/token"; }},
      {"userinfo elsewhere", [](Discovery& d) { d.userinfo_endpoint = "https://evil.example/u"; }},
      {"no openid", [](Discovery& d) { d.scopes_supported = {"openid2"}; }},
      {"no S256", [](Discovery& d) { d.code_challenge_methods_supported = {"plain"}; }},
      {"issuer with slash", [](Discovery& d) { d.issuer += "/"; }},
  };
  for (const Case& c : cases) {
    Discovery d = document(issuer);
    c.spoil(d);
    auto got = validate_backup_discovery(d, issuer);
    ASSERT_FALSE(got.ok()) << c.what;
    EXPECT_EQ(got.error().message(), kBackupDiscoveryMessage) << c.what;
  }
}

TEST(LoginRoutes, ProjectionMovesPresentEndpointsOnly) {
  const std::string issuer = main_issuer();
  Discovery d = document(issuer);
  ASSERT_TRUE(project_oauth_transport(d, "hk").ok());
  EXPECT_EQ(d.issuer, issuer);
  EXPECT_EQ(d.authorization_endpoint, hk_origin() + "/connect/authorize");
  EXPECT_EQ(d.token_endpoint, hk_origin() + "/connect/token");
  EXPECT_EQ(d.jwks_uri, hk_origin() + "/connect/jwks.json");
  EXPECT_EQ(d.revocation_endpoint, hk_origin() + "/connect/revoke");
  EXPECT_FALSE(d.userinfo_endpoint.has_value());

  // A refused route leaves the document as it was.
  Discovery other = document("https://other.example");
  const Discovery before = other;
  EXPECT_FALSE(project_oauth_transport(other, "hk").ok());
  EXPECT_EQ(other, before);
  // The main route changes nothing and checks nothing.
  Discovery broken = document("https://other.example");
  broken.scopes_supported.clear();
  const Discovery unchanged = broken;
  EXPECT_TRUE(project_oauth_transport(broken, "main").ok());
  EXPECT_EQ(broken, unchanged);
}

}  // namespace
