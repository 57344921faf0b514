/*
 * Exercises the runtime's channels, clocks, cancel tokens, task pools, semaphores and locks,
 * usually with a second thread on the other side of a wait. Where a deadline matters, the test
 * uses a ManualClock: it waits until the clock reports a waiter and only then advances it, so the
 * deadline is already fixed when time moves. Where real time is used, short sleeps let the other
 * side enter its wait, and a 2 s bound tells a prompt wake-up from a wait that ran its full
 * length.
 */
#include "core/runtime/runtime.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "core/runtime/runtime_channel.h"
#include "core/runtime/runtime_clock.h"
#include "core/runtime/runtime_sync.h"

namespace {

using namespace std::chrono_literals;
namespace rt = kovra_core::runtime;
using rt::CancelToken;
using rt::ManualClock;
using rt::RecvStatus;
using rt::WaitStatus;

std::chrono::milliseconds real_since(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() -
                                                               start);
}

// --- Broadcast ---

TEST(BroadcastTest, StalledReceiverGetsTheNewestAndTheCountItMissed) {
  // The channel keeps 64 values, so 70 sends push out 0 to 5: six missed, and 6 to 69 are left to
  // read.
  auto [tx, rx] = rt::Broadcast<int>::channel(64);
  // send() returns the number of live receivers and never waits for the stalled one, even once the
  // buffer is full.
  for (int i = 0; i < 70; ++i) EXPECT_EQ(tx.send(i), 1u);

  // The lag report comes before any value and moves the receiver on to the oldest value still
  // kept.
  auto first = rx.try_recv();
  EXPECT_EQ(first.status, RecvStatus::Lagged);
  EXPECT_EQ(first.missed, 6u);
  std::vector<int> got;
  // The loop ends on the first status that is not Value, so a second lag report would fail the
  // check below instead of being skipped.
  for (;;) {
    auto r = rx.try_recv();
    if (r.status != RecvStatus::Value) {
      EXPECT_EQ(r.status, RecvStatus::Empty);
      break;
    }
    got.push_back(*r.value);
  }
  ASSERT_EQ(got.size(), 64u);
  EXPECT_EQ(got.front(), 6);
  EXPECT_EQ(got.back(), 69);
  EXPECT_TRUE(std::is_sorted(got.begin(), got.end()));

  // Caught up: no further lag report, the next value comes as it is.
  tx.send(70);
  auto next = rx.try_recv();
  EXPECT_EQ(next.status, RecvStatus::Value);
  EXPECT_EQ(next.value, 70);
}

TEST(BroadcastTest, ReceiversSeeOnlyWhatWasSentWhileTheyListened) {
  auto [tx, first_rx] = rt::Broadcast<std::string>::channel(4);
  { auto dropped = std::move(first_rx); }  // as the application does at start-up
  // Moving the receiver into the inner scope destroyed it there; the sender lives on without
  // listeners.
  EXPECT_EQ(tx.receiver_count(), 0u);
  // With no receiver the value is lost: the later subscriber starts at "one", not at "nobody".
  EXPECT_EQ(tx.send("nobody"), 0u);

  auto a = tx.subscribe();
  EXPECT_EQ(tx.send("one"), 1u);
  auto b = tx.subscribe();
  EXPECT_EQ(tx.send("two"), 2u);

  EXPECT_EQ(a.try_recv().value, "one");
  EXPECT_EQ(a.try_recv().value, "two");
  EXPECT_EQ(b.try_recv().value, "two");
  EXPECT_EQ(b.try_recv().status, RecvStatus::Empty);

  // A slow receiver lags without holding up one that keeps up.
  for (int i = 0; i < 4; ++i) tx.send(std::to_string(i));
  for (int i = 0; i < 4; ++i) EXPECT_EQ(b.try_recv().value, std::to_string(i));
  // Two more sends push out "0" and "1". Receiver b had already read them, while a has read none
  // of the six, so only a reports 2 missed and resumes at "2".
  for (int i = 4; i < 6; ++i) tx.send(std::to_string(i));
  for (int i = 4; i < 6; ++i) EXPECT_EQ(b.try_recv().value, std::to_string(i));
  auto lag = a.try_recv();
  EXPECT_EQ(lag.status, RecvStatus::Lagged);
  EXPECT_EQ(lag.missed, 2u);
  EXPECT_EQ(a.try_recv().value, "2");
}

