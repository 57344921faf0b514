// The relay's model list and the streamed verification request, against a
// relay stand-in on 127.0.0.1.
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "api/client.h"
#include "fake_platform.h"

namespace {

using kovra_api::client::ApiClient;
using kovra_core::ErrorCode;
using kovra_test::FakePlatform;
using kovra_test::HttpReply;
using kovra_test::json_reply;

// Runs the client's relay_models and relay_smoke against a FakePlatform that answers with prepared
// replies, then checks the result and the request the fake recorded. The failure tables build a
// new FakePlatform for each row, so no reply or recorded request carries over to the next one.
// Streamed bodies are put together in layers: sse frames one event, completed_stream joins several
// into a whole exchange, and event_stream turns pieces into a chunked HTTP reply. One key is sent
// throughout, so error texts can be searched for it.
constexpr const char* kKey = "sk-relaykey0123456789";

// The reply lists "m-2" before "m-1", so a client that sorted the identifiers would fail here. One
// entry also carries an extra "owned_by" member, which must not disturb the parsing.
TEST(RelayModels, ListsTheIdentifiersInTheRelaysOrder) {
  FakePlatform relay;
  relay.reply(
      "GET", "/v1/models",
      json_reply(200, R"({"object":"list","data":[{"id":"m-2","owned_by":"x"},{"id":"m-1"}]})"));
  // A relay base written with trailing slashes still reaches "/v1/models".
  const ApiClient client = relay.client().with_relay_base(relay.origin() + "//");
  auto models = client.relay_models(kKey);
  ASSERT_TRUE(models.ok()) << models.error().to_string();
  EXPECT_EQ(*models, (std::vector<std::string>{"m-2", "m-1"}));
  const kovra_test::HttpRequest sent = relay.last();
  EXPECT_EQ(sent.target, "/v1/models");
  EXPECT_EQ(sent.header("authorization"), std::string("Bearer ") + kKey);
  EXPECT_EQ(sent.header("accept"), "application/json");
  EXPECT_EQ(sent.header("user-agent"), kovra_core::http::default_user_agent());
}

// Covers statuses that map to their own error code and 200 replies whose body can't be used. In
// the second group the client itself finds the fault.
TEST(RelayModels, FailuresCarryTheStatusAndNeverTheKey) {
  HttpReply dead_body = json_reply(200, "{\"data\": [");
  struct Case {
    const char* what;
    HttpReply reply;
    ErrorCode code;
    // nullopt means the status is not checked, not that the error must lack one.
    std::optional<int> status;
    const char* message;  // nullptr: not checked
  };
  // The 401 row echoes the key in its message and expects "[REDACTED]" in its place. The 500 row
  // says "success":true and must still fail, so the envelope can't overrule the HTTP status. The
  // oversized row is kAccountReplyLimit + 1 spaces, one byte past the limit.
  const Case cases[] = {
      {"key rejected",
       json_reply(401, std::string(R"({"error":{"message":"Invalid token: )") + kKey +
                           R"(","type":"new_api_error"}})"),
       ErrorCode::AuthFailed, 401, "Invalid token: [REDACTED]"},
      {"quota", json_reply(403, R"({"error":{"message":"user quota is insufficient"}})"),
       ErrorCode::QuotaInsufficient, 403, nullptr},
      {"rate limited", json_reply(429, ""), ErrorCode::RateLimited, 429, nullptr},
      {"an error status with a successful envelope", json_reply(500, R"({"success":true})"),
       ErrorCode::ApiError, 500, "unexpected"},
      {"invalid JSON", dead_body, ErrorCode::ApiError, std::nullopt, nullptr},
      {"no data", json_reply(200, R"({"models":[]})"), ErrorCode::ApiError, std::nullopt, nullptr},
      {"oversized", json_reply(200, std::string(kovra_api::client::kAccountReplyLimit + 1, ' ')),
       ErrorCode::ApiError, std::nullopt, nullptr},
  };
  for (const Case& c : cases) {
    FakePlatform relay;
    relay.reply("GET", "/v1/models", c.reply);
    auto r = relay.client().relay_models(kKey);
    // A failed ASSERT leaves the whole test, so later rows do not run. It is needed because
    // r.error() is read next.
    ASSERT_FALSE(r.ok()) << c.what;
    EXPECT_EQ(r.error().code(), c.code) << c.what << ": " << r.error().to_string();
    if (c.status) {
      // param returns a pointer that is null when the error has no such parameter, so this must
      // come before the dereference.
      ASSERT_NE(r.error().param("status"), nullptr) << c.what;
      EXPECT_EQ(*r.error().param("status"), *c.status) << c.what;
    }
    if (c.message != nullptr) {
      EXPECT_EQ(r.error().message(), c.message) << c.what;
    }
    // Searches the whole serialized error, so a key left in a parameter is found as well as one in
    // the message.
    EXPECT_EQ(r.error().to_json_text().find(kKey), std::string::npos) << c.what;
  }
}

