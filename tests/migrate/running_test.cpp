// The running-Codex check: the name rule, the list it gives, and real
// processes started under Codex's names.
#include "migrate/running.h"

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "codex_home.h"
#include "core/formats/json.h"
#include "migrate/lock.h"
#include "support/subprocess.h"
#include "support/temp_dir.h"

namespace {

namespace fs = std::filesystem;
using kovra_migrate::is_codex_process;
using kovra_migrate_test::FakeProcessSource;

// A name must match as a whole: mycodex, codexd and codex-cli do not count. Electron and ChatGPT
// can also be other programs, so for them the executable path decides: it must hold codex in any
// letter case, as /opt/MyCODEX/electron does. With no path known they count, so a host that cannot
// be looked up is taken for Codex.
TEST(RunningCodex, NameRule) {
  struct Case {
    const char* name;
    std::optional<std::string> exe;
    bool counts;
  } cases[] = {
      {"codex", std::nullopt, true},
      {"Codex", "/usr/bin/x", true},
      {"CODEX.EXE", std::nullopt, true},
      {"codexapp.exe", std::nullopt, true},
      {"Codex Helper", std::nullopt, true},
      {"Codex Helper (Renderer)", std::nullopt, true},
      {"Codex Helper (GPU)", std::nullopt, false},
      {"codex-cli", std::nullopt, false},
      {"mycodex", std::nullopt, false},
      {"codexd", std::nullopt, false},
      {"codex-helper", std::nullopt, false},
      {"", std::nullopt, false},
      {"Electron", "/Applications/Codex.app/Contents/MacOS/Electron", true},
      {"electron", "/opt/MyCODEX/electron", true},
      {"Electron", "/opt/Slack/electron", false},
      {"Electron", std::nullopt, true},
      {"ChatGPT", "/Applications/ChatGPT.app/Contents/MacOS/ChatGPT", false},
      {"ChatGPT", "/Applications/Codex.app/Contents/MacOS/ChatGPT", true},
      {"chatgpt.exe", std::nullopt, true},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(is_codex_process(c.name, c.exe), c.counts) << c.name << " " << c.exe.value_or("<none>");
  }
}

TEST(RunningCodex, ListIsSortedByBytesKeepsCaseAndDuplicates) {
  FakeProcessSource source;
  // The byte \xff is a literal of its own, since a hex escape would also take the c of codex as a
  // digit. An entry with that byte in front of the name must not match.
  source.table = {{102, "Codex Helper"}, {101, "Codex Helper"}, {9, "codex"},   {10, "codex"},
                  {12, "Codex"},         {7, "bash"},           {8, "Electron"}, {11, "\xff" "codex"},
                  {13, "Electron"}};
  source.executables = {{8, "/opt/Codex/electron"}, {13, "/opt/Other/electron"}, {7, "/bin/bash"}};
  kovra_platform::ScopedProcessSource scoped(source);
  // Whole entries are compared as bytes, so capitals come before small letters and PIDs sort as
  // text: codex (PID 10) stands before codex (PID 9) because 1 is less than 9.
  const std::vector<std::string> expected = {"Codex (PID 12)", "Codex Helper (PID 101)", "Codex Helper (PID 102)",
                                             "Electron (PID 8)", "codex (PID 10)", "codex (PID 9)"};
  EXPECT_EQ(kovra_migrate::codex_running(), expected);
  EXPECT_EQ(kovra_migrate::legacy_repair::running_codex(), expected);
  // The executable is asked for the host names only.
  std::sort(source.executable_asked.begin(), source.executable_asked.end());
  // Two listings ran above, and each asked once for PIDs 8 and 13. PID 7 is absent although the
  // source has a path for it.
  EXPECT_EQ(source.executable_asked, (std::vector<pid_t>{8, 8, 13, 13}));
}

TEST(RunningCodex, GuardRefusesWithTheProcesses) {
  FakeProcessSource source;
  kovra_platform::ScopedProcessSource scoped(source);
  EXPECT_TRUE(kovra_migrate::transaction::guard().ok());
  source.table = {{77, "codex"}};
  auto refused = kovra_migrate::transaction::guard();
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().code(), kovra_core::ErrorCode::CodexRunning);
  EXPECT_EQ(refused.error().message(), "请保存工作并完全退出 Codex 后再迁移或恢复聊天记录。");
  EXPECT_EQ(*refused.error().param("processes"), kovra_core::json::Json::array({"codex (PID 77)"}));
}

// A copy of sleep under `name`, started with its full path as argv[0].
pid_t start_copy(const fs::path& file) {
  fs::create_directories(file.parent_path());
  fs::copy_file("/bin/sleep", file, fs::copy_options::overwrite_existing);
  const pid_t pid = ::fork();
  // The child ends in exec or _exit, so it never returns into the test runner it was forked from.
  if (pid == 0) {
    const std::string path = file.string();
    ::execl(path.c_str(), path.c_str(), "60", static_cast<char*>(nullptr));
    ::_exit(127);
  }
  // The parent gets the PID at once, perhaps before the exec, and has to kill and reap the child
  // itself.
  return pid;
}