TEST(BroadcastTest, ClosesAfterTheLastSenderOnceDrained) {
  auto [tx, rx] = rt::Broadcast<int>::channel(8);
  // Each copy of a sender counts by itself; the channel stays open until the last copy is
  // destroyed.
  auto tx2 = tx;
  tx.send(1);
  { auto gone = std::move(tx); }
  tx2.send(2);
  { auto gone = std::move(tx2); }
  // Both senders are gone by now, yet buffered values come out before Closed is reported.
  EXPECT_EQ(rx.recv().value, 1);
  EXPECT_EQ(rx.recv().value, 2);
  EXPECT_EQ(rx.recv().status, RecvStatus::Closed);
}

TEST(BroadcastTest, BlockingReceiveWakesForValuesCancellationAndDeadlines) {
  auto [tx, rx] = rt::Broadcast<int>::channel(8);
  // The thread gets its own copy of the sender. The outer tx keeps the channel open, so the later
  // receives end by cancellation and deadline rather than by Closed.
  std::thread sender([tx = tx] {
    std::this_thread::sleep_for(50ms);
    tx.send(7);
  });
  EXPECT_EQ(rx.recv().value, 7);
  sender.join();

  CancelToken cancel;
  // The token is captured by value; copies share one state, so cancelling the copy wakes the
  // receive that holds the original.
  std::thread canceller([cancel] {
    std::this_thread::sleep_for(50ms);
    cancel.cancel();
  });
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(rx.recv(cancel).status, RecvStatus::Cancelled);
  EXPECT_LT(real_since(start), 2000ms);
  canceller.join();

  ManualClock clock;
  // Empty marks "still blocked" here: the waiter overwrites it only when recv_until returns.
  std::atomic<RecvStatus> status{RecvStatus::Empty};
  std::thread waiter([&, &rx = rx] { status = rx.recv_until(clock, clock.now() + 30s).status; });
  // If the clock moved before the waiter read clock.now(), its deadline would lie 30 s after the
  // new time and the join below would hang.
  ASSERT_TRUE(clock.wait_for_waiters(1));
  clock.advance(29s);
  // A real pause gives a waiter woken too early, at 29 of 30 s, time to store its status and be
  // noticed.
  std::this_thread::sleep_for(20ms);
  EXPECT_EQ(status.load(), RecvStatus::Empty);
  clock.advance(1s);
  waiter.join();
  EXPECT_EQ(status.load(), RecvStatus::TimedOut);
}

// --- OneShot ---

TEST(OneShotTest, DeliversOnceOrReportsTheOtherSideGone) {
  {
    auto [tx, rx] = rt::OneShot<std::string>::channel();
    std::thread t([tx = std::move(tx)]() mutable { EXPECT_TRUE(tx.send("done")); });
    EXPECT_EQ(rx.recv().value, "done");
    t.join();
    // The one value has been taken, so the channel now reports Closed and not Empty.
    EXPECT_EQ(rx.try_recv().status, RecvStatus::Closed);
  }
  {
    auto [tx, rx] = rt::OneShot<int>::channel();
    { auto gone = std::move(tx); }
    // A sender destroyed without sending ends the receive, which would otherwise block for good.
    EXPECT_EQ(rx.recv().status, RecvStatus::Closed);
  }
  {
    auto [tx, rx] = rt::OneShot<int>::channel();
    { auto gone = std::move(rx); }
    EXPECT_FALSE(tx.send(1));
  }
  {
    auto [tx, rx] = rt::OneShot<int>::channel();
    ManualClock clock;
    EXPECT_EQ(rx.try_recv().status, RecvStatus::Empty);
    // The deadline is exactly 5 s ahead, so reaching it, not passing it, is enough to time out.
    std::thread t([&] {
      ASSERT_TRUE(clock.wait_for_waiters(1));
      clock.advance(5s);
    });
    EXPECT_EQ(rx.recv_until(clock, clock.now() + 5s).status, RecvStatus::TimedOut);
    t.join();
  }
}