// Frames one event, ended by its blank line. `rest` goes straight after the type value, so it must
// be empty or begin with a comma: sse("a", ",\"n\":1") gives "event: a", then "data:
// {"type":"a","n":1}".
std::string sse(const std::string& type, const std::string& rest = "") {
  return "event: " + type + "\ndata: {\"type\":\"" + type + "\"" + rest + "}\n\n";
}

// Serves both as a plain JSON reply and as the "response" member of the completion event. Its id
// has to match the "resp_9" of the created events.
const char* const kResponse =
    R"({"id":"resp_9","status":"completed","output":[{"type":"message","role":"assistant",)"
    R"("status":"completed","content":[{"type":"output_text","text":"OK"}]}]})";

std::string completed_stream() {
  return sse("response.created", R"(,"response":{"id":"resp_9","status":"in_progress"})") +
         ": keep-alive\n\n" + sse("response.output_text.delta", R"(,"delta":"OK")") +
         sse("response.completed", std::string(R"(,"response":)") + kResponse);
}

// Each piece becomes a chunk of its own, so the caller decides where the body is split. No delay
// is set here; a test that needs one sets it on the returned reply.
HttpReply event_stream(std::vector<std::string> pieces,
                       std::string content_type = "text/event-stream") {
  HttpReply r;
  r.headers = {{"Content-Type", std::move(content_type)}};
  for (std::string& p : pieces) r.chunks.push_back({{}, std::move(p)});
  return r;
}

// The cut at byte 50 falls inside the first event's data line: 24 bytes of event line, 6 of "data:
// ", 9 up to the type value, then "response.cr". The content type is in mixed case with a charset
// parameter and must still be taken for an event stream.
TEST(RelaySmoke, SendsTheVerificationRequestAndAcceptsACompletedStream) {
  FakePlatform relay;
  const std::string stream = completed_stream();
  // Split inside an event, with the rest of the body held back: the
  // verification ends at the completion and does not wait for it.
  HttpReply reply = event_stream({stream.substr(0, 50), stream.substr(50), ": tail\n\n"},
                                 "Text/Event-Stream; charset=utf-8");
  // Longer than the 2 seconds given to the client below, so a client that read on to the tail
  // would time out and fail the test.
  reply.chunks.back().delay = std::chrono::seconds(5);
  relay.reply("POST", "/v1/responses", reply);
  auto r = relay.client(std::chrono::seconds(2)).relay_smoke(kKey, "gpt-x");
  EXPECT_TRUE(r.ok()) << r.error().to_string();
  const kovra_test::HttpRequest sent = relay.last();
  // Compared as text, so the order of the members counts as well as their values.
  EXPECT_EQ(sent.body, R"({"model":"gpt-x","input":"Reply exactly: OK","stream":true})");
  EXPECT_EQ(sent.header("accept"), "text/event-stream");
  EXPECT_EQ(sent.header("authorization"), std::string("Bearer ") + kKey);
  EXPECT_EQ(sent.header("content-type"), "application/json");
}

