#include "core/atomic.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <ctime>
#include <cstdio>
#include <chrono>
#include <cerrno>
#include <cstdint>
#include <mutex>
#include <thread>
#include <vector>

#include "core/encoding.h"

namespace kovra_core::atomic {
namespace fs = std::filesystem;

// ---- The file-system seam ---------------------------------------------------

int FsOps::open(const char* path, int flags, mode_t mode) {
  return ::open(path, flags, mode);
}
ssize_t FsOps::read(int fd, void* buf, std::size_t count) {
  return ::read(fd, buf, count);
}
ssize_t FsOps::write(int fd, const void* buf, std::size_t count) {
  return ::write(fd, buf, count);
}
int FsOps::fdatasync(int fd) {
  return ::fdatasync(fd);
}
int FsOps::fchmod(int fd, mode_t mode) {
  return ::fchmod(fd, mode);
}
int FsOps::close(int fd) {
  return ::close(fd);
}
int FsOps::rename(const char* from, const char* to) {
  return ::rename(from, to);
}
int FsOps::unlink(const char* path) {
  return ::unlink(path);
}
int FsOps::openat(int dir, const char* name, int flags, mode_t mode) {
  return ::openat(dir, name, flags, mode);
}
int FsOps::renameat(int from_dir, const char* from, int to_dir, const char* to) {
  return ::renameat(from_dir, from, to_dir, to);
}
int FsOps::fsync(int fd) {
  return ::fsync(fd);
}
void FsOps::sleep_for(std::chrono::milliseconds d) {
  std::this_thread::sleep_for(d);
}

namespace {

FsOps& default_ops() {
  static FsOps ops;
  return ops;
}

std::atomic<FsOps*> g_ops{nullptr};

// Bumped by every attempt to create a temporary file, on any thread, so that
// two writers in this process never try the same name.
std::atomic<std::uint64_t> g_temp_counter{0};

constexpr int kTempAttempts = 16;
constexpr std::chrono::milliseconds kRenameBackoff[] = {
    std::chrono::milliseconds(50), std::chrono::milliseconds(100), std::chrono::milliseconds(150),
    std::chrono::milliseconds(200)};

// No parent: the root directory or an empty path.
bool has_parent(const fs::path& path) {
  return !path.relative_path().empty();
}

std::uint64_t nanos_since_epoch() {
  const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(
                      std::chrono::system_clock::now().time_since_epoch())
                      .count();
  return ns < 0 ? 0 : static_cast<std::uint64_t>(ns);
}

Result<void> write_all(FsOps& ops, int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ops.write(fd, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return KovraError::last_os_error();
    }
    if (n == 0) return KovraError::io_message("failed to write whole buffer");
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return ok();
}

// Renames with `rename`, a call that mirrors rename(2).
template <typename Rename>
Result<void> rename_with_retries(FsOps& ops, Rename rename) {
  for (std::size_t attempt = 0;; ++attempt) {
    if (rename() == 0) return ok();
    const int err = errno;
    // A rename can fail for a moment when another program holds the target
    // (a virus scanner, an editor); give it a little time.
    if (attempt == std::size(kRenameBackoff)) return KovraError::io(err);
    ops.sleep_for(kRenameBackoff[attempt]);
  }
}

// Syncs the folder `name` names inside `dir` ("." for `dir` itself), so that
// a rename in it is on disk. A file system that cannot sync a folder is left
// as it is.
Result<void> sync_folder(FsOps& ops, int dir, const char* name) {
  const int fd = ::openat(dir, name, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return KovraError::last_os_error();
  const int r = ops.fsync(fd);
  const int err = errno;
  ::close(fd);
  if (r != 0 && err != EINVAL) return KovraError::io(err);
  return ok();
}

// The start of a temporary file's name beside `name`.
std::string temp_prefix(const std::string& stem) {
  std::string prefix = ".";
  prefix.append(stem)
      .append(".kovra-tmp-")
      .append(std::to_string(::getpid()))
      .append("-")
      .append(std::to_string(nanos_since_epoch()))
      .append("-");
  return prefix;
}

// ---- Witnesses of the changes ------------------------------------------------

std::mutex g_witness_mutex;
std::vector<Witness*>& witnesses() {
  static std::vector<Witness*> list;
  return list;
}

// Tells every witness about `change`; the first failure is returned.
Result<void> tell_witnesses(const Replacement& change) {
  std::lock_guard held(g_witness_mutex);
  for (Witness* w : witnesses()) KOVRA_TRY(w->before_commit(change));
  return ok();
}

bool any_witness() {
  std::lock_guard held(g_witness_mutex);
  return !witnesses().empty();
}

// Tells the witnesses about the temporary file `temp` (relative to `dir`)
// that is about to become `target`.
Result<void> witness_temp(int dir, const char* temp, const fs::path& target, std::string_view bytes) {
  if (!any_witness()) return ok();
  struct stat st {};
  if (::fstatat(dir, temp, &st, AT_SYMLINK_NOFOLLOW) != 0) return KovraError::last_os_error();
  Replacement change;
  change.target = target;
  change.bytes = bytes;
  change.temp = target.parent_path() / fs::path(temp).filename();
  change.device = static_cast<std::uint64_t>(st.st_dev);
  change.inode = static_cast<std::uint64_t>(st.st_ino);
  change.modified_ns = static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1'000'000'000 + st.st_mtim.tv_nsec;
  return tell_witnesses(change);
}

// Writes `bytes` to the open temporary file, syncs it and sets `mode`; the
// descriptor is closed either way.
Result<void> fill_temp(FsOps& ops, int fd, std::string_view bytes, mode_t mode) {
  auto fill = [&]() -> Result<void> {
    KOVRA_TRY(write_all(ops, fd, bytes));
    if (ops.fdatasync(fd) != 0) return KovraError::last_os_error();
    if (ops.fchmod(fd, mode) != 0) return KovraError::last_os_error();
    return ok();
  };
  Result<void> filled = fill();
  ops.close(fd);  // nothing to learn from a failed close once the data is synced
  return filled;
}

}  // namespace

void add_witness(Witness* witness) {
  std::lock_guard held(g_witness_mutex);
  witnesses().push_back(witness);
}

void remove_witness(Witness* witness) {
  std::lock_guard held(g_witness_mutex);
  std::erase(witnesses(), witness);
}

Result<void> note_removal(const fs::path& path) {
  Replacement change;
  change.target = path;
  return tell_witnesses(change);
}

FsOps& fs_ops() {
  FsOps* ops = g_ops.load(std::memory_order_acquire);
  return ops != nullptr ? *ops : default_ops();
}

ScopedFsOps::ScopedFsOps(FsOps& ops) : previous_(g_ops.exchange(&ops)) {}
ScopedFsOps::~ScopedFsOps() {
  g_ops.store(previous_);
}

std::string sibling_stem(const fs::path& path) {
  const std::string name = path.filename().native();
  if (name.empty() || name == "." || name == ".." || !encoding::is_valid_utf8(name)) {
    return "file";
  }
  return name;
}

namespace {

std::string utc_stamp() {
  using namespace std::chrono;
  const auto now = system_clock::now();
  const std::time_t secs = system_clock::to_time_t(now);
  const auto millis = duration_cast<milliseconds>(now.time_since_epoch()).count() % 1000;
  std::tm tm{};
  gmtime_r(&secs, &tm);
  char buf[64];
  std::snprintf(buf, sizeof buf, "%04d%02d%02dT%02d%02d%02d.%03dZ", tm.tm_year + 1900,
                tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec,
                static_cast<int>(millis < 0 ? millis + 1000 : millis));
  return buf;
}

}  // namespace

fs::path aside_path(const fs::path& path, std::string_view infix) {
  const std::string base = path.filename().string() + std::string(infix) + utc_stamp();
  fs::path aside = path.parent_path() / base;
  std::error_code ec;
  for (int n = 1; fs::exists(aside, ec) && n < 100; ++n) {
    aside = path.parent_path() / (base + "-" + std::to_string(n));
  }
  return aside;
}

namespace {

// The body of write_atomic(): `final_mode` maps the target's current bits
// (nullopt for a new file) to the bits the new file gets.
template <typename ModeFn>
Result<void> replace_file(const fs::path& path, std::string_view bytes, ModeFn final_bits) {
  if (!has_parent(path)) return KovraError::io_message("path has no parent");
  const fs::path parent = path.parent_path();
  if (!parent.empty()) {
    std::error_code ec;
    fs::create_directories(parent, ec);
    if (ec) return KovraError::io(ec);
  }

  std::optional<mode_t> old_mode;
  struct stat st {};
  if (::stat(path.c_str(), &st) == 0) old_mode = st.st_mode & 07777;

  FsOps& ops = fs_ops();
  const std::string prefix = temp_prefix(sibling_stem(path));
  fs::path temp;
  int fd = -1;
  for (int attempt = 0; attempt < kTempAttempts && fd < 0; ++attempt) {
    temp = parent / (prefix + std::to_string(g_temp_counter.fetch_add(1)));
    // Always private at first: the final bits are set only once the content
    // is complete, so a secret is never readable by others in between.
    fd = ops.open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd < 0 && errno != EEXIST) return KovraError::last_os_error();
  }
  if (fd < 0) return KovraError::io_message(std::string(kNoTempNameMessage));

