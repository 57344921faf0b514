#include "core/file_key.h"

#include <atomic>

namespace kovra_core {

namespace {

std::atomic<std::int64_t> settle_ns{2'000'000'000};

std::chrono::system_clock::time_point at(std::int64_t sec, std::int64_t nsec) {
  return std::chrono::system_clock::time_point(std::chrono::duration_cast<std::chrono::system_clock::duration>(
      std::chrono::seconds(sec) + std::chrono::nanoseconds(nsec)));
}

}  // namespace

FileKey key_of(const struct stat& st) {
  FileKey k;
  k.dev = static_cast<std::uint64_t>(st.st_dev);
  k.ino = static_cast<std::uint64_t>(st.st_ino);
  k.size = static_cast<std::int64_t>(st.st_size);
  k.mtime_sec = st.st_mtim.tv_sec;
  k.mtime_nsec = st.st_mtim.tv_nsec;
  k.ctime_sec = st.st_ctim.tv_sec;
  k.ctime_nsec = st.st_ctim.tv_nsec;
  return k;
}

bool settled(const FileKey& key, std::chrono::system_clock::time_point read_started) {
  // The status-change time is the kernel's clock at the last write or
  // change of times; the modification time may say anything, the future
  // included, and setting it moves the status-change time.
  return read_started - at(key.ctime_sec, key.ctime_nsec) >= settle();
}

std::chrono::nanoseconds settle() { return std::chrono::nanoseconds(settle_ns.load()); }

ScopedSettle::ScopedSettle(std::chrono::nanoseconds value) : previous_(settle()) { settle_ns.store(value.count()); }
ScopedSettle::~ScopedSettle() { settle_ns.store(previous_.count()); }

}  // namespace kovra_core
