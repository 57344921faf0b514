// Configurations, cache records and a lock-holding second process shared by
// the tests of the published-configuration cache.
#pragma once

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdint>
#include <filesystem>
#include <string>

#include "app/desktop_config/desktop_config_cache.h"
#include "core/formats/json.h"
#include "core/site/published_config.h"

namespace kovra_test {

inline constexpr const char* kBackend = "https://kovrani.example.invalid/api/desktop/config";

// A normalised configuration of the given version.
inline kovra_core::desktop_config::PublishedDesktopConfig sample_config(
    std::uint64_t version, std::string published_at = "2025-01-01T00:00:00Z") {
  kovra_core::desktop_config::PublishedDesktopConfig c;
  c.product = "kovra-desktop";
  c.schema_version = 1;
  c.config_version = version;
  c.published_at = std::move(published_at);
  c.config.codex = {"gpt-x", "high", "fast", "kovrani", "Kovrani", {"unelevated"}};
  c.config.claude = {"claude-x"};
  c.config.relay.default_line_id = "main";
  c.config.relay.lines = {{"main", "Main", "https://relay.example.com"},
                          {"cdn", "CDN", "https://cdn.example.com"}};
  return c;
}

inline kovra_app::desktop_config::CachedConfig sample_record(std::uint64_t version,
                                                             std::string backend = kBackend) {
  return {1, std::move(backend), sample_config(version),
          "\"desktop-config-" + std::to_string(version) + "\"", "2025-01-02T03:04:05.5+00:00"};
}

inline std::string compact(const kovra_app::desktop_config::CachedConfig& r) {
  return kovra_core::json::to_compact(kovra_core::json::write(r)).value();
}

// A real second process holding an exclusive flock on a file, through the
// util-linux flock(1) tool, until the object goes away.
class LockHolder {
 public:
  explicit LockHolder(const std::filesystem::path& file) {
    int ready[2];
    if (::pipe(ready) != 0) return;
    pid_t pid = ::fork();
    if (pid == 0) {
      // A group of its own, so that the shell and sleep under flock go too.
      ::setpgid(0, 0);
      ::dup2(ready[1], STDOUT_FILENO);
      ::close(ready[0]);
      ::close(ready[1]);
      // -o: only flock itself holds the lock, so that it ends when flock is
      // reaped, not when its command has gone too.
      ::execlp("flock", "flock", "-n", "-o", file.c_str(), "sh", "-c", "echo locked; exec sleep 60",
               static_cast<char*>(nullptr));
      ::_exit(127);
    }
    ::close(ready[1]);
    if (pid < 0) {
      ::close(ready[0]);
      return;
    }
    ::setpgid(pid, pid);
    pid_ = pid;
    char buf[8] = {};
    const ssize_t n = ::read(ready[0], buf, sizeof buf - 1);
    ::close(ready[0]);
    locked_ = n > 0 && std::string(buf, static_cast<std::size_t>(n)) == "locked\n";
  }
  ~LockHolder() {
    if (pid_ > 0) {
      ::kill(-pid_, SIGKILL);
      int status = 0;
      ::waitpid(pid_, &status, 0);
    }
  }
  LockHolder(const LockHolder&) = delete;
  LockHolder& operator=(const LockHolder&) = delete;

  bool locked() const { return locked_; }

 private:
  pid_t pid_ = -1;
  bool locked_ = false;
};

}  // namespace kovra_test
