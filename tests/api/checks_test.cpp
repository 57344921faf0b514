// The pure checks of the account API client: issuers, error conversions,
// Retry-After, statistics and announcement lists.
#include <chrono>
#include <limits>
#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "api/analytics.h"
#include "api/announcements.h"
#include "api/discovery.h"
#include "api/errors.h"
#include "core/site/build_settings.h"
#include "core/formats/json.h"

namespace {

using namespace kovra_api;
using kovra_core::ErrorCode;
using kovra_core::KovraError;
namespace json = kovra_core::json;

// The rows compare the complete error text, so each refusal is tied to its own rule and not just
// to the shared IssuerRejected code.
TEST(ValidateIssuer, AcceptsHttpsHostRootsAndLoopbackHttp) {
  // The denied domain comes from the build settings, so the rows build both the URL and the
  // expected message from it. A subdomain and a trailing dot are refused too, while "not" put
  // directly in front of the name is accepted: the match has to fall on a label boundary, and a
  // plain suffix comparison would refuse that last row.
  const std::string refused(kovra_core::build_settings::refused_issuer_domain());
  struct Case {
    std::string issuer;
    std::string error;  // empty: accepted
  };
  const Case cases[] = {
      {"https://issuer.example", ""},
      {"https://issuer.example/", ""},
      {"HTTPS://Issuer.Example:8443", ""},
      {"http://localhost:8080", ""},
      {"http://127.0.0.1:9", ""},
      {"http://[::1]:5/", ""},
      {"http://issuer.example", "issuer must be https"},
      {"http://127.0.0.2", "issuer must be https"},
      {"ftp://issuer.example", "issuer must be https"},
      {"https://issuer.example/oidc", "issuer must be a host root with no path"},
      {"https://issuer.example//", "issuer must be a host root with no path"},
      {"https://issuer.example/?", "issuer must not carry query, fragment, or userinfo"},
      {"https://issuer.example/#", "issuer must not carry query, fragment, or userinfo"},
      {"https://user@issuer.example", "issuer must not carry query, fragment, or userinfo"},
      // A password alone is userinfo as well.
      {"https://:pw@issuer.example", "issuer must not carry query, fragment, or userinfo"},
      {"https://" + refused, refused + " is denied on anonymous surfaces by the backend"},
      {"https://login." + refused + "/",
       refused + " is denied on anonymous surfaces by the backend"},
      {"https://" + refused + ".", refused + " is denied on anonymous surfaces by the backend"},
      {"https://not" + refused, ""},
  };
  for (const Case& c : cases) {
    kovra_core::Result<kovra_core::url::Url> r = discovery::validate_issuer(c.issuer);
    if (c.error.empty()) {
      EXPECT_TRUE(r.ok()) << c.issuer << ": " << (r.ok() ? "" : r.error().message());
    } else {
      // The lines below read r.error(), which needs a failed result. ASSERT therefore ends the
      // whole test at a wrongly accepted issuer, and later rows do not run.
      ASSERT_FALSE(r.ok()) << c.issuer;
      EXPECT_EQ(r.error().code(), ErrorCode::IssuerRejected) << c.issuer;
      EXPECT_EQ(r.error().message(), c.error) << c.issuer;
    }
  }
  // Text that does not parse as a URL shares the code of the rule violations. Only a non-empty
  // message is required, so the wording for this case is not pinned here.
  kovra_core::Result<kovra_core::url::Url> garbage = discovery::validate_issuer("not a url");
  ASSERT_FALSE(garbage.ok());
  EXPECT_EQ(garbage.error().code(), ErrorCode::IssuerRejected);
  EXPECT_FALSE(garbage.error().message().empty());
}

TEST(ValidateIssuer, WellKnownUrlHangsOffTheHostRoot) {
  // The URL is built from the parsed issuer: the host comes out in lower case, the trailing slash
  // is not doubled, and an explicit port such as 81 is kept.
  EXPECT_EQ(discovery::well_known_url(discovery::validate_issuer("https://A.example/").value()),
            "https://a.example/.well-known/openid-configuration");
  EXPECT_EQ(discovery::well_known_url(discovery::validate_issuer("http://127.0.0.1:81").value()),
            "http://127.0.0.1:81/.well-known/openid-configuration");
}

TEST(ValidateIssuer, EndpointsAreHttpsOrLoopbackHttpOfALoopbackIssuer) {
  struct Case {
    std::string issuer;
    std::string token, jwks;
    // An absent revocation endpoint is acceptable; a present one must meet the same scheme rule as
    // the other two.
    std::optional<std::string> revocation;
    std::string error;  // empty: accepted
  };
  // Both defaults are valid and sit on a different host than the issuers below, so endpoints need
  // not share the issuer's host. A refused row spoils one endpoint, and the expected message names
  // that one.
  const std::string t = "https://idp.example/token", j = "https://idp.example/jwks";
  // With a loopback issuer the endpoints may use any of the three loopback spellings, whatever the
  // issuer itself uses, and may also be remote https URLs. A relative reference has no scheme and
  // gets the same "must be https" message.
  const Case cases[] = {
      {"https://issuer.example", t, j, std::nullopt, ""},
      {"https://issuer.example", t, j, "https://idp.example/revoke", ""},
      {"http://127.0.0.1:9", "http://127.0.0.1:9/t", "http://localhost:9/j", "http://[::1]:9/r",
       ""},
      {"http://localhost:9", t, j, std::nullopt, ""},
      {"https://issuer.example", "http://issuer.example/t", j, std::nullopt,
       "discovery token_endpoint must be https"},
      // Loopback http only while the issuer is loopback itself.
      {"https://issuer.example", "http://127.0.0.1:9/t", j, std::nullopt,
       "discovery token_endpoint must be https"},
      {"http://127.0.0.1:9", "http://idp.example/t", j, std::nullopt,
       "discovery token_endpoint must be https"},
      {"https://issuer.example", t, "http://idp.example/j", std::nullopt,
       "discovery jwks_uri must be https"},
      {"https://issuer.example", t, "/relative/jwks", std::nullopt,
       "discovery jwks_uri must be https"},
      {"https://issuer.example", t, j, "http://idp.example/r",
       "discovery revocation_endpoint must be https"},
      {"https://issuer.example", t, j, "ftp://idp.example/r",
       "discovery revocation_endpoint must be https"},
  };
  for (const Case& c : cases) {
    discovery::Discovery d;
    d.issuer = c.issuer;
    d.authorization_endpoint = c.issuer + "/authorize";
    d.token_endpoint = c.token;
    d.jwks_uri = c.jwks;
    d.revocation_endpoint = c.revocation;
    const auto issuer = discovery::validate_issuer(c.issuer);
    // The issuer is dereferenced on the next line, so a row whose issuer does not validate must
    // stop the test here.
    ASSERT_TRUE(issuer.ok()) << c.issuer;
    kovra_core::Result<void> r = discovery::validate_endpoints(d, *issuer);
    if (c.error.empty()) {
      EXPECT_TRUE(r.ok()) << c.token << ": " << (r.ok() ? "" : r.error().message());
    } else {
      ASSERT_FALSE(r.ok()) << c.token << " " << c.jwks;
      EXPECT_EQ(r.error().code(), ErrorCode::IssuerRejected);
      EXPECT_EQ(r.error().message(), c.error);
    }
  }
}

TEST(ApiErrorSanitiser, DropsTheBodyAndMasksSecretsEverywhere) {
  // The token has no recognisable prefix, so it can be masked only because the caller passes it
  // in. The sk- key in the message is never passed and has to be found by its shape.
  const std::string token = "opaque-access-token-value";
  const KovraError raw =
      KovraError(ErrorCode::ApiError, "rejected opaque-access-token-value for sk-abcdefghijklmnop")
          .with("status", 400)
          .with("body", "{\"echo\":\"Bearer opaque-access-token-value\"}")
          .with("code", json::Json::parse(R"({"hint": ["opaque-access-token-value", 3]})"))
          .with("detail", "Authorization: abcdefgh12345678");
  const KovraError clean = client::sanitized_api_error(raw, token);
  EXPECT_EQ(clean.code(), ErrorCode::ApiError);
  EXPECT_EQ(clean.message(), "rejected [REDACTED] for [REDACTED]");
  // The body is removed altogether, not masked, and unexpected_response is set in its place. The
  // numeric status passes through.
  EXPECT_EQ(clean.param("body"), nullptr);
  EXPECT_EQ(*clean.param("unexpected_response"), true);
  EXPECT_EQ(*clean.param("status"), 400);
  // Masking descends into objects and arrays inside a parameter: the string in "hint" is replaced,
  // while the number 3 and the structure stay.
  EXPECT_EQ(clean.param("code")->dump(), R"({"hint":["[REDACTED]",3]})");
  // The header name goes together with its value, leaving nothing but the marker.
  EXPECT_EQ(*clean.param("detail"), "[REDACTED]");
  // Searching the serialised error also covers places that the checks above do not look at one by
  // one.
  EXPECT_EQ(clean.to_json_text().find(token), std::string::npos);

  const KovraError plain = KovraError(ErrorCode::RateLimited, "rate limited").with("status", 429);
  EXPECT_EQ(client::sanitized_api_error(plain, ""), plain)
      << "nothing to mask, no body: unchanged, and no unexpected_response";
}

TEST(UserKeyFeatureError, OnlyA404StatusMeansTheFeatureIsMissing) {
  // The decision rests on the status parameter, not on the code: an AuthFailed error with status
  // 404 is converted, and the status is carried over.
  const KovraError missing = client::user_key_feature_error(
      KovraError(ErrorCode::AuthFailed, "empty 404").with("status", 404));
  EXPECT_EQ(missing.code(), ErrorCode::ScopeReconsentRequired);
  EXPECT_EQ(missing.message(), "user key management is not available on this deployment yet");
  EXPECT_EQ(*missing.param("status"), 404);
  // These come back unchanged: another status, the string "404" instead of the number, and no
  // status at all.
  for (const KovraError& e : {KovraError(ErrorCode::ApiError, "x").with("status", 403),
                              KovraError(ErrorCode::ApiError, "x").with("status", "404"),
                              KovraError(ErrorCode::NetworkUnreachable, "x")}) {
    EXPECT_EQ(client::user_key_feature_error(e), e);
  }
}

TEST(UserKeyPathAndKeyPrefix, Basics) {
  EXPECT_EQ(client::user_key_path(1).value(), "/api/app-account/keys/1");
  EXPECT_EQ(client::user_key_path(std::numeric_limits<std::int64_t>::max()).value(),
            "/api/app-account/keys/9223372036854775807");
  // Ids start at 1. Zero and negative values yield an error instead of a path.
  for (std::int64_t bad :
       {std::int64_t{0}, std::int64_t{-1}, std::numeric_limits<std::int64_t>::min()}) {
    kovra_core::Result<std::string> r = client::user_key_path(bad);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().code(), ErrorCode::ApiError);
    EXPECT_EQ(r.error().message(), "invalid user key id");
  }
  // The prefix is added only when missing, and the comparison is case-sensitive, so "SK-abc"
  // counts as having none.
  EXPECT_EQ(client::normalize_api_key("sk-abc"), "sk-abc");
  EXPECT_EQ(client::normalize_api_key("abc"), "sk-abc");
  EXPECT_EQ(client::normalize_api_key("SK-abc"), "sk-SK-abc");
}

