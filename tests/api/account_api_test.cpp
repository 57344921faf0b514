// The account API calls against a platform stand-in on 127.0.0.1: what each
// sends, what it makes of the platform's answers, and how it fails.
#include <functional>
#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "api/client.h"
#include "fake_platform.h"

namespace {

using namespace kovra_api;
using client::ApiClient;
using kovra_core::ErrorCode;
using kovra_core::KovraError;
using kovra_test::envelope;
using kovra_test::failed_envelope;
using kovra_test::FakePlatform;
using kovra_test::HttpReply;
using kovra_test::json_reply;
using kovra_test::kToken;
namespace json = kovra_core::json;

// A result turned into a short text for comparison, or the call's error.
using Summary = kovra_core::Result<std::string>;

// Takes the result by value so that its error can be moved out. f sees a value only on success,
// and the string it returns becomes the Summary; the rows of calls() can thus have one return type
// whatever the call yields.
template <class T, class F>
Summary summarise(kovra_core::Result<T> r, F&& f) {
  if (!r.ok()) return std::move(r).error();
  return f(*r);
}

// The fields not set here keep their defaults, which the expected body in calls() spells out
// (expired_time -1, unlimited_quota false, empty group). expected_fingerprint has a value so that
// the exact body comparison would catch it being sent.
types::UserKeyUpdateRequest sample_update() {
  types::UserKeyUpdateRequest u;
  u.id = 42;
  u.name = "laptop";
  u.allow_ips = "10.0.0.0/8";
  u.status = 2;
  u.expected_fingerprint = "never-sent";
  return u;
}

// The numbers have to agree, because the client rejects a report whose totals contradict each
// other: 10 input and 5 output tokens make 15, 1 good and 1 failed request make 2 with a success
// rate of 50, and 5 cached of 10 give a hit rate of 50. The two timestamps lie 2592000 seconds
// apart, which is 30 days. The field extra must not upset the decoding.
const char* const kAnalytics =
    R"({"scope":"account","period":"30d","start_timestamp":1700000000,)"
    R"("end_timestamp":1702592000,"timezone_offset_minutes":-300,)"
    R"("generated_at":"2023-12-15T00:00:00Z","input_tokens":10,"output_tokens":5,)"
    R"("total_tokens":15,"cached_input_tokens":5,"cache_write_tokens":0,)"
    R"("cache_rate_denominator":10,"successful_requests":1,"failed_requests":1,)"
    R"("total_requests":2,"success_rate":50,"cache_hit_rate":50.0,"extra":"ignored"})";

// One row of the request test. path is what the reply is registered under, without a query, while
// target is the full request target compared with what arrived. run hides the differing result
// types behind a Summary.
struct Call {
  const char* name;
  const char* method;
  const char* path;    // as registered
  const char* target;  // as sent, with the query
  std::string data;    // what the platform answers inside its envelope
  std::function<Summary(const ApiClient&)> run;
  const char* expected;
  const char* sent_body;  // nullptr: no body
};

std::vector<Call> calls() {
  return {
      {"get_user_key", "GET", "/api/app-account/keys/42", "/api/app-account/keys/42",
       R"({"id":42,"name":"laptop","status":1})",
       [](const ApiClient& c) {
         return summarise(c.get_user_key(kToken, 42), [](const types::UserKey& k) {
           return std::to_string(k.id) + " " + k.name;
         });
       },
       "42 laptop", nullptr},
      {"list_user_keys raises the page and caps the size", "GET", "/api/app-account/keys",
       "/api/app-account/keys?p=1&page_size=100",
       R"({"page":1,"page_size":100,"total":1,"items":[{"id":3}]})",
       [](const ApiClient& c) {
         // The query shows adjusted values and not those passed in: page 0 becomes 1 and size 500
         // becomes 100. In the next row page 3 stays and size -2 becomes 1.
         return summarise(c.list_user_keys(kToken, 0, 500), [](const types::UserKeyPage& p) {
           return std::to_string(p.total) + " " + std::to_string(p.items.at(0).id);
         });
       },
       "1 3", nullptr},
      {"list_user_keys raises the size to 1", "GET", "/api/app-account/keys",
       "/api/app-account/keys?p=3&page_size=1", R"({"page":3,"page_size":1,"total":0,"items":[]})",
       [](const ApiClient& c) {
         return summarise(c.list_user_keys(kToken, 3, -2),
                          [](const types::UserKeyPage& p) { return std::to_string(p.page); });
       },
       "3", nullptr},
      {"create_user_key", "POST", "/api/app-account/keys", "/api/app-account/keys",
       R"({"id":77,"name":"n","group":"default","status":1})",
       [](const ApiClient& c) {
         // Setting the name alone exposes the defaults of a create request in the body:
         // expired_time -1, unlimited_quota true, group default and allow_ips null. The update
         // request differs, with unlimited_quota false and an empty group.
         types::UserKeyCreateRequest req;
         req.name = "n";
         return summarise(c.create_user_key(kToken, req), [](const types::UserKey& k) {
           return std::to_string(k.id) + " " + k.group + " " + std::to_string(k.status);
         });
       },
       "77 default 1",
       R"({"name":"n","expired_time":-1,"remain_quota":0,"unlimited_quota":true,)"
       R"("model_limits_enabled":false,"model_limits":"","allow_ips":null,"group":"default",)"
       R"("cross_group_retry":false})"},
      {"update_user_key, status only", "PUT", "/api/app-account/keys",
       "/api/app-account/keys?status_only=true", R"({"id":42,"status":2})",
       [](const ApiClient& c) {
         // The last argument adds status_only=true to the query; the body still carries the other
         // fields along with the status.
         return summarise(c.update_user_key(kToken, sample_update(), true),
                          [](const types::UserKey& k) { return std::to_string(k.status); });
       },
       "2",
       R"({"id":42,"name":"laptop","expired_time":-1,"remain_quota":0,"unlimited_quota":false,)"
       R"("model_limits_enabled":false,"model_limits":"","allow_ips":"10.0.0.0/8","group":"",)"
       R"("cross_group_retry":false,"status":2})"},
      {"quota", "GET", "/api/app-account/quota", "/api/app-account/quota",
       R"({"quota":1500,"unlimited":false,"quota_per_unit":500000})",
       [](const ApiClient& c) {
         return summarise(c.quota(kToken),
                          [](const types::Quota& q) { return std::to_string(q.quota); });
       },
       "1500", nullptr},
      {"user_key_options", "GET", "/api/app-account/keys/options", "/api/app-account/keys/options",
       R"({"schema_version":1,"scope":"personal_keys","available":true,)"
       R"("groups":[{"id":"vip","ratio":2}]})",
       [](const ApiClient& c) {
         return summarise(c.user_key_options(kToken), [](const types::KeyOptions& o) {
           return o.groups.at(0).id + (o.available ? " available" : "");
         });
       },
       "vip available", nullptr},
      {"account_analytics", "GET", "/api/app-account/analytics",
       "/api/app-account/analytics?period=30d&tz_offset_minutes=-300", kAnalytics,
       [](const ApiClient& c) {
         return summarise(c.account_analytics(kToken, "30d", -300),
                          [](const analytics::AccountAnalytics& a) {
                            return a.period + " " + std::to_string(a.total_requests);
                          });
       },
       "30d 2", nullptr},
      {"mint_cli_key", "POST", "/api/app-account/cli-key", "/api/app-account/cli-key",
       R"({"key_id":8,"key":"sk-0123456789abcdef","name":"cli","group":"default","status":1,)"
       R"("masked_key":"sk-0123456789abcdef","created_time":1})",
       [](const ApiClient& c) {
         // The reply gives the full key as masked_key too, yet the caller gets sk-012…cdef, the
         // first six and last four characters: the client masks on its own and does not rely on
         // the platform. An unset group is left out of the body instead of being sent as null.
         return summarise(c.mint_cli_key(kToken, types::MintKeyRequest{"My laptop", {}, false}),
                          [](const types::MintedKey& k) { return *k.masked_key; });
       },
       "sk-012…cdef", R"({"device_label":"My laptop","reuse_existing":false})"},
      {"revoke_cli_key", "DELETE", "/api/app-account/cli-keys/8", "/api/app-account/cli-keys/8",
       "null",
       [](const ApiClient& c) -> Summary {
         // A revoke has no value to summarise, so KOVRA_TRY passes an error on and a fixed word
         // stands for success.
         KOVRA_TRY(c.revoke_cli_key(kToken, 8));
         return std::string("revoked");
       },
       "revoked", nullptr},
      {"announcements", "GET", "/api/app-account/announcements", "/api/app-account/announcements",
       R"([{"id":"b","title":"T","content":"C"},{"id":"a","title":"T","content":"C"}])",
       [](const ApiClient& c) {
         return summarise(c.announcements(kToken),
                          [](const std::vector<announcements::Announcement>& list) {
                            // The reply lists b before a, so "ba" shows that the platform's order
                            // is kept.
                            return list.at(0).id + list.at(1).id;
                          });
       },
       "ba", nullptr},
      {"group catalogue through request_json", "GET", "/api/app-account/models",
       "/api/app-account/models", R"({"vip":{"models":["m1","m2"]}})",
       [](const ApiClient& c) {
         return summarise(c.request_json<std::map<std::string, types::GroupCatalog>>(
                              "GET", "/api/app-account/models", kToken),
                          [](const std::map<std::string, types::GroupCatalog>& m) {
                            return std::to_string(m.at("vip").models.size());
                          });
       },
       "2", nullptr},
      {"key reveal through request_json", "POST", "/api/app-account/keys/42/key",
       "/api/app-account/keys/42/key", R"({"key":" sk-revealed "})",
       [](const ApiClient& c) {
         // user_key_path gives a Result, opened directly here as 42 is a valid id. The blanks
         // around the key come back untouched, so a caller that needs it trimmed has to do that
         // itself.
         return summarise(c.request_json<client::RevealedUserKey>(
                              "POST", client::user_key_path(42).value() + "/key", kToken),
                          [](const client::RevealedUserKey& k) { return k.key; });
       },
       " sk-revealed ", nullptr},
  };
}

TEST(AccountApi, EachCallSendsItsRequestWithTheBearerTokenAndReadsTheEnvelope) {
  for (const Call& c : calls()) {
    FakePlatform platform;
    platform.reply(c.method, c.path, json_reply(200, envelope(c.data)));
    Summary got = c.run(platform.client());
    // The text after the check is built only if it fails, so error() is not called on a success. A
    // failure here ends the whole test, and the remaining rows do not run.
    ASSERT_TRUE(got.ok()) << c.name << ": " << got.error().to_string();
    EXPECT_EQ(*got, c.expected) << c.name;

    ASSERT_EQ(platform.requests().size(), 1u) << c.name;
    const kovra_test::HttpRequest sent = platform.last();
    EXPECT_EQ(sent.method, c.method) << c.name;
    EXPECT_EQ(sent.target, c.target) << c.name;
    EXPECT_EQ(sent.header("authorization"), std::string("Bearer ") + kToken) << c.name;
    EXPECT_EQ(sent.header("user-agent"), kovra_core::http::default_user_agent()) << c.name;
    EXPECT_EQ(sent.header("accept"), "application/json") << c.name;
    // A call without a body must really send none; with one, the text is compared byte for byte,
    // so field order and defaults count as well.
    if (c.sent_body != nullptr) {
      EXPECT_EQ(sent.body, c.sent_body) << c.name;
      EXPECT_EQ(sent.header("content-type"), "application/json") << c.name;
    } else {
      EXPECT_TRUE(sent.body.empty()) << c.name;
    }
  }
}

// The calls whose failures are the envelope's, sanitised, with Retry-After,
// and whether a 404 means the key feature is missing.
struct EnvelopeCall {
  const char* name;
  const char* method;
  const char* path;
  // For an empty 404, true leads to ScopeReconsentRequired and false to AuthFailed.
  bool key_feature;
  std::function<kovra_core::Result<void>(const ApiClient&)> run;
};

// Discards the value and keeps the error, so that calls with different result types fit the one
// signature of run.
template <class T>
kovra_core::Result<void> drop(kovra_core::Result<T> r) {
  if (!r.ok()) return std::move(r).error();
  return kovra_core::ok();
}

// These calls share one set of failure rules. account_analytics, announcements, user_key_options
// and the CLI key calls have separate failure tests below, with codes and messages of their own.
std::vector<EnvelopeCall> envelope_calls() {
  return {
      {"get_user_key", "GET", "/api/app-account/keys/42", true,
       [](const ApiClient& c) { return drop(c.get_user_key(kToken, 42)); }},
      {"list_user_keys", "GET", "/api/app-account/keys", true,
       [](const ApiClient& c) { return drop(c.list_user_keys(kToken, 1, 20)); }},
      {"create_user_key", "POST", "/api/app-account/keys", true,
       [](const ApiClient& c) { return drop(c.create_user_key(kToken, {})); }},
      {"update_user_key", "PUT", "/api/app-account/keys", true,
       [](const ApiClient& c) { return drop(c.update_user_key(kToken, sample_update(), false)); }},
      {"quota", "GET", "/api/app-account/quota", true,
       [](const ApiClient& c) { return drop(c.quota(kToken)); }},
      {"request_json", "GET", "/api/app-account/models", false,
       [](const ApiClient& c) {
         return drop(c.request_json<json::Json>("GET", "/api/app-account/models", kToken));
       }},
  };
}

// Runs one call against a FakePlatform that answers with reply, and hands back the error for
// closer checks. The count of one request also shows that the client does not try again after a
// failure. An unexpected success is reported here and turned into an Internal error, so the caller
// still has an object to compare and the other checks go on.
KovraError failure_of(const EnvelopeCall& c, const HttpReply& reply,
                      std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
  FakePlatform platform;
  platform.reply(c.method, c.path, reply);
  kovra_core::Result<void> r = c.run(platform.client(timeout));
  EXPECT_FALSE(r.ok()) << c.name;
  EXPECT_EQ(platform.requests().size(), 1u) << c.name;
  return r.ok() ? KovraError(ErrorCode::Internal, "succeeded") : r.error();
}

TEST(AccountApi, PlatformErrorsAreClassifiedAndSanitised) {
  for (const EnvelopeCall& c : envelope_calls()) {
    // The HTTP status is 200, so the failed envelope and its message must decide the code; the
    // status still goes into the error as a parameter.
    KovraError auth = failure_of(c, json_reply(200, failed_envelope("Invalid or expired token")));
    EXPECT_EQ(auth.code(), ErrorCode::AuthFailed) << c.name;
    EXPECT_EQ(auth.message(), "Invalid or expired token") << c.name;
    EXPECT_EQ(*auth.param("status"), 200) << c.name;

    KovraError limited =
        failure_of(c, json_reply(429, failed_envelope("slow down"), {{"Retry-After", "120"}}));
    EXPECT_EQ(limited.code(), ErrorCode::RateLimited) << c.name;
    EXPECT_EQ(*limited.param("retry_after_seconds"), 120) << c.name;

    // The raw body echoes the token; none of it may come back.
    HttpReply html;
    html.status = 502;
    html.body = std::string("<html>upstream said Bearer ") + kToken + "</html>";
    KovraError unexpected = failure_of(c, html);
    EXPECT_EQ(unexpected.code(), ErrorCode::ApiError) << c.name;
    EXPECT_EQ(unexpected.param("body"), nullptr) << c.name;
    EXPECT_EQ(*unexpected.param("unexpected_response"), true) << c.name;
    EXPECT_EQ(unexpected.to_json_text().find(kToken), std::string::npos) << c.name;

    // An empty 404 carries no envelope, so its meaning depends on the call: the key calls report
    // the feature as unavailable, while the generic request_json gives AuthFailed.
    HttpReply empty404;
    empty404.status = 404;
    KovraError missing = failure_of(c, empty404);
    EXPECT_EQ(*missing.param("status"), 404) << c.name;
    if (c.key_feature) {
      EXPECT_EQ(missing.code(), ErrorCode::ScopeReconsentRequired) << c.name;
      EXPECT_EQ(missing.message(), "user key management is not available on this deployment yet");
    } else {
      EXPECT_EQ(missing.code(), ErrorCode::AuthFailed) << c.name;
    }
  }
}

TEST(AccountApi, OversizedRepliesSlowRepliesAndDeadPortsFailAsTransport) {
  for (const EnvelopeCall& c : envelope_calls()) {
    // One byte over the cap gives ApiError, while a timeout or a refused connection gives
    // NetworkUnreachable; http_failure names the exact cause of the first two.
    KovraError big = failure_of(
        c, json_reply(200, kovra_test::envelope_of_size("null", client::kAccountReplyLimit + 1)));
    EXPECT_EQ(big.code(), ErrorCode::ApiError) << c.name;
    EXPECT_EQ(*big.param("http_failure"), "body_too_large") << c.name;

    HttpReply slow = json_reply(200, envelope("null"));
    slow.delay = std::chrono::milliseconds(1500);
    KovraError timed_out = failure_of(c, slow, std::chrono::milliseconds(200));
    EXPECT_EQ(timed_out.code(), ErrorCode::NetworkUnreachable) << c.name;
    EXPECT_EQ(*timed_out.param("http_failure"), "timeout") << c.name;
  }
  kovra_api::client::ApiClientOptions options;
  // A proxy set on the machine could answer in place of the dead port, and the connection would
  // then not fail as expected.
  options.http.use_system_proxy = false;
  const std::string dead = "http://127.0.0.1:" + std::to_string(kovra_test::closed_port());
  const ApiClient client = ApiClient::create(dead, dead, options).value();
  kovra_core::Result<types::Quota> q = client.quota(kToken);
  ASSERT_FALSE(q.ok());
  EXPECT_EQ(q.error().code(), ErrorCode::NetworkUnreachable);
  EXPECT_EQ(q.error().to_json_text().find(kToken), std::string::npos);
}

TEST(AccountApi, AnEnvelopeOfExactlyTheCapIsRead) {
  FakePlatform platform;
  // The cap is inclusive: this many bytes are read, one more fails in the test above. The data has
  // no quota_per_unit, so this also shows that the field may be absent.
  platform.reply("GET", "/api/app-account/quota",
                 json_reply(200, kovra_test::envelope_of_size(R"({"quota":1,"unlimited":false})",
                                                              client::kAccountReplyLimit)));
  EXPECT_TRUE(platform.client().quota(kToken).ok());
}

TEST(AccountApi, RetryAfterIsKeptBetweenOneSecondAndADay) {
  struct Case {
    const char* header;  // nullptr: none
    std::optional<std::int64_t> kept;
  };
  // Values are clamped to 1..86400 seconds: 0 rises to 1, and 100000 drops to one day (24 x 3600).
  // Blanks around a number are ignored. An HTTP date is accepted too; the one from 2015 is long
  // past and so gives the minimum of 1. Text that is neither, or no header, leaves the parameter
  // out.
  const Case cases[] = {{"120", 120},
                        {"0", 1},
                        {"100000", 86400},
                        {" 7 ", 7},
                        {"soon", std::nullopt},
                        {nullptr, std::nullopt},
                        {"Wed, 21 Oct 2015 07:28:00 GMT", 1}};
  for (const Case& c : cases) {
    FakePlatform platform;
    std::vector<std::pair<std::string, std::string>> headers;
    if (c.header != nullptr) headers.emplace_back("Retry-After", c.header);
    platform.reply("GET", "/api/app-account/quota",
                   json_reply(429, failed_envelope("too many requests"), headers));
    kovra_core::Result<types::Quota> q = platform.client().quota(kToken);
    ASSERT_FALSE(q.ok());
    EXPECT_EQ(q.error().code(), ErrorCode::RateLimited);
    const auto* kept = q.error().param("retry_after_seconds");
    if (c.kept) {
      ASSERT_NE(kept, nullptr) << c.header;
      EXPECT_EQ(*kept, *c.kept) << c.header;
    } else {
      EXPECT_EQ(kept, nullptr) << (c.header ? c.header : "none");
    }
  }
  // Only RATE_LIMITED failures carry it.
  FakePlatform platform;
  platform.reply("GET", "/api/app-account/quota",
                 json_reply(403, failed_envelope("forbidden"), {{"Retry-After", "5"}}));
  EXPECT_EQ(platform.client().quota(kToken).error().param("retry_after_seconds"), nullptr);
}

TEST(AccountApi, InvalidInputsSendNothing) {
  FakePlatform platform;
  const ApiClient client = platform.client();
  // Id 0 and the period "1y" are rejected before any traffic; the empty request list at the end
  // covers both calls.
  kovra_core::Result<types::UserKey> key = client.get_user_key(kToken, 0);
  ASSERT_FALSE(key.ok());
  EXPECT_EQ(key.error().message(), "invalid user key id");
  kovra_core::Result<analytics::AccountAnalytics> stats = client.account_analytics(kToken, "1y", 0);
  ASSERT_FALSE(stats.ok());
  EXPECT_EQ(stats.error().message(), "统计时间范围无效");
  EXPECT_TRUE(platform.requests().empty());
}

TEST(Announcements, EveryFetchFaultIsOneMessageAndAnInvalidListAnother) {
  const std::string path = "/api/app-account/announcements";
  const std::string item = R"({"id":"a","title":"T","content":"C"})";
  HttpReply slow = json_reply(200, envelope("[" + item + "]"));
  slow.delay = std::chrono::milliseconds(1500);
  HttpReply chunked_over;
  chunked_over.headers = {{"Content-Type", "application/json"}};
  // One byte above the cap, used in two rows: once with its length declared up front, and once in
  // two chunks, where no total is announced and the client has to count while it reads.
  const std::string over = kovra_test::envelope_of_size("[]", client::kAnnouncementsReplyLimit + 1);
  chunked_over.chunks = {{{}, over.substr(0, 1000)}, {{}, over.substr(1000)}};
  struct Case {
    const char* what;
    HttpReply reply;
    ErrorCode code;  // Internal: success
    const char* message;
  };
  // Faults in fetching share one code and message, so even a 401 is NetworkUnreachable here and
  // not AuthFailed as in account_analytics. Repeated ids arrive in a readable envelope and fail
  // the check of the list itself, hence ApiError.
  const Case cases[] = {
      {"exactly 512 KiB",
       json_reply(200,
                  kovra_test::envelope_of_size("[" + item + "]", client::kAnnouncementsReplyLimit)),
       ErrorCode::Internal, nullptr},
      {"declared one byte over", json_reply(200, over), ErrorCode::NetworkUnreachable,
       "平台公告暂时无法读取"},
      {"streamed one byte over", chunked_over, ErrorCode::NetworkUnreachable,
       "平台公告暂时无法读取"},
      {"failed envelope", json_reply(401, failed_envelope("Invalid or expired token")),
       ErrorCode::NetworkUnreachable, "平台公告暂时无法读取"},
      {"not JSON", json_reply(200, "<html>"), ErrorCode::NetworkUnreachable,
       "平台公告暂时无法读取"},
      {"slow", slow, ErrorCode::NetworkUnreachable, "平台公告暂时无法读取"},
      {"duplicate ids", json_reply(200, envelope("[" + item + "," + item + "]")),
       ErrorCode::ApiError, "平台公告格式无效"},
  };
  for (const Case& c : cases) {
    FakePlatform platform;
    platform.reply("GET", path, c.reply);
    client::ApiClientOptions options;
    options.http.use_system_proxy = false;
    // Shorter than the 1500 ms delay of the slow row. The options are built by hand because
    // announcements have a time limit of their own.
    options.announcements_timeout = std::chrono::milliseconds(300);
    const ApiClient client =
        ApiClient::create(platform.origin(), platform.origin(), options).value();
    auto r = client.announcements(kToken);
    EXPECT_EQ(platform.requests().size(), 1u) << c.what;
    if (c.code == ErrorCode::Internal) {
      EXPECT_TRUE(r.ok()) << c.what << ": " << r.error().to_string();
      continue;
    }
    ASSERT_FALSE(r.ok()) << c.what;
    EXPECT_EQ(r.error().code(), c.code) << c.what;
    EXPECT_EQ(r.error().message(), c.message) << c.what;
  }
}

TEST(AccountAnalytics, SizeCapStatusMessagesAndConsistency) {
  const std::string path = "/api/app-account/analytics";
  const std::string over =
      kovra_test::envelope_of_size(kAnalytics, client::kAnalyticsReplyLimit + 1);
  // Sent in chunks, the reply has no declared length, so its size shows only while reading; code
  // and message must match those of the declared case.
  HttpReply chunked_over;
  chunked_over.headers = {{"Content-Type", "application/json"}};
  chunked_over.chunks = {{{}, over.substr(0, 100)}, {{}, over.substr(100)}};
  std::string inconsistent = kAnalytics;
  // 17 is the length of "total_tokens":15 with its quotes. A total of 16 no longer equals 10 + 5,
  // and nothing else changes, so the row fails on that sum alone. If kAnalytics loses this text,
  // find returns npos and replace throws.
  inconsistent.replace(inconsistent.find(R"("total_tokens":15)"), 17, R"("total_tokens":16)");
  struct Case {
    const char* what;
    HttpReply reply;
    ErrorCode code;  // Internal: success
    const char* message;
  };
  // Unlike in announcements, the status matters here: 401 asks for a new login, 403 reports a
  // missing permission, and 404 a platform that does not offer the statistics. 402 and oversized
  // replies share a message but not a code: ApiError against NetworkUnreachable.
  const Case cases[] = {
      {"exactly 128 KiB",
       json_reply(200, kovra_test::envelope_of_size(kAnalytics, client::kAnalyticsReplyLimit)),
       ErrorCode::Internal, nullptr},
      {"declared over", json_reply(200, over), ErrorCode::NetworkUnreachable,
       "账户统计暂时无法读取，请稍后刷新"},
      {"streamed over", chunked_over, ErrorCode::NetworkUnreachable,
       "账户统计暂时无法读取，请稍后刷新"},
      {"401", json_reply(401, failed_envelope("Invalid or expired token")), ErrorCode::AuthFailed,
       "账户登录已失效，请重新登录后查看统计"},
      {"403", json_reply(403, failed_envelope("insufficient scope")),
       ErrorCode::ScopeReconsentRequired, "当前应用暂未获准读取账户统计"},
      {"404", json_reply(404, ""), ErrorCode::AuthFailed, "当前平台暂未开放账户统计"},
      {"402", json_reply(402, failed_envelope("payment required")), ErrorCode::ApiError,
       "账户统计暂时无法读取，请稍后刷新"},
      {"inconsistent", json_reply(200, envelope(inconsistent)), ErrorCode::ApiError,
       "平台统计数据暂时无效，请稍后刷新"},
  };
  for (const Case& c : cases) {
    FakePlatform platform;
    platform.reply("GET", path, c.reply);
    auto r = platform.client().account_analytics(kToken, "30d", -300);
    if (c.code == ErrorCode::Internal) {
      EXPECT_TRUE(r.ok()) << c.what << ": " << r.error().to_string();
      continue;
    }
    ASSERT_FALSE(r.ok()) << c.what;
    EXPECT_EQ(r.error().code(), c.code) << c.what;
    EXPECT_EQ(r.error().message(), c.message) << c.what;
    EXPECT_EQ(r.error().param("body"), nullptr) << c.what;
  }
}

TEST(KeyOptions, DeploymentsWithoutTheEndpointGetTheUnavailableOptions) {
  // A ratio of 0 is valid; the row with -1 below shows where the range ends.
  const std::string valid =
      envelope(R"({"schema_version":1,"scope":"personal_keys","available":true,)"
               R"("groups":[{"id":"a","ratio":0},{"id":"b","ratio":1.5}]})");
  struct Case {
    const char* what;
    std::uint16_t status;
    std::string body;
    ErrorCode code;       // Internal: options returned
    const char* message;  // options: "available" or "unsupported"
  };
  // The 404 rows show which rule goes first: an envelope that rejects the token wins over the
  // status and gives AuthFailed, while an empty or plain text 404 means a deployment without the
  // endpoint and yields options, not an error. A 403 counts as unsupported with the "not
  // accessible" message and is an ApiError with "forbidden". A good envelope with status 201 is
  // still refused, so a 2xx status is not enough.
  const Case cases[] = {
      {"valid", 200, valid, ErrorCode::Internal, "available"},
      {"valid envelope, status 201", 201, valid, ErrorCode::ApiError,
       "个人密钥选项返回了不受支持的协议或作用域"},
      {"schema 2", 200, envelope(R"({"schema_version":2,"scope":"personal_keys","other":1})"),
       ErrorCode::ApiError, "个人密钥选项返回了不受支持的协议或作用域"},
      {"other scope", 200, envelope(R"({"schema_version":1,"scope":"cli_keys","available":true})"),
       ErrorCode::ApiError, "个人密钥选项返回了不受支持的协议或作用域"},
      {"blank group id", 200,
       envelope(R"({"schema_version":1,"scope":"personal_keys","available":true,)"
                R"("groups":[{"id":" "}]})"),
       ErrorCode::ApiError, "个人密钥选项包含无效的分组元数据"},
      {"repeated group id", 200,
       envelope(R"({"schema_version":1,"scope":"personal_keys","available":true,)"
                R"("groups":[{"id":"a"},{"id":"a"}]})"),
       ErrorCode::ApiError, "个人密钥选项包含无效的分组元数据"},
      {"negative ratio", 200,
       envelope(R"({"schema_version":1,"scope":"personal_keys","available":true,)"
                R"("groups":[{"id":"a","ratio":-1}]})"),
       ErrorCode::ApiError, "个人密钥选项包含无效的分组元数据"},
      {"plain 404", 404, "", ErrorCode::Internal, "unsupported"},
      {"404 page", 404, "404 page not found", ErrorCode::Internal, "unsupported"},
      {"405", 405, failed_envelope("method not allowed"), ErrorCode::Internal, "unsupported"},
      {"404 that rejects the token", 404, failed_envelope("invalid or expired token"),
       ErrorCode::AuthFailed, "invalid or expired token"},
      {"403 not accessible", 403, failed_envelope("This endpoint is not accessible"),
       ErrorCode::Internal, "unsupported"},
      {"403 otherwise", 403, failed_envelope("forbidden"), ErrorCode::ApiError, "forbidden"},
  };
  for (const Case& c : cases) {
    // The parser takes status and body directly, so these rows need no FakePlatform and no
    // network.
    kovra_core::Result<types::KeyOptions> r = client::parse_key_options(c.status, c.body);
    if (c.code == ErrorCode::Internal) {
      ASSERT_TRUE(r.ok()) << c.what << ": " << r.error().to_string();
      // message is a char pointer; the string_view makes == compare the text and not the
      // addresses.
      if (std::string_view(c.message) == "unsupported") {
        EXPECT_EQ(*r, types::KeyOptions::deployment_unsupported()) << c.what;
      } else {
        EXPECT_TRUE(r->available) << c.what;
      }
      continue;
    }
    ASSERT_FALSE(r.ok()) << c.what;
    EXPECT_EQ(r.error().code(), c.code) << c.what;
    EXPECT_EQ(r.error().message(), c.message) << c.what;
  }
}

TEST(KeyOptions, ErrorsFromTheEndpointAreSanitised) {
  FakePlatform platform;
  HttpReply html;
  html.status = 500;
  html.body = std::string("oops ") + kToken;
  platform.reply("GET", "/api/app-account/keys/options", html);
  // Goes through the client rather than the parser, so the error searched for the token is the one
  // a caller gets.
  auto r = platform.client().user_key_options(kToken);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().param("body"), nullptr);
  EXPECT_EQ(r.error().to_json_text().find(kToken), std::string::npos);
}

