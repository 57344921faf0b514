/*
 * Runs the streaming check against a local HTTP server and compares error codes and messages
 * exactly. Single events first go through gemini_event, which yields an answered and a finished
 * flag or a refusal. verify_gemini must then see both flags over a whole reply, sent as an event
 * stream or as a JSON array. The later tests cover redirects, a closed port and certificate trust.
 */
#include "app/additional_clients/verify_gemini.h"

#include <chrono>
#include <fstream>

#include <gtest/gtest.h>

#include "app/additional_clients/probe.h"
#include "support/http_server.h"

namespace kovra_app::additional_clients {
namespace {

using kovra_core::ErrorCode;
using kovra_core::json::Json;
using kovra_test::HttpReply;
using kovra_test::HttpServer;
using namespace std::chrono_literals;

const char* kPath = "/v1beta/models/gemini-2.5-pro:streamGenerateContent";

TEST(GeminiEvent, Table) {
  struct Case {
    const char* doc;
    bool answered;
    bool finished;
    const char* refusal;  // nullptr: flags expected
  };
  // Text counts as an answer if it is not blank and its part is not marked as thought. A
  // finishReason of 7 is not a string and is ignored, while "MAX_TOKENS" is refused. A null error
  // is ignored, but blockReason refuses the event even when null and even beside an "OK" text.
  const Case cases[] = {
      {R"({"candidates":[{"content":{"parts":[{"text":"OK"}]},"finishReason":"STOP"}]})", true, true, nullptr},
      {R"({"candidates":[{"content":{"parts":[{"text":"OK"}]}}]})", true, false, nullptr},
      {R"({"candidates":[{"content":{"parts":[{"text":"OK","thought":true}]}}]})", false, false, nullptr},
      {R"({"candidates":[{"content":{"parts":[{"text":" \n"}]},"finishReason":7}]})", false, false, nullptr},
      {R"({"candidates":{}})", false, false, nullptr},
      {R"({"error":null})", false, false, nullptr},
      {R"({"candidates":[{"finishReason":"MAX_TOKENS"}]})", false, false, "Gemini 验证响应未正常完成。"},
      {R"({"error":{"code":400}})", false, false, "Gemini 返回错误或拦截了连接测试。"},
      {R"({"promptFeedback":{"blockReason":null},"candidates":[{"content":{"parts":[{"text":"OK"}]}}]})",
       false, false, "Gemini 返回错误或拦截了连接测试。"},
  };
  for (const Case& c : cases) {
    auto r = gemini_event(Json::parse(c.doc));
    if (c.refusal == nullptr) {
      ASSERT_TRUE(r.ok()) << c.doc;
      EXPECT_EQ(r->answered, c.answered) << c.doc;
      EXPECT_EQ(r->finished, c.finished) << c.doc;
    } else {
      ASSERT_FALSE(r.ok()) << c.doc;
      EXPECT_EQ(r.error().code(), ErrorCode::ApiError);
      EXPECT_EQ(r.error().message(), c.refusal);
    }
  }
}

HttpReply sse(std::vector<HttpReply::Chunk> chunks, std::string type = "text/event-stream") {
  HttpReply r;
  r.headers = {{"content-type", std::move(type)}};
  r.chunks = std::move(chunks);
  return r;
}

TEST(VerifyGemini, StopsAtTheFinishWhileTheStreamIsHeldOpen) {
  HttpServer server;
  server.on("POST", kPath, [](const kovra_test::HttpRequest& req) {
    EXPECT_EQ(req.header("x-goog-api-key"), "sk-test");
    auto body = Json::parse(req.body);
    EXPECT_EQ(body["contents"][0]["parts"][0]["text"], "Reply exactly: OK");
    // The answer and the finish arrive in separate events, so the flags have to carry over from
    // one to the next. The third chunk is held back for 60 seconds and is not JSON: waiting for it
    // would stall the test, and reading it would fail the check.
    return sse({{0ms, "data: {\"candidates\":[{\"content\":{\"parts\":[{\"text\":\"OK\"}]}}]}\n\n"},
                {0ms, "data: {\"candidates\":[{\"finishReason\":\"STOP\"}]}\n\n"},
                {60000ms, "data: not json\n\n"}});
  });
  // The URL ends in three slashes, yet the request must reach kPath, so trailing slashes have to
  // be dropped before the path is joined.
  EXPECT_TRUE(verify_gemini(server.url("/") + "//", "sk-test", "gemini-2.5-pro").ok());
}

TEST(VerifyGemini, RepliesAndFailures) {
  struct Case {
    HttpReply reply;
    ErrorCode code;  // Internal: success
    std::string message;
  };
  HttpReply array;
  array.headers = {{"content-type", "application/json"}};
  array.body = R"([{"candidates":[{"content":{"parts":[{"text":"OK"}]}}]},{"candidates":[{"finishReason":"STOP"}]}])";
  // The stream type is compared with its case here, so this reply is not read as events and ends
  // as an invalid response.
  HttpReply wrong_case = sse({{0ms, "data: {}\n\n"}}, "Text/Event-Stream");
  HttpReply big;
  big.headers = {{"content-type", "application/json"}};
  // One byte over 1 MiB (1048576 + 1). Spaces alone are not valid JSON either, so the expected
  // message shows that the size is judged first.
  big.body = std::string(1048577, ' ');
  HttpReply forbidden;
  forbidden.status = 403;
  HttpReply limited;
  limited.status = 429;
  HttpReply payment;
  payment.status = 402;
  // Of the bare statuses, 403 maps to an invalid key, 429 to a rate limit and 402 to the general
  // API error. A [DONE] marker gets no special treatment and is refused as an invalid event.
  const std::vector<Case> cases = {
      {array, ErrorCode::Internal, ""},
      {wrong_case, ErrorCode::ConfigAmbiguous, "Gemini 返回无效响应。"},
      {big, ErrorCode::ConfigAmbiguous, "Gemini 响应超出验证限制。"},
      {forbidden, ErrorCode::ApiKeyInvalid, "Gemini 原生流式接口验证失败（HTTP 403）"},
      {limited, ErrorCode::RateLimited, "Gemini 原生流式接口验证失败（HTTP 429）"},
      {payment, ErrorCode::ApiError, "Gemini 原生流式接口验证失败（HTTP 402）"},
      {sse({{0ms, "data: {\"candidates\":[{\"content\":{\"parts\":[{\"text\":\"OK\"}]}}]}\n\n"}}),
       ErrorCode::ApiError, "Gemini 流未包含完整的验证回答。"},
      {sse({{0ms, "data: [DONE]\n\n"}}), ErrorCode::ConfigAmbiguous, "Gemini 流式事件无效。"},
      {sse({{0ms, "data: " + std::string(1048576, 'x')}}), ErrorCode::ApiError,
       "Gemini 流式响应超出验证限制。"},
  };
  for (const Case& c : cases) {
    HttpServer server;
    server.on("POST", kPath, [&](const kovra_test::HttpRequest&) { return c.reply; });
    auto r = verify_gemini(server.url("/"), "sk", "gemini-2.5-pro");
    if (c.code == ErrorCode::Internal) {
      EXPECT_TRUE(r.ok()) << r.error().to_string();
    } else {
      ASSERT_FALSE(r.ok()) << c.message;
      EXPECT_EQ(r.error().code(), c.code) << c.message;
      EXPECT_EQ(r.error().message(), c.message);
    }
  }
}

TEST(VerifyGemini, RefusesPathModelsAndNeverFollowsRedirects) {
  // The slash in the model must be refused with its own message rather than a connection error;
  // names under .invalid do not resolve.
  auto r = verify_gemini("https://relay.invalid", "sk", "models/gemini-2.5-pro");
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message(), "Gemini 模型标识不能包含路径或特殊字符。");

