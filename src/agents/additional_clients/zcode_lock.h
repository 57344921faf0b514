// ZCode's configuration lock: a directory beside provider_config.json (its
// name with ".lock" appended) holding one owner record
// "owner-<pid>-<ms>-<n>.json" = {"pid", "createdAt", "token"}. Whoever makes
// the directory and finds its own record alone in it holds the lock; a lock
// whose owner process is gone, or an empty directory at least 100 ms old, is
// broken by the next writer. ZCode honours the same lock.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

#include "core/error.h"

namespace kovra_agents::additional_clients::zcode_lock {

// Whether a process runs: signal 0 succeeds, or fails otherwise than with
// ESRCH (no permission); a pid beyond the signed 32-bit range counts as alive.
bool process_alive(std::uint64_t pid);

// Whether the lock directory holds exactly one owner record and that record
// is `own_name`; other entries (temporary files, names that are not UTF-8)
// do not count. An error listing the directory is returned.
kovra_core::Result<bool> holds(const std::filesystem::path& directory, std::string_view own_name);

class ZcodeLock {
 public:
  // Takes the lock of the configuration file at config_path (absolute), trying
  // every 25 ms until timeout has passed; a zero timeout tries once.
  static kovra_core::Result<ZcodeLock> acquire(const std::filesystem::path& config_path,
                                               std::chrono::milliseconds timeout);

  ZcodeLock(ZcodeLock&& other) noexcept;
  ZcodeLock& operator=(ZcodeLock&& other) noexcept;
  ZcodeLock(const ZcodeLock&) = delete;
  ZcodeLock& operator=(const ZcodeLock&) = delete;
  // Releases the lock: the owner file, then the directory; failures ignored.
  ~ZcodeLock();

  const std::filesystem::path& directory() const { return directory_; }
  const std::filesystem::path& owner_file() const { return owner_; }

 private:
  ZcodeLock(std::filesystem::path directory, std::filesystem::path owner)
      : directory_(std::move(directory)), owner_(std::move(owner)) {}
  void release();
  std::filesystem::path directory_;
  std::filesystem::path owner_;
};

}  // namespace kovra_agents::additional_clients::zcode_lock