  const mode_t final_mode = final_bits(old_mode);
  Result<void> filled = fill_temp(ops, fd, bytes, final_mode);
  if (filled.ok()) filled = witness_temp(AT_FDCWD, temp.c_str(), path, bytes);
  if (filled.ok())
    filled = rename_with_retries(ops, [&] { return ops.rename(temp.c_str(), path.c_str()); });
  if (!filled.ok()) {
    ops.unlink(temp.c_str());
    return filled;
  }
  return sync_folder(ops, AT_FDCWD, parent.empty() ? "." : parent.c_str());
}

}  // namespace

Result<void> write_atomic(const fs::path& path, std::string_view bytes, bool private_file) {
  return replace_file(path, bytes, [private_file](std::optional<mode_t> old_mode) -> mode_t {
    return private_file ? 0600 : old_mode.value_or(0644);
  });
}

Result<void> write_atomic_mode(const fs::path& path, std::string_view bytes, mode_t mode) {
  return replace_file(path, bytes, [mode](std::optional<mode_t>) -> mode_t { return mode & 07777; });
}

Result<void> write_atomic_at(int dir, const std::string& name, std::string_view bytes,
                             mode_t mode) {
  if (name.empty() || name == "." || name == ".." || name.find('/') != std::string::npos)
    return KovraError::io_message("not a file name");
  FsOps& ops = fs_ops();
  const std::string prefix = temp_prefix(sibling_stem(name));
  std::string temp;
  int fd = -1;
  for (int attempt = 0; attempt < kTempAttempts && fd < 0; ++attempt) {
    temp = prefix + std::to_string(g_temp_counter.fetch_add(1));
    fd = ops.openat(dir, temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC,
                    0600);
    if (fd < 0 && errno != EEXIST) return KovraError::last_os_error();
  }
  if (fd < 0) return KovraError::io_message(std::string(kNoTempNameMessage));

  Result<void> filled = fill_temp(ops, fd, bytes, mode);
  if (filled.ok() && any_witness()) {
    // The folder's path, for witnesses that watch files by path.
    std::error_code ec;
    const fs::path folder = fs::read_symlink("/proc/self/fd/" + std::to_string(dir), ec);
    if (!ec) filled = witness_temp(dir, temp.c_str(), folder / name, bytes);
  }
  if (filled.ok())
    filled = rename_with_retries(
        ops, [&] { return ops.renameat(dir, temp.c_str(), dir, name.c_str()); });
  if (!filled.ok()) {
    ::unlinkat(dir, temp.c_str(), 0);
    return filled;
  }
  return sync_folder(ops, dir, ".");
}

Result<std::optional<std::string>> read_optional(const fs::path& path) {
  FsOps& ops = fs_ops();
  const int fd = ops.open(path.c_str(), O_RDONLY | O_CLOEXEC, 0);
  if (fd < 0) {
    if (errno == ENOENT) return std::optional<std::string>{};
    return KovraError::last_os_error();
  }
  // Read straight into the result; the size is only a hint, the file may
  // change while it is read.
  std::string out;
  struct stat st {};
  std::size_t hint = 0;
  if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_size > 0) {
    hint = static_cast<std::size_t>(st.st_size);
  }
  out.resize(hint > 0 ? hint + 1 : 8192);
  std::size_t len = 0;
  for (;;) {
    if (len == out.size()) out.resize(out.size() * 2);
    const ssize_t n = ops.read(fd, out.data() + len, out.size() - len);
    if (n < 0) {
      if (errno == EINTR) continue;
      const int err = errno;
      ops.close(fd);
      return KovraError::io(err);
    }
    if (n == 0) break;
    len += static_cast<std::size_t>(n);
  }
  out.resize(len);
  ops.close(fd);
  return std::optional<std::string>(std::move(out));
}

