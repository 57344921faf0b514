// A socket kept in its loop's epoll set across waits: readiness is neither
// lost nor reported twice, whoever waits and whenever it came; it leaves the
// set safely from any thread, and no task of another loop waits on it.
#include "app/local_proxy/loop.h"

#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <future>
#include <memory>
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


// A socket that one task of a loop leaves for another of the same loop (a
// pooled upstream connection): the next task's wait sees what came while the
// socket lay unwatched, once, and a hang-up that came meanwhile.
TEST(ProxyLoop, AKeptSocketPassesBetweenTasksOfItsLoop) {
  int pair[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0, pair), 0);
  const int mine = pair[0];
  const int peer = pair[1];
  auto reg = std::make_shared<Registration>(mine);
  std::promise<std::vector<Waited>> done;
  std::promise<void> first_done;
  auto first_waited = first_done.get_future();
  std::promise<void> wrote;
  auto written = wrote.get_future().share();
  std::promise<bool> here_after;
  Loops loops(1);
  ASSERT_TRUE(loops.running());
  loops.each([&] {
    auto out = std::make_shared<std::vector<Waited>>();
    const auto wait = [reg, out](const char* step, short events, Clock::duration limit) {
      const auto start = Clock::now();
      const int r = reg->wait(events, Clock::now() + limit);
      out->push_back({step, r, Clock::now() - start});
    };
    const auto drain = [mine] {
      char buf[64];
      while (::read(mine, buf, sizeof buf) > 0) {
      }
    };
    (void)::write(peer, "a", 1);
    wait("first task's bytes", POLLIN, 10s);
    drain();
    first_done.set_value();
    // The first task ends; bytes come while no task holds the socket; a
    // second task of the loop takes it.
    spawn_here(
        [&, wait, drain, out] {
          written.wait();
          sleep_until(Clock::now() + 20ms);  // the loop looks at its sockets
          here_after.set_value(reg->waitable_here());
          wait("bytes that came between the tasks", POLLIN, 10s);
          drain();
          wait("taken once only", POLLIN, 50ms);
          ::shutdown(peer, SHUT_WR);
          sleep_until(Clock::now() + 20ms);
          wait("a hang-up while nobody waited", POLLIN, 10s);
          done.set_value(std::move(*out));
        },
        {});
  });
  ASSERT_EQ(first_waited.wait_for(60s), std::future_status::ready);
  // Bound to the loop now: no other thread may wait on it.
  EXPECT_FALSE(reg->waitable_here());
  EXPECT_FALSE(reg->stranded());
  (void)::write(peer, "b", 1);
  wrote.set_value();
  auto got = done.get_future();
  ASSERT_EQ(got.wait_for(60s), std::future_status::ready);
  const auto waits = got.get();
  EXPECT_TRUE(here_after.get_future().get());

  const struct {
    const char* step;
    int result;
  } expected[] = {
      {"first task's bytes", 0},
      {"bytes that came between the tasks", 0},
      {"taken once only", ETIMEDOUT},
      {"a hang-up while nobody waited", 0},
  };
  ASSERT_EQ(waits.size(), std::size(expected));
  for (std::size_t i = 0; i < waits.size(); ++i) {
    EXPECT_EQ(waits[i].step, expected[i].step);
    EXPECT_EQ(waits[i].result, expected[i].result) << waits[i].step;
    if (expected[i].result == 0) EXPECT_LT(waits[i].took, 5s) << waits[i].step;
  }
  loops.stop();
  // Its loop has ended: it can be waited on nowhere, and goes safely.
  EXPECT_TRUE(reg->stranded());
  EXPECT_FALSE(reg->waitable_here());
  reg.reset();
  ::close(mine);
  ::close(peer);
}

// Kept sockets dropped on another thread while their loop runs and their
// peers keep sending: each leaves the set before the call returns (its
// descriptor can be closed and reused at once), and the loop frees what
// its events name only after it has taken those already reported. Under
// the sanitizer a waiter freed too soon is a use after free.
TEST(ProxyLoop, KeptSocketsDroppedOffTheirLoopLeaveItSafely) {
  constexpr int kSockets = 16;
  struct Pair {
    int mine = -1;
    int peer = -1;
    std::unique_ptr<Registration> reg;
  };
  std::vector<Pair> pairs(kSockets);
  for (auto& p : pairs) {
    int fds[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0, fds), 0);
    p.mine = fds[0];
    p.peer = fds[1];
    p.reg = std::make_unique<Registration>(p.mine);
  }
  Loops loops(1);
  ASSERT_TRUE(loops.running());
  std::promise<void> kept;
  loops.each([&] {
    // Each into the loop's set: a wait that times out binds it.
    for (auto& p : pairs) p.reg->wait(POLLIN, Clock::now() + 1ms);
    kept.set_value();
  });
  auto all_kept = kept.get_future();
  ASSERT_EQ(all_kept.wait_for(60s), std::future_status::ready);
  std::atomic<bool> stop{false};
  std::thread sender([&] {
    while (!stop) {
      for (auto& p : pairs) (void)::send(p.peer, "x", 1, MSG_NOSIGNAL);
      std::this_thread::yield();
    }
  });
  for (auto& p : pairs) {
    std::this_thread::sleep_for(1ms);
    p.reg.reset();
    ::close(p.mine);
  }
  stop = true;
  sender.join();
  // The loop is still sound: a new task on it waits and wakes.
  int fds[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0, fds), 0);
  std::promise<int> woke;
  loops.each([&] {
    Registration reg(fds[0]);
    woke.set_value(reg.wait(POLLIN, Clock::now() + 10s));
  });
  (void)::write(fds[1], "y", 1);
  auto result = woke.get_future();
  ASSERT_EQ(result.wait_for(60s), std::future_status::ready);
  EXPECT_EQ(result.get(), 0);
  loops.stop();
  ::close(fds[0]);
  ::close(fds[1]);
  for (auto& p : pairs) ::close(p.peer);
}

}  // namespace
}  // namespace kovra_app::local_proxy::loop
