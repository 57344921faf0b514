#include "app/library_lock.h"

#include <atomic>
#include <stdexcept>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace {

using kovra_app::library_lock::LibraryLock;

TEST(LibraryLock, SerialisesHolders) {
  LibraryLock lock{"锁不可用。"};
  int inside = 0;
  int most = 0;
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 200; ++i) {
        auto guard = lock.acquire();
        ASSERT_TRUE(guard.ok());
        most = std::max(most, ++inside);
        --inside;
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(most, 1);
  EXPECT_FALSE(lock.broken());
}

// A holder that unwinds breaks the lock for good; a guard that merely ends
// while an older exception is in flight does not.
TEST(LibraryLock, UnwindingHolderBreaksItForGood) {
  LibraryLock lock{"锁不可用。"};
  try {
    throw std::runtime_error("outer");
  } catch (const std::exception&) {
    // Taken and released inside a handler: not an unwinding holder.
    auto guard = lock.acquire();
    ASSERT_TRUE(guard.ok());
  }
  EXPECT_FALSE(lock.broken());
  try {
    auto guard = lock.acquire();
    ASSERT_TRUE(guard.ok());
    throw std::runtime_error("holder fails");
  } catch (const std::exception&) {
  }
  EXPECT_TRUE(lock.broken());
  for (int i = 0; i < 2; ++i) {
    auto again = lock.acquire();
    ASSERT_FALSE(again.ok());
    EXPECT_EQ(again.error().code(), kovra_core::ErrorCode::ConfigAmbiguous);
    EXPECT_EQ(again.error().message(), "锁不可用。");
  }
}

// A waiter that was queued behind the failing holder is refused too.
TEST(LibraryLock, WaiterBehindABreakingHolderIsRefused) {
  LibraryLock lock{"锁不可用。"};
  std::atomic<bool> holding{false};
  std::atomic<bool> refused{false};
  std::thread holder([&] {
    try {
      auto guard = lock.acquire();
      holding = true;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
      throw 1;
    } catch (int) {
    }
  });
  while (!holding) std::this_thread::yield();
  std::thread waiter([&] { refused = !lock.acquire().ok(); });
  holder.join();
  waiter.join();
  EXPECT_TRUE(refused);
}

}  // namespace