// --- Clocks, cancellation, timers ---

TEST(ClockTest, ManualClockDrivesSleepsWithoutRealWaiting) {
  ManualClock clock;
  const auto t0 = clock.now();
  std::atomic<bool> woke{false};
  std::thread sleeper([&] {
    // sleep_for returns true when the whole period has passed and false when a token ended it
    // early.
    EXPECT_TRUE(clock.sleep_for(15s));
    woke = true;
  });
  ASSERT_TRUE(clock.wait_for_waiters(1));
  clock.advance(14s);
  std::this_thread::sleep_for(20ms);
  EXPECT_FALSE(woke.load());
  clock.advance(1s);
  sleeper.join();
  EXPECT_TRUE(woke.load());
  EXPECT_EQ(clock.now() - t0, 15s);
  EXPECT_EQ(clock.waiters(), 0u);
}

TEST(ClockTest, CancellationWakesASleeperPromptly) {
  for (bool manual : {false, true}) {
    SCOPED_TRACE(manual ? "manual clock" : "system clock");
    ManualClock manual_clock;
    // The cast gives both branches one type, so the reference binds to the chosen clock. In the
    // manual run nobody advances the clock, so only cancellation can end the 60 s sleep.
    const rt::Clock& clock =
        manual ? static_cast<const rt::Clock&>(manual_clock) : rt::Clock::system();
    CancelToken parent;
    // The sleep watches the child while the thread cancels the parent, so waking depends on the
    // cancellation passing down.
    CancelToken child = CancelToken::child_of(parent);
    std::thread canceller([parent] {
      std::this_thread::sleep_for(50ms);
      parent.cancel();
    });
    const auto start = std::chrono::steady_clock::now();
    EXPECT_FALSE(clock.sleep_for(60s, &child));
    EXPECT_LT(real_since(start), 2000ms);
    EXPECT_TRUE(child.is_cancelled());
    canceller.join();
  }
  // A child's cancellation stays with the child.
  CancelToken parent;
  CancelToken child = CancelToken::child_of(parent);
  int calls = 0;
  auto reg = child.on_cancel([&] { ++calls; });
  // The counter is read without waiting, so the callback must have run when cancel() returns; the
  // second cancel() must not run it again.
  child.cancel();
  child.cancel();
  EXPECT_FALSE(parent.is_cancelled());
  EXPECT_EQ(calls, 1);
}

TEST(ClockTest, IntervalTicksEveryPeriodAndSkipsMissedTicks) {
  ManualClock clock;
  const auto t0 = clock.now();
  rt::Interval interval(clock, 60s);
  std::vector<std::chrono::seconds> ticks;
  std::atomic<int> taken{0};
  std::thread ticker([&] {
    for (int i = 0; i < 3; ++i) {
      if (!interval.tick()) return;
      // Only the ticker thread writes this vector, and the test reads it after the join, so it
      // needs no lock; the atomic counter is what the test polls meanwhile.
      ticks.push_back(std::chrono::duration_cast<std::chrono::seconds>(clock.now() - t0));
      ++taken;
    }
  });
  int expected_taken = 0;
  // The clock stands at 60, 120 and then 270 s. The last step passes the ticks due at 180 and 240
  // s, but only one tick is delivered for both.
  for (auto step : {60s, 60s, 150s}) {
    ASSERT_TRUE(clock.wait_for_waiters(1));
    clock.advance(step);
    ++expected_taken;
    const auto start = std::chrono::steady_clock::now();
    // The tick must be recorded before the clock moves again, or it would be noted with a later
    // time. The 5 s cap keeps a missing tick from hanging the loop.
    while (taken.load() < expected_taken && real_since(start) < 5000ms) {
      std::this_thread::sleep_for(1ms);
    }
  }
  ticker.join();
  EXPECT_EQ(ticks, (std::vector<std::chrono::seconds>{60s, 120s, 270s}));
  // The tick at 240 s was missed; the next falls on the period, at 300 s.
  EXPECT_EQ(interval.next() - t0, 300s);
}

