// The refresh of the published desktop configuration against a stand-in
// platform on 127.0.0.1, with a manual clock for the waiting times.
#include <gtest/gtest.h>

#include "api/desktop_config.h"
#include "app/desktop_config/desktop_config_refresh.h"
#include "app/desktop_config/refresh_support.h"
#include "support/temp_dir.h"

namespace {

using namespace std::chrono_literals;
using kovra_app::desktop_config::DesktopConfigState;
using kovra_core::ErrorCode;
using kovra_test::config_reply;
using kovra_test::status_reply;
namespace api = kovra_api::desktop_config;
namespace dc = kovra_app::desktop_config;

class Refresh : public ::testing::Test {
 protected:
  Refresh()
      : client_(api::DesktopConfigClient::create(platform_.issuer()).value()),
        state_(DesktopConfigState::load(client_.endpoint_url(), dir_ / "desktop-config")) {}

  kovra_core::Result<dc::ResolvedDesktopConfig> refresh(bool force) {
    return dc::refresh(state_, client_, force, clock_);
  }
  // A compatibility configuration for the stand-in's issuer, as start-up
  // builds it on a first run.
  void with_compatibility() {
    auto site = kovra_core::site::SiteConfig::builtin();
    site.issuer = platform_.issuer();
    state_ = DesktopConfigState::load_with_compatibility(
        client_.endpoint_url(), dir_ / "desktop-config", site,
        [](std::string_view issuer) { return api::endpoint(issuer); });
    ASSERT_TRUE(state_.compatibility.has_value());
  }

  kovra_test::TempDir dir_;
  kovra_test::ConfigPlatform platform_;
  kovra_core::runtime::ManualClock clock_;
  api::DesktopConfigClient client_;
  DesktopConfigState state_;
};

TEST_F(Refresh, ANotModifiedReplyConfirmsTheCachedTag) {
  platform_.script({config_reply(12)});
  ASSERT_TRUE(refresh(false).ok());
  const std::string fetched_at = *state_.status().fetched_at;

  // Within the 60 s after a success nothing is asked unless forced.
  clock_.advance(59s);
  platform_.script({status_reply(304, {{"ETag", "\"desktop-config-12\""}})});
  ASSERT_TRUE(refresh(false).ok());
  EXPECT_EQ(platform_.requests(), 1u);

  auto confirmed = refresh(true);
  ASSERT_TRUE(confirmed.ok()) << confirmed.error().to_string();
  EXPECT_EQ(platform_.requests(), 2u);
  EXPECT_EQ(platform_.last_tag(), "W/\"desktop-config-12\"");
  EXPECT_EQ(confirmed->published.config_version, 12u);
  const auto status = state_.status();
  EXPECT_EQ(status.status, "ready");
  EXPECT_EQ(status.fetched_at, fetched_at);
  EXPECT_TRUE(status.checked_at.has_value());
  EXPECT_EQ(state_.retry_interval, dc::kSuccessInterval);
}

TEST_F(Refresh, ADifferentTagWithNotModifiedFailsButKeepsTheCache) {
  platform_.script({config_reply(12), status_reply(304, {{"ETag", "\"desktop-config-13\""}})});
  ASSERT_TRUE(refresh(false).ok());
  auto kept = refresh(true);
  ASSERT_TRUE(kept.ok());
  EXPECT_EQ(kept->published.config_version, 12u);
  EXPECT_EQ(state_.status_word, "cached");
  ASSERT_TRUE(state_.error.has_value());
  EXPECT_EQ(state_.error->message(), dc::kDifferentEtagMessage);
  EXPECT_TRUE(state_.compatibility_blocked);
}

TEST_F(Refresh, NotFoundOnAFirstRunActivatesTheCompatibilityConfiguration) {
  with_compatibility();
  platform_.script({status_reply(404)});
  auto got = refresh(false);
  ASSERT_TRUE(got.ok()) << got.error().to_string();
  EXPECT_EQ(got->published.config_version, 0u);
  EXPECT_FALSE(got->applied_version().has_value());
  EXPECT_EQ(state_.status().status, "compatibility");
  EXPECT_TRUE(state_.compatibility_active);
}

TEST_F(Refresh, AfterAnInvalidReplyNotFoundNoLongerFallsBack) {
  with_compatibility();
  // Two 304 replies to requests without a tag: nothing to confirm.
  platform_.script({status_reply(304), status_reply(304), status_reply(404)});
  auto invalid = refresh(false);
  ASSERT_FALSE(invalid.ok());
  EXPECT_EQ(platform_.requests(), 2u);
  EXPECT_EQ(invalid.error().code(), ErrorCode::DesktopConfigInvalid);
  EXPECT_EQ(invalid.error().message(), dc::kNotModifiedWithoutBodyMessage);

  clock_.advance(15s);
  auto missing = refresh(false);
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().code(), ErrorCode::DesktopConfigUnavailable);
  EXPECT_EQ(state_.status_word, "unavailable");
  EXPECT_FALSE(state_.compatibility_active);
}