TEST(RelaySmoke, FailuresOfTheStreamTheReplyAndTheRelay) {
  const std::string created = sse("response.created", R"(,"response":{"id":"resp_9"})");
  std::string big(kovra_api::client::kVerificationReplyLimit + 1, ' ');
  struct Case {
    const char* what;
    HttpReply reply;
    ErrorCode code;  // Internal: passes
    // Null only in the passing rows. Each failing row must set it, because it is compared without
    // a null check.
    const char* message;
  };
  // Padding kResponse with limit minus its own length in spaces gives a body of exactly the limit,
  // which still passes; `big` is one byte longer and is refused. On a 500 reply the size error
  // wins over the status. A stream that stops between events and one that stops inside an event
  // have different messages.
  const Case cases[] = {
      {"plain JSON reply", json_reply(200, kResponse), ErrorCode::Internal, nullptr},
      {"plain JSON reply of exactly 1 MiB",
       json_reply(200,
                  std::string(kResponse) + std::string(kovra_api::client::kVerificationReplyLimit -
                                                           std::string(kResponse).size(),
                                                       ' ')),
       ErrorCode::Internal, nullptr},
      {"plain JSON reply too large", json_reply(200, big), ErrorCode::ApiError,
       "verification response exceeded the size limit"},
      {"error status too large", json_reply(500, big), ErrorCode::ApiError,
       "verification response exceeded the size limit"},
      {"stream too large", event_stream({created, ": " + big + "\n"}), ErrorCode::ApiError,
       "verification stream exceeded the size limit"},
      {"incomplete response",
       event_stream({created, sse("response.incomplete", R"(,"response":{"id":"resp_9"})")}),
       ErrorCode::ApiError, "Responses API did not complete the verification response"},
      {"stream ends early", event_stream({created}), ErrorCode::ApiError,
       "Responses stream ended before the verification response completed"},
      {"stream cut inside an event", event_stream({created, "data: {"}), ErrorCode::ApiError,
       "verification stream ended in an incomplete SSE frame"},
      {"DONE before completion", event_stream({created, "data: [DONE]\n\n"}), ErrorCode::ApiError,
       "Responses stream ended without a completed verification response"},
      {"unfinished plain reply",
       json_reply(200, R"({"id":"r","status":"in_progress","output_text":"OK"})"),
       ErrorCode::ApiError, "Responses API did not complete the verification response"},
      {"key rejected", json_reply(401, R"({"error":{"message":"invalid api key"}})"),
       ErrorCode::ApiKeyInvalid, "invalid api key"},
      {"group unavailable",
       json_reply(503, R"({"error":{"message":"no group is available for model gpt-x"}})"),
       ErrorCode::GroupOrModelUnavailable, "no group is available for model gpt-x"},
      {"error status with a successful envelope", json_reply(400, R"({"success":true,"data":1})"),
       ErrorCode::ApiError, "unexpected verification response"},
  };
  for (const Case& c : cases) {
    FakePlatform relay;
    relay.reply("POST", "/v1/responses", c.reply);
    auto r = relay.client().relay_smoke(kKey, "gpt-x");
    // Internal stands for success in this table; the remaining checks read r.error() and must be
    // skipped.
    if (c.code == ErrorCode::Internal) {
      EXPECT_TRUE(r.ok()) << c.what << ": " << r.error().to_string();
      continue;
    }
    ASSERT_FALSE(r.ok()) << c.what;
    EXPECT_EQ(r.error().code(), c.code) << c.what << ": " << r.error().to_string();
    EXPECT_EQ(r.error().message(), c.message) << c.what;
    // The reply's text must not travel along as a "body" parameter of the error.
    EXPECT_EQ(r.error().param("body"), nullptr) << c.what;
  }
}

TEST(RelaySmoke, TransportFailuresAndTheKeyInErrors) {
  FakePlatform relay;
  HttpReply echo = json_reply(400, std::string(R"({"error":{"message":"bad key )") + kKey + "\"}}");
  relay.reply("POST", "/v1/responses", echo);
  auto r = relay.client().relay_smoke(kKey, "gpt-x");
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message(), "bad key [REDACTED]");

  // The lone created event would also fail as an unfinished stream, but with ApiError.
  // NetworkUnreachable below therefore shows that the 200 ms limit struck before the 2 second
  // delay was over.
  HttpReply slow = event_stream({sse("response.created")});
  slow.delay = std::chrono::seconds(2);
  FakePlatform slow_relay;
  slow_relay.reply("POST", "/v1/responses", slow);
  auto timed_out = slow_relay.client(std::chrono::milliseconds(200)).relay_smoke(kKey, "gpt-x");
  ASSERT_FALSE(timed_out.ok());
  EXPECT_EQ(timed_out.error().code(), ErrorCode::NetworkUnreachable);
}

}  // namespace
