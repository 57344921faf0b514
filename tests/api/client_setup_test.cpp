// Building the client: the issuer it pins, the account origins it trusts for
// that issuer, and the relay base it aims at.
#include <string>

#include <gtest/gtest.h>

#include "api/client.h"
#include "core/site/build_settings.h"
#include "core/site/site.h"

namespace {

using kovra_api::client::ApiClient;
using kovra_core::ErrorCode;

std::string main_issuer() {
  return kovra_core::site::SiteConfig::builtin().issuer;
}

std::string route(std::string_view id) {
  return std::string(kovra_core::build_settings::login_route_origin(id).value());
}

TEST(ApiClientCreate, PinsACheckedIssuerAndTrimsTheRelayBase) {
  auto client = ApiClient::create("https://issuer.example/", "https://relay.example/");
  ASSERT_TRUE(client.ok()) << client.error().to_string();
  EXPECT_EQ(client->issuer(), "https://issuer.example/");
  EXPECT_EQ(client->account_base(), "https://issuer.example");
  EXPECT_EQ(client->relay_base(), "https://relay.example");
  EXPECT_EQ(client->with_relay_base("https://line.example/base//").relay_base(),
            "https://line.example/base");
  EXPECT_EQ(client->with_relay_base("https://line.example").account_base(),
            "https://issuer.example");

  auto refused = ApiClient::create("http://issuer.example", "https://relay.example");
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().code(), ErrorCode::IssuerRejected);
  EXPECT_EQ(refused.error().message(), "issuer must be https");
}

TEST(ApiClientAccountOrigin, OnlyOriginsTrustedForTheIssuer) {
  const std::string untrusted = "account origin is not trusted for this issuer";
  struct Case {
    std::string issuer;
    std::string origin;
    std::string error;  // empty: accepted
  };
  const Case cases[] = {
      {"https://issuer.example", "https://issuer.example", ""},
      {"https://issuer.example/", "https://issuer.example/", ""},
      {"https://issuer.example", "https://other.example", untrusted},
      {"https://issuer.example", "https://ISSUER.example", "invalid account origin"},
      {"https://issuer.example", "https://issuer.example:443", "invalid account origin"},
      {"https://issuer.example", "https://issuer.example/api",
       "issuer must be a host root with no path"},
      {"https://issuer.example", "http://issuer.example", "issuer must be https"},
      {"http://127.0.0.1:8000", "http://127.0.0.1:9000", ""},
      {"http://127.0.0.1:8000", "http://localhost:9000", untrusted},
      {"http://localhost:8000", "http://127.0.0.1:9000", untrusted},
      {"https://issuer.example", "http://127.0.0.1:9000", untrusted},
      {main_issuer(), route("hk"), ""},
      {main_issuer() + "/", route("quassimonde") + "/", ""},
      {main_issuer(), "https://elsewhere.example", untrusted},
      {"https://issuer.example", route("hk"), untrusted},
  };
  for (const Case& c : cases) {
    auto client = ApiClient::create(c.issuer, "https://relay.example");
    ASSERT_TRUE(client.ok()) << c.issuer;
    auto aimed = client->with_account_origin(c.origin);
    if (c.error.empty()) {
      ASSERT_TRUE(aimed.ok()) << c.issuer << " -> " << c.origin << ": " << aimed.error().message();
      std::string expected = c.origin;
      while (expected.ends_with('/')) expected.pop_back();
      EXPECT_EQ(aimed->account_base(), expected);
      EXPECT_EQ(aimed->issuer(), c.issuer);
    } else {
      ASSERT_FALSE(aimed.ok()) << c.issuer << " -> " << c.origin;
      EXPECT_EQ(aimed.error().code(), ErrorCode::IssuerRejected);
      EXPECT_EQ(aimed.error().message(), c.error) << c.issuer << " -> " << c.origin;
    }
  }
}

}  // namespace