TEST_F(Refresh, RetryAfterHoldsEvenForcedRefreshes) {
  struct Case {
    const char* header;
    std::chrono::seconds wait;
  };
  for (const Case& c : {Case{"120", 120s}, Case{"5", 15s}}) {
    SCOPED_TRACE(c.header);
    kovra_test::ConfigPlatform platform;
    auto client = api::DesktopConfigClient::create(platform.issuer()).value();
    kovra_test::TempDir dir;
    auto state = DesktopConfigState::load(client.endpoint_url(), dir.path());
    platform.script({status_reply(429, {{"Retry-After", c.header}})});

    auto throttled = dc::refresh(state, client, true, clock_);
    ASSERT_FALSE(throttled.ok());
    EXPECT_EQ(*throttled.error().param("status"), 429);
    EXPECT_EQ(state.retry_interval, c.wait);

    clock_.advance(c.wait - 1s);
    ASSERT_FALSE(dc::refresh(state, client, true, clock_).ok());
    EXPECT_EQ(platform.requests(), 1u);
    clock_.advance(1s);
    ASSERT_FALSE(dc::refresh(state, client, true, clock_).ok());
    EXPECT_EQ(platform.requests(), 2u);
  }
}

TEST_F(Refresh, WithoutRetryAfterAForcedRefreshAsksAgainAtOnce) {
  platform_.script({status_reply(503)});
  ASSERT_FALSE(refresh(false).ok());
  ASSERT_FALSE(refresh(false).ok());
  EXPECT_EQ(platform_.requests(), 1u);
  ASSERT_FALSE(refresh(true).ok());
  EXPECT_EQ(platform_.requests(), 2u);
  EXPECT_EQ(state_.status_word, "unavailable");
}

TEST_F(Refresh, ALowerVersionKeepsTheCacheAndBlocksCompatibility) {
  platform_.script({config_reply(12), config_reply(11)});
  ASSERT_TRUE(refresh(false).ok());
  clock_.advance(60s);
  auto got = refresh(false);
  ASSERT_TRUE(got.ok()) << got.error().to_string();
  EXPECT_EQ(got->published.config_version, 12u);
  EXPECT_EQ(state_.status_word, "cached");
  ASSERT_TRUE(state_.error.has_value());
  EXPECT_EQ(state_.error->message(), "NewAPI returned an older desktop configuration");
  EXPECT_TRUE(state_.compatibility_blocked);
  // The cache file still holds version 12 for the next start.
  auto reloaded = DesktopConfigState::load(client_.endpoint_url(), dir_ / "desktop-config");
  ASSERT_TRUE(reloaded.cached.has_value());
  EXPECT_EQ(reloaded.cached->published.config_version, 12u);
}

TEST_F(Refresh, ANewBackendStartsFromItsOwnCache) {
  platform_.script({config_reply(12)});
  ASSERT_TRUE(refresh(false).ok());
  kovra_test::ConfigPlatform other;
  other.script({status_reply(503)});
  auto other_client = api::DesktopConfigClient::create(other.issuer()).value();
  auto got = dc::refresh(state_, other_client, false, clock_);
  ASSERT_FALSE(got.ok());
  EXPECT_EQ(state_.backend_url, other_client.endpoint_url());
  EXPECT_FALSE(state_.cached.has_value());
  EXPECT_EQ(other.requests(), 1u);
}

}  // namespace