// --- Tasks and pools ---

TEST(RuntimeTest, SpawnJoinCancelAndShutdown) {
  rt::Runtime runtime;
  auto sum = runtime.spawn([] { return 40 + 2; });
  EXPECT_EQ(sum.join(), 42);

  // The lambda only throws, so its return type is spelled out. The task keeps the exception and
  // join() rethrows it on the caller.
  auto failing = runtime.spawn([]() -> int { throw std::runtime_error("task failed"); });
  EXPECT_THROW(failing.join(), std::runtime_error);

  // A task that waits for its token ends once cancelled.
  auto waiting = runtime.spawn([](const CancelToken& token) {
    return rt::Clock::system().sleep_for(60s, &token) ? "slept" : "cancelled";
  });
  EXPECT_FALSE(waiting.wait_for(50ms));
  waiting.cancel();
  // The task returns a const char*; converting it to std::string compares the text and not the
  // pointers.
  EXPECT_EQ(std::string(waiting.join()), "cancelled");

  // Shutdown cancels what still runs and waits for it.
  std::atomic<bool> ended{false};
  // The flag is declared after the runtime and so destroyed before it; the explicit shutdown()
  // below makes sure the task has finished writing to it.
  auto forever = runtime.spawn([&](const CancelToken& token) {
    rt::Clock::system().sleep_for(3600s, &token);
    ended = true;
  });
  const auto start = std::chrono::steady_clock::now();
  runtime.shutdown();
  EXPECT_TRUE(ended.load());
  EXPECT_TRUE(forever.is_finished());
  EXPECT_LT(real_since(start), 2000ms);

  // After shutdown a spawned task still runs (at once, on the caller).
  EXPECT_EQ(runtime.spawn([] { return 1; }).join(), 1);
}

TEST(RuntimeTest, BlockingPoolRunsWorkOffTheCallingThread) {
  rt::Runtime runtime;
  const auto caller = std::this_thread::get_id();
  auto work = runtime.run_blocking([] { return std::this_thread::get_id(); });
  EXPECT_NE(work.join(), caller);

  // A task may wait for blocking work.
  auto outer = runtime.spawn([&] { return runtime.run_blocking([] { return 5; }).join() * 2; });
  // The outer task waits on its own thread while a blocking thread computes 5, which gives 5 * 2 =
  // 10.
  EXPECT_EQ(outer.join(), 10);
}

TEST(RuntimeTest, TasksThatWaitForEachOtherDoNotStarveThePool) {
  // Every task blocks until all have started: a fixed pool smaller than the
  // number of tasks would never finish.
  rt::Runtime runtime;
  constexpr int kTasks = 64;
  std::atomic<int> started{0};
  std::vector<rt::Task<void>> tasks;
  for (int i = 0; i < kTasks; ++i) {
    tasks.push_back(runtime.spawn([&] {
      ++started;
      const auto start = std::chrono::steady_clock::now();
      while (started.load() < kTasks && real_since(start) < 10000ms) {
        std::this_thread::sleep_for(1ms);
      }
    }));
  }
  for (auto& t : tasks) t.join();
  EXPECT_EQ(started.load(), kTasks);

  // The blocking pool is capped and queues beyond its cap.
  rt::Runtime::Options options;
  options.max_blocking_threads = 2;
  rt::Runtime capped(options);
  std::vector<rt::Task<void>> blocking;
  for (int i = 0; i < 8; ++i)
    blocking.push_back(capped.run_blocking([] { std::this_thread::sleep_for(5ms); }));
  // Eight jobs on two threads: at most two exist, and the joins below show that the queued jobs
  // still run.
  EXPECT_LE(capped.blocking_threads(), 2u);
  for (auto& t : blocking) t.join();
}

