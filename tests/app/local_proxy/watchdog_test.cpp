// The watchdog keeps each thread's watches apart: a watch fires once its
// deadline passes whichever thread added or removes it, and whether that
// thread has ended; a removed one never fires.
#include "app/local_proxy/watchdog.h"

#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <chrono>
#include <memory>
#include <thread>
#include <vector>

namespace kovra_app::local_proxy {
namespace {

using namespace std::chrono_literals;

// Waits up to ten seconds for `done`.
template <typename Done>
bool eventually(Done done) {
  const auto until = std::chrono::steady_clock::now() + 10s;
  while (!done()) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(1ms);
  }
  return true;
}

struct Counted {
  Watchdog::Watch watch;
  std::atomic<int> fires{0};
  explicit Counted(std::chrono::milliseconds in) {
    watch.deadline = Watchdog::Clock::now() + in;
    watch.fire = [this] { ++fires; };
  }
};

TEST(Watchdog, WatchesOfEveryThreadFireOnceAndRemovedOnesNever) {
  auto& dog = Watchdog::instance();
  // Per thread: one that fires, one removed on its own thread, one removed
  // later by the test's thread; half the threads end before anything fires.
  constexpr int kThreads = 6;
  std::vector<std::unique_ptr<Counted>> firing, removed_here, removed_there;
  for (int t = 0; t < kThreads; ++t) {
    firing.push_back(std::make_unique<Counted>(30ms));
    removed_here.push_back(std::make_unique<Counted>(30ms));
    removed_there.push_back(std::make_unique<Counted>(1h));
  }
  std::vector<std::thread> lasting;
  std::atomic<bool> release{false};
  for (int t = 0; t < kThreads; ++t) {
    auto body = [&, t] {
      dog.add(&firing[t]->watch);
      dog.add(&removed_here[t]->watch);
      dog.add(&removed_there[t]->watch);
      dog.remove(&removed_here[t]->watch);
      if (t % 2 == 0) {
        while (!release) std::this_thread::sleep_for(1ms);
      }
    };
    if (t % 2 == 0) {
      lasting.emplace_back(body);
    } else {
      std::thread(body).join();
    }
  }
  // An hour's watch brought forward wakes the watchdog.
  for (int t = 0; t < kThreads; t += 3) dog.kick(&removed_there[t]->watch, 1ms);
  EXPECT_TRUE(eventually([&] {
    for (int t = 0; t < kThreads; ++t) {
      if (firing[t]->fires == 0 || (t % 3 == 0 && removed_there[t]->fires == 0)) return false;
    }
    return true;
  }));
  for (int t = 0; t < kThreads; ++t) {
    dog.remove(&firing[t]->watch);
    dog.remove(&removed_there[t]->watch);
    EXPECT_TRUE(dog.fired(&firing[t]->watch));
    EXPECT_EQ(firing[t]->fires, 1) << t;
    EXPECT_EQ(removed_here[t]->fires, 0) << t;
    EXPECT_FALSE(dog.fired(&removed_here[t]->watch));
    EXPECT_EQ(removed_there[t]->fires, t % 3 == 0 ? 1 : 0) << t;
  }
  release = true;
  for (auto& thread : lasting) thread.join();
  // A watch added after all of that, on a thread that is gone by then,
  // still fires.
  Counted late(20ms);
  std::thread([&] { dog.add(&late.watch); }).join();
  EXPECT_TRUE(eventually([&] { return late.fires == 1; }));
  dog.remove(&late.watch);
}

}  // namespace
}  // namespace kovra_app::local_proxy
