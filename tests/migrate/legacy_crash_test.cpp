// A legacy repair or restore killed at each of its journalled steps: a
// restore afterwards leaves the catalogs' .dump, the first lines and
// config.toml exactly as they were before the repair.
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "legacy_home.h"
#include "migrate/legacy_repair/repair.h"
#include "migrate/step_hook.h"
#include "platform/process_source.h"

namespace {

namespace lr = kovra_migrate::legacy_repair;
namespace persistence = kovra_migrate::legacy_repair::storage::persistence;
using kovra_legacy_test::LegacyHome;
using kovra_legacy_test::target;

struct Point {
  const char* step;
  int nth;  // which time the step is reached, from 1
};

// Runs `work` in a child process that is killed the nth time `point.step`
// is reached; true when the kill happened there.
template <class F>
bool killed_at(const Point& point, F work) {
  const pid_t pid = ::fork();
  if (pid == 0) {
    int seen = 0;
    kovra_migrate::step_hook::Scoped hook([&](std::string_view step) {
      // SIGKILL cannot be caught, so no destructor or rollback runs in the child and the home
      // stays as that step left it. With nth 2 the first match only raises `seen` to 1; the second
      // one kills.
      if (step == point.step && ++seen == point.nth) ::kill(::getpid(), SIGKILL);
    });
    // A child that gets through `work` leaves by _exit, without running the exit handlers it
    // inherited from the test process. Its normal exit then makes killed_at return false, so a
    // step that is never reached fails the test.
    work();
    ::_exit(0);
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
  return WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL;
}

void expect_restores(LegacyHome& h, const std::map<std::string, std::string>& before, const std::string& where) {
  auto list = persistence::list_backups(h.path(), "kovrani");
  ASSERT_TRUE(list.ok()) << where;
  // Each point starts from a fresh home and makes one run, so exactly one backup must be listed,
  // even when the kill came at the first step.
  ASSERT_EQ(list->size(), 1u) << where;
  auto restored = lr::restore(h.path(), "kovrani", (*list)[0].id);
  ASSERT_TRUE(restored.ok()) << where << ": " << restored.error().to_string();
  EXPECT_EQ(h.snapshot(), before) << where;
  // Equal dumps compare only the logical content, so the database files are checked for damage as
  // well.
  for (const char* db : {"state_5.sqlite", "sqlite/x.db"}) {
    EXPECT_EQ(kovra_migrate_test::integrity(h.path() / db), "ok") << where;
  }
}

TEST(LegacyCrash, KilledDuringTheRepair) {
  kovra_migrate_test::FakeProcessSource processes;
  kovra_platform::ScopedProcessSource scoped(processes);
  // The home has two catalog databases and three legacy session files, so the catalog steps are
  // killed at passes 1 and 2 and the file step at passes 1 to 3.
  const Point points[] = {
      {"legacy_repair.prepared", 1},          {"legacy_repair.config_before", 1},
      {"legacy_repair.catalog_copied", 1},    {"legacy_repair.catalog_copied", 2},
      {"legacy_repair.file_patched", 1},      {"legacy_repair.file_patched", 2},
      {"legacy_repair.file_patched", 3},      {"legacy_repair.catalog_committed", 1},
      {"legacy_repair.catalog_committed", 2}, {"legacy_repair.config_written", 1},
      {"legacy_repair.verified", 1},          {"legacy_repair.completed", 1},
  };
  for (const Point& p : points) {
    const std::string where = std::string(p.step) + " #" + std::to_string(p.nth);
    LegacyHome h;
    const auto before = h.snapshot();
    auto view = lr::scan(h.path(), target());
    ASSERT_TRUE(view.ok());
    // The child shares only the files on disk with this process, so the restore below has nothing
    // but the backup folder to work from.
    ASSERT_TRUE(killed_at(p, [&] { (void)lr::run(h.path(), target(), view->scan_token); })) << where;
    expect_restores(h, before, where);
  }
}

TEST(LegacyCrash, KilledDuringTheRestore) {
  kovra_migrate_test::FakeProcessSource processes;
  kovra_platform::ScopedProcessSource scoped(processes);
  const Point points[] = {
      {"legacy_repair.restore.catalog_committed", 1}, {"legacy_repair.restore.catalog_committed", 2},
      {"legacy_repair.restore.file_patched", 1},      {"legacy_repair.restore.file_patched", 3},
      {"legacy_repair.restore.config_written", 1},    {"legacy_repair.restored", 1},
  };
  for (const Point& p : points) {
    const std::string where = std::string(p.step) + " #" + std::to_string(p.nth);
    LegacyHome h;
    const auto before = h.snapshot();
    auto done = lr::run(h.path(), target(), lr::scan(h.path(), target())->scan_token);
    ASSERT_TRUE(done.ok()) << where;
    // This leaves a partly restored home. expect_restores then restores the same backup again,
    // which must accept whatever is already back at its old value.
    ASSERT_TRUE(killed_at(p, [&] { (void)lr::restore(h.path(), "kovrani", *done->backup_id); })) << where;
    expect_restores(h, before, where);
  }
}

}  // namespace
