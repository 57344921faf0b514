// The Claude Messages verification: the stream checker on its own, event by
// event, and the whole request against relays on 127.0.0.1.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include "app/configuration/claude_stream.h"
#include "support/http_server.h"

namespace {

using namespace std::chrono_literals;
using kovra_api::streaming::SseEvent;
using kovra_app::configuration::verify_claude_messages;
using kovra_app::configuration::claude_stream::ClaudeMessageStream;
using kovra_core::ErrorCode;
using kovra_test::HttpReply;
using kovra_test::HttpRequest;
using kovra_test::HttpServer;

// The default expectation of the table below, and also the answer when a relay's stream simply
// ends too early.
constexpr const char* kStreamRefused =
    "Claude Messages 未返回完整有效的流式文字回复，尚不能确认模型可用。";
// Expected only when the events are complete and in order but the assembled text is blank, so the
// two messages tell a broken stream from an empty answer.
constexpr const char* kMessageRefused =
    "Claude Messages 未返回完整有效的文字回复，尚不能确认模型可用。";

std::string start() {
  return R"({"type":"message_start","message":{"type":"message","role":"assistant","id":"msg_1","content":[],"stop_reason":null}})";
}
// Only a text block carries a text member. For "thinking" the result holds just
// {"type":"thinking"}, which is enough for the checker to open a block that gives no text.
std::string block_start(int index, const std::string& type = "text") {
  if (type == "text") {
    return R"({"type":"content_block_start","index":)" + std::to_string(index) +
           R"(,"content_block":{"type":"text","text":""}})";
  }
  return R"({"type":"content_block_start","index":)" + std::to_string(index) +
         R"(,"content_block":{"type":")" + type + R"("}})";
}
// The text is pasted between the quotes without JSON escaping, so callers must pass text that
// holds no quote, backslash or control character.
std::string text_delta(int index, const std::string& text) {
  return R"({"type":"content_block_delta","index":)" + std::to_string(index) +
         R"(,"delta":{"type":"text_delta","text":")" + text + R"("}})";
}
// A delta that belongs to a non-text block: it must be accepted in sequence, yet the reply still
// needs a later text block to pass.
std::string other_delta(int index) {
  return R"({"type":"content_block_delta","index":)" + std::to_string(index) +
         R"(,"delta":{"type":"thinking_delta","thinking":"hmm"}})";
}
std::string block_stop(int index) {
  return R"({"type":"content_block_stop","index":)" + std::to_string(index) + "}";
}
std::string delta(const std::string& reason) {
  return R"({"type":"message_delta","delta":{"stop_reason":")" + reason + R"("}})";
}
std::string stop() { return R"({"type":"message_stop"})"; }

// Takes the first "type" in the text, so the outer type must be written before any nested one, as
// the builders above do. For {"type":"message_stop"} the match is at 1, the value starts at 1 + 8
// = 9 (the length of the searched text is 8), and it runs to the next quote. Text without a type
// gives an empty name.
std::string type_of(const std::string& data) {
  const auto at = data.find("\"type\":\"");
  if (at == std::string::npos) return {};
  const auto from = at + 8;
  return data.substr(from, data.find('"', from) - from);
}

// Named events as a relay sends them.
std::vector<SseEvent> named(const std::vector<std::string>& datas) {
  std::vector<SseEvent> out;
  for (const std::string& d : datas) {
    // The end marker is not JSON and has no type to take a name from, so it goes in as an event
    // without a name.
    if (d == "[DONE]") {
      out.push_back({std::nullopt, d});
    } else {
      out.push_back({type_of(d), d});
    }
  }
  return out;
}

// The text comes in two deltas, "O" and "K", so the checker has to collect more than one piece for
// the same block. Callers extend or replay this list, which ends with message_stop.
std::vector<std::string> good_reply() {
  return {start(), block_start(0), text_delta(0, "O"), text_delta(0, "K"), block_stop(0),
          delta("end_turn"), stop()};
}

struct StreamCase {
  const char* name;
  std::vector<SseEvent> events;
  bool passes;
  // Read only for cases with passes set to false; a case that leaves it out expects the stream
  // message.
  const char* message = kStreamRefused;  // when refused
};

// Each case is a whole event sequence with a verdict. It does not matter here whether feed refuses
// an event or finish refuses the end state, since both must give the same code and message.
TEST(ClaudeMessageStream, Table) {
  // The first list is taken by value and extended, so the caller's list stays as it was and calls
  // can be nested.
  auto with = [](std::vector<std::string> a, const std::vector<std::string>& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
  };
  // Two entries are completed after the list by position, numbers 8 and 10 counted from 0. A case
  // inserted before them shifts those positions, so add new cases at the end or adjust the two
  // numbers.
  std::vector<StreamCase> cases = {
      {"plain text reply", named(good_reply()), true},
      {"thinking then text",
       named({start(), block_start(0, "thinking"), other_delta(0), block_stop(0), block_start(1),
              text_delta(1, "OK"), block_stop(1), delta("stop_sequence"), stop()}),
       true},
      {"white-space-only text",
       named({start(), block_start(0), text_delta(0, "  "), block_stop(0), delta("end_turn"), stop()}),
       false, kMessageRefused},
      {"max_tokens refused",
       named({start(), block_start(0), text_delta(0, "OK"), block_stop(0), delta("max_tokens")}), false},
      {"delta for a block never started", named({start(), text_delta(0, "OK")}), false},
      {"delta after the block stopped",
       named({start(), block_start(0), block_stop(0), text_delta(0, "OK")}), false},
      {"indexes 1 then 0 assembled in order",
       named({start(), block_start(1), text_delta(1, "B"), block_start(0), text_delta(0, "A"),
              block_stop(1), block_stop(0), delta("end_turn"), stop()}),
       true},
      {"name differs from the type", {{"message_start", R"({"type":"ping"})"}}, false},
      {"events without names are judged by type", {}, true},
      {"[DONE] before message_stop", named({start(), "[DONE]"}), false},
      {"[DONE] and ping after completion", named(good_reply()), true},
      {"unknown type ignored before completion",
       named(with({start(), R"({"type":"vendor_note"})"}, with({block_start(0), text_delta(0, "OK"), block_stop(0)}, {delta("end_turn"), stop()}))),
       true},
      {"unknown type refused after completion", named(with(good_reply(), {R"({"type":"vendor_note"})"})), false},
      {"error event", named({start(), R"({"type":"error","error":{"type":"overloaded"}})"}), false},
      {"error member on another event", named({start(), R"({"type":"ping","error":{"x":1}})"}), false},
      {"message_delta before blocks stopped",
       named({start(), block_start(0), text_delta(0, "OK"), delta("end_turn")}), false},
      {"stops without message_stop", named({start(), block_start(0), text_delta(0, "OK"), block_stop(0), delta("end_turn")}), false},
      {"second message_start", named({start(), start()}), false},
      {"not JSON", {{std::nullopt, "{oops"}}, false},
      {"negative index", named({start(), R"({"type":"content_block_start","index":-1,"content_block":{"type":"text","text":""}})"}), false},
  };
  // Fills "events without names are judged by type": the same good reply, but with no event name,
  // so the type inside the data is all the checker has to go on.
  for (const std::string& d : good_reply()) cases[8].events.push_back({std::nullopt, d});
  // Ping and [DONE] after completion are accepted.
  cases[10].events.push_back({"ping", R"({"type":"ping"})"});
  // The spaces are deliberate: the end marker must be recognised with white space around it.
  cases[10].events.push_back({std::nullopt, " [DONE] "});

  for (const StreamCase& c : cases) {
    // The checker keeps state between events, such as open blocks and completion, so every case
    // needs a new one.
    ClaudeMessageStream stream;
    kovra_core::Result<void> r;
    for (const SseEvent& e : c.events) {
      r = stream.feed(e);
      // Stops at the first refusal; feeding on would overwrite r, and a later accepted event could
      // hide the error.
      if (!r.ok()) break;
    }
    // finish catches sequences in which no single event is wrong but the end is missing, such as a
    // reply that stops after message_delta. It is skipped after a refusal so that the first error
    // is the one compared.
    if (r.ok()) r = stream.finish();
    EXPECT_EQ(r.ok(), c.passes) << c.name;
    // Error details are compared only when a refusal was expected; a good case refused by mistake
    // is already reported by the line above.
    if (!r.ok() && !c.passes) {
      EXPECT_EQ(r.error().code(), ErrorCode::ApiError) << c.name;
      EXPECT_EQ(r.error().message(), c.message) << c.name;
    }
  }
}

// The blank line after each data line ends the SSE frame. The name always equals the type here, so
// name mismatches can only be tested in the table above.
std::string sse(const std::vector<std::string>& datas) {
  std::string out;
  for (const std::string& d : datas) out += "event: " + type_of(d) + "\ndata: " + d + "\n\n";
  return out;
}

HttpReply stream_reply(std::string body, std::string content_type = "text/event-stream") {
  HttpReply r;
  r.headers = {{"Content-Type", std::move(content_type)}};
  r.body = std::move(body);
  return r;
}

kovra_api::client::ApiClient client_for(const std::string& base,
                                        std::chrono::milliseconds timeout = 30s) {
  kovra_api::client::ApiClientOptions options;
  options.http.use_system_proxy = false;
  options.http.timeout = timeout;
  return kovra_api::client::ApiClient::create(base, base, options).value();
}

TEST(VerifyClaudeMessages, SendsTheFixedRequestAndAcceptsAGoodStream) {
  HttpServer relay;
  HttpRequest seen;
  // The handler keeps just the latest request. The checks read it after the call has returned, and
  // those after the loop see the request made with the last base.
  relay.on("POST", "/v1/messages", [&](const HttpRequest& r) {
    seen = r;
    // Mixed case and a charset parameter on purpose: the media type must be compared without
    // regard to either.
    return stream_reply(sse(good_reply()), "Text/Event-Stream; charset=utf-8");
  });
  const auto api = client_for(relay.url(""));
  // No slash, one slash and two slashes at the end of the base must all lead to the same path,
  // with no doubled slash before v1.
  for (const std::string& base : {relay.url(""), relay.url("/"), relay.url("//")}) {
    auto r = verify_claude_messages(api, base, "kv-secret", "claude-x");
    EXPECT_TRUE(r.ok()) << base << " " << (r.ok() ? "" : r.error().to_string());
    EXPECT_EQ(seen.path, "/v1/messages");
  }
  // Compared as text, not as parsed JSON, so a change in member order or spacing fails here too.
  EXPECT_EQ(seen.body,
            R"({"model":"claude-x","max_tokens":32,"stream":true,"messages":[{"role":"user","content":"Reply OK"}]})");
  EXPECT_EQ(seen.header("authorization"), "Bearer kv-secret");
  EXPECT_EQ(seen.header("anthropic-version"), "2023-06-01");
  EXPECT_EQ(seen.header("accept"), "text/event-stream");
  EXPECT_TRUE(seen.header("user-agent").has_value());
}

TEST(VerifyClaudeMessages, StopsReadingWhenTheStreamIsComplete) {
  HttpServer relay;
  relay.on("POST", "/v1/messages", [](const HttpRequest&) {
    HttpReply r = stream_reply("");
    // The full reply arrives at once and the next chunk only after 60 seconds, so the call can
    // return early only by stopping at message_stop rather than at the end of the body.
    r.chunks = {{0ms, sse(good_reply())}, {60s, "event: ping\ndata: {\"type\":\"ping\"}\n\n"}};
    return r;
  });
  // The overall limit is longer than the test runner's: a wait for the held
  // stream would fail the test by time-out rather than pass.
  const auto api = client_for(relay.url(""), 600s);
  auto r = verify_claude_messages(api, relay.url(""), "k", "m");
  EXPECT_TRUE(r.ok()) << r.error().to_string();
}

TEST(VerifyClaudeMessages, StatusContentTypeAndSizeFailures) {
  HttpServer relay;
  // The handler reads these three variables by reference for every request, so each step below
  // sets up its reply by assigning to them before it calls.
  int status = 200;
  std::string content_type = "text/event-stream";
  std::string body;
  relay.on("POST", "/v1/messages", [&](const HttpRequest&) {
    HttpReply r = stream_reply(body, content_type);
    r.status = status;
    return r;
  });
  const auto api = client_for(relay.url(""));
  struct Case {
    int status;
    ErrorCode code;
  };
  // 401 and 403 both count as a bad key, 402 and 429 have their own codes, and the remaining
  // statuses fall back to ApiError. The body is empty throughout, so the status alone decides.
  for (const Case& c : {Case{401, ErrorCode::ApiKeyInvalid}, Case{403, ErrorCode::ApiKeyInvalid},
                        Case{402, ErrorCode::QuotaInsufficient}, Case{429, ErrorCode::RateLimited},
                        Case{404, ErrorCode::ApiError}, Case{500, ErrorCode::ApiError},
                        Case{503, ErrorCode::ApiError}}) {
    status = c.status;
    auto r = verify_claude_messages(api, relay.url(""), "k", "m");
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().code(), c.code) << c.status;
    EXPECT_EQ(r.error().message(),
              "Claude Messages 验证失败（HTTP " + std::to_string(c.status) + "）");
  }
  status = 200;
  // The body is a good stream each time, so only the type can cause the refusal. The second value
  // shows that a matching prefix is not enough, the third that a trailing control byte is not
  // trimmed away.
  for (const char* type : {"application/json", "text/event-streams", "text/event-stream\x01"}) {
    content_type = type;
    body = sse(good_reply());
    auto r = verify_claude_messages(api, relay.url(""), "k", "m");
    ASSERT_FALSE(r.ok()) << type;
    EXPECT_EQ(r.error().message(),
              "网关未返回 Claude 流式响应（text/event-stream），请检查线路或上游协议。");
  }
  // The loop above leaves its last refused type behind; without this reset the next calls would
  // fail on the type and never reach the body checks.
  content_type = "text/event-stream";
  // Over 1 MiB before the stream completes.
  body = sse({start()}) + ": " + std::string(1 << 20, 'x') + "\n\n";
  // The filler starts with a colon, which makes it an SSE comment that carries no event. With 1 <<
  // 20 = 1048576 filler bytes plus the start event, the body passes 1 MiB and size is the only
  // ground for refusal.
  auto big = verify_claude_messages(api, relay.url(""), "k", "m");
  ASSERT_FALSE(big.ok());
  EXPECT_EQ(big.error().message(), "verification stream exceeded the size limit");
  // Cut inside an event.
  body = sse({start()}) + "data: {\"type\"";
  // The last data line has no closing blank line, so the frame is reported as incomplete instead
  // of its half JSON being judged.
  auto cut = verify_claude_messages(api, relay.url(""), "k", "m");
  ASSERT_FALSE(cut.ok());
  EXPECT_EQ(cut.error().message(), "verification stream ended in an incomplete SSE frame");
  // Ends without message_stop.
  body = sse({start(), block_start(0), text_delta(0, "OK"), block_stop(0)});
  // Here all frames are whole but message_delta and message_stop are absent, so the refusal comes
  // from the event checker and carries its message.
  auto open = verify_claude_messages(api, relay.url(""), "k", "m");
  ASSERT_FALSE(open.ok());
  EXPECT_EQ(open.error().message(), kStreamRefused);
}