namespace {

// Digits only, at least one.
bool all_digits(std::string_view text) {
  if (text.empty()) return false;
  for (char c : text) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

}  // namespace

bool is_stale_temp_name(std::string_view name) {
  constexpr std::string_view kInfix = ".kovra-tmp-";
  if (name.size() < 2 || name.front() != '.') return false;
  const std::size_t at = name.rfind(kInfix);
  if (at == std::string_view::npos || at == 0) return false;
  // <pid>-<nanos>-<counter>
  std::string_view rest = name.substr(at + kInfix.size());
  const std::size_t first = rest.find('-');
  if (first == std::string_view::npos) return false;
  const std::size_t second = rest.find('-', first + 1);
  if (second == std::string_view::npos) return false;
  const std::string_view pid_text = rest.substr(0, first);
  if (!all_digits(pid_text) || pid_text.size() > 9 ||
      !all_digits(rest.substr(first + 1, second - first - 1)) ||
      !all_digits(rest.substr(second + 1))) {
    return false;
  }
  const pid_t pid = static_cast<pid_t>(std::stol(std::string(pid_text)));
  if (pid <= 0) return false;
  if (pid == ::getpid()) return true;
  return ::kill(pid, 0) != 0 && errno == ESRCH;
}

std::size_t remove_stale_temps(const fs::path& dir, int depth) {
  std::size_t removed = 0;
  std::error_code ec;
  if (!fs::is_directory(fs::symlink_status(dir, ec))) return 0;
  for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    std::error_code e;
    const fs::file_status st = it->symlink_status(e);
    if (e) continue;
    if (fs::is_directory(st)) {
      if (depth > 0) removed += remove_stale_temps(it->path(), depth - 1);
      continue;
    }
    if (!fs::is_regular_file(st) || !is_stale_temp_name(it->path().filename().string())) continue;
    if (fs_ops().unlink(it->path().c_str()) == 0) ++removed;
  }
  return removed;
}

}  // namespace kovra_core::atomic
