/*
 * Runs the HTTP client against a test server on the loopback address and checks what each side
 * saw. A test first registers handlers for its paths, then sends requests; many handlers echo part
 * of the request, so the reply body shows what really arrived. An error status is a successful
 * result with that status, while transport trouble, limits, cancelling and invalid requests are
 * errors that carry a failure kind. The server's counts of requests and connections show what was
 * not sent or was not opened anew. Tests about waiting pair a long server delay with a much
 * shorter bound on the elapsed time.
 */
#include "core/net/http.h"

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "support/http_server.h"
#include "support/temp_dir.h"

namespace {

using namespace std::chrono_literals;
using kovra_core::ErrorCode;
using kovra_core::KovraError;
using kovra_core::runtime::CancelToken;
using kovra_test::HttpReply;
using kovra_test::HttpRequest;
using kovra_test::HttpServer;
namespace http = kovra_core::http;

using Clock = std::chrono::steady_clock;

// Measured on the steady clock, so a change of the system time during a test cannot upset the
// bounds on elapsed time.
std::chrono::milliseconds since(Clock::time_point start) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start);
}

HttpReply text(int status, std::string body) {
  HttpReply reply;
  reply.status = status;
  reply.body = std::move(body);
  return reply;
}

// Every failure names the host and nothing of the path, query or headers.
void expect_failure(const KovraError& e, ErrorCode code, http::Failure failure) {
  EXPECT_EQ(e.code(), code) << e.to_string();
  EXPECT_EQ(http::failure_of(e), failure) << e.to_string();
  EXPECT_NE(e.message().find("127.0.0.1"), std::string::npos) << e.message();
  // The search covers the whole JSON text and not just the message, so a leak through another
  // field it holds is caught too. The check has force only when the request carries these words,
  // which is why the tests put them in the path, the query or the Authorization header.
  const std::string all = e.to_json_text();
  for (const char* secret : {"s3cret", "private-path", "Bearer"}) {
    EXPECT_EQ(all.find(secret), std::string::npos) << all;
  }
}

// GoogleTest builds a new fixture for each test, so handlers, request counts and open connections
// do not carry over from one test to the next.
class HttpClientTest : public ::testing::Test {
 protected:
  // Declared before the client and therefore destroyed after it: the server outlives the client
  // that talks to it.
  HttpServer server;
  http::Client client;
};

TEST_F(HttpClientTest, GetAndPostCarryHeadersAndBodies) {
  server.on("GET", "/info", [](const HttpRequest& r) {
    HttpReply reply = text(200, r.query + "|" + r.header("x-trace").value_or("-"));
    // The same header name is sent twice in different case. Lookup must ignore case, and `get_all`
    // must keep both values apart and in the order sent, since cookies cannot be joined into one
    // line.
    reply.headers = {{"Set-Cookie", "a=1"}, {"set-cookie", "b=2"}, {"X-Kind", "info"}};
    return reply;
  });
  server.on("POST", "/items", [](const HttpRequest& r) {
    return text(201, r.header("content-type").value_or("none") + "|" + r.body);
  });

  auto got = client.send(http::Request::get(server.url("/info?page=2")).header("X-Trace", "t-1"));
  ASSERT_TRUE(got.ok()) << got.error().to_string();
  EXPECT_EQ(got->status, 200);
  EXPECT_EQ(got->body, "page=2|t-1");
  EXPECT_EQ(got->headers.get("x-kind"), "info");
  EXPECT_EQ(got->headers.get("X-KIND"), "info");
  const auto cookies = got->headers.get_all("SET-COOKIE");
  ASSERT_EQ(cookies.size(), 2u);
  EXPECT_EQ(cookies[0], "a=1");
  EXPECT_EQ(cookies[1], "b=2");
  EXPECT_GT(got->timing.total.count(), 0);
  EXPECT_LE(got->timing.first_byte, got->timing.total);

  auto posted = client.send(http::Request::post(server.url("/items"), R"({"n":1})"));
  ASSERT_TRUE(posted.ok()) << posted.error().to_string();
  EXPECT_EQ(posted->status, 201);
  // Nothing here sets a content type, so `post` itself must have added application/json.
  EXPECT_EQ(posted->body, R"(application/json|{"n":1})");

  // A body without a content type goes without one, not as a form.
  auto bare = client.send(http::Request::make("POST", server.url("/items")).with_body("x"));
  ASSERT_TRUE(bare.ok());
  EXPECT_EQ(bare->body, "none|x");

  // Error statuses are responses, not failures.
  auto missing = client.send(http::Request::get(server.url("/nowhere")));
  ASSERT_TRUE(missing.ok());
  // No handler is registered for /nowhere; the 404 is the test server's own answer.
  EXPECT_EQ(missing->status, 404);
}

