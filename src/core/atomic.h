// Whole-file replacement that a reader or a crash sees as either the old or
// the new content, and a whole-file read that tells "missing" apart from a
// real failure. Every state and configuration file of the system goes through
// these two.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "core/error.h"

namespace kovra_core::atomic {

// Message when every temporary name tried was already taken.
inline constexpr std::string_view kNoTempNameMessage = "无法分配原子写入临时文件。";

// Replaces the file at `path` with `bytes`: the content goes to a temporary
// file beside the target (".<name>.kovra-tmp-<pid>-<nanos>-<counter>"), is
// synced to disk and then renamed over the target, with retries after 50, 100,
// 150 and 200 ms when the rename fails. Missing parent directories are made.
// Permission bits: 0600 when `private_file`; otherwise the target's current
// bits (followed through a symbolic link), or 0644 for a new file. A link at
// `path` is replaced by a regular file; the file it pointed to is untouched.
// Failures are IO, or DISK_FULL when the device is full; the target then keeps
// its old content and the temporary file is removed. After the rename the
// parent folder is synced too, so that the new name survives a power loss
// (a journal and the files it covers may live in different folders).
Result<void> write_atomic(const std::filesystem::path& path, std::string_view bytes,
                          bool private_file);

// write_atomic() giving the new file the permission bits `mode` whatever the
// target's are now: the bits a restore gives back to a file that held a
// secret (and was private) while the system's entry was in it. The content
// is never readable under other bits than 0600 before the rename.
Result<void> write_atomic_mode(const std::filesystem::path& path, std::string_view bytes,
                               mode_t mode);

// write_atomic() inside the open folder `dir` (a descriptor, O_PATH will do)
// without looking any path up again: the temporary file is created with
// openat(O_EXCL | O_NOFOLLOW), synced, given `mode` and renamed over `name`
// with renameat, and then `dir` is synced. `name` is a single component.
Result<void> write_atomic_at(int dir, const std::string& name, std::string_view bytes,
                             mode_t mode);

// The whole content of the file at `path` (following links), nullopt when
// nothing exists there. An empty file gives an empty string; any other
// failure (a directory, permission denied) is an error.
Result<std::optional<std::string>> read_optional(const std::filesystem::path& path);

// The name files made beside `path` start with: its last component when that
// is valid UTF-8, else "file".
std::string sibling_stem(const std::filesystem::path& path);

// A free name beside `path` for keeping its bytes out of the way:
// "<name><infix><UTC time>" ("settings.json.unreadable-20240102T030405.678Z"),
// with "-1", "-2"… added while that name is taken (at most 99 tries).
std::filesystem::path aside_path(const std::filesystem::path& path, std::string_view infix);

// Whether `name` is the name of a temporary file of write_atomic() whose
// writing process is gone: this process (a leftover of an earlier run under
// the same id; call it before this run writes) or one that no longer exists.
bool is_stale_temp_name(std::string_view name);

// Deletes the stale temporary files of write_atomic() in `dir` and in its
// folders down to `depth` levels below (links are not followed); files of any
// other name are never touched. Returns how many were deleted; failures are
// skipped.
std::size_t remove_stale_temps(const std::filesystem::path& dir, int depth);

// Told of each change the functions above are about to make visible, before
// the rename (or the removal) that makes it so: the target's path as the
// writer named it (for write_atomic_at(), the folder's path followed by the
// name), the new bytes (none for a removal through note_removal()) and the
// identity of the new file (device, inode, modification time in nanoseconds)
// and the temporary file that holds it until the rename.
// A witness that fails stops the change, which is then not made.
struct Replacement {
  std::filesystem::path target;
  std::optional<std::string_view> bytes;
  std::filesystem::path temp;
  std::uint64_t device = 0;
  std::uint64_t inode = 0;
  std::int64_t modified_ns = 0;
};
class Witness {
 public:
  virtual ~Witness() = default;
  virtual Result<void> before_commit(const Replacement& change) = 0;
};
// Witnesses are told in the order they were added, on the writer's thread.
void add_witness(Witness* witness);
void remove_witness(Witness* witness);
// Tells the witnesses that `path` is about to be removed; a caller that
// removes a file a witness may care about calls it first.
Result<void> note_removal(const std::filesystem::path& path);

// The file-system calls the two functions above make, so that tests can
// inject failures. Each mirrors its libc namesake: -1 with errno set on
// failure.
class FsOps {
 public:
  virtual ~FsOps() = default;
  virtual int open(const char* path, int flags, mode_t mode);
  virtual ssize_t read(int fd, void* buf, std::size_t count);
  virtual ssize_t write(int fd, const void* buf, std::size_t count);
  virtual int fdatasync(int fd);
  virtual int fchmod(int fd, mode_t mode);
  virtual int close(int fd);
  virtual int rename(const char* from, const char* to);
  virtual int unlink(const char* path);
  virtual int openat(int dir, const char* name, int flags, mode_t mode);
  virtual int renameat(int from_dir, const char* from, int to_dir, const char* to);
  // Syncs a file or, after a rename, the folder that holds the new name.
  virtual int fsync(int fd);
  // The pause between two rename attempts.
  virtual void sleep_for(std::chrono::milliseconds d);
};

// The calls in force: the process default, or the innermost override.
FsOps& fs_ops();

// Puts `ops` in force for the whole process until destroyed. For tests; not
// meant to be used while other threads write files.
class ScopedFsOps {
 public:
  explicit ScopedFsOps(FsOps& ops);
  ~ScopedFsOps();
  ScopedFsOps(const ScopedFsOps&) = delete;
  ScopedFsOps& operator=(const ScopedFsOps&) = delete;

 private:
  FsOps* previous_;
};

}  // namespace kovra_core::atomic
