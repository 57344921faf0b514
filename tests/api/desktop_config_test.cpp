// The published desktop configuration endpoint: its address, and a
// conditional fetch against a stand-in on 127.0.0.1.
#include <string>

#include <gtest/gtest.h>

#include "api/desktop_config.h"
#include "core/site/build_settings.h"
#include "fake_platform.h"

namespace {

namespace dc = kovra_api::desktop_config;
using kovra_core::ErrorCode;
using kovra_test::FakePlatform;
using kovra_test::HttpReply;
using kovra_test::json_reply;

TEST(DesktopConfigEndpoint, TheIssuerRootWithTheConfigurationPath) {
  const std::string refused(kovra_core::build_settings::refused_issuer_domain());
  struct Case {
    std::string issuer;
    std::string result;  // the URL, or the error message
    bool ok;
  };
  const Case cases[] = {
      {"https://issuer.example", "https://issuer.example/api/desktop/config", true},
      {"https://Issuer.Example:8443/", "https://issuer.example:8443/api/desktop/config", true},
      {"http://127.0.0.1:8080", "http://127.0.0.1:8080/api/desktop/config", true},
      {"http://issuer.example", "issuer must be https", false},
      {"https://issuer.example/v1", "issuer must be a host root with no path", false},
      {"https://u:p@issuer.example", "issuer must not carry query, fragment, or userinfo", false},
      {"https://" + refused, refused + " is denied on anonymous surfaces by the backend", false},
  };
  for (const Case& c : cases) {
    kovra_core::Result<std::string> url = dc::endpoint(c.issuer);
    ASSERT_EQ(url.ok(), c.ok) << c.issuer;
    if (c.ok) {
      EXPECT_EQ(*url, c.result);
    } else {
      EXPECT_EQ(url.error().code(), ErrorCode::IssuerRejected) << c.issuer;
      EXPECT_EQ(url.error().message(), c.result) << c.issuer;
    }
  }
  EXPECT_EQ(dc::DesktopConfigClient::create("https://issuer.example").value().endpoint_url(),
            "https://issuer.example/api/desktop/config");
}

TEST(DesktopConfigEndpoint, TagsNameTheVersion) {
  EXPECT_TRUE(dc::etag_names_version("\"desktop-config-12\"", 12));
  EXPECT_TRUE(dc::etag_names_version("W/\"desktop-config-12\"", 12));
  EXPECT_FALSE(dc::etag_names_version("W/W/\"desktop-config-12\"", 12));
  EXPECT_FALSE(dc::etag_names_version("\"desktop-config-12\"", 13));
  EXPECT_FALSE(dc::etag_names_version("desktop-config-12", 12));
}

const char* const kConfig = R"({
  "product": "kovra-desktop", "schema_version": 1, "config_version": 12,
  "published_at": "2025-03-01T08:00:00+08:00",
  "config": {
    "codex": {"default_model": "gpt-x", "model_reasoning_effort": null, "service_tier": null,
              "provider_id": "kovrani", "provider_name": "Kovrani", "windows": {"sandbox": null}},
    "claude": {"default_model": "claude-x"},
    "relay": {"default_line_id": "main",
              "lines": [{"id": "main", "display_name": "Main", "base_url": "https://relay.example.com/"}]}
  }})";

std::string body() {
  return std::string(R"({"success":true,"message":"ok","data":)") + kConfig + "}";
}

dc::DesktopConfigClient client_for(const FakePlatform& platform,
                                   std::chrono::milliseconds timeout = std::chrono::seconds(8)) {
  dc::DesktopConfigClientOptions options;
  options.timeout = timeout;
  return dc::DesktopConfigClient::create(platform.origin(), options).value();
}

TEST(DesktopConfigFetch, ANewConfigurationWithItsTag) {
  FakePlatform platform;
  platform.reply("GET", "/api/desktop/config",
                 json_reply(200, body(), {{"ETag", "W/\"desktop-config-12\""}}));
  auto fetched = client_for(platform).fetch(std::nullopt);
  ASSERT_TRUE(fetched.ok()) << fetched.error().to_string();
  const auto* fresh = std::get_if<dc::NewConfig>(&*fetched);
  ASSERT_NE(fresh, nullptr);
  EXPECT_EQ(fresh->config.config_version, 12u);
  EXPECT_EQ(fresh->config.config.relay.lines.at(0).base_url, "https://relay.example.com");
  EXPECT_EQ(fresh->etag, "W/\"desktop-config-12\"");
  const kovra_test::HttpRequest sent = platform.last();
  EXPECT_EQ(sent.header("accept"), "application/json");
  EXPECT_FALSE(sent.header("if-none-match").has_value());
  EXPECT_EQ(sent.header("user-agent"), kovra_core::http::default_user_agent());
}

TEST(DesktopConfigFetch, NotModifiedAnswersTheTagSent) {
  FakePlatform platform;
  HttpReply not_modified;
  not_modified.status = 304;
  not_modified.headers = {{"ETag", "\"desktop-config-12\""}};
  platform.reply("GET", "/api/desktop/config", not_modified);
  auto fetched = client_for(platform).fetch("\"desktop-config-12\"");
  ASSERT_TRUE(fetched.ok()) << fetched.error().to_string();
  const auto* same = std::get_if<dc::NotModified>(&*fetched);
  ASSERT_NE(same, nullptr);
  EXPECT_EQ(same->etag, "\"desktop-config-12\"");
  EXPECT_EQ(platform.last().header("if-none-match"), "\"desktop-config-12\"");
}

