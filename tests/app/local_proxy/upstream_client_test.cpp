// The proxy's upstream client against real loopback servers, plain and TLS.
#include <gtest/gtest.h>

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <mutex>
#include <future>
#include <optional>
#include <thread>

#include "app/local_proxy/loop.h"
#include "app/local_proxy/upstream_client.h"
#include "support/http_server.h"
#include "support/temp_dir.h"

namespace kovra_app::local_proxy {
namespace {

namespace http = kovra_core::http;
using kovra_test::HttpReply;
using kovra_test::HttpRequest;
using kovra_test::HttpServer;

struct Exchange {
  kovra_core::Result<http::StreamResult> result = http::StreamResult{};
  std::vector<std::string> pieces;
  std::string body() const {
    std::string all;
    for (const auto& p : pieces) all += p;
    return all;
  }
};

Exchange run(const UpstreamClient& client, http::Request request, const kovra_core::runtime::CancelToken* cancel = nullptr,
             std::function<void()> on_piece = {}) {
  Exchange out;
  out.result = client.stream(
      request, [](const http::ResponseHead&) { return true; },
      [&](std::string_view piece) {
        out.pieces.emplace_back(piece);
        if (on_piece) on_piece();
        return true;
      },
      cancel);
  return out;
}

std::optional<http::Failure> failure(const Exchange& e) {
  if (e.result) return std::nullopt;
  return http::failure_of(e.result.error());
}

http::ClientOptions direct() {
  http::ClientOptions o;
  o.use_system_proxy = false;
  return o;
}

class ProxyUpstreamClientTest : public ::testing::TestWithParam<bool> {
 protected:
  bool tls() const { return GetParam(); }
  std::unique_ptr<HttpServer> server() {
    if (!tls()) return std::make_unique<HttpServer>();
    identity_ = kovra_test::make_test_identity();
    std::ofstream(dir_.path() / "ca.pem") << identity_.cert_pem;
    return std::make_unique<HttpServer>(identity_);
  }
  http::ClientOptions options() {
    auto o = direct();
    if (tls()) o.ca_file = (dir_.path() / "ca.pem").string();
    return o;
  }

