// Shared by the transaction tests: a private home per test, file-system calls
// that fail on chosen files, and crashes simulated at a chosen step.
#pragma once

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "app/transactions/step_hook.h"
#include "core/atomic.h"
#include "support/temp_dir.h"

namespace kovra_test {

// A temporary folder that is HOME, the data directory and the home of the
// file vault for the test's lifetime.
class TempHome {
 public:
  TempHome()
      : home_(dir_.path() / "home"),
        home_guard_("HOME", home_.string()),
        data_guard_("KOVRA_DATA_DIR", (dir_.path() / "data").string()),
        vault_guard_("KOVRA_VAULT_FILE", (dir_.path() / "data" / "vault.json").string()) {
    std::filesystem::create_directories(home_);
  }
  const std::filesystem::path& root() const { return dir_.path(); }
  const std::filesystem::path& home() const { return home_; }
  std::filesystem::path operator/(const std::string& name) const { return dir_.path() / name; }

 private:
  TempDir dir_;
  std::filesystem::path home_;
  EnvGuard home_guard_;
  EnvGuard data_guard_;
  EnvGuard vault_guard_;
};

// Renames (by path or inside a folder) onto, and unlinks of, files with chosen names fail with EIO from
// the n-th attempt on (counting from 1; retries count too).
class FailingFs : public kovra_core::atomic::FsOps {
 public:
  std::map<std::string, int> fail_rename_to;  // file name -> first failing attempt
  std::map<std::string, int> fail_unlink_of;

  int rename(const char* from, const char* to) override {
    if (hit(fail_rename_to, renames_, to)) return fail();
    return FsOps::rename(from, to);
  }
  int renameat(int from_dir, const char* from, int to_dir, const char* to) override {
    if (hit(fail_rename_to, renames_, to)) return fail();
    return FsOps::renameat(from_dir, from, to_dir, to);
  }
  int unlink(const char* path) override {
    if (hit(fail_unlink_of, unlinks_, path)) return fail();
    return FsOps::unlink(path);
  }
  void sleep_for(std::chrono::milliseconds) override {}

 private:
  static int fail() {
    errno = EIO;
    return -1;
  }
  static bool hit(const std::map<std::string, int>& rules, std::map<std::string, int>& seen,
                  const char* path) {
    const std::string name = std::filesystem::path(path).filename().string();
    const auto it = rules.find(name);
    if (it == rules.end()) return false;
    const int count = ++seen[name];
    return count >= it->second;
  }
  std::map<std::string, int> renames_;
  std::map<std::string, int> unlinks_;
};

inline constexpr int kCrashedExit = 42;
inline constexpr int kFinishedExit = 0;

// Runs `body` in a child process that stops dead (_exit, no clean-up) when it
// reaches its `crash_at`-th step (counting from 1). True when it stopped
// there, false when `body` ran to its end first.
inline bool run_crashing(int crash_at, const std::function<void()>& body) {
  const pid_t pid = ::fork();
  if (pid == 0) {
    int seen = 0;
    kovra_app::step_hook::Scoped hook([&](std::string_view) {
      if (++seen == crash_at) ::_exit(kCrashedExit);
    });
    body();
    ::_exit(kFinishedExit);
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
  return WIFEXITED(status) && WEXITSTATUS(status) == kCrashedExit;
}

// The steps `body` announces, in order.
inline std::vector<std::string> steps_of(const std::function<void()>& body) {
  std::vector<std::string> steps;
  kovra_app::step_hook::Scoped hook([&](std::string_view step) { steps.emplace_back(step); });
  body();
  return steps;
}

inline std::optional<std::string> content(const std::filesystem::path& p) {
  std::error_code ec;
  if (!std::filesystem::exists(std::filesystem::symlink_status(p, ec))) return std::nullopt;
  return read_file(p);
}

inline void put(const std::filesystem::path& p, const std::optional<std::string>& bytes) {
  std::error_code ec;
  if (!bytes) {
    std::filesystem::remove(p, ec);
    return;
  }
  std::filesystem::create_directories(p.parent_path(), ec);
  write_file(p, *bytes);
}

inline unsigned mode_of(const std::filesystem::path& p) {
  struct stat st {};
  ::lstat(p.c_str(), &st);
  return st.st_mode & 07777;
}

inline ino_t inode_of(const std::filesystem::path& p) {
  struct stat st {};
  ::lstat(p.c_str(), &st);
  return st.st_ino;
}

}  // namespace kovra_test

#include <gtest/gtest.h>

#include "core/error.h"

namespace kovra_test {

// A CONFIG_AMBIGUOUS refusal with exactly `message`.
template <class R>
::testing::AssertionResult refused(const R& result, std::string_view message) {
  if (result.ok()) return ::testing::AssertionFailure() << "succeeded, expected: " << message;
  if (result.error().code() != kovra_core::ErrorCode::ConfigAmbiguous ||
      result.error().message() != message) {
    return ::testing::AssertionFailure() << result.error().to_string() << ", expected: " << message;
  }
  return ::testing::AssertionSuccess();
}

}  // namespace kovra_test
