/*
 * Pins down when a stored environment probe may be served again and when a new one must run. Time
 * moves only through ManualClock, and CountingProbe puts its run number into the Codex version, so
 * an expected version tells which run produced the served view. The cache holds a single entry,
 * tied to the identity string passed in; the last test checks that environment_identity() changes
 * with the variables that string must reflect.
 */
#include "app/configuration/agents/environment_cache.h"

#include <gtest/gtest.h>

#include <atomic>
#include <stdexcept>
#include <thread>

#include "core/runtime/runtime_clock.h"
#include "support/temp_dir.h"

namespace kovra_app::agents {
namespace {

using kovra_core::ErrorCode;
using kovra_core::runtime::ManualClock;
using kovra_test::EnvGuard;

// A probe that counts its runs and answers with the run's number as Codex's
// version.
struct CountingProbe {
  // The counter is shared because the returned lambda keeps its own copy of the pointer and must
  // raise the same number that count() reads. It is atomic because the threaded test hands probes
  // to several threads.
  std::shared_ptr<std::atomic<int>> runs = std::make_shared<std::atomic<int>>(0);
  EnvironmentCache::Probe probe() const {
    return [runs = runs]() -> Result<EnvironmentView> {
      EnvironmentView v;
      v.codex.version = std::to_string(++*runs);
      return v;
    };
  }
  int count() const { return *runs; }
};

TEST(EnvironmentCacheTest, AnEntryIsServedFor119WholeSecondsOnly) {
  ManualClock clock;
  EnvironmentCache cache(clock);
  CountingProbe p;
  ASSERT_TRUE(cache.get_or_probe("id", false, p.probe()).ok());
  clock.advance(std::chrono::seconds(30));
  EXPECT_EQ(cache.get_or_probe("id", false, p.probe())->codex.version, "1");
  // The age is now 30 + 89.9 = 119.9 s, which is 119 whole seconds and still served; the next 100
  // ms reach 120 and force run 2.
  clock.advance(std::chrono::milliseconds(89'900));  // 119.9 s
  EXPECT_EQ(cache.get_or_probe("id", false, p.probe())->codex.version, "1");
  clock.advance(std::chrono::milliseconds(100));  // 120.0 s
  EXPECT_EQ(cache.get_or_probe("id", false, p.probe())->codex.version, "2");
  EXPECT_EQ(p.count(), 2);

  // Another identity probes again, and so does the old one afterwards.
  EXPECT_EQ(cache.get_or_probe("other", false, p.probe())->codex.version, "3");
  // Storing "other" displaced the entry for "id", so going back costs a fourth run although the
  // clock has not moved.
  EXPECT_EQ(cache.get_or_probe("id", false, p.probe())->codex.version, "4");
}

TEST(EnvironmentCacheTest, ForcedRequestsAndMutations) {
  ManualClock clock;
  EnvironmentCache cache(clock);
  CountingProbe p;
  ASSERT_TRUE(cache.get_or_probe("id", false, p.probe()).ok());
  // Without this step the entry would be no older than the forced request and could be shared, as
  // in the concurrent test below.
  clock.advance(std::chrono::seconds(1));
  // Forced: the entry is older than the request.
  EXPECT_EQ(cache.get_or_probe("id", true, p.probe())->codex.version, "2");

  // A probe during an installation is stored and served while it runs...
  clock.advance(std::chrono::seconds(1));
  {
    // The mutation lasts as long as this object, so closing the block ends it. Run 3 is then no
    // longer served, even though no time has passed and the identity is the same.
    const EnvironmentMutation installing = EnvironmentMutation::begin(cache);
    EXPECT_EQ(cache.get_or_probe("id", false, p.probe())->codex.version, "3");
    EXPECT_EQ(cache.get_or_probe("id", false, p.probe())->codex.version, "3");
  }
  // ...but never after it ended.
  EXPECT_EQ(cache.get_or_probe("id", false, p.probe())->codex.version, "4");
  EXPECT_EQ(cache.generation(), 2u);
}

TEST(EnvironmentCacheTest, ConcurrentForcedRequestsShareOneProbe) {
  ManualClock clock;
  EnvironmentCache cache(clock);
  CountingProbe p;
  // The clock is moved before the threads start and left alone afterwards, which is what makes the
  // single probe below certain whatever order the threads run in.
  clock.advance(std::chrono::seconds(5));
  std::vector<std::thread> threads;
  std::atomic<int> served{0};
  for (int i = 0; i < 4; ++i) {
    threads.emplace_back([&] {
      if (cache.get_or_probe("id", true, p.probe()).ok()) ++served;
    });
  }
  // Both counters are read only after the joins, when no thread can still change them.
  for (auto& t : threads) t.join();
  EXPECT_EQ(served, 4);
  // The clock stood still: every request began no later than the probe
  // ended, so the first probe served them all.
  EXPECT_EQ(p.count(), 1);
}

TEST(EnvironmentCacheTest, AFailedProbeKeepsTheOlderEntry) {
  ManualClock clock;
  EnvironmentCache cache(clock);
  CountingProbe p;
  ASSERT_TRUE(cache.get_or_probe("id", false, p.probe()).ok());
  clock.advance(std::chrono::seconds(1));
  // This probe throws instead of returning an error. The exception must not escape get_or_probe();
  // it becomes an Internal error with the exception's text appended to the message.
  auto failed = cache.get_or_probe("id", true, []() -> Result<EnvironmentView> {
    throw std::runtime_error("probe crashed");
  });
  ASSERT_FALSE(failed.ok());
  EXPECT_EQ(failed.error().code(), ErrorCode::Internal);
  EXPECT_EQ(failed.error().message(), "环境检测未完成：probe crashed");
  // The entry from run 1 is one second old and is still served. The count stays at 1 because the
  // throwing probe was not a counting one.
  EXPECT_EQ(cache.get_or_probe("id", false, p.probe())->codex.version, "1");
  EXPECT_EQ(p.count(), 1);
}

TEST(EnvironmentCacheTest, IdentityTellsEveryComponentApart) {
  // The variables are fixed first so that the machine's own environment cannot affect the base
  // string.
  EnvGuard home("HOME", "/home/a");
  EnvGuard codex("CODEX_HOME", std::nullopt);
  EnvGuard claude("CLAUDE_CONFIG_DIR", std::nullopt);
  EnvGuard path("PATH", "/usr/bin");
  EnvGuard pathext("PATHEXT", std::nullopt);
  EnvGuard lower("npm_config_prefix", std::nullopt);
  EnvGuard upper("NPM_CONFIG_PREFIX", std::nullopt);
  const std::string base = environment_identity();
  EXPECT_EQ(environment_identity(), base);
  // PATH is tried both extended and unset, and two variables go from unset to "", which must
  // already count as a change. Each entry is compared with the base alone, so the loop relies on
  // its guard undoing the change at the end of the turn.
  const std::vector<std::pair<const char*, std::optional<std::string>>> changes = {
      {"HOME", "/home/b"},         {"CODEX_HOME", "/c"},   {"CLAUDE_CONFIG_DIR", "/d"},
      {"PATH", "/usr/bin:/bin"},   {"PATH", std::nullopt}, {"PATHEXT", ""},
      {"npm_config_prefix", ""},   {"NPM_CONFIG_PREFIX", "/p"},
  };
  for (const auto& [name, value] : changes) {
    EnvGuard changed(name, value);
    EXPECT_NE(environment_identity(), base) << name;
  }
  // An unset variable differs from one set to "" and from "-".
  EnvGuard empty("PATHEXT", "");
  const std::string with_empty = environment_identity();
  EnvGuard dash("PATHEXT", "-");
  EXPECT_NE(environment_identity(), with_empty);
}

}  // namespace
}  // namespace kovra_app::agents