// The baseline that validate("7d", 480) accepts. Its numbers depend on each other: 300 + 100 = 400
// tokens, 2 + 1 = 3 requests, and a denominator equal to the input tokens. Changing one value here
// can make many rows below fail for an unrelated reason.
analytics::AccountAnalytics sound_record() {
  analytics::AccountAnalytics a;
  a.scope = "account";
  a.period = "7d";
  a.start_timestamp = 1700000000;
  a.end_timestamp = 1700000000 + 7 * 86400;
  a.timezone_offset_minutes = 480;
  a.generated_at = "2024-01-01T00:00:00+08:00";
  a.input_tokens = 300;
  a.output_tokens = 100;
  a.total_tokens = 400;
  a.cached_input_tokens = 100;
  // Cache writes are not part of the total: 300 + 100 already gives 400.
  a.cache_write_tokens = 5;
  a.cache_rate_denominator = 300;
  a.successful_requests = 2;
  a.failed_requests = 1;
  a.total_requests = 3;
  // 2 of 3 requests is 66.666..., so the rounded 66.67 is about 0.0033 off, within the tolerance
  // of 0.01 that the table allows.
  a.success_rate = 66.67;
  a.cache_hit_rate = 33.33;
  return a;
}

TEST(AccountAnalytics, ValidateChecksEveryConsistencyRule) {
  using A = analytics::AccountAnalytics;
  // Being constexpr lets the lambdas below read it without a capture; with a capture they would no
  // longer convert to the function pointer in Case.
  constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();
  struct Case {
    const char* what;
    void (*change)(A&);
    bool valid;
  };
  // Period and offset are compared with the requested ones, so "30d" fails here although it is a
  // known period. The time range may reach 31 * 86400 = 2678400 seconds inclusive and is not tied
  // to the length of the period: 31 days pass under "7d".
  const Case cases[] = {
      {"sound", [](A&) {}, true},
      {"scope", [](A& a) { a.scope = "user"; }, false},
      {"period", [](A& a) { a.period = "30d"; }, false},
      {"offset", [](A& a) { a.timezone_offset_minutes = 0; }, false},
      {"negative start",
       [](A& a) {
         // The end is moved to 10 so that the range stays short and ordered, and only the negative
         // start is wrong.
         a.start_timestamp = -1;
         a.end_timestamp = 10;
       },
       false},
      {"end before start", [](A& a) { a.end_timestamp = a.start_timestamp - 1; }, false},
      {"31 days", [](A& a) { a.end_timestamp = a.start_timestamp + 2678400; }, true},
      {"31 days and a second", [](A& a) { a.end_timestamp = a.start_timestamp + 2678401; }, false},
      {"generated_at", [](A& a) { a.generated_at = "2024-01-01"; }, false},
      {"negative counter", [](A& a) { a.cache_write_tokens = -1; }, false},
      {"token sum", [](A& a) { a.total_tokens = 401; }, false},
      // The sum is checked without computing an overflowing value.
      {"overflowing sum",
       [](A& a) {
         // Adding 2 to the maximum would be signed overflow, which is undefined behaviour. The
         // denominator, cached count and cache rate are adjusted to agree with the new input,
         // leaving the sum as the broken rule.
         a.input_tokens = kMax;
         a.output_tokens = 2;
         a.total_tokens = kMax;
         a.cache_rate_denominator = kMax;
         a.cached_input_tokens = 0;
         a.cache_hit_rate = 0;
       },
       false},
      {"request sum", [](A& a) { a.failed_requests = 2; }, false},
      {"cached above input", [](A& a) { a.cached_input_tokens = 301; }, false},
      {"denominator", [](A& a) { a.cache_rate_denominator = 299; }, false},
      {"success rate off by 0.01", [](A& a) { a.success_rate = 200.0 / 3 + 0.01; }, true},
      {"success rate off by 0.02", [](A& a) { a.success_rate = 200.0 / 3 + 0.02; }, false},
      {"success rate missing", [](A& a) { a.success_rate.reset(); }, false},
      {"no requests, rate absent",
       [](A& a) {
         // With no requests there is nothing to divide by, so the rate must be absent. The next
         // row shows that 0 is not accepted as a substitute.
         a.successful_requests = a.failed_requests = a.total_requests = 0;
         a.success_rate.reset();
       },
       true},
      {"no requests, rate 0",
       [](A& a) {
         a.successful_requests = a.failed_requests = a.total_requests = 0;
         a.success_rate = 0;
       },
       false},
      {"no input, cache rate absent",
       [](A& a) {
         a.input_tokens = a.cached_input_tokens = a.cache_rate_denominator = 0;
         // Input drops to 0, so the total must become 0 + 100; otherwise the token sum would fail
         // before the missing rate is put to the test.
         a.total_tokens = 100;
         a.cache_hit_rate.reset();
       },
       true},
      {"cache rate above 100", [](A& a) { a.cache_hit_rate = 100.5; }, false},
      {"cache rate not finite", [](A& a) { a.cache_hit_rate = std::nan(""); }, false},
  };
  for (const Case& c : cases) {
    // Every row starts from a fresh record, so changes do not add up. The NaN row needs a check
    // that handles it explicitly, since NaN compares false with both ends of a range.
    A a = sound_record();
    c.change(a);
    kovra_core::Result<void> r = a.validate("7d", 480);
    EXPECT_EQ(r.ok(), c.valid) << c.what;
    if (!r.ok()) {
      // All violations share one message, so it cannot tell which rule fired. A new row should
      // break a single rule, or it may pass because of another one.
      EXPECT_EQ(r.error().message(), "平台统计数据暂时无效，请稍后刷新") << c.what;
    }
  }
}

