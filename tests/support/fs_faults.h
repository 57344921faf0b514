// File-system failures injected through the atomic write's seam
// (kovra_core::atomic::ScopedFsOps), for tests that need a write to fail at
// one chosen file.
#pragma once

#include <fcntl.h>
#include <sys/types.h>

#include <cerrno>
#include <chrono>
#include <string>
#include <string_view>
#include <utility>

#include "core/atomic.h"

namespace kovra_test {

// Fails, with `err`, every rename whose target path ends with `suffix`
// (for example "/config.toml") while `armed`. Retries do not wait.
class FailRenameTo : public kovra_core::atomic::FsOps {
 public:
  explicit FailRenameTo(std::string suffix, bool armed = true, int err = EIO)
      : armed(armed), suffix_(std::move(suffix)), err_(err) {}

  bool armed;

  int rename(const char* from, const char* to) override {
    if (armed && std::string_view(to).ends_with(suffix_)) {
      errno = err_;
      return -1;
    }
    return FsOps::rename(from, to);
  }
  void sleep_for(std::chrono::milliseconds) override {}

 private:
  std::string suffix_;
  int err_;
};

// Fails, with `err`, every creation of a file (an open with O_CREAT) whose
// path contains `part`; an empty `part` fails them all.
class FailCreate : public kovra_core::atomic::FsOps {
 public:
  explicit FailCreate(std::string part = {}, int err = ENOSPC)
      : part_(std::move(part)), err_(err) {}

  int open(const char* path, int flags, mode_t mode) override {
    if ((flags & O_CREAT) != 0 && std::string_view(path).find(part_) != std::string_view::npos) {
      errno = err_;
      return -1;
    }
    return FsOps::open(path, flags, mode);
  }

 private:
  std::string part_;
  int err_;
};

}  // namespace kovra_test