TEST_F(HttpClientTest, UserAgentDefaultsToTheProductAndCanBeReplaced) {
  server.on("GET", "/ua", [](const HttpRequest& r) {
    return text(200, r.header("user-agent").value_or("(none)"));
  });
  struct Case {
    const char* name;
    std::string client_agent;  // "" keeps the default
    std::string header;        // "" sends none
    std::string expected;
  };
  const Case cases[] = {
      {"default", "", "", std::string("Kovra-Desktop/") + KOVRA_VERSION},
      {"client option", "Kovra-Desktop-Connection-Test/1", "", "Kovra-Desktop-Connection-Test/1"},
      {"request header wins", "Other/1", "Kovra-Desktop", "Kovra-Desktop"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    http::ClientOptions options;
    // An empty string in the table means that the option is left alone. Assigning it would replace
    // the default agent, and the first row would no longer test the default.
    if (!c.client_agent.empty()) options.user_agent = c.client_agent;
    http::Client ua_client(options);
    auto request = http::Request::get(server.url("/ua"));
    if (!c.header.empty()) request.headers.add("User-Agent", c.header);
    auto r = ua_client.send(request);
    ASSERT_TRUE(r.ok()) << r.error().to_string();
    EXPECT_EQ(r->body, c.expected);
  }
}

TEST_F(HttpClientTest, BodyCapAbortsTheTransfer) {
  const std::string two_mib(2u << 20, 'x');
  const std::string one_mib(1u << 20, 'y');
  // The handlers hold the two strings by reference, so these paths must not be requested after the
  // test body has returned, although the server itself lives longer.
  server.on("GET", "/declared", [&](const HttpRequest&) { return text(200, two_mib); });
  server.on("HEAD", "/declared", [&](const HttpRequest&) { return text(200, two_mib); });
  server.on("GET", "/exact", [&](const HttpRequest&) { return text(200, one_mib); });
  server.on("GET", "/chunked", [&](const HttpRequest&) {
    HttpReply reply;
    // 32 pieces of 64 KiB make 2 MiB, twice the cap. Sent in chunks, the body has no length
    // declared in advance, so the client can find the excess only by counting as it reads.
    for (int i = 0; i < 32; ++i) reply.chunks.push_back({0ms, std::string(64u << 10, 'z')});
    return reply;
  });
  constexpr std::size_t kCap = 1u << 20;

  struct Case {
    const char* path;
    bool refused;
  };
  // The cap is the largest size allowed, not the first one refused: /exact sends 1,048,576 bytes
  // against a cap of 1,048,576 and must arrive whole.
  for (const Case& c : {Case{"/declared", true}, Case{"/chunked", true}, Case{"/exact", false}}) {
    SCOPED_TRACE(c.path);
    auto r = client.send(http::Request::get(server.url(std::string(c.path) + "?key=s3cret"))
                             .with_max_body_bytes(kCap));
    if (!c.refused) {
      ASSERT_TRUE(r.ok()) << r.error().to_string();
      EXPECT_EQ(r->body.size(), kCap);
      continue;
    }
    ASSERT_FALSE(r.ok());
    expect_failure(r.error(), ErrorCode::ApiError, http::Failure::BodyTooLarge);
    ASSERT_NE(r.error().param("limit_bytes"), nullptr);
    EXPECT_EQ(*r.error().param("limit_bytes"), kCap);
  }

  // A HEAD response declares the length of a body it does not carry.
  auto head =
      client.send(http::Request::make("HEAD", server.url("/declared")).with_max_body_bytes(kCap));
  ASSERT_TRUE(head.ok()) << head.error().to_string();
  // The declared 2,097,152 bytes are over the cap, yet the request succeeds. A check of the
  // declared length must therefore leave HEAD out.
  EXPECT_EQ(head->headers.get("content-length"), std::to_string(two_mib.size()));
  EXPECT_TRUE(head->body.empty());

  // The streaming form keeps the same cap, counted over the chunks.
  std::size_t seen = 0;
  auto streamed =
      client.stream(http::Request::get(server.url("/chunked")).with_max_body_bytes(kCap), nullptr,
                    [&](std::string_view piece) {
                      seen += piece.size();
                      return true;
                    });
  ASSERT_FALSE(streamed.ok());
  EXPECT_EQ(http::failure_of(streamed.error()), http::Failure::BodyTooLarge);
  // The callback must not be handed bytes beyond the cap, even though the transfer as a whole
  // fails. It may well have received data before the error, so a caller has to treat what it
  // collected as incomplete.
  EXPECT_LE(seen, kCap);
}

TEST_F(HttpClientTest, SlowReplyTimesOutQuickly) {
  server.on("GET", "/private-path", [](const HttpRequest&) {
    HttpReply reply = text(200, "late");
    reply.delay = 2000ms;
    return reply;
  });
  struct Case {
    const char* name;
    std::chrono::milliseconds timeout;
  };
  // A zero limit must not mean "no limit", as it would to libcurl.
  for (const Case& c : {Case{"300 ms", 300ms}, Case{"zero", 0ms}}) {
    SCOPED_TRACE(c.name);
    const auto start = Clock::now();
    auto r = client.send(
        http::Request::get(server.url("/private-path?token=s3cret")).with_timeout(c.timeout));
    ASSERT_FALSE(r.ok());
    // The bound lies between the longer timeout of 300 ms and the reply at 2000 ms: a client that
    // waited for the reply would fail here, while a slow machine still has over a second to spare.
    EXPECT_LT(since(start), 1500ms);
    expect_failure(r.error(), ErrorCode::NetworkUnreachable, http::Failure::Timeout);
  }
}

TEST_F(HttpClientTest, RefusedConnectionIsNetworkUnreachable) {
  const std::string url = "http://127.0.0.1:" + std::to_string(kovra_test::closed_port()) +
                          "/private-path?token=s3cret";
  auto request = http::Request::get(url).header("Authorization", "Bearer s3cret");
  const auto start = Clock::now();
  auto r = client.send(request);
  ASSERT_FALSE(r.ok());
  EXPECT_LT(since(start), 1500ms);
  expect_failure(r.error(), ErrorCode::NetworkUnreachable, http::Failure::Connect);
  // `rfind` with position 0 can match only at the start, so this asks whether the message begins
  // with the text. The port that follows is left open.
  EXPECT_EQ(r.error().message().rfind("could not connect to 127.0.0.1", 0), 0u)
      << r.error().message();
}

TEST_F(HttpClientTest, InvalidRequestsAreRefusedBeforeSending) {
  struct Case {
    const char* name;
    http::Request request;
  };
  // A line break in a value would start a second header line, and a space in the method would
  // shift the parts of the request line. Such text has to be refused before it is written, as the
  // server could not tell it from an intended request.
  const Case cases[] = {
      {"header value with CRLF",
       http::Request::get(server.url("/x")).header("X-Note", "a\r\nX-Injected: 1")},
      {"header name with space", http::Request::get(server.url("/x")).header("Bad Name", "1")},
      {"method with space", http::Request::make("GET /y", server.url("/x"))},
      {"file scheme", http::Request::get("file:///etc/passwd")},
      {"not a URL", http::Request::get("::")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = client.send(c.request);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().code(), ErrorCode::ApiError);
    EXPECT_EQ(http::failure_of(r.error()), http::Failure::InvalidRequest);
  }
  // The rows aimed at /x must leave no trace on the server; an error returned after sending would
  // show up as a count above zero.
  EXPECT_EQ(server.count("/x"), 0u);
}

TEST_F(HttpClientTest, StreamDeliversHeadThenChunksInOrder) {
  server.on("POST", "/v1/responses", [](const HttpRequest&) {
    HttpReply reply;
    reply.headers = {{"Content-Type", "text/event-stream"}};
    // The 50 ms gaps keep the pieces from being merged into one read, which would make the number
    // of callbacks unpredictable.
    reply.chunks = {{0ms, "data: a\n\n"}, {50ms, "data: b\n\n"}, {50ms, "data: c\n\n"}};
    return reply;
  });
  // Both callbacks append to this one list, so comparing it at the end checks the order between
  // head and body as well as the order of the pieces.
  std::vector<std::string> events;
  auto r = client.stream(
      http::Request::post(server.url("/v1/responses"), "{}"),
      [&](const http::ResponseHead& head) {
        events.push_back("head " + std::to_string(head.status) + " " +
                         std::string(head.headers.get("content-type").value_or("")));
        return true;
      },
      [&](std::string_view piece) {
        events.emplace_back(piece);
        return true;
      });
  ASSERT_TRUE(r.ok()) << r.error().to_string();
  EXPECT_EQ(r->status, 200);
  EXPECT_FALSE(r->stopped);
  // Three events of 9 bytes each, counting both newlines: 3 * 9 = 27.
  EXPECT_EQ(r->body_bytes, 27u);
  // The pieces arrive separately (they are 50 ms apart), in order.
  const std::vector<std::string> expected = {"head 200 text/event-stream", "data: a\n\n",
                                             "data: b\n\n", "data: c\n\n"};
  EXPECT_EQ(events, expected);
}

TEST_F(HttpClientTest, StreamStopsWhenACallbackSaysSo) {
  server.on("GET", "/s", [](const HttpRequest&) {
    HttpReply reply;
    // The second piece is due 5 s after the first. Ending within 2 s shows that returning false
    // stops the transfer at once, without waiting for more data.
    reply.chunks = {{0ms, "one"}, {5000ms, "two"}};
    return reply;
  });
  const auto start = Clock::now();
  std::string got;
  auto r =
      client.stream(http::Request::get(server.url("/s")), nullptr, [&](std::string_view piece) {
        got += piece;
        return false;
      });
  // Stopping by callback is a normal end: the result is ok and `stopped` is set, unlike a
  // cancelled token, which gives an error.
  ASSERT_TRUE(r.ok()) << r.error().to_string();
  EXPECT_TRUE(r->stopped);
  EXPECT_EQ(got, "one");
  EXPECT_LT(since(start), 2000ms);

  // Stopping at the head reads no body.
  server.on("GET", "/denied", [](const HttpRequest&) { return text(401, "no"); });
  // The chunk callback returns the value of the assignment, which is true, so it would both record
  // a call and let the transfer go on. Only the head callback, which returns false for 401, can
  // stop this one.
  bool chunk_seen = false;
  auto denied = client.stream(
      http::Request::get(server.url("/denied")),
      [](const http::ResponseHead& h) { return h.status == 200; },
      [&](std::string_view) { return chunk_seen = true; });
  ASSERT_TRUE(denied.ok());
  EXPECT_TRUE(denied->stopped);
  EXPECT_EQ(denied->status, 401);
  EXPECT_FALSE(chunk_seen);
}

TEST_F(HttpClientTest, CancelFromAnotherThreadEndsTheTransferPromptly) {
  server.on("GET", "/mid-body", [](const HttpRequest&) {
    HttpReply reply;
    reply.chunks = {{0ms, "first"}, {10000ms, "never"}};
    return reply;
  });
  server.on("GET", "/no-head", [](const HttpRequest&) {
    HttpReply reply = text(200, "late");
    reply.delay = 10000ms;
    return reply;
  });
  // The two paths cover the two places where a transfer can be stuck: waiting for the rest of a
  // body and waiting for the head.
  for (const char* path : {"/mid-body", "/no-head"}) {
    SCOPED_TRACE(path);
    CancelToken cancel;
    // The lambda holds a copy of the token, and cancelling the copy must end the transfer that was
    // given the original. Copies therefore share one state.
    std::thread canceller([cancel] {
      std::this_thread::sleep_for(150ms);
      cancel.cancel();
    });
    const auto start = Clock::now();
    std::string got;
    // The 20 s timeout is longer than either server delay, so neither a timeout nor a finished
    // reply can pass for the cancel that comes after about 150 ms.
    auto r = client.stream(
        http::Request::get(server.url(path)).with_timeout(20000ms), nullptr,
        [&](std::string_view piece) {
          got += piece;
          return true;
        },
        &cancel);
    const auto took = since(start);
    // Joined before the first ASSERT, which returns from the test when it fails. Destroying a
    // thread that is still joinable would terminate the whole program.
    canceller.join();
    ASSERT_FALSE(r.ok());
    expect_failure(r.error(), ErrorCode::Internal, http::Failure::Cancelled);
    EXPECT_LT(took, 1000ms);
    EXPECT_NE(got, "firstnever");
  }

  // A token cancelled beforehand stops the request before it is answered.
  CancelToken already;
  already.cancel();
  auto r = client.send(http::Request::get(server.url("/no-head")), &already);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(http::failure_of(r.error()), http::Failure::Cancelled);
}

TEST_F(HttpClientTest, RedirectsAreReturnedUnlessFollowingIsAskedFor) {
  server.on("GET", "/old", [](const HttpRequest&) {
    HttpReply reply = text(302, "");
    reply.headers = {{"Location", "/new"}};
    return reply;
  });
  server.on("GET", "/new", [](const HttpRequest&) { return text(200, "moved here"); });

  auto r = client.send(http::Request::get(server.url("/old")));
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r->status, 302);
  EXPECT_EQ(r->headers.get("location"), "/new");
  // The status alone would not show a hidden second request; the count does.
  EXPECT_EQ(server.count("/new"), 0u);

  http::ClientOptions follow;
  follow.follow_redirects = true;
  auto f = http::Client(follow).send(http::Request::get(server.url("/old")));
  ASSERT_TRUE(f.ok());
  EXPECT_EQ(f->status, 200);
  EXPECT_EQ(f->body, "moved here");
  // The head handed over is the final response's only.
  EXPECT_FALSE(f->headers.contains("location"));
}

