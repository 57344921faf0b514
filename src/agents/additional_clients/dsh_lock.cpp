/*
 * Takes the lock through an exclusive create, so the file system decides which of two processes
 * gets it. When the file already exists, the pid read from it only picks between two refusals; it
 * never leads to a takeover. On success the object keeps both the path and the open descriptor,
 * and giving it up, by destructor or move assignment, goes through one release that compares the
 * two before unlinking.
 */
#include "agents/additional_clients/dsh_lock.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstdint>
#include <optional>
#include <string>

#include "agents/additional_clients/ccs_group_c.h"
#include "agents/additional_clients/zcode_lock.h"
#include "core/encoding.h"
#include "core/text.h"

namespace kovra_agents::additional_clients::dsh_lock {

namespace fs = std::filesystem;
using kovra_core::KovraError;
using kovra_core::Result;

namespace {

constexpr std::size_t kMaxLockBytes = 16;

KovraError busy(const fs::path& lock) {
  return ccs_group_c::failure("DSH 配置正在使用，或无法确认配置锁的归属。请关闭正在保存配置的工具后重试。锁文件为 " +
                              lock.string() + "。");
}

// The holder's pid written in an existing lock file; none when the file
// cannot be examined or does not hold a usable number.
std::optional<std::uint64_t> holder(const fs::path& lock) {
  // O_NONBLOCK keeps the open from hanging when a FIFO sits at this path, and O_NOFOLLOW makes a
  // symbolic link fail here; the fstat below rejects whatever else is not a regular file.
  kovra_core::Fd fd(::open(lock.c_str(), O_RDONLY | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC));
  if (!fd.valid()) return std::nullopt;
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_size > static_cast<off_t>(kMaxLockBytes)) {
    return std::nullopt;
  }
  // One byte more than the limit, so a file that grew after the fstat shows up as 17 bytes read
  // and is refused.
  char buf[kMaxLockBytes + 1];
  std::size_t got = 0;
  while (got < sizeof buf) {
    const ssize_t n = ::read(fd.get(), buf + got, sizeof buf - got);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::nullopt;
    if (n == 0) break;
    got += static_cast<std::size_t>(n);
  }
  const std::string_view raw(buf, got);
  if (got > kMaxLockBytes || !kovra_core::encoding::is_valid_utf8(raw)) return std::nullopt;
  std::string_view text = kovra_core::text::trim(raw);
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
  }
  std::uint64_t pid = 0;
  // "4321\n" arrives here as "4321" and gives 4321. At most 16 digits get this far, which fits 64
  // bits.
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), pid);
  if (ec != std::errc() || end != text.data() + text.size() || pid == 0) return std::nullopt;
  return pid;
}

}  // namespace

fs::path lock_path(const fs::path& target) {
  fs::path lock = target;
  lock += ".lock";
  return lock;
}

Result<DshLock> DshLock::acquire(const fs::path& target) {
  const fs::path lock = lock_path(target);
  kovra_core::Fd fd(::open(lock.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (!fd.valid()) {
    const int err = errno;
    if (err != EEXIST) return KovraError::io(err);
    const auto pid = holder(lock);
    // An unreadable pid counts as busy, since nothing then shows that the holder has ended.
    if (!pid || zcode_lock::process_alive(*pid)) return busy(lock);
    return ccs_group_c::failure("DSH 配置锁的进程 " + std::to_string(*pid) +
                                " 已退出。请关闭其他 DSH 配置工具，确认锁未被接管后移除 " + lock.string() + "，再重试。");
  }
  DshLock held(lock, std::move(fd));
  const std::string content = std::to_string(::getpid()) + "\n";
  const ssize_t n = ::write(held.file_.get(), content.data(), content.size());
  if (n != static_cast<ssize_t>(content.size())) {
    const int err = n < 0 ? errno : ENOSPC;
    // Dropping `held` removes the half-written lock: an empty lock file
    // would otherwise read as busy until the user removes it.
    return KovraError::io(err);
  }
  return held;
}

DshLock& DshLock::operator=(DshLock&& other) noexcept {
  if (this != &other) {
    // Without this the old path would be overwritten and its lock file left behind.
    release();
    path_ = std::move(other.path_);
    file_ = std::move(other.file_);
  }
  return *this;
}

DshLock::~DshLock() { release(); }

void DshLock::release() {
  if (!file_.valid()) return;
  struct stat own {};
  struct stat now {};
  // The descriptor stays open until after the comparison: while it is open its inode number cannot
  // go to another file, so equal device and inode mean the same file.
  if (::fstat(file_.get(), &own) == 0 && ::lstat(path_.c_str(), &now) == 0 && S_ISREG(now.st_mode) &&
      now.st_dev == own.st_dev && now.st_ino == own.st_ino) {
    ::unlink(path_.c_str());
  }
  file_.reset();
}

}  // namespace kovra_agents::additional_clients::dsh_lock

