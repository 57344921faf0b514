/*
 * Drives the chat completions check against a local server and compares results by error code and
 * exact message. Reply gathers the state: event() sets answered and finished from one JSON
 * document or refuses it, and finish() succeeds when both are set. The verify() tests then send
 * whole JSON bodies, timed event streams and bare statuses from a handler on kPath. The last tests
 * cover certificate trust, redirects and a body that ends early.
 */
#include "app/additional_clients/verify_workbuddy.h"

#include <chrono>
#include <fstream>

#include <gtest/gtest.h>

#include "app/additional_clients/probe.h"
#include "support/http_server.h"
#include "support/temp_dir.h"

namespace kovra_app::additional_clients::workbuddy {
namespace {

using kovra_core::ErrorCode;
using kovra_core::json::Json;
using kovra_test::HttpReply;
using kovra_test::HttpRequest;
using kovra_test::HttpServer;
using namespace std::chrono_literals;

constexpr const char* kPath = "/v1/chat/completions";
// Marks a row that must succeed. No row can expect a real Internal error, since the loop would
// take it for a pass.
constexpr ErrorCode kPasses = ErrorCode::Internal;

TEST(WorkbuddyReply, Table) {
  struct Case {
    const char* doc;
    bool answered;
    bool finished;
    const char* refusal;  // nullptr: flags expected
  };
  // Index 1 is another choice and is skipped, even with a stop in it, while a missing index, -1
  // and 1.5 are still read. U+3000 is the ideographic space, so that text is blank and does not
  // count as an answer. A document that is an array, or a null error or finish_reason, sets no
  // flag and is not refused.
  const Case cases[] = {
      {R"({"choices":[{"index":0,"delta":{"content":"OK"},"finish_reason":"stop"}]})", true, true, nullptr},
      {R"({"choices":[{"message":{"content":"OK"},"finish_reason":"stop"}]})", true, true, nullptr},
      // "/delta/content" wins whenever it exists, even when not a string.
      {R"({"choices":[{"delta":{"content":null},"message":{"content":"OK"}}]})", false, false, nullptr},
      {R"({"choices":[{"index":1,"delta":{"content":"OK"},"finish_reason":"stop"}]})", false, false, nullptr},
      {R"({"choices":[{"index":-1,"delta":{"content":"OK"}}]})", true, false, nullptr},
      {R"({"choices":[{"index":1.5,"delta":{"content":"OK"}}]})", true, false, nullptr},
      {R"({"choices":[{"delta":{"content":" \u3000 "}}]})", false, false, nullptr},
      {R"({"choices":[{"finish_reason":null}],"error":null})", false, false, nullptr},
      {R"([1,2])", false, false, nullptr},
      {R"({"choices":[{"finish_reason":"length"}]})", false, false, "WorkBuddy 验证回答未正常完成。"},
      {R"({"error":{"message":"x"}})", false, false, "WorkBuddy 流式接口返回错误，请更换兼容模型或线路。"},
  };
  for (const Case& c : cases) {
    // The flags persist from one event to the next, so each row needs a new Reply or an earlier
    // row's answer would carry over.
    Reply reply;
    auto r = reply.event(Json::parse(c.doc));
    if (c.refusal == nullptr) {
      ASSERT_TRUE(r.ok()) << c.doc;
      EXPECT_EQ(reply.answered, c.answered) << c.doc;
      EXPECT_EQ(reply.finished, c.finished) << c.doc;
    } else {
      ASSERT_FALSE(r.ok()) << c.doc;
      EXPECT_EQ(r.error().code(), ErrorCode::ApiError);
      EXPECT_EQ(r.error().message(), c.refusal);
    }
  }
  EXPECT_EQ((Reply{true, false}).finish().error().message(), "WorkBuddy 流未包含完整的验证回答。");
  EXPECT_TRUE((Reply{true, true}).finish().ok());
}

HttpReply sse(std::vector<HttpReply::Chunk> chunks, std::string type = "text/event-stream") {
  HttpReply r;
  r.headers = {{"content-type", std::move(type)}};
  r.chunks = std::move(chunks);
  return r;
}

// kContent alone sets answered and kStop alone sets finished. A full reply needs both, joined in
// one chunk or split over two.
const std::string kContent = "data: {\"choices\":[{\"delta\":{\"content\":\"OK\"}}]}\n\n";
const std::string kStop = "data: {\"choices\":[{\"delta\":{},\"finish_reason\":\"stop\"}]}\n\n";

TEST(WorkbuddyVerify, ReturnsAtTheDoneMarkerWhileTheStreamIsHeldOpen) {
  HttpServer server;
  server.on("POST", kPath, [](const HttpRequest& req) {
    EXPECT_EQ(req.header("authorization"), "Bearer sk-wb");
    EXPECT_EQ(req.header("accept"), "text/event-stream");
    // The body is compared as text, so key order and spacing count too.
    EXPECT_EQ(req.body,
              R"({"model":"gpt-6-astra","messages":[{"role":"user","content":"Reply exactly: OK"}],)"
              R"("stream":true,"max_tokens":2048})");
    // The stop and the marker share one chunk, and the malformed event follows after 60 seconds;
    // the check must return without waiting for it.
    return sse({{0ms, kContent}, {0ms, kStop + "data: [DONE]\n\n"}, {60000ms, "data: {oops\n\n"}});
  });
  EXPECT_TRUE(verify(server.url("/") + "/", "sk-wb", "gpt-6-astra").ok());
}

TEST(WorkbuddyVerify, RepliesAndFailures) {
  struct Case {
    const char* name;
    HttpReply reply;
    ErrorCode code;  // kPasses: success
    std::string message;
  };
  HttpReply whole;
  whole.headers = {{"content-type", "application/json"}};
  whole.body = R"({"choices":[{"index":0,"message":{"role":"assistant","content":"OK"},"finish_reason":"stop"}]})";
  // Copies of the good reply keep its JSON content type, so the body alone decides the outcome.
  HttpReply not_json = whole;
  not_json.body = "OK";
  HttpReply big = whole;
  big.body = std::string(1048577, ' ');
  auto status = [](int s) {
    HttpReply r;
    r.status = s;
    return r;
  };
  // The marker may be missing if the stream closes after both content and stop, but a last event
  // without its blank line makes the stream incomplete. A marker that comes first ends the check
  // with no answer, though content would follow 60 seconds later. The stream type is matched
  // without regard to case and may carry a charset. 401 and 403 both mean an invalid key, 429 a
  // rate limit, and 402 and 502 the general error.
  const std::vector<Case> cases = {
      {"whole completion", whole, kPasses, ""},
      {"capitals and charset", sse({{0ms, kContent + kStop}}, "TEXT/Event-Stream; charset=utf-8"), kPasses, ""},
      {"end without marker", sse({{0ms, kContent}, {0ms, kStop}}), kPasses, ""},
      {"ends inside an event", sse({{0ms, kContent}, {0ms, "data: {\"choices\":[]}"}}), ErrorCode::ApiError,
       "WorkBuddy 流式响应不完整。"},
      {"marker before content", sse({{0ms, "data: [DONE]\n\n"}, {60000ms, kContent}}), ErrorCode::ApiError,
       "WorkBuddy 流未包含完整的验证回答。"},
      {"length finish", sse({{0ms, "data: {\"choices\":[{\"finish_reason\":\"length\"}]}\n\n"}}),
       ErrorCode::ApiError, "WorkBuddy 验证回答未正常完成。"},
      {"content only in choice 1",
       sse({{0ms, "data: {\"choices\":[{\"index\":1,\"delta\":{\"content\":\"OK\"}}]}\n\n" + kStop +
                      "data: [DONE]\n\n"}}),
       ErrorCode::ApiError, "WorkBuddy 流未包含完整的验证回答。"},
      {"event not JSON", sse({{0ms, "data: {oops\n\n"}}), ErrorCode::ApiError, "WorkBuddy 返回无效的流式事件。"},
      {"whole not JSON", not_json, ErrorCode::ApiError, "WorkBuddy 返回无效的 JSON 响应。"},
      {"whole too big", big, ErrorCode::ApiError, "WorkBuddy 验证响应过大。"},
      {"stream too big", sse({{0ms, "data: " + std::string(1048576, 'x')}}), ErrorCode::ApiError,
       "WorkBuddy 流式响应超出验证限制。"},
      {"401", status(401), ErrorCode::ApiKeyInvalid,
       "WorkBuddy Chat Completions 验证失败（HTTP 401），请使用支持此接口的模型。"},
      {"403", status(403), ErrorCode::ApiKeyInvalid,
       "WorkBuddy Chat Completions 验证失败（HTTP 403），请使用支持此接口的模型。"},
      {"402", status(402), ErrorCode::ApiError,
       "WorkBuddy Chat Completions 验证失败（HTTP 402），请使用支持此接口的模型。"},
      {"429", status(429), ErrorCode::RateLimited,
       "WorkBuddy Chat Completions 验证失败（HTTP 429），请使用支持此接口的模型。"},
      {"502", status(502), ErrorCode::ApiError,
       "WorkBuddy Chat Completions 验证失败（HTTP 502），请使用支持此接口的模型。"},
  };
  for (const Case& c : cases) {
    HttpServer server;
    server.on("POST", kPath, [&](const HttpRequest&) { return c.reply; });
    auto r = verify(server.url(""), "sk", "m");
    if (c.code == kPasses) {
      EXPECT_TRUE(r.ok()) << c.name << ": " << r.error().to_string();
    } else {
      ASSERT_FALSE(r.ok()) << c.name;
      EXPECT_EQ(r.error().code(), c.code) << c.name;
      EXPECT_EQ(r.error().message(), c.message) << c.name;
    }
  }
}

TEST(WorkbuddyVerify, HttpsWithATestCaAndNoRedirectCarriesTheKey) {
  const kovra_test::TlsIdentity identity = kovra_test::make_test_identity();
  kovra_test::TempDir dir;
  // The temporary stream is closed at the end of this statement, so the file is complete before
  // the client opens it.
  std::ofstream(dir / "ca.pem") << identity.cert_pem;
  kovra_core::http::ClientOptions trust;
  trust.ca_file = (dir / "ca.pem").string();

  HttpServer relay(identity);
  relay.on("POST", kPath, [](const HttpRequest&) { return sse({{0ms, kContent + kStop}}); });
  EXPECT_TRUE(verify(relay.url(""), "sk", "m", trust).ok());
  // Without the test CA the certificate is not trusted: no response, and
  // named as a certificate failure rather than a line that does not answer.
  auto untrusted = verify(relay.url(""), "sk", "m");
  ASSERT_FALSE(untrusted.ok());
  EXPECT_EQ(untrusted.error().code(), ErrorCode::NetworkUnreachable);
  EXPECT_EQ(untrusted.error().message(), kProbeCertificateMessage);

  // A 308 keeps the POST method and body, so following it would send the request on to target.
  // Counting connections is stricter than counting requests: target must not even be contacted. It
  // is declared before moved, whose handler refers to it.
  HttpServer target;
  HttpServer moved;
  moved.on("POST", kPath, [&](const HttpRequest&) {
    HttpReply r;
    r.status = 308;
    r.headers = {{"location", target.url(kPath)}};
    return r;
  });
  auto redirected = verify(moved.url(""), "sk", "m");
  ASSERT_FALSE(redirected.ok());
  EXPECT_EQ(redirected.error().code(), ErrorCode::ApiError);
  EXPECT_EQ(target.count(kPath), 0u);
  EXPECT_EQ(target.connections(), 0u);
}

TEST(WorkbuddyVerify, ABodyCutShortIsAnInterruption) {
  HttpServer server;
  server.on("POST", kPath, [](const HttpRequest&) {
    HttpReply r;
    r.headers = {{"content-type", "application/json"}};
    r.body = "{\"choices\":";
    // Announces 4096 bytes but sends 11, so the transfer breaks off. That has to surface as a
    // network error, not as the invalid JSON that the fragment would also be.
    r.announced_length = 4096;
    return r;
  });
  auto r = verify(server.url(""), "sk", "m");
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().code(), ErrorCode::NetworkUnreachable);
  EXPECT_EQ(r.error().message(), "WorkBuddy 流式响应中断。");
}

}  // namespace
}  // namespace kovra_app::additional_clients::workbuddy