// Each block has a FakePlatform of its own, so replies and last() do not mix. Minting and revoking
// read a 404 differently: the first takes it as a missing feature (ScopeReconsentRequired), the
// second gives AuthFailed.
TEST(CliKeys, MintingAbsentOn404AndRevokeDecodesErrors) {
  {
    FakePlatform platform;
    platform.reply("POST", "/api/app-account/cli-key", json_reply(404, ""));
    auto r = platform.client().mint_cli_key(kToken, {"dev", "vip", false});
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().code(), ErrorCode::ScopeReconsentRequired);
    EXPECT_EQ(r.error().message(), "key minting is not available on this deployment yet");
    // A set group appears between the other two fields; the mint row in calls() leaves it unset
    // and has no such field.
    EXPECT_EQ(platform.last().body,
              R"({"device_label":"dev","group":"vip","reuse_existing":false})");
  }
  {
    FakePlatform platform;
    // This body is not an envelope but an error object. Its message is used, with the token
    // replaced and the words around it kept, so "echo " followed by the token becomes "echo
    // [REDACTED]".
    platform.reply(
        "POST", "/api/app-account/cli-key",
        json_reply(500, std::string("{\"error\":{\"message\":\"echo ") + kToken + "\"}}"));
    auto r = platform.client().mint_cli_key(kToken, {"dev", {}, false});
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().code(), ErrorCode::ApiError);
    EXPECT_EQ(r.error().message(), "echo [REDACTED]");
  }
  {
    FakePlatform platform;
    platform.reply("DELETE", "/api/app-account/cli-keys/9", json_reply(404, ""));
    auto r = platform.client().revoke_cli_key(kToken, 9);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().code(), ErrorCode::AuthFailed);
  }
}

}  // namespace