TEST(RunningCodex, FindsRealProcessesUnderCodexNames) {
  kovra_test::TempDir dir;
  // Linux keeps only 15 bytes of a command name, which would cut the Renderer helper to "Codex
  // Helper (R"; its full 23 characters have to come from the command line or the executable. The
  // electron copy counts only through its MyCodex folder.
  const std::vector<std::pair<fs::path, std::string>> started = {
      {dir.path() / "bin" / "codex", "codex"},
      {dir.path() / "bin" / "Codex Helper (Renderer)", "Codex Helper (Renderer)"},
      {dir.path() / "MyCodex" / "electron", "electron"},
  };
  std::vector<pid_t> pids;
  for (const auto& [file, name] : started) pids.push_back(start_copy(file));
  const pid_t other = start_copy(dir.path() / "Other" / "electron");
  // The children have run exec once /proc shows the new name.
  for (int i = 0; i < 500; ++i) {
    // Asks again every 10 ms, for about 5 seconds at most, and stops once all three copies are
    // listed.
    const std::vector<std::string> now = kovra_migrate::codex_running();
    std::size_t seen = 0;
    for (std::size_t k = 0; k < pids.size(); ++k) {
      const std::string entry = started[k].second + " (PID " + std::to_string(pids[k]) + ")";
      seen += std::count(now.begin(), now.end(), entry);
    }
    if (seen == pids.size()) break;
    ::usleep(10000);
  }
  // Other programs on the machine may be listed too, so the checks look for single entries and
  // never compare the whole list.
  const std::vector<std::string> now = kovra_migrate::codex_running();
  for (std::size_t k = 0; k < pids.size(); ++k) {
    const std::string entry = started[k].second + " (PID " + std::to_string(pids[k]) + ")";
    EXPECT_EQ(std::count(now.begin(), now.end(), entry), 1) << entry;
  }
  EXPECT_EQ(std::count(now.begin(), now.end(), "electron (PID " + std::to_string(other) + ")"), 0);
  EXPECT_TRUE(std::is_sorted(now.begin(), now.end()));
  for (pid_t p : pids) ::kill(p, SIGKILL);
  ::kill(other, SIGKILL);
  for (pid_t p : pids) ::waitpid(p, nullptr, 0);
  ::waitpid(other, nullptr, 0);
}

TEST(RepairLock, SecondHolderIsRefusedAtOnce) {
  kovra_test::TempDir dir;
  const fs::path lock = dir.path() / kovra_migrate::kRepairLockName;
  // try_lock has three outcomes: an error, a held lock, or success without a value when someone
  // else has the lock.
  auto first = kovra_migrate::try_lock(lock);
  ASSERT_TRUE(first.ok());
  ASSERT_TRUE(first->has_value());
  EXPECT_EQ(fs::status(lock).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);
  // A second open in this same process conflicts (flock, not fcntl).
  auto second = kovra_migrate::try_lock(lock);
  ASSERT_TRUE(second.ok());
  EXPECT_FALSE(second->has_value());
  // Dropping the descriptor releases the lock. The lock file itself stays, as the last check
  // shows.
  first->reset();
  auto third = kovra_migrate::try_lock(lock);
  ASSERT_TRUE(third.ok());
  EXPECT_TRUE(third->has_value());
  EXPECT_TRUE(fs::exists(lock));
}

TEST(RepairLock, ForeignFlockHolderAndLinksAreRefused) {
  kovra_test::TempDir dir;
  const fs::path lock = dir.path() / kovra_migrate::kRepairLockName;
  const pid_t holder = ::fork();
  if (holder == 0) {
    ::setpgid(0, 0);  // its sleep goes with it
    ::execl("/usr/bin/flock", "flock", "-n", lock.c_str(), "/bin/sleep", "30", static_cast<char*>(nullptr));
    ::_exit(127);
  }
  std::optional<kovra_core::Fd> got;
  for (int i = 0; i < 500; ++i) {
    // try_lock would create the file itself, so it is not called until the holder has done so.
    if (fs::exists(lock)) {
      auto r = kovra_migrate::try_lock(lock);
      ASSERT_TRUE(r.ok());
      got = std::move(r.value());
      if (!got) break;
      // The file can exist before the holder has locked it, so a lock won in that gap is given
      // back and tried again.
      got.reset();
    }
    ::usleep(10000);
  }
  EXPECT_FALSE(got.has_value()) << "the flock holder's lock was not seen";
  ::kill(-holder, SIGKILL);
  ::waitpid(holder, nullptr, 0);

  const fs::path elsewhere = dir.path() / "elsewhere";
  const fs::path link = dir.path() / "link.lock";
  fs::create_symlink(elsewhere, link);
  // The link points to nothing, and an open that followed it would create the target. The answer
  // is an error, not the missing value that means held.
  EXPECT_FALSE(kovra_migrate::try_lock(link).ok());
  EXPECT_FALSE(fs::exists(elsewhere));
}

}  // namespace