// A 307 keeps the method and body, so a client that followed it would post the keyed request to a
// second server. That server would answer with a good stream, which means following the redirect
// would show up as success.
TEST(VerifyClaudeMessages, KeyedRequestFollowsNoRedirect) {
  HttpServer other;
  other.on("POST", "/v1/messages",
           [](const HttpRequest&) { return stream_reply(sse(good_reply())); });
  HttpServer relay;
  relay.on("POST", "/v1/messages", [&](const HttpRequest&) {
    HttpReply r;
    r.status = 307;
    r.headers = {{"Location", other.url("/v1/messages")}};
    return r;
  });
  auto r = verify_claude_messages(client_for(relay.url("")), relay.url(""), "kv-secret", "m");
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().code(), ErrorCode::ApiError);
  // The refusal alone would not prove that nothing was sent; the count shows that the second
  // server got no request.
  EXPECT_EQ(other.count("/v1/messages"), 0u);
}

// A socket that listens and never accepts: the connection opens in the
// kernel's backlog and no reply ever comes.
class SilentListener {
 public:
  SilentListener() {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    // Zeroed, so the port is 0 and the kernel picks a free one.
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    EXPECT_EQ(::listen(fd_, 8), 0);
    // getsockname reads the buffer size from len and writes the used size back, so it must be set
    // first. The call is what reveals the chosen port.
    socklen_t len = sizeof addr;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
  }
  ~SilentListener() { ::close(fd_); }
  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_); }

 private:
  int fd_ = -1;
  std::uint16_t port_ = 0;
};

TEST(VerifyClaudeMessages, UnreachableAndTimedOutLinesAreNetworkFailures) {
  const std::string dead = "http://127.0.0.1:" + std::to_string(kovra_test::closed_port());
  auto refused = verify_claude_messages(client_for(dead), dead, "kv-secret", "m");
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().code(), ErrorCode::NetworkUnreachable);
  EXPECT_EQ(refused.error().message(), "Claude Messages 验证请求无法连接");

  SilentListener silent;
  // The connection itself succeeds, so the failure can only come from the 300 ms limit. It must
  // map to the same code as the refused connection above.
  auto timed_out = verify_claude_messages(client_for(silent.url(), 300ms), silent.url(), "k", "m");
  ASSERT_FALSE(timed_out.ok());
  EXPECT_EQ(timed_out.error().code(), ErrorCode::NetworkUnreachable);
  EXPECT_EQ(timed_out.error().to_json_text().find("kv-secret"), std::string::npos);
}

}  // namespace
