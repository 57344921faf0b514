// An owned file descriptor, and the capped read of a file through one.
#pragma once

#include <sys/types.h>
#include <unistd.h>

#include <cstddef>
#include <optional>
#include <string>
#include <utility>

#include "core/error.h"

namespace kovra_core {

// Owns a file descriptor: closes it when the owner goes (which also releases
// a flock taken on it). Moves, never copies. `close` is the call that closes
// it, for callers whose closes go through a test seam.
class Fd {
 public:
  using CloseFn = int (*)(int);

  Fd() = default;
  explicit Fd(int fd, CloseFn close = ::close) : fd_(fd), close_(close) {}
  Fd(Fd&& other) noexcept : fd_(other.release()), close_(other.close_) {}
  Fd& operator=(Fd&& other) noexcept {
    if (this != &other) {
      reset();
      close_ = other.close_;
      fd_ = other.release();
    }
    return *this;
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd() { reset(); }

  int get() const { return fd_; }
  bool valid() const { return fd_ >= 0; }
  // Gives the descriptor up without closing it.
  int release() { return std::exchange(fd_, -1); }
  // Closes the descriptor held, if any, and holds `fd` instead.
  void reset(int fd = -1) {
    if (fd_ >= 0) close_(fd_);
    fd_ = fd;
  }

 private:
  int fd_ = -1;
  CloseFn close_ = ::close;
};

using ReadFn = ssize_t (*)(int, void*, std::size_t);

// Reads `fd` to its end, keeping at most `limit` bytes. `size` (what fstat
// said; 0 when unknown) sizes the first buffer. Reading goes on to one byte
// past `limit`, so that a file that grew since it was examined is found too
// large (nullopt) rather than cut short. An interrupted read is retried; any
// other failure is an IO error. Buffers given up on the way are wiped, so
// that secrets can be read this way. `read` is the call that reads, for
// callers whose reads go through a test seam.
Result<std::optional<std::string>> read_capped(int fd, std::size_t limit, std::size_t size = 0,
                                               ReadFn read = ::read);

}  // namespace kovra_core