TEST_F(HttpClientTest, ConnectionsAreReusedUnlessTurnedOff) {
  server.on("GET", "/ping", [](const HttpRequest&) { return text(200, "pong"); });
  for (bool reuse : {true, false}) {
    SCOPED_TRACE(reuse ? "reuse" : "fresh");
    // A server of its own for each round makes the connection count start at zero, so the second
    // round does not inherit connections from the first.
    HttpServer local;
    local.on("GET", "/ping", [](const HttpRequest&) { return text(200, "pong"); });
    http::ClientOptions options;
    options.reuse_connections = reuse;
    http::Client c(options);
    std::vector<bool> reused;
    for (int i = 0; i < 3; ++i) {
      auto r = c.send(http::Request::get(local.url("/ping")));
      ASSERT_TRUE(r.ok()) << r.error().to_string();
      reused.push_back(r->timing.connection_reused);
    }
    EXPECT_EQ(local.connections(), reuse ? 1u : 3u);
    // The first request has nothing to reuse in either round. With reuse the list is false, true,
    // true over one connection; without it, three times false over three connections.
    EXPECT_EQ(reused, (std::vector<bool>{false, reuse, reuse}));
  }
}

TEST_F(HttpClientTest, SystemProxyComesFromTheEnvironment) {
  HttpServer proxy;
  // A request sent through a proxy names the full URL as its target, where a direct one names just
  // the path. Echoing the target shows both that the proxy was used and that it was asked for the
  // right origin.
  proxy.on("GET", "/direct",
           [](const HttpRequest& r) { return text(200, "proxy saw " + r.target); });
  server.on("GET", "/direct", [](const HttpRequest&) { return text(200, "origin"); });
  const std::string target = server.url("/direct");

  struct Case {
    const char* name;
    std::optional<std::string> no_proxy;
    bool use_system_proxy;
    std::string expected;
  };
  const Case cases[] = {
      {"proxied", std::nullopt, true, "proxy saw " + target},
      {"no_proxy exception", "127.0.0.1", true, "origin"},
      {"system proxy off", std::nullopt, false, "origin"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The guards stand before the client and stay in scope until its request is done. The
    // upper-case NO_PROXY is covered too, because libcurl reads both spellings and a value from
    // the surrounding environment could send the first row straight to the origin.
    kovra_test::EnvGuard http_proxy("http_proxy", proxy.url(""));
    kovra_test::EnvGuard no_proxy("no_proxy", c.no_proxy);
    kovra_test::EnvGuard no_proxy_upper("NO_PROXY", std::nullopt);
    http::ClientOptions options;
    options.use_system_proxy = c.use_system_proxy;
    auto r = http::Client(options).send(http::Request::get(target));
    ASSERT_TRUE(r.ok()) << r.error().to_string();
    EXPECT_EQ(r->body, c.expected);
  }
}

TEST_F(HttpClientTest, PinnedHostSkipsTheResolver) {
  server.on("GET", "/api/status",
            [](const HttpRequest& r) { return text(200, r.header("host").value_or("")); });
  const std::string authority = "status.kovra.test:" + std::to_string(server.port());
  http::ClientOptions options;
  // With a proxy in use, the proxy would look up the host name and the pinned address would play
  // no part.
  options.use_system_proxy = false;
  options.pinned_hosts.push_back({"status.kovra.test", server.port(), {"127.0.0.1"}});
  auto r = http::Client(options).send(http::Request::get("http://" + authority + "/api/status"));
  ASSERT_TRUE(r.ok()) << r.error().to_string();
  // The pin changes where the connection goes, not what is asked for: the Host header still
  // carries the name and port from the URL.
  EXPECT_EQ(r->body, authority);
}

TEST(HttpsClientTest, VerifiesTheServerAgainstTheTrustedRoots) {
  const kovra_test::TlsIdentity identity = kovra_test::make_test_identity();
  kovra_test::TempDir dir;
  // The server's own certificate serves as the trusted root. The file must exist before the client
  // that names it sends a request, and the directory is declared early so that it outlasts that
  // client.
  kovra_test::write_file(dir / "ca.pem", identity.cert_pem);
  HttpServer server(identity);
  server.on("GET", "/secure", [](const HttpRequest&) { return text(200, "sealed"); });

  http::ClientOptions trusting;
  trusting.ca_file = (dir / "ca.pem").string();
  auto r = http::Client(trusting).send(http::Request::get(server.url("/secure")));
  ASSERT_TRUE(r.ok()) << r.error().to_string();
  EXPECT_EQ(r->body, "sealed");
  EXPECT_GT(r->timing.tls.count(), 0);
  // The two times are compared as marks counted from the start of the transfer, not as lengths of
  // a phase: the handshake ends after the connection is made.
  EXPECT_GE(r->timing.tls, r->timing.connect);

  // The system's roots do not know the test certificate: verification is on.
  auto refused = http::Client().send(http::Request::get(server.url("/secure?token=s3cret")));
  ASSERT_FALSE(refused.ok());
  expect_failure(refused.error(), ErrorCode::NetworkUnreachable, http::Failure::Tls);
  // Named as the certificate's failure, apart from a handshake that broke.
  ASSERT_NE(refused.error().param("certificate"), nullptr);
  EXPECT_EQ(*refused.error().param("certificate"), true);
  // Only the trusting client's request was counted. The refused one failed in the handshake,
  // before its path and token were sent.
  EXPECT_EQ(server.count("/secure"), 1u);
}

TEST_F(HttpClientTest, OneClientServesManyThreadsAtOnce) {
  server.on("GET", "/n", [](const HttpRequest& r) { return text(200, r.query); });
  std::atomic<int> failures{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    // `t` is captured by value because the loop changes it while the threads run. Each request has
    // a query of its own, such as 3-17, so a reply handed to the wrong thread would not match.
    // Mismatches go into an atomic counter and are checked on the main thread.
    threads.emplace_back([&, t] {
      for (int i = 0; i < 20; ++i) {
        const std::string q = std::to_string(t) + "-" + std::to_string(i);
        auto r = client.send(http::Request::get(server.url("/n?" + q)));
        if (!r.ok() || r->body != q) ++failures;
      }
    });
  }
  // All threads must end before the totals are read and before the objects they use by reference
  // go away. Eight threads with 20 requests each make 160.
  for (auto& t : threads) t.join();
  EXPECT_EQ(failures.load(), 0);
  EXPECT_EQ(server.count("/n"), 160u);
}

}  // namespace