  // target is declared before relay, so it outlives the handler that refers to it. A 307 asks the
  // client to repeat the POST at the new place, which would carry the request to another server;
  // the zero count shows that this does not happen.
  HttpServer target;
  HttpServer relay;
  relay.on("POST", kPath, [&](const kovra_test::HttpRequest&) {
    HttpReply moved;
    moved.status = 307;
    moved.headers = {{"location", target.url(kPath)}};
    return moved;
  });
  auto moved = verify_gemini(relay.url("/"), "sk", "gemini-2.5-pro");
  ASSERT_FALSE(moved.ok());
  EXPECT_EQ(moved.error().code(), ErrorCode::ApiError);
  EXPECT_EQ(target.count(kPath), 0u);

  auto down = verify_gemini("http://127.0.0.1:" + std::to_string(kovra_test::closed_port()), "sk",
                            "gemini-2.5-pro");
  ASSERT_FALSE(down.ok());
  EXPECT_EQ(down.error().code(), ErrorCode::NetworkUnreachable);
  EXPECT_EQ(down.error().message(), "Gemini 原生接口连接失败。");
}

// A line that answers over TLS with a certificate of an authority not
// trusted here is named as a certificate failure; trusting that authority
// lets the same check pass.
TEST(VerifyGemini, AnUntrustedCertificateIsNamedAsSuch) {
  const kovra_test::TlsIdentity identity = kovra_test::make_test_identity();
  HttpServer line(identity);
  line.on("POST", kPath, [](const kovra_test::HttpRequest&) {
    HttpReply reply;
    reply.headers = {{"content-type", "text/event-stream"}};
    reply.body = R"(data: {"candidates":[{"content":{"parts":[{"text":"OK"}]},"finishReason":"STOP"}]})" "\n\n";
    return reply;
  });
  const std::string ca = testing::TempDir() + "/verify-gemini-ca.pem";
  {
    // The inner scope closes the stream, so the certificate is fully written before a client reads
    // it.
    std::ofstream out(ca, std::ios::binary | std::ios::trunc);
    out << identity.cert_pem;
  }
  kovra_core::http::ClientOptions untrusted;
  untrusted.use_system_proxy = false;
  auto refused = verify_gemini(line.url("/"), "sk", "gemini-2.5-pro", untrusted);
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().code(), ErrorCode::NetworkUnreachable);
  EXPECT_EQ(refused.error().message(), kProbeCertificateMessage);
  ASSERT_NE(refused.error().param("reason"), nullptr);
  EXPECT_EQ(*refused.error().param("reason"), "certificate");

  // Copied from the refused options, so the CA file is the one difference between the failing and
  // the passing call.
  kovra_core::http::ClientOptions trusted = untrusted;
  trusted.ca_file = ca;
  EXPECT_TRUE(verify_gemini(line.url("/"), "sk", "gemini-2.5-pro", trusted).ok());
}

}  // namespace
}  // namespace kovra_app::additional_clients