TEST(AccountAnalytics, RequestsNameAKnownPeriodAndAPlausibleOffset) {
  struct Case {
    const char* period;
    std::int64_t offset;
    bool valid;
  };
  // The offset limits are inclusive, from -720 to 840 minutes (UTC-12 to UTC+14). Periods match
  // exactly, without trimming or case folding.
  const Case cases[] = {{"7d", 0, true},       {"30d", -720, true}, {"today", 840, true},
                        {"today", 841, false}, {"7d", -721, false}, {"7D", 0, false},
                        {" 7d", 0, false},     {"", 0, false},      {"1y", 0, false}};
  for (const Case& c : cases) {
    kovra_core::Result<void> r = analytics::validate_request(c.period, c.offset);
    EXPECT_EQ(r.ok(), c.valid) << c.period << " " << c.offset;
    if (!r.ok()) {
      EXPECT_EQ(r.error().message(), "统计时间范围无效");
    }
  }
}

TEST(AccountAnalytics, RecordReadsWithOptionalRatesAndWritesThemAsNull) {
  analytics::AccountAnalytics a = sound_record();
  a.success_rate.reset();
  const json::Json written = json::write(a);
  // An absent rate is written as an explicit null, so the key does not disappear from the output.
  EXPECT_TRUE(written["success_rate"].is_null());
  // Keys keep the order in which they are written; an object sorted by key would not begin with
  // "scope".
  EXPECT_EQ(written.begin().key(), "scope");
  json::Json with_extra = written;
  // One document covers three reading rules: an unknown key is ignored, a missing optional key
  // reads as absent, and the null success_rate is accepted.
  with_extra["unknown"] = 1;
  with_extra.erase("cache_hit_rate");
  kovra_core::Result<analytics::AccountAnalytics> back =
      json::read<analytics::AccountAnalytics>(with_extra);
  ASSERT_TRUE(back.ok());
  EXPECT_FALSE(back->cache_hit_rate.has_value());
}

