// The lock of one DSH configuration file: "<file>.lock" beside it, created
// exclusively (mode 0600) and holding the holder's pid and a line feed. It
// never waits: a lock that exists is reported busy, or, when its process has
// ended, left for the user to remove. Dropping the lock removes the file only
// while it is still the file this process created.
#pragma once

#include <filesystem>

#include "core/error.h"
#include "core/fd.h"

namespace kovra_agents::additional_clients::dsh_lock {

// The lock file of a target file: its path with ".lock" appended.
std::filesystem::path lock_path(const std::filesystem::path& target);

class DshLock {
 public:
  static kovra_core::Result<DshLock> acquire(const std::filesystem::path& target);

  DshLock(DshLock&&) noexcept = default;
  DshLock& operator=(DshLock&& other) noexcept;
  DshLock(const DshLock&) = delete;
  DshLock& operator=(const DshLock&) = delete;
  ~DshLock();

  const std::filesystem::path& path() const { return path_; }

 private:
  DshLock(std::filesystem::path path, kovra_core::Fd file) : path_(std::move(path)), file_(std::move(file)) {}
  void release();
  std::filesystem::path path_;
  kovra_core::Fd file_;
};

}  // namespace kovra_agents::additional_clients::dsh_lock
