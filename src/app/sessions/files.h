// How the session browser touches files that belong to other programs.
//
// Every such file is opened once, with O_NOFOLLOW | O_NONBLOCK, and examined
// through its descriptor, so that a symbolic link or a FIFO swapped in at the
// path is neither followed nor waited on. After reading, the descriptor's
// size and modification time are compared with a fresh look at the path: a
// file that changed, or was replaced, during the read is refused.
//
// The calls that change the disk go through FileOps, so that tests can make
// one of them fail.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <openssl/evp.h>

#include "core/error.h"
#include "core/fd.h"

namespace kovra_app::sessions {

using kovra_core::KovraError;
using kovra_core::Result;

// One open file of another program and what fstat said when it was opened.
struct OpenFile {
  kovra_core::Fd fd;
  struct stat st {};
};

// Why opening was refused.
enum class OpenRefusal { None, NotRegular, TooLarge };

// Opens `path` read-only without following a link or blocking on a FIFO and
// examines it. `refused` is set (and the result empty) when the entry is a
// link or not a regular file, or when it is larger than `size_cap`; other
// failures are the I/O error.
Result<std::optional<OpenFile>> open_file(const std::filesystem::path& path, std::size_t size_cap,
                                          OpenRefusal& refused);

// True when the open file still has the size and modification time it had
// when opened, and the path still names that same file with that size and
// time.
bool unchanged(const OpenFile& file, const std::filesystem::path& path);

// Reads a whole open file through a bounded buffer: at most `cap` + 1 bytes.
Result<std::string> read_all(const OpenFile& file, std::size_t cap);
// The same bytes in a buffer that is not cleared before the read (the text
// of a large file is written once, not twice).
struct FileBytes {
  std::unique_ptr<char[]> data;
  std::size_t size = 0;
  std::string_view view() const { return std::string_view(data.get(), size); }
};
Result<FileBytes> read_bytes(const OpenFile& file, std::size_t cap);

// Asks the system to back the whole 2 MiB stretches of a large buffer with
// large pages where it has them: the first write to each stretch then
// costs one fault instead of 512 (a session of 30 MiB read whole, or its
// Markdown). Only advice: nothing changes where it is not taken.
void advise_large_pages(void* data, std::size_t size);

// A line reader over a descriptor with one 64 KiB buffer (reads of that size
// cost a list of many files an eighth of the calls 8 KiB ones do). A line longer than
// its budget (line feed included) is dropped as it streams, never held.
class LineReader {
 public:
  // `base` is the descriptor's offset when reading starts (after a seek).
  LineReader(int fd, std::size_t file_cap, std::size_t line_cap, std::uint64_t base = 0);

  enum class Status { Line, Oversized, End };
  // The next line (without its line feed) in `line`; Oversized when the line
  // went past the budget and was skipped up to its line feed.
  Result<Status> next(std::string& line);
  // The same, in `view`: the line in the reader's own buffer when it lies
  // whole there (valid until the next call), else in `line`.
  Result<Status> next(std::string& line, std::string_view& view);
  // The file offset where the line last given by next() starts.
  std::uint64_t line_start() const { return line_start_; }

 private:
  Result<bool> fill();

  int fd_;
  std::size_t file_cap_;
  std::size_t line_cap_;
  std::size_t read_total_ = 0;
  std::uint64_t base_ = 0;
  std::uint64_t line_start_ = 0;
  char buf_[65536];
  std::size_t pos_ = 0;
  std::size_t len_ = 0;
  bool eof_ = false;
};

// Incremental SHA-256.
class Hasher {
 public:
  Hasher();
  ~Hasher();
  Hasher(const Hasher&) = delete;
  Hasher& operator=(const Hasher&) = delete;
  void update(std::string_view bytes);
  // 64 lowercase hex digits.
  std::string hex();

 private:
  EVP_MD_CTX* ctx_;
};

// The disk-changing calls of archiving and deleting. Each mirrors its libc
// namesake: -1 with errno set on failure.
class FileOps {
 public:
  virtual ~FileOps() = default;
  // renameat2(RENAME_NOREPLACE): EEXIST when something is at `to`.
  virtual int rename_noreplace(const char* from, const char* to);
  virtual int unlink(const char* path);
  virtual int mkdir(const char* path, mode_t mode);
  virtual int rmdir(const char* path);
};

FileOps& file_ops();

// Puts `ops` in force until destroyed (tests).
class ScopedFileOps {
 public:
  explicit ScopedFileOps(FileOps& ops);
  ~ScopedFileOps();
  ScopedFileOps(const ScopedFileOps&) = delete;
  ScopedFileOps& operator=(const ScopedFileOps&) = delete;

 private:
  FileOps* previous_;
};

// lstat; nullopt with errno set when it fails.
std::optional<struct stat> look(const std::filesystem::path& path);

}  // namespace kovra_app::sessions
