// The identity and state of a file as far as its content is concerned, for
// remembering what reading it gave.
//
// A file keeps the same content while its device and inode numbers, its
// length and its modification and status-change times (to the nanosecond)
// are unchanged: every write moves the status-change time, which no program
// can set back. Times have the granularity of the kernel's clock tick, so a
// write in the same tick as a read could leave the key as it was; what was
// read is therefore remembered only for a file whose status-change time lies
// `settle()` before the read began. The modification time plays no part
// there: a program may set it anywhere, the future included.
#pragma once

#include <sys/stat.h>

#include <chrono>
#include <cstdint>

namespace kovra_core {

struct FileKey {
  std::uint64_t dev = 0;
  std::uint64_t ino = 0;
  std::int64_t size = 0;
  std::int64_t mtime_sec = 0;
  std::int64_t mtime_nsec = 0;
  std::int64_t ctime_sec = 0;
  std::int64_t ctime_nsec = 0;
  bool operator==(const FileKey&) const = default;
};

FileKey key_of(const struct stat& st);

// Whether a file with this key had been left alone for settle() when a read
// began at `read_started`.
bool settled(const FileKey& key, std::chrono::system_clock::time_point read_started);

std::chrono::nanoseconds settle();

// Puts another settle time in force until destroyed (tests).
class ScopedSettle {
 public:
  explicit ScopedSettle(std::chrono::nanoseconds value);
  ~ScopedSettle();
  ScopedSettle(const ScopedSettle&) = delete;
  ScopedSettle& operator=(const ScopedSettle&) = delete;

 private:
  std::chrono::nanoseconds previous_;
};

}  // namespace kovra_core
