// A socket kept in its loop's epoll set across waits: readiness is neither
// lost nor reported twice, whoever waits and whenever it came.
#include "app/local_proxy/loop.h"

#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <future>
#include <string>
#include <thread>
#include <vector>

namespace kovra_app::local_proxy::loop {
namespace {

using namespace std::chrono_literals;

// What one wait gave, and how long it took.
struct Waited {
  std::string step;
  int result = -1;
  Clock::duration took{};
};

TEST(ProxyLoop, AKeptSocketsWaitsSeeEveryReadiness) {
  int pair[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0, pair), 0);
  const int mine = pair[0];
  const int peer = pair[1];
  std::promise<std::vector<Waited>> done;
  Loops loops(1);
  ASSERT_TRUE(loops.running());
  loops.each([&] {
    std::vector<Waited> out;
    Registration reg(mine);
    char buf[64];
    const auto wait = [&](const char* step, short events, Clock::duration limit) {
      const auto start = Clock::now();
      const int r = reg.wait(events, Clock::now() + limit);
      out.push_back({step, r, Clock::now() - start});
    };
    const auto drain = [&] {
      while (::read(mine, buf, sizeof buf) > 0) {
      }
    };
    // Already there before the socket's first wait.
    (void)::write(peer, "a", 1);
    wait("bytes before the first wait", POLLIN, 10s);
    drain();
    wait("nothing to read", POLLIN, 50ms);
    // Came while nobody waited, after a wait that timed out.
    (void)::write(peer, "b", 1);
    sleep_until(Clock::now() + 20ms);
    wait("bytes while nobody waited", POLLIN, 10s);
    drain();
    wait("taken once only", POLLIN, 50ms);
    // Comes while the task is parked.
    std::thread late([&] {
      std::this_thread::sleep_for(30ms);
      (void)::write(peer, "c", 1);
    });
    wait("bytes while parked", POLLIN, 10s);
    late.join();
    drain();
    wait("room to write", POLLOUT, 10s);
    ::shutdown(peer, SHUT_WR);
    wait("the peer's end", POLLIN, 10s);
    wait("the peer's end, again", POLLIN, 10s);
    done.set_value(std::move(out));
  });
  auto got = done.get_future();
  ASSERT_EQ(got.wait_for(60s), std::future_status::ready);
  const auto waits = got.get();
  loops.stop();

  const struct {
    const char* step;
    int result;
  } expected[] = {
      {"bytes before the first wait", 0}, {"nothing to read", ETIMEDOUT},
      {"bytes while nobody waited", 0},   {"taken once only", ETIMEDOUT},
      {"bytes while parked", 0},          {"room to write", 0},
      {"the peer's end", 0},              {"the peer's end, again", 0},
  };
  ASSERT_EQ(waits.size(), std::size(expected));
  for (std::size_t i = 0; i < waits.size(); ++i) {
    EXPECT_EQ(waits[i].step, expected[i].step);
    EXPECT_EQ(waits[i].result, expected[i].result) << waits[i].step;
    // A ready socket's wait ends well before its deadline.
    if (expected[i].result == 0) {
      EXPECT_LT(waits[i].took, 5s) << waits[i].step;
    }
  }
  ::close(peer);
}

}  // namespace
}  // namespace kovra_app::local_proxy::loop
