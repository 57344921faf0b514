#include "auth/token.h"

#include <gtest/gtest.h>

#include "support/http_server.h"

namespace {

namespace token = kovra_auth::token;
namespace http = kovra_core::http;
using kovra_core::ErrorCode;
using kovra_test::HttpReply;
using kovra_test::HttpRequest;
using kovra_test::HttpServer;

const auto kNow = kovra_core::http_date::Clock::time_point(std::chrono::seconds(1'700'000'000));

TEST(TokenClassifyTest, StatusAndBodyDecideTheError) {
  struct Case {
    int status;
    std::string body;
    ErrorCode code;
    std::string message;
    const char* oauth_error;  // nullptr: no such detail
    int status_param;         // 0: no such detail
  };
  const Case cases[] = {
      {429, R"({"error":"invalid_grant"})", ErrorCode::RateLimited, "token endpoint rate limited",
       nullptr, 0},
      {404, "", ErrorCode::OidcDisabled, "token endpoint returned an empty 404", nullptr, 0},
      {404, "{}", ErrorCode::TokenExchangeFailed, "status 404", nullptr, 404},
      {400, R"({"error":"invalid_grant","error_description":"used"})", ErrorCode::SessionRevoked,
       "invalid_grant: used", "invalid_grant", 0},
      {400, R"({"error":"invalid_grant"})", ErrorCode::SessionRevoked,
       "invalid_grant: ", "invalid_grant", 0},
      {401, R"({"error":"invalid_client","error_description":"no"})",
       ErrorCode::TokenExchangeFailed, "invalid_client: no", "invalid_client", 0},
      {400, R"({"error":"Invalid_Grant"})", ErrorCode::TokenExchangeFailed,
       "Invalid_Grant: ", "Invalid_Grant", 0},
      // Not an OAuth error: "error" must be a text, the body an object.
      {400, R"({"error":5})", ErrorCode::TokenExchangeFailed, "status 400", nullptr, 400},
      {400, R"(["invalid_grant"])", ErrorCode::TokenExchangeFailed, "status 400", nullptr, 400},
      {500, "<html>oops</html>", ErrorCode::TokenExchangeFailed, "status 500", nullptr, 500},
      {400, R"({"error":"a","error":"b"})", ErrorCode::TokenExchangeFailed, "status 400", nullptr,
       400},
  };
  for (const Case& c : cases) {
    const kovra_core::KovraError e = token::classify(c.status, c.body);
    EXPECT_EQ(e.code(), c.code) << c.body;
    EXPECT_EQ(e.message(), c.message) << c.body;
    const auto* oauth = e.param("oauth_error");
    if (c.oauth_error == nullptr) {
      EXPECT_EQ(oauth, nullptr) << c.body;
    } else {
      ASSERT_NE(oauth, nullptr) << c.body;
      EXPECT_EQ(*oauth, c.oauth_error);
    }
    const auto* status = e.param("status");
    if (c.status_param == 0) {
      EXPECT_EQ(status, nullptr) << c.body;
    } else {
      ASSERT_NE(status, nullptr) << c.body;
      EXPECT_EQ(*status, c.status_param);
    }
  }
}

TEST(TokenClassifyTest, RetryAfterOfRateLimitedReplies) {
  struct Case {
    const char* header;  // nullptr: no header
    std::uint64_t seconds;
  };
  const Case cases[] = {
      {nullptr, 60},
      {"120", 120},
      {" +120\t", 120},
      {"0", 1},
      {"86400", 86400},
      {"86401", 86400},
      {"99999999999999999999", 86400},
      {"-5", 60},
      {"soon", 60},
      {"12\x01", 60},
      {"\xc3\xa9", 60},
      // 1700000000 is Tue, 14 Nov 2023 22:13:20 GMT.
      {"Tue, 14 Nov 2023 22:15:20 GMT", 120},
      {"Tue, 14 Nov 2023 22:13:20 GMT", 1},
      {"Mon, 13 Nov 2023 22:13:20 GMT", 1},
      {"Tue, 14 Nov 2024 22:13:20 GMT", 86400},
  };
  for (const Case& c : cases) {
    http::Headers headers;
    if (c.header != nullptr) headers.add("Retry-After", c.header);
    const kovra_core::KovraError e = token::classify_response(429, "", headers, kNow);
    EXPECT_EQ(e.code(), ErrorCode::RateLimited);
    ASSERT_NE(e.param("source"), nullptr);
    EXPECT_EQ(*e.param("source"), "oauth_token_endpoint");
    ASSERT_NE(e.param("retry_after_seconds"), nullptr) << (c.header ? c.header : "none");
    EXPECT_EQ(*e.param("retry_after_seconds"), c.seconds) << (c.header ? c.header : "none");
  }
  // Other statuses carry neither detail.
  const kovra_core::KovraError other =
      token::classify_response(503, "", http::Headers{{"Retry-After", "5"}}, kNow);
  EXPECT_EQ(other.param("retry_after_seconds"), nullptr);
  EXPECT_EQ(other.param("source"), nullptr);
}

TEST(TokenResponseTest, StrictReaderKeepsSecretsOutOfMessages) {
  auto ok = token::parse_token_response(
      R"({"access_token":"at","token_type":"Bearer","expires_in":3600,"refresh_token":"rt",)"
      R"("scope":"openid keys.read","id_token":"it","extra":[1]})");
  ASSERT_TRUE(ok.ok()) << ok.error().to_string();
  EXPECT_EQ(ok->access_token.view(), "at");
  EXPECT_EQ(ok->refresh_token->view(), "rt");
  EXPECT_EQ(ok->id_token->view(), "it");
  EXPECT_EQ(ok->scope, "openid keys.read");
  EXPECT_EQ(ok->expires_in, 3600);

  const char* bad[] = {
      R"({"token_type":"Bearer","expires_in":1})",
      R"({"access_token":"a","token_type":"Bearer"})",
      R"({"access_token":"a","token_type":"Bearer","expires_in":1.5})",
      R"({"access_token":null,"token_type":"Bearer","expires_in":1})",
      R"({"access_token":"a","access_token":"b","token_type":"Bearer","expires_in":1})",
      R"({"access_token":"a","token_type":"Bearer","expires_in":1,"refresh_token":7})",
      R"(["a","Bearer",1])",
      "not json eyJhbGciOiJSUzI1NiJ9.eyJzdWIiOiJhbGljZSJ9.c2lnbmF0dXJlc2ln",
  };
  for (const char* body : bad) {
    auto r = token::parse_token_response(body);
    ASSERT_FALSE(r.ok()) << body;
    EXPECT_EQ(r.error().message().find("eyJhbGciOiJSUzI1NiJ9.eyJzd"), std::string::npos)
        << r.error().message();
  }
}

TEST(TokenTransportTest, NetSeparatesUnreachableFromOtherFailures) {
  http::Client client;
  auto refused = client.send(http::Request::get(
      "http://127.0.0.1:" + std::to_string(kovra_test::closed_port()) + "/connect/token"));
  ASSERT_FALSE(refused.ok());
  const kovra_core::KovraError e = token::net(refused.error());
  EXPECT_EQ(e.code(), ErrorCode::NetworkUnreachable);
  EXPECT_EQ(e.message(), refused.error().message());
  EXPECT_TRUE(e.params().empty());

  HttpServer server;
  server.on("GET", "/big", [](const HttpRequest&) {
    HttpReply r;
    r.body = std::string(100, 'x');
    return r;
  });
  auto big = client.send(http::Request::get(server.url("/big")).with_max_body_bytes(10));
  ASSERT_FALSE(big.ok());
  EXPECT_EQ(token::net(big.error()).code(), ErrorCode::TokenExchangeFailed);
}

TEST(TokenRequestTest, FormsAreEncodedInOrder) {
  HttpServer server;
  std::vector<std::string> bodies;
  std::vector<std::string> types;
  server.on("POST", "/connect/token", [&](const HttpRequest& r) {
    bodies.push_back(r.body);
    types.push_back(r.header("content-type").value_or("") + "|" + r.header("accept").value_or("") +
                    "|" + r.header("user-agent").value_or(""));
    HttpReply reply;
    reply.body = R"({"access_token":"a","token_type":"Bearer","expires_in":5})";
    return reply;
  });
  server.on("POST", "/connect/revoke", [&](const HttpRequest& r) {
    bodies.push_back(r.body);
    return HttpReply{};
  });
  auto client = token::token_client();
  ASSERT_TRUE(client.ok());
  auto refreshed = token::refresh(*client, server.url("/connect/token"), "desk top", "r+t/=", kNow);
  ASSERT_TRUE(refreshed.ok()) << refreshed.error().to_string();
  auto exchanged = token::exchange_code(*client, server.url("/connect/token"), "c", "co&de",
                                        "http://127.0.0.1:1/oauth/callback", "ver", kNow);
  ASSERT_TRUE(exchanged.ok());
  ASSERT_TRUE(token::revoke(server.url("/connect/revoke"), "c", "rt").ok());
  ASSERT_EQ(bodies.size(), 3u);
  EXPECT_EQ(bodies[0], "grant_type=refresh_token&client_id=desk+top&refresh_token=r%2Bt%2F%3D");
  EXPECT_EQ(bodies[1],
            "grant_type=authorization_code&code=co%26de&redirect_uri=http%3A%2F%2F127.0.0.1%3A1%2F"
            "oauth%2Fcallback&client_id=c&code_verifier=ver");
  EXPECT_EQ(bodies[2], "client_id=c&token=rt");
  EXPECT_EQ(types[0],
            "application/x-www-form-urlencoded|application/json|" + http::default_user_agent());
}

TEST(TokenRequestTest, RevocationReportsWhatTheIssuerSaid) {
  HttpServer server;
  server.on("POST", "/connect/revoke", [](const HttpRequest&) {
    HttpReply r;
    r.status = 400;
    r.body = R"({"error":"unsupported_token_type"})";
    return r;
  });
  auto refused = token::revoke(server.url("/connect/revoke"), "c", "rt");
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().message(), "unsupported_token_type: ");
  auto unreachable = token::revoke(
      "http://127.0.0.1:" + std::to_string(kovra_test::closed_port()) + "/connect/revoke", "c",
      "rt");
  ASSERT_FALSE(unreachable.ok());
  EXPECT_EQ(unreachable.error().code(), ErrorCode::NetworkUnreachable);
}

}  // namespace
