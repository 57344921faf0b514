// A crash at every commit point of an operation. The commit points are the
// renames and unlinks that go through the atomic write's seam
// (kovra_core::atomic::ScopedFsOps): each one makes a change visible on disk.
// run_until_commit() runs the operation in a child process that stops dead
// (_exit, no clean-up) just before its n-th commit point, as a kill -9 there
// would; the parent then plays the next start of the application.
#pragma once

#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "core/atomic.h"
#include "support/temp_dir.h"

namespace kovra_test {

class CrashAtCommit : public kovra_core::atomic::FsOps {
 public:
  explicit CrashAtCommit(int at) : at_(at) {}

  int rename(const char* from, const char* to) override {
    reach();
    return FsOps::rename(from, to);
  }
  int renameat(int from_dir, const char* from, int to_dir, const char* to) override {
    reach();
    return FsOps::renameat(from_dir, from, to_dir, to);
  }
  int unlink(const char* path) override {
    reach();
    return FsOps::unlink(path);
  }
  void sleep_for(std::chrono::milliseconds) override {}

  static constexpr int kCrashed = 42;

 private:
  void reach() {
    if (++seen_ == at_) ::_exit(kCrashed);
  }
  int at_;
  int seen_ = 0;
};

// True when the child stopped before its `at`-th commit point (counted from
// 1); false when `body` ran to its end first. A child that fails in any
// other way fails the test through the returned false and `finished`.
inline bool run_until_commit(int at, const std::function<void()>& body, bool* finished = nullptr) {
  const pid_t pid = ::fork();
  if (pid == 0) {
    CrashAtCommit crash(at);
    kovra_core::atomic::ScopedFsOps scoped(crash);
    body();
    ::_exit(0);
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
  const bool crashed = WIFEXITED(status) && WEXITSTATUS(status) == CrashAtCommit::kCrashed;
  if (finished) *finished = WIFEXITED(status) && WEXITSTATUS(status) == 0;
  return crashed;
}

// Bytes and permission bits of a file; none when nothing is there.
struct FileState {
  std::optional<std::string> bytes;
  unsigned mode = 0;
  bool operator==(const FileState&) const = default;
};

inline FileState file_state(const std::filesystem::path& p) {
  std::error_code ec;
  const auto st = std::filesystem::symlink_status(p, ec);
  if (ec || !std::filesystem::exists(st)) return {};
  return {read_file(p), static_cast<unsigned>(st.permissions()) & 07777u};
}

inline std::map<std::string, FileState> files_state(const std::vector<std::filesystem::path>& paths) {
  std::map<std::string, FileState> out;
  for (const auto& p : paths) out[p.string()] = file_state(p);
  return out;
}

// Every regular file under `root` whose bytes contain `needle`.
inline std::vector<std::string> files_holding(const std::filesystem::path& root,
                                              const std::string& needle) {
  std::vector<std::string> out;
  std::error_code ec;
  for (std::filesystem::recursive_directory_iterator it(root, ec), end; !ec && it != end;
       it.increment(ec)) {
    std::error_code e;
    if (!it->is_regular_file(e) || it->is_symlink(e)) continue;
    if (read_file(it->path()).find(needle) != std::string::npos) out.push_back(it->path().string());
  }
  return out;
}

}  // namespace kovra_test