  kovra_test::TempDir dir_;
  kovra_test::TlsIdentity identity_;
};

TEST_P(ProxyUpstreamClientTest, StreamsPiecesAndKeepsTheConnection) {
  auto upstream = server();
  HttpRequest seen;
  upstream->on("POST", "/v1/chat/completions", [&](const HttpRequest& req) {
    seen = req;
    HttpReply reply;
    reply.headers = {{"content-type", "text/event-stream"}, {"x-request-id", "r1"}};
    reply.chunks = {{{}, "data: 1\n\n"}, {std::chrono::milliseconds(20), "data: 2\n\n"}};
    return reply;
  });
  UpstreamClient client(options());
  for (int i = 0; i < 3; ++i) {
    auto request = http::Request::post(upstream->url("/v1/chat/completions?x=1"), R"({"a":1})");
    request.headers.add("authorization", "Bearer k");
    const auto e = run(client, request);
    ASSERT_TRUE(e.result) << e.result.error().message();
    EXPECT_EQ(e.result->status, 200);
    EXPECT_EQ(e.result->headers.get("x-request-id"), "r1");
    EXPECT_EQ(e.body(), "data: 1\n\ndata: 2\n\n");
    // Each piece is handed on as it arrives, not gathered.
    EXPECT_GE(e.pieces.size(), 2u);
    EXPECT_EQ(e.result->timing.connection_reused, i > 0);
  }
  EXPECT_EQ(upstream->connections(), 1u);
  EXPECT_EQ(client.idle_connections(), 1u);
  EXPECT_EQ(seen.body, R"({"a":1})");
  EXPECT_EQ(seen.query, "x=1");
  EXPECT_EQ(seen.header("authorization"), "Bearer k");
  EXPECT_EQ(seen.header("content-length"), "7");
}

// A body given as pieces reaches the upstream whole and in order, with its
// whole length: pieces empty or not, and pieces far larger than a socket
// takes at once, so that a write ends inside one of them and the next goes
// on from there. The general client (a connect-to applies) gets it joined.
TEST_P(ProxyUpstreamClientTest, ABodyInPiecesReachesTheUpstreamWhole) {
  auto upstream = server();
  std::vector<std::string> seen;
  upstream->on("POST", "/v1/x", [&](const HttpRequest& req) {
    seen.push_back(req.body + "|" + req.header("content-length").value_or("none"));
    HttpReply reply;
    reply.body = "ok";
    return reply;
  });
  const std::string big_a(3u << 20, 'a');
  const std::string big_b((1u << 20) + 7, 'b');
  const std::vector<std::vector<std::string_view>> cases = {
      {R"({"model":)", R"("m")", R"(,"n":1})"},
      {"", R"({"a")", "", ":", "", "1}", ""},
      {big_a, "x", big_b, big_a},
      {"{}"},
  };
  // Over TLS the connect-to's host would need a certificate of its own.
  for (const bool general : tls() ? std::vector<bool>{false} : std::vector<bool>{false, true}) {
    auto o = options();
    if (general) o.connect_to.push_back({"upstream.test", 80, "127.0.0.1", upstream->port()});
    UpstreamClient client(o);
    for (const auto& pieces : cases) {
      std::string whole;
      for (const auto piece : pieces) whole.append(piece);
      seen.clear();
      const auto url =
          general ? std::string("http://upstream.test:80/v1/x") : upstream->url("/v1/x");
      const auto request = http::Request::post(url, "not sent");
      const auto result = client.stream(
          request, pieces, [](const http::ResponseHead&) { return true; },
          [](std::string_view) { return true; });
      ASSERT_TRUE(result) << result.error().message();
      ASSERT_EQ(seen.size(), 1u);
      EXPECT_TRUE(seen[0] == whole + "|" + std::to_string(whole.size()))
          << "general " << general << ", " << pieces.size() << " pieces of " << whole.size()
          << " bytes";
    }
  }
}

// A reply of known length comes whole however many reads it takes, and its
// connection is kept; one that ends before its length is a failed
// connection, not kept.
TEST_P(ProxyUpstreamClientTest, AReplyOfKnownLengthComesWholeOrFails) {
  auto upstream = server();
  std::string big(300'000, 'x');
  for (std::size_t i = 0; i < big.size(); i += 997) big[i] = static_cast<char>('a' + i % 26);
  upstream->on("POST", "/whole", [&](const HttpRequest&) {
    HttpReply reply;
    reply.headers = {{"content-type", "application/json"}};
    reply.body = big;
    return reply;
  });
  upstream->on("POST", "/short", [](const HttpRequest&) {
    HttpReply reply;
    reply.body = std::string(5000, 'y');
    reply.announced_length = 90'000;
    return reply;
  });
  UpstreamClient client(options());
  for (int i = 0; i < 2; ++i) {
    const auto e = run(client, http::Request::post(upstream->url("/whole"), "{}"));
    ASSERT_TRUE(e.result) << e.result.error().message();
    EXPECT_EQ(e.body(), big);
    EXPECT_EQ(e.result->body_bytes, big.size());
    EXPECT_EQ(e.result->timing.connection_reused, i > 0);
  }
  EXPECT_EQ(client.idle_connections(), 1u);
  const auto cut = run(client, http::Request::post(upstream->url("/short"), "{}"));
  EXPECT_EQ(failure(cut), http::Failure::Connection);
  EXPECT_EQ(cut.body(), std::string(5000, 'y'));
  EXPECT_EQ(client.idle_connections(), 0u);
}

TEST_P(ProxyUpstreamClientTest, CancellationEndsAStalledReplyPromptly) {
  auto upstream = server();
  upstream->on("POST", "/slow", [](const HttpRequest&) {
    HttpReply reply;
    reply.chunks = {{{}, "first"}, {std::chrono::milliseconds(20'000), "never"}};
    return reply;
  });
  UpstreamClient client(options());
  kovra_core::runtime::CancelToken token;
  std::thread canceller;
  const auto e = run(client, http::Request::post(upstream->url("/slow"), "{}"), &token, [&] {
    if (!canceller.joinable()) canceller = std::thread([&] { token.cancel(); });
  });
  canceller.join();
  EXPECT_EQ(failure(e), http::Failure::Cancelled);
  EXPECT_EQ(e.body(), "first");
  EXPECT_EQ(client.idle_connections(), 0u);
}

INSTANTIATE_TEST_SUITE_P(PlainAndTls, ProxyUpstreamClientTest, ::testing::Bool(),
                         [](const auto& info) { return info.param ? "Tls" : "Plain"; });

TEST(ProxyUpstreamClient, FailuresCarryTheirKind) {
  HttpServer upstream;
  upstream.on("POST", "/big", [](const HttpRequest&) {
    HttpReply reply;
    reply.body = std::string(100, 'x');
    return reply;
  });
  const auto tls = kovra_test::make_test_identity();
  HttpServer untrusted(tls);
  untrusted.on("POST", "/x", [](const HttpRequest&) { return HttpReply{}; });

  struct Case {
    const char* name;
    std::string url;
    std::size_t limit;
    http::Failure kind;
  } cases[] = {
      {"refused", "http://127.0.0.1:" + std::to_string(kovra_test::closed_port()) + "/x", 1000,
       http::Failure::Connect},
      {"unknown host", "http://nowhere.invalid/x", 1000, http::Failure::Resolve},
      // A certificate no trusted root signed.
      {"untrusted", untrusted.url("/x"), 1000, http::Failure::Tls},
      {"declared length over the limit", upstream.url("/big"), 99, http::Failure::BodyTooLarge},
      {"bad scheme", "ftp://127.0.0.1/x", 1000, http::Failure::InvalidRequest},
  };
  UpstreamClient client(direct());
  for (const auto& c : cases) {
    auto request = http::Request::post(c.url, "{}");
    request.max_body_bytes = c.limit;
    EXPECT_EQ(failure(run(client, request)), c.kind) << c.name;
  }
  auto bad = http::Request::post(upstream.url("/big"), "{}");
  bad.headers.add("x-note", "a\r\nInjected: 1");
  EXPECT_EQ(failure(run(client, bad)), http::Failure::InvalidRequest);
  EXPECT_EQ(upstream.count("/big"), 1u);
}

// A request's head: the client's defaults first unless the request has its
// own, the request's fields but those that frame the message, then the
// client's user agent and an accept where neither was given.
TEST(ProxyUpstreamClient, HeadsCarryDefaultsAndTheRequestsOwnFields) {
  HttpServer upstream;
  std::vector<std::pair<std::string, std::string>> seen;
  upstream.on("POST", "/x", [&](const HttpRequest& req) {
    seen = req.headers;
    return HttpReply{};
  });
  auto options = direct();
  options.default_headers = http::Headers{{"X-Default", "d"}, {"accept", "a/b"}, {"Connection", "x"}};
  options.user_agent = "UA/1";
  const UpstreamClient client(options);
  const std::string host = upstream.url("").substr(std::string("http://").size());
  using Fields = std::vector<std::pair<std::string, std::string>>;
  const struct {
    const char* name;
    http::Headers fields;
    Fields want;
  } cases[] = {
      {"its own accept", {{"Accept", "x/y"}, {"connection", "close"}, {"Transfer-Encoding", "chunked"}},
       {{"Host", host}, {"X-Default", "d"}, {"Accept", "x/y"}, {"User-Agent", "UA/1"}, {"Content-Length", "2"}}},
      {"its own agent", {{"user-agent", "me"}},
       {{"Host", host}, {"X-Default", "d"}, {"accept", "a/b"}, {"user-agent", "me"}, {"Content-Length", "2"}}},
  };
  for (const auto& c : cases) {
    auto request = http::Request::post(upstream.url("/x"), "{}");
    request.headers = c.fields;
    ASSERT_TRUE(run(client, request).result) << c.name;
    EXPECT_EQ(seen, c.want) << c.name;
  }
  // Without defaults, the client's own agent and an accept of any type.
  const UpstreamClient plain(direct());
  ASSERT_TRUE(run(plain, http::Request::post(upstream.url("/x"), "{}")).result);
  EXPECT_EQ(seen, (Fields{{"Host", host},
                          {"Content-Type", "application/json"},
                          {"User-Agent", http::default_user_agent()},
                          {"Accept", "*/*"},
                          {"Content-Length", "2"}}));
}

// A field is written as it goes out, unless it would break the head: a
// line break or NUL anywhere in its value, or a name that is no token.
TEST(ProxyUpstreamClient, FieldsThatWouldBreakAHeadAreRefused) {
  using namespace std::string_view_literals;
  const std::string_view broken[] = {
      "a\rb"sv, "0123456\n"sv, "0123456789\rabcdef"sv, "01234567\r"sv, "0123456789abcdef\0"sv, "0123456789abcdefgh\n"sv, "\0"sv,
  };
  for (const auto value : broken) {
    HeadFields fields;
    fields.add("x-a", {"ok ", value});
    EXPECT_TRUE(fields.bad()) << value.size();
  }
  for (const auto name : {"bad name"sv, ""sv, "x:y"sv}) {
    HeadFields fields;
    fields.add(name, "v");
    EXPECT_TRUE(fields.bad()) << name;
  }
  HeadFields fields;
  fields.add("x-a", "\t0123456789abcdefghij \x7f\xff");
  fields.add("Content-Length", "5");
  fields.add("authorization", {"Bearer ", "k"});
  EXPECT_FALSE(fields.bad());
  EXPECT_EQ(fields.text(), "x-a: \t0123456789abcdefghij \x7f\xff\r\nauthorization: Bearer k\r\n");
  EXPECT_TRUE(fields.has("Authorization"));
  EXPECT_FALSE(fields.has("content-length"));
}

// A server that answers one request per connection with `reply` and then
// closes the connection without saying so, as servers do with idle
// connections; or, holding, keeps it open until the client leaves.
class ClosingServer {
 public:
  explicit ClosingServer(std::string reply = "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok", bool hold = false)
      : reply_(std::move(reply)), hold_(hold) {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in at{};
    at.sin_family = AF_INET;
    at.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd_, reinterpret_cast<sockaddr*>(&at), sizeof at);
    ::listen(fd_, 8);
    socklen_t len = sizeof at;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&at), &len);
    port_ = ntohs(at.sin_port);
    thread_ = std::thread([this] {
      for (;;) {
        const int c = ::accept(fd_, nullptr, nullptr);
        if (c < 0) return;
        ++accepted_;
        std::string got;
        char buf[4096];
        while (got.find("\r\n\r\n") == std::string::npos) {
          const auto n = ::recv(c, buf, sizeof buf, 0);
          if (n <= 0) break;
          got.append(buf, static_cast<std::size_t>(n));
        }
        if (got.find("\r\n\r\n") != std::string::npos) ::send(c, reply_.data(), reply_.size(), MSG_NOSIGNAL);
        while (hold_ && ::recv(c, buf, sizeof buf, 0) > 0) {
        }
        ::close(c);
      }
    });
  }
  ~ClosingServer() {
    ::shutdown(fd_, SHUT_RDWR);
    ::close(fd_);
    thread_.join();
  }
  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_) + "/x"; }
  int accepted() const { return accepted_; }

