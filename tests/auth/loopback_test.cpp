#include "auth/loopback.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <poll.h>

#include <atomic>
#include <future>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "core/net/http.h"

namespace {

namespace loopback = kovra_auth::loopback;
namespace http = kovra_core::http;
using kovra_core::ErrorCode;

// An idle TCP connection to the port, as a browser's speculative one.
int connect_idle(std::uint16_t port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // The kernel completes the handshake for a listening socket by itself, so success shows that
  // something listens on the port, not that the listener has accepted the connection yet.
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(fd);
    // The descriptor is closed by now, so a caller that gets -1 has nothing to release. Any other
    // result is the caller's to close.
    return -1;
  }
  return fd;
}

// What the listener answers on `fd` until it closes the connection (at most
// 10 s of silence); the connection is closed after.
std::string answer_of(int fd) {
  // The limit holds for each recv and not for the whole answer: a peer that keeps sending can take
  // longer than 10 s in all.
  timeval tv{10, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  std::string answer;
  char buf[4096];
  // Ends on 0, when the peer has closed, and on -1, for a time-out or an error. Both return what
  // has arrived so far, so a cut-off answer shows up as short text.
  for (ssize_t n; (n = ::recv(fd, buf, sizeof buf, 0)) > 0;) answer.append(buf, static_cast<std::size_t>(n));
  ::close(fd);
  return answer;
}

// Judged from outside by connecting, not by asking the listener. When the port is still open, the
// probe leaves behind a connection that was opened and closed without a byte.
bool port_released(std::uint16_t port) {
  const int fd = connect_idle(port);
  if (fd >= 0) ::close(fd);
  return fd < 0;
}

TEST(LoopbackTest, LanguageOfThePage) {
  struct Case {
    const char* header;
    bool chinese;
  };
  // The weight decides, not the position: en;q=0.5 before zh-CN;q=0.9 gives Chinese, while en-US
  // without a weight counts as 1 and beats zh-CN;q=0.8. Case is ignored, q=0 rules a language out,
  // zhx merely begins with the same letters, and an empty header or * falls back to English.
  const Case cases[] = {
      {"zh-CN,zh;q=0.9,en;q=0.8", true},
      {"ZH-tw", true},
      {"zh", true},
      {"en-US,en;q=0.9,zh-CN;q=0.8", false},
      {"en;q=0.5, zh-CN;q=0.9", true},
      {"zh;q=0, en", false},
      {"zhx", false},
      {"", false},
      {"*", false},
  };
  for (const Case& c : cases) EXPECT_EQ(loopback::prefers_chinese(c.header), c.chinese) << c.header;
  // The second argument alone picks the language here; the first differs between the two calls so
  // that both kinds of page are looked at.
  EXPECT_NE(loopback::callback_page(true, false).find("lang=\"en\""), std::string::npos);
  EXPECT_NE(loopback::callback_page(false, true).find("lang=\"zh-CN\""), std::string::npos);
}

TEST(LoopbackTest, AnswersTheCallbackAfterOtherRequestsAndIdleConnections) {
  // No port is passed in, so the redirect URI can only be checked against the port the listener
  // reports.
  auto listener = loopback::Listener::bind();
  ASSERT_TRUE(listener.ok());
  const std::uint16_t port = listener->port();
  EXPECT_EQ(listener->redirect_uri(),
            "http://127.0.0.1:" + std::to_string(port) + "/oauth/callback");

  // Opened before any request and left silent to the end. A listener that served connections
  // strictly one after another would hang on this one.
  const int idle = connect_idle(port);
  ASSERT_GE(idle, 0);
  http::Client client;
  const std::string base = "http://127.0.0.1:" + std::to_string(port);
  // Both calls belong in this thread: the page request below gets its answer only from respond.
  // The lambda refers to locals, which is sound on an early return too, since the future of
  // std::async waits for the task in its destructor and is destroyed before the listener.
  auto waited = std::async(std::launch::async, [&] {
    auto cb = listener->wait(std::chrono::seconds(10));
    if (cb.ok()) listener->respond(true, cb->chinese);
    return cb;
  });
  auto favicon = client.send(http::Request::get(base + "/favicon.ico"));
  ASSERT_TRUE(favicon.ok());
  EXPECT_EQ(favicon->status, 404);
  // Right path, wrong method. Its code=x must not count as the callback, which the check for
  // another code further down confirms.
  auto post = client.send(http::Request::post(base + "/oauth/callback?code=x", ""));
  ASSERT_TRUE(post.ok());
  EXPECT_EQ(post->status, 405);
  // The query tests decoding and repeats at once: %2B becomes a plus sign and a bare plus becomes
  // a space, so a%2Bb+c reads as "a+b c", and the later code=2 does not replace the first value.
  auto page = client.send(http::Request::get(base + "/oauth/callback?code=a%2Bb+c&state=s&code=2")
                              .header("Accept-Language", "zh-CN,zh;q=0.9"));
  ASSERT_TRUE(page.ok()) << page.error().to_string();
  EXPECT_EQ(page->status, 200);
  EXPECT_EQ(page->headers.get("cache-control"), "no-store");
  EXPECT_NE(page->body.find("登录已完成"), std::string::npos);
  auto cb = waited.get();
  ASSERT_TRUE(cb.ok()) << cb.error().to_string();
  EXPECT_EQ(cb->params.at("code"), "a+b c");
  EXPECT_EQ(cb->params.at("state"), "s");
  EXPECT_TRUE(cb->chinese);
  ::close(idle);
  // The listener object still exists here, so the port was given up by answering the callback and
  // not by the destructor.
  EXPECT_FALSE(listener->is_open());
  EXPECT_TRUE(port_released(port));
}

// A callback the caller refuses is answered and does not end the wait; the
// one it takes, sent after, does.
TEST(LoopbackTest, RefusedCallbacksAreAnsweredAndTheWaitGoesOn) {
  auto listener = loopback::Listener::bind();
  ASSERT_TRUE(listener.ok());
  const std::string base = "http://127.0.0.1:" + std::to_string(listener->port());
  auto waited = std::async(std::launch::async, [&] {
    // The third argument decides whether a callback ends the wait. count comes before at because
    // at throws on a missing key, and the second query below has no state.
    auto cb = listener->wait(std::chrono::seconds(10), nullptr, [](const loopback::Callback& c) {
      return c.params.count("state") != 0 && c.params.at("state") == "mine";
    });
    if (cb.ok()) listener->respond(true, cb->chinese);
    return cb;
  });
  http::Client client;
  // A foreign state, no state at all, and an error reply with a foreign state: an error is not let
  // through any more easily than a code.
  for (const char* query : {"?code=evil&state=other", "?code=evil", "?error=access_denied&state=x"}) {
    SCOPED_TRACE(query);
    auto page = client.send(http::Request::get(base + "/oauth/callback" + query));
    ASSERT_TRUE(page.ok()) << page.error().to_string();
    EXPECT_EQ(page->status, 400);
    EXPECT_NE(page->body.find("Sign-in failed"), std::string::npos);
  }
  auto page = client.send(http::Request::get(base + "/oauth/callback?code=good&state=mine"));
  ASSERT_TRUE(page.ok()) << page.error().to_string();
  EXPECT_EQ(page->status, 200);
  auto cb = waited.get();
  ASSERT_TRUE(cb.ok()) << cb.error().to_string();
  EXPECT_EQ(cb->params.at("code"), "good");
  // Read after the waiting thread has finished. The three refusals count, the accepted callback
  // does not.
  EXPECT_EQ(listener->refused(), 3);
}

// Another local program keeps a crowd of connections open that never send a
// byte (or only the first byte of a request), reopening each one the
// listener closes at once. A browser that connects and takes a moment before
// it sends the callback still gets its answer, sign-in after sign-in.
TEST(LoopbackTest, SilentConnectionsDoNotCrowdOutTheBrowser) {
  // Even rounds keep the flood fully silent, odd ones send a single byte. Each round binds a new
  // listener, so nothing carries over from the last.
  for (int round = 0; round < 6; ++round) {
    const bool one_byte = round % 2 == 1;
    SCOPED_TRACE(round);
    auto listener = loopback::Listener::bind();
    ASSERT_TRUE(listener.ok());
    const std::uint16_t port = listener->port();
    std::atomic<bool> stop{false};
    std::atomic<int> opened{0};
    std::thread flood([&] {
      std::vector<int> held;
      while (!stop) {
        // Tops the crowd up to 64. A failed connect leaves only this inner loop, so the outer one
        // polls and tries again.
        while (held.size() < 64 && !stop) {
          const int fd = connect_idle(port);
          if (fd < 0) break;
          // MSG_NOSIGNAL turns a write to a connection the listener has already closed into an
          // error return; otherwise SIGPIPE would end the test process.
          if (one_byte) (void)::send(fd, "G", 1, MSG_NOSIGNAL);
          held.push_back(fd);
          ++opened;
        }
        std::vector<pollfd> fds;
        for (const int fd : held) fds.push_back({fd, POLLIN, 0});
        ::poll(fds.data(), fds.size(), 1);
        std::vector<int> kept;
        // These connections have asked for nothing, so any event on one is read as the listener
        // having closed it.
        for (const pollfd& p : fds) {
          if (p.revents != 0) {
            ::close(p.fd);  // closed by the listener: open another
          } else {
            kept.push_back(p.fd);
          }
        }
        held = std::move(kept);
      }
      for (const int fd : held) ::close(fd);
    });
    auto waited = std::async(std::launch::async, [&] {
      auto cb = listener->wait(std::chrono::seconds(10));
      if (cb.ok()) listener->respond(true, cb->chinese);
      return cb;
    });
    while (opened < 64) std::this_thread::sleep_for(std::chrono::milliseconds(1));

    // At least 64 connections have been made by now. The counter includes reopened ones, so it
    // says how many were made and not how many are open at this moment.
    const int browser = connect_idle(port);
    ASSERT_GE(browser, 0);
    // During this pause the browser looks exactly like one of the flood's silent connections.
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    const std::string request =
        "GET /oauth/callback?code=c" + std::to_string(round) + " HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
    ASSERT_EQ(::send(browser, request.data(), request.size(), MSG_NOSIGNAL),
              static_cast<ssize_t>(request.size()));
    const std::string answer = answer_of(browser);
    // The flood stops only after the answer has been read, so the crowd is present during the
    // whole exchange.
    stop = true;
    flood.join();
    auto cb = waited.get();
    ASSERT_TRUE(cb.ok()) << cb.error().to_string();
    EXPECT_EQ(cb->params.at("code"), "c" + std::to_string(round));
    EXPECT_TRUE(answer.starts_with("HTTP/1.1 200")) << answer.substr(0, 80);
  }
}

// Silent connections held open long enough that the system hands them over
// anyway take the places of silent ones only: a browser that has sent the
// start of its callback keeps its connection and is answered when the rest
// comes.
TEST(LoopbackTest, SilentConnectionsGiveWayBeforeAStartedRequest) {
  auto listener = loopback::Listener::bind();
  ASSERT_TRUE(listener.ok());
  const std::uint16_t port = listener->port();
  auto waited = std::async(std::launch::async, [&] {
    // Longer than the 20 s the loop below may need to see a connection closed, so the wait does
    // not run out first.
    auto cb = listener->wait(std::chrono::seconds(30));
    if (cb.ok()) listener->respond(true, cb->chinese);
    return cb;
  });
  const int browser = connect_idle(port);
  ASSERT_GE(browser, 0);
  // Ends after the request line. Without the blank line that closes the headers the request is
  // unfinished, and the listener cannot answer yet.
  const std::string start = "GET /oauth/callback?code=started HTTP/1.1\r\n";
  ASSERT_EQ(::send(browser, start.data(), start.size(), MSG_NOSIGNAL), static_cast<ssize_t>(start.size()));

  // Twice as many silent connections as there are places: once they are
  // handed over, some of them must give way.
  std::vector<int> silent;
  for (int i = 0; i < 16; ++i) {
    const int fd = connect_idle(port);
    ASSERT_GE(fd, 0);
    silent.push_back(fd);
  }
  bool evicted = false;
  for (const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
       !evicted && std::chrono::steady_clock::now() < until;) {
    std::vector<pollfd> fds;
    for (const int fd : silent) fds.push_back({fd, POLLIN, 0});
    ASSERT_GE(::poll(fds.data(), fds.size(), 100), 0);
    // Nothing was sent on these sockets, so an event means that the listener closed one to make
    // room.
    for (const pollfd& p : fds) evicted = evicted || p.revents != 0;
  }
  ASSERT_TRUE(evicted) << "the silent connections were never taken";

  const std::string rest = "Host: 127.0.0.1\r\n\r\n";
  ASSERT_EQ(::send(browser, rest.data(), rest.size(), MSG_NOSIGNAL), static_cast<ssize_t>(rest.size()));
  const std::string answer = answer_of(browser);
  for (const int fd : silent) ::close(fd);
  auto cb = waited.get();
  ASSERT_TRUE(cb.ok()) << cb.error().to_string();
  EXPECT_EQ(cb->params.at("code"), "started");
  EXPECT_TRUE(answer.starts_with("HTTP/1.1 200")) << answer.substr(0, 80);
}

TEST(LoopbackTest, TimeOutAndCancellationReleaseThePort) {
  auto listener = loopback::Listener::bind();
  ASSERT_TRUE(listener.ok());
  const std::uint16_t port = listener->port();
  // Runs in the test's own thread, since the wait ends by itself. The listener stays in scope, so
  // the port check below shows that wait closed it.
  auto timed_out = listener->wait(std::chrono::milliseconds(100));
  ASSERT_FALSE(timed_out.ok());
  EXPECT_EQ(timed_out.error().code(), ErrorCode::TokenExchangeFailed);
  EXPECT_EQ(timed_out.error().message(), "login timed out waiting for the browser");
  EXPECT_TRUE(port_released(port));

  auto second = loopback::Listener::bind();
  ASSERT_TRUE(second.ok());
  kovra_core::runtime::CancelToken cancel;
  auto waited = std::async(std::launch::async,
                           [&] { return second->wait(std::chrono::seconds(30), &cancel); });
  // Gives the wait time to begin. Cancellation must end it long before its 30 s, and with a
  // different error code from the time-out's.
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  cancel.cancel();
  auto cancelled = waited.get();
  ASSERT_FALSE(cancelled.ok());
  EXPECT_EQ(cancelled.error().code(), ErrorCode::SessionExpired);
  EXPECT_TRUE(port_released(second->port()));

  // Dropping a listener that was never waited on releases it too.
  std::uint16_t dropped_port = 0;
  {
    auto dropped = loopback::Listener::bind();
    ASSERT_TRUE(dropped.ok());
    dropped_port = dropped->port();
    // Shows that the port really was open before the drop; without this the last check would also
    // pass for a listener that never listened.
    EXPECT_FALSE(port_released(dropped_port));
  }
  EXPECT_TRUE(port_released(dropped_port));
}

}  // namespace