// --- Locks and semaphores ---

TEST(SemaphoreTest, BoundsConcurrency) {
  rt::Runtime runtime;
  rt::Semaphore slots(4);
  std::atomic<int> inside{0};
  std::atomic<int> peak{0};
  std::vector<rt::Task<void>> tasks;
  for (int i = 0; i < 16; ++i) {
    tasks.push_back(runtime.spawn([&] {
      // The permit is released when the lambda ends, after the counter has gone down, so the
      // counter never exceeds the permits held.
      auto permit = slots.acquire();
      const int now = ++inside;
      int seen = peak.load();
      // Keeps the maximum without a lock. A failed exchange reloads the current peak: with now 3
      // and seen 1, if another task has stored 4, seen becomes 4 and the loop ends.
      while (now > seen && !peak.compare_exchange_weak(seen, now)) {
      }
      std::this_thread::sleep_for(50ms);
      --inside;
    }));
  }
  for (auto& t : tasks) t.join();
  // The 50 ms hold makes permit holders overlap, so 16 tasks reach the limit of 4 and do not
  // merely stay below it.
  EXPECT_EQ(peak.load(), 4);
  EXPECT_EQ(slots.available(), 4u);
}

TEST(SemaphoreTest, WaitEndsWithAPermitACancellationOrTheDeadline) {
  rt::Semaphore slots(1);
  auto held = slots.try_acquire();
  ASSERT_TRUE(held);
  EXPECT_FALSE(slots.try_acquire());

  ManualClock clock;
  std::thread advancer([&] {
    ASSERT_TRUE(clock.wait_for_waiters(1));
    clock.advance(3s);
  });
  auto timed_out = slots.acquire_until(clock, clock.now() + 3s);
  advancer.join();
  EXPECT_EQ(timed_out.status, WaitStatus::TimedOut);
  EXPECT_FALSE(timed_out.permit);

  CancelToken cancel;
  cancel.cancel();
  // The only permit is still held, so a token cancelled beforehand must end the call without a
  // wait.
  EXPECT_EQ(slots.acquire(cancel).status, WaitStatus::Cancelled);

  std::thread releaser([&] {
    std::this_thread::sleep_for(30ms);
    held.release();
  });
  // Nobody advances the manual clock now, so the deadline cannot arrive; only the release from the
  // other thread ends this wait.
  auto got = slots.acquire_until(clock, clock.now() + 1s);
  releaser.join();
  EXPECT_EQ(got.status, WaitStatus::Ready);
  EXPECT_TRUE(got.permit);
  EXPECT_EQ(slots.available(), 0u);
  // A permit outlives its semaphore object safely.
  auto moved = std::move(got.permit);
  {
    rt::Semaphore gone(1);
    // The new permit belongs to a semaphore destroyed at the closing brace, so the release below
    // runs after its semaphore is gone.
    moved = gone.acquire();
  }
  moved.release();
}

TEST(LockTest, GuardsGiveAccessAndTryFormsDoNotWait) {
  rt::Mutex<std::vector<int>> list;
  {
    auto guard = list.lock();
    guard->push_back(1);
    EXPECT_FALSE(list.try_lock().has_value());
  }
  auto again = list.try_lock();
  ASSERT_TRUE(again.has_value());
  // The first dereference opens the optional, the second the guard.
  EXPECT_EQ((**again).size(), 1u);

  rt::RwLock<std::string> site(std::string("main"));
  {
    auto r1 = site.read();
    auto r2 = site.try_read();
    ASSERT_TRUE(r2.has_value());
    EXPECT_EQ(**r2, "main");
    // Readers share the lock, but a writer is refused while they hold it.
    EXPECT_FALSE(site.try_write().has_value());
  }
  {
    auto w = site.write();
    *w = "hk";
    EXPECT_FALSE(site.try_read().has_value());
  }
  // The temporary guard lives until the end of the statement, so the string is read under the
  // lock.
  EXPECT_EQ(*site.read(), "hk");
}

}  // namespace