TEST(DesktopConfigFetch, FailuresSayWhatTheEndpointDid) {
  HttpReply slow_body;
  slow_body.headers = {{"Content-Type", "application/json"}};
  slow_body.chunks = {{{}, "{\"success\":"}, {std::chrono::seconds(3), "true}"}};
  HttpReply slow_head = json_reply(200, body());
  slow_head.delay = std::chrono::seconds(3);
  const std::string exact = body() + std::string(262144 - body().size(), ' ');
  struct Case {
    const char* what;
    HttpReply reply;
    ErrorCode code;  // Internal: a new configuration
    const char* message;
    std::optional<int> status;
    std::optional<std::uint64_t> retry_after;
  };
  const Case cases[] = {
      {"exactly 256 KiB", json_reply(200, exact), ErrorCode::Internal, nullptr, {}, {}},
      {"over 256 KiB",
       json_reply(200, exact + " "),
       ErrorCode::DesktopConfigInvalid,
       "desktop configuration response exceeds 256 KiB",
       {},
       {}},
      {"not published",
       json_reply(404, ""),
       ErrorCode::DesktopConfigUnavailable,
       "NewAPI has not published a desktop configuration",
       404,
       {}},
      {"rate limited", json_reply(429, "", {{"Retry-After", "120"}}),
       ErrorCode::DesktopConfigUnavailable,
       "desktop configuration requests are temporarily rate limited", 429, 120},
      {"server error", json_reply(503, "", {{"Retry-After", "Wed, 21 Oct 2015 07:28:00 GMT"}}),
       ErrorCode::DesktopConfigUnavailable,
       "desktop configuration endpoint returned an unsuccessful response", 503, 0},
      {"redirect",
       json_reply(302, "", {{"Location", "https://elsewhere.example/"}}),
       ErrorCode::DesktopConfigUnavailable,
       "desktop configuration endpoint returned an unsuccessful response",
       302,
       {}},
      {"HTML",
       [] {
         HttpReply r;
         r.headers = {{"Content-Type", "text/html"}};
         r.body = body();
         return r;
       }(),
       ErrorCode::DesktopConfigInvalid,
       "desktop configuration endpoint did not return JSON",
       {},
       {}},
      {"tag of another version",
       json_reply(200, body(), {{"ETag", "\"desktop-config-11\""}}),
       ErrorCode::DesktopConfigInvalid,
       "desktop configuration ETag does not match its version",
       {},
       {}},
      {"unprintable tag is no tag",
       json_reply(200, body(), {{"ETag", "\"caf\xC3\xA9\""}}),
       ErrorCode::Internal,
       nullptr,
       {},
       {}},
      {"not successful",
       json_reply(200, std::string(R"({"success":false,"message":"x","data":)") + kConfig + "}"),
       ErrorCode::DesktopConfigInvalid,
       "desktop configuration response was not successful",
       {},
       {}},
      {"no answer in time",
       slow_head,
       ErrorCode::DesktopConfigUnavailable,
       "could not fetch desktop configuration",
       {},
       {}},
      {"body cut off by the time limit",
       slow_body,
       ErrorCode::DesktopConfigUnavailable,
       "desktop configuration response was interrupted",
       {},
       {}},
  };
  for (const Case& c : cases) {
    FakePlatform platform;
    platform.reply("GET", "/api/desktop/config", c.reply);
    auto fetched = client_for(platform, std::chrono::milliseconds(500)).fetch(std::nullopt);
    EXPECT_EQ(platform.requests().size(), 1u) << c.what;
    if (c.code == ErrorCode::Internal) {
      ASSERT_TRUE(fetched.ok()) << c.what << ": " << fetched.error().to_string();
      const auto* fresh = std::get_if<dc::NewConfig>(&*fetched);
      ASSERT_NE(fresh, nullptr) << c.what;
      EXPECT_FALSE(fresh->etag.has_value()) << c.what;
      continue;
    }
    ASSERT_FALSE(fetched.ok()) << c.what;
    EXPECT_EQ(fetched.error().code(), c.code) << c.what << ": " << fetched.error().to_string();
    EXPECT_EQ(fetched.error().message(), c.message) << c.what;
    const auto* status = fetched.error().param("status");
    EXPECT_EQ(status != nullptr, c.status.has_value()) << c.what;
    if (status && c.status) {
      EXPECT_EQ(*status, *c.status) << c.what;
    }
    const auto* wait = fetched.error().param("retry_after_seconds");
    EXPECT_EQ(wait != nullptr, c.retry_after.has_value()) << c.what;
    if (wait && c.retry_after) {
      EXPECT_EQ(*wait, *c.retry_after) << c.what;
    }
  }
}

TEST(DesktopConfigFetch, NothingListeningIsAFailedFetch) {
  dc::DesktopConfigClient client =
      dc::DesktopConfigClient::create("http://127.0.0.1:" +
                                      std::to_string(kovra_test::closed_port()))
          .value();
  auto fetched = client.fetch(std::nullopt);
  ASSERT_FALSE(fetched.ok());
  EXPECT_EQ(fetched.error().code(), ErrorCode::DesktopConfigUnavailable);
  EXPECT_EQ(fetched.error().message(), "could not fetch desktop configuration");
}

}  // namespace