 private:
  std::string reply_;
  bool hold_;
  int fd_;
  std::uint16_t port_ = 0;
  std::atomic<int> accepted_{0};
  std::thread thread_;
};

// Runs `work` as a task of `loops` (as the proxy's connections do), each
// call in a task of its own, and waits for it.
void on_loop(loop::Loops& loops, const std::function<void()>& work) {
  std::promise<void> done;
  loops.each([&] {
    work();
    done.set_value();
  });
  done.get_future().wait();
}

TEST(ProxyUpstreamClient, AKeptConnectionClosedMeanwhileIsReplacedUnseen) {
  // Off a loop, and on one, where the idle connection's socket stays in the
  // loop's epoll set and its hang-up is seen there while nobody waits.
  for (const bool looped : {false, true}) {
    ClosingServer upstream;
    UpstreamClient client(direct());
    loop::Loops loops(1);
    for (int i = 0; i < 3; ++i) {
      // A request with a body that fits a buffer is "sent" even on a closed
      // connection; its reply never comes there.
      Exchange e;
      const auto request = [&] { e = run(client, http::Request::post(upstream.url(), "{}")); };
      if (looped) {
        // The server's close reaches the loop first.
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        on_loop(loops, request);
      } else {
        request();
      }
      ASSERT_TRUE(e.result) << looped << " " << i << ": " << e.result.error().message();
      EXPECT_EQ(e.body(), "ok");
      EXPECT_FALSE(e.result->timing.connection_reused);
    }
    EXPECT_EQ(upstream.accepted(), 3) << looped;
  }
}

// A connection kept by a loop's task serves that loop's later tasks, and
// only them: a thread off the loop opens its own, and once the loop has
// ended its connections are dropped, not handed on.
TEST(ProxyUpstreamClient, AKeptConnectionStaysWithItsLoop) {
  HttpServer upstream;
  upstream.on("POST", "/v1/x", [](const HttpRequest&) {
    HttpReply reply;
    reply.body = "fine";
    return reply;
  });
  UpstreamClient client(direct());
  const auto request = [&] {
    const auto e = run(client, http::Request::post(upstream.url("/v1/x"), "{}"));
    EXPECT_TRUE(e.result) << e.result.error().message();
    EXPECT_EQ(e.body(), "fine");
    return e.result ? e.result->timing.connection_reused : false;
  };
  {
    loop::Loops loops(2);
    std::vector<bool> reused;
    for (int i = 0; i < 4; ++i) {
      // Both loops' tasks at once, over and over.
      std::mutex mutex;
      std::promise<void> both;
      int left = 2;
      loops.each([&] {
        const bool r = request();
        std::lock_guard lock(mutex);
        reused.push_back(r);
        if (--left == 0) both.set_value();
      });
      both.get_future().wait();
    }
    EXPECT_EQ(std::count(reused.begin(), reused.end(), true), 6);
    EXPECT_LE(upstream.connections(), 2u);
    EXPECT_EQ(client.idle_connections(), upstream.connections());
    // Not the loops' connections: one of its own.
    EXPECT_FALSE(request());
    EXPECT_EQ(upstream.connections(), 3u);
    EXPECT_TRUE(request());
    EXPECT_EQ(client.idle_connections(), 3u);
  }
  // The loops have ended: their connections go when next looked at.
  EXPECT_TRUE(request());
  EXPECT_EQ(upstream.connections(), 3u);
  EXPECT_EQ(client.idle_connections(), 1u);
}

// Clients taking turns on one loop each keep their own connections, and a
// client made after another has gone (perhaps where it was) starts with
// none of the earlier one's.
TEST(ProxyUpstreamClient, ClientsTakingTurnsOnALoopKeepTheirOwnConnections) {
  const auto answering = [](HttpServer& server) {
    server.on("POST", "/v1/x", [](const HttpRequest&) {
      HttpReply reply;
      reply.body = "fine";
      return reply;
    });
  };
  HttpServer first;
  HttpServer second;
  answering(first);
  answering(second);
  loop::Loops loops(1);
  const auto reused = [&](const UpstreamClient& client, HttpServer& upstream) {
    bool r = false;
    on_loop(loops, [&] {
      const auto e = run(client, http::Request::post(upstream.url("/v1/x"), "{}"));
      EXPECT_TRUE(e.result) << e.result.error().message();
      EXPECT_EQ(e.body(), "fine");
      r = e.result && e.result->timing.connection_reused;
    });
    return r;
  };
  {
    UpstreamClient a(direct());
    UpstreamClient b(direct());
    EXPECT_FALSE(reused(a, first));
    EXPECT_FALSE(reused(b, second));
    for (int i = 0; i < 3; ++i) {
      EXPECT_TRUE(reused(a, first)) << i;
      EXPECT_TRUE(reused(b, second)) << i;
    }
    EXPECT_EQ(a.idle_connections(), 1u);
    EXPECT_EQ(b.idle_connections(), 1u);
    // The same upstream through another client: a connection of its own.
    EXPECT_FALSE(reused(b, first));
    EXPECT_EQ(b.idle_connections(), 2u);
  }
  EXPECT_EQ(first.connections(), 2u);
  EXPECT_EQ(second.connections(), 1u);
  for (int i = 0; i < 3; ++i) {
    UpstreamClient c(direct());
    EXPECT_FALSE(reused(c, first)) << i;
    EXPECT_TRUE(reused(c, first)) << i;
    EXPECT_EQ(c.idle_connections(), 1u);
  }
  EXPECT_EQ(first.connections(), 5u);
}

// Reply heads as servers send them, well-formed or not: malformed ones fail
// as protocol errors, cut ones as connection errors; 1xx heads are passed
// over, and whether the connection is kept follows the reply's framing.
TEST(ProxyUpstreamClient, ReplyHeadsAreReadAndCheckedAsSent) {
  using Fields = std::vector<http::Headers::Entry>;
  // The server closes each connection after its reply: a kept one is seen
  // closed at the next request, before any of its reply.
  const auto exchange = [](const std::string& reply, std::size_t& idle) {
    ClosingServer upstream(reply);
    UpstreamClient client(direct());
    auto e = run(client, http::Request::post(upstream.url(), "{}"));
    idle = client.idle_connections();
    return e;
  };
  const struct {
    const char* name;
    std::string reply;
    int status;
    std::string body;
    Fields fields;
    bool kept;
  } good[] = {
      {"length", "HTTP/1.1 201 Created\r\nX-B: 1\r\nContent-Length: 2\r\nx-b:  2 \r\n\r\nok", 201, "ok",
       {{"X-B", "1"}, {"Content-Length", "2"}, {"x-b", "2"}}, true},
      {"chunked", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n2\r\nok\r\n3;x=1\r\n!!!\r\n0\r\n\r\n", 200,
       "ok!!!", {{"Transfer-Encoding", "chunked"}}, true},
      {"ended by the close", "HTTP/1.1 200 OK\r\n\r\nuntil the end", 200, "until the end", {}, false},
      {"connection close", "HTTP/1.1 200 OK\r\nConnection: close\r\nContent-Length: 2\r\n\r\nok", 200, "ok",
       {{"Connection", "close"}, {"Content-Length", "2"}}, false},
      {"HTTP/1.0", "HTTP/1.0 200 OK\r\nContent-Length: 2\r\n\r\nok", 200, "ok", {{"Content-Length", "2"}}, false},
      {"1xx first", "HTTP/1.1 100 Continue\r\nX-Early: 1\r\n\r\nHTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok", 200,
       "ok", {{"Content-Length", "2"}}, true},
      {"no body", "HTTP/1.1 204 No Content\r\nX-A: 1\r\n\r\n", 204, "", {{"X-A", "1"}}, true},
  };
  for (const auto& c : good) {
    std::size_t idle = 0;
    const auto e = exchange(c.reply, idle);
    ASSERT_TRUE(e.result) << c.name << ": " << e.result.error().message();
    EXPECT_EQ(e.result->status, c.status) << c.name;
    EXPECT_EQ(e.body(), c.body) << c.name;
    EXPECT_EQ(e.result->headers.entries(), c.fields) << c.name;
    EXPECT_EQ(idle, c.kept ? 1u : 0u) << c.name;
  }
  const struct {
    const char* name;
    std::string reply;
    http::Failure failure;
  } bad[] = {
      {"bad status", "HTTP/1.1 2x0 OK\r\nContent-Length: 2\r\n\r\nok", http::Failure::Protocol},
      {"bad version", "HTTP/9.1 200 OK\r\nContent-Length: 2\r\n\r\nok", http::Failure::Protocol},
      {"not HTTP", "SSH-2.0-OpenSSH_9.6\r\n\r\n", http::Failure::Protocol},
      {"bad field name", "HTTP/1.1 200 OK\r\nBad Field: 1\r\nContent-Length: 2\r\n\r\nok", http::Failure::Protocol},
      {"bad field value", "HTTP/1.1 200 OK\r\nX-A: a" + std::string(1, '\0') + "b\r\nContent-Length: 2\r\n\r\nok",
       http::Failure::Protocol},
      {"two lengths", "HTTP/1.1 200 OK\r\nContent-Length: 2\r\nContent-Length: 3\r\n\r\nok", http::Failure::Protocol},
      {"bad length", "HTTP/1.1 200 OK\r\nContent-Length: 2x\r\n\r\nok", http::Failure::Protocol},
      {"head too large", "HTTP/1.1 200 OK\r\nX-A: " + std::string(70u << 10, 'a') + "\r\nContent-Length: 2\r\n\r\nok",
       http::Failure::Protocol},
      {"bad chunk", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\nzz\r\nok\r\n0\r\n\r\n", http::Failure::Connection},
      {"cut head", "HTTP/1.1 200 OK\r\nContent-", http::Failure::Connection},
      {"cut body", "HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nok", http::Failure::Connection},
      {"nothing", "", http::Failure::Connection},
  };
  for (const auto& c : bad) {
    std::size_t idle = 0;
    const auto e = exchange(c.reply, idle);
    EXPECT_EQ(failure(e), c.failure) << c.name;
    EXPECT_EQ(idle, 0u) << c.name;
  }
}

// A reply whose end is its connection's end must not read a cut as its end.
TEST(ProxyUpstreamClient, CancellingAReplyEndedByItsConnectionIsNoSuccess) {
  ClosingServer upstream("HTTP/1.1 200 OK\r\nContent-Type: text/event-stream\r\n\r\ndata: 1\n\n", true);
  UpstreamClient client(direct());
  kovra_core::runtime::CancelToken token;
  std::thread canceller;
  const auto e = run(client, http::Request::post(upstream.url(), "{}"), &token, [&] {
    if (!canceller.joinable()) canceller = std::thread([&] { token.cancel(); });
  });
  canceller.join();
  EXPECT_EQ(failure(e), http::Failure::Cancelled);
  EXPECT_EQ(e.body(), "data: 1\n\n");
}

TEST(ProxyUpstreamClient, ASystemProxyTakesTheGeneralClient) {
  HttpServer proxy;
  std::string target;
  proxy.on("POST", "/v1/x", [&](const HttpRequest& req) {
    target = req.target;
    HttpReply reply;
    reply.body = "via proxy";
    return reply;
  });
  const char* before = std::getenv("http_proxy");
  const std::optional<std::string> saved = before ? std::optional<std::string>(before) : std::nullopt;
  ::setenv("http_proxy", proxy.url("").c_str(), 1);
  http::ClientOptions options;
  options.use_system_proxy = true;
  UpstreamClient client(options);
  const auto e = run(client, http::Request::post("http://upstream.invalid/v1/x", "{}"));
  if (saved) {
    ::setenv("http_proxy", saved->c_str(), 1);
  } else {
    ::unsetenv("http_proxy");
  }
  ASSERT_TRUE(e.result) << e.result.error().message();
  EXPECT_EQ(e.body(), "via proxy");
  EXPECT_EQ(target, "http://upstream.invalid/v1/x");
}

// A provider on this machine, or one that no_proxy names, is reached
// directly while http_proxy names a proxy; a loopback one by the client's
// own connections, not by libcurl.
TEST(ProxyUpstreamClient, LoopbackAndNoProxyHostsGoDirect) {
  HttpServer proxy;
  proxy.on("POST", "/v1/x", [](const HttpRequest&) {
    HttpReply reply;
    reply.body = "via proxy";
    return reply;
  });
  HttpServer upstream;
  upstream.on("POST", "/v1/x", [](const HttpRequest&) {
    HttpReply reply;
    reply.body = "direct";
    return reply;
  });
  const std::string port = std::to_string(upstream.port());
  const struct {
    std::string url;
    std::optional<std::string> no_proxy;
    const char* body;
    bool own_connection;
  } cases[] = {
      {"http://127.0.0.1:" + port + "/v1/x", std::nullopt, "direct", true},
      {"http://localhost:" + port + "/v1/x", std::nullopt, "direct", true},
      {"http://relay.test:" + port + "/v1/x", ".test", "direct", false},
      {"http://relay.test:" + port + "/v1/x", "other.test", "via proxy", false},
      {"http://relay.test:" + port + "/v1/x", std::nullopt, "via proxy", false},
  };
  for (const auto& c : cases) {
    kovra_test::EnvGuard a("http_proxy", proxy.url("")), b("no_proxy", c.no_proxy), d("NO_PROXY", std::nullopt),
        e("all_proxy", std::nullopt), f("ALL_PROXY", std::nullopt);
    http::ClientOptions options;
    options.use_system_proxy = true;
    // The name of no host: libcurl takes it to the upstream's address.
    if (!c.own_connection) options.pinned_hosts = {{"relay.test", upstream.port(), {"127.0.0.1"}}};
    UpstreamClient client(options);
    const std::size_t proxied = proxy.count("/v1/x");
    const auto got = run(client, http::Request::post(c.url, "{}"));
    ASSERT_TRUE(got.result) << c.url << ": " << got.result.error().message();
    EXPECT_EQ(got.body(), c.body) << c.url;
    EXPECT_EQ(proxy.count("/v1/x") - proxied, std::string_view(c.body) == "direct" ? 0u : 1u) << c.url;
    EXPECT_EQ(client.idle_connections(), c.own_connection ? 1u : 0u) << c.url;
  }
}

}  // namespace
}  // namespace kovra_app::local_proxy