TEST(PublishedAnnouncements, ValidateChecksIdsTitlesContentsAndDates) {
  using L = announcements::PublishedAnnouncements;
  auto item = [](std::string id) {
    return announcements::Announcement{std::move(id), "Title", "Body", "2024-05-01T08:00:00Z"};
  };
  struct Case {
    const char* what;
    L list;
    bool valid;
  };
  std::vector<announcements::Announcement> hundred;
  // The ids are all distinct, so the 100 and 101 item rows test the count and not the duplicate
  // rule.
  for (int i = 0; i < 100; ++i) hundred.push_back(item("id-" + std::to_string(i)));
  std::vector<announcements::Announcement> too_many = hundred;
  too_many.push_back(item("id-100"));
  // Builds a list of one valid item with a single change applied, so each row shows just the field
  // it is about.
  auto with = [&](auto change) {
    announcements::Announcement a = item("a");
    change(a);
    return L{{a}};
  };
  // Lengths count bytes, not characters. The control check has to work on decoded characters: C2
  // 85 is the control U+0085 and is refused, yet the accepted "公" is E5 85 AC and contains the
  // byte 85 as well. An ideographic space (U+3000) counts as blank, so content made up of such
  // characters is refused, while an empty title is fine. The duplicate row repeats an id that is
  // not adjacent.
  const Case cases[] = {
      {"empty", L{}, true},
      {"100 items", L{hundred}, true},
      {"101 items", L{too_many}, false},
      {"duplicate ids", L{{item("a"), item("b"), item("a")}}, false},
      {"empty id", L{{item("")}}, false},
      {"128-byte id", L{{item(std::string(128, 'x'))}}, true},
      {"129-byte id", L{{item(std::string(129, 'x'))}}, false},
      {"id with tab", L{{item("a\tb")}}, false},
      {"id with C1 control", L{{item("a\xC2\x85")}}, false},
      {"id with non-control", L{{item("公告-1")}}, true},
      {"empty title", with([](auto& a) { a.title = ""; }), true},
      {"513-byte title", with([](auto& a) { a.title = std::string(513, 't'); }), false},
      {"blank content", with([](auto& a) { a.content = " \n\u3000"; }), false},
      {"65536-byte content", with([](auto& a) { a.content = std::string(65536, 'c'); }), true},
      {"65537-byte content", with([](auto& a) { a.content = std::string(65537, 'c'); }), false},
      {"no date", with([](auto& a) { a.published_at.reset(); }), true},
      {"bad date", with([](auto& a) { a.published_at = "2024-05-01 08:00"; }), false},
  };
  for (const Case& c : cases) {
    kovra_core::Result<void> r = c.list.validate();
    EXPECT_EQ(r.ok(), c.valid) << c.what;
    if (!r.ok()) {
      EXPECT_EQ(r.error().code(), ErrorCode::ApiError);
      EXPECT_EQ(r.error().message(), "平台公告格式无效");
    }
  }
}

TEST(PublishedAnnouncements, TheListIsTheArrayAndEachItemIsWrittenWithFourKeys) {
  kovra_core::Result<announcements::PublishedAnnouncements> list =
      json::read_text<announcements::PublishedAnnouncements>(
          R"([{"id": "b", "title": "T", "content": "C", "extra": 1},
              {"id": "a", "title": "T2", "content": "C2", "published_at": "2024-05-01T08:00:00Z"}])");
  ASSERT_TRUE(list.ok());
  // The order of the array is kept, "b" before "a". The extra key is dropped, and the missing date
  // comes back as null, so each item has the same four keys.
  EXPECT_EQ(json::to_compact(json::write(*list)).value(),
            R"([{"id":"b","title":"T","content":"C","published_at":null},)"
            R"({"id":"a","title":"T2","content":"C2","published_at":"2024-05-01T08:00:00Z"}])");
  // An object wrapped around the array is refused at reading, before validate could run.
  EXPECT_FALSE(json::read_text<announcements::PublishedAnnouncements>(R"({"items": []})").ok());
}

}  // namespace
