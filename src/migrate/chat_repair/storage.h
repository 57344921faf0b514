// Byte-level access to Codex session files, plain or zstd-compressed: which
// files are session files, their logical (uncompressed) content as a stream,
// the one-pass same-length rewrite, and the identity of an open file.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <utility>

#include "core/error.h"
#include "core/fd.h"
#include "migrate/chat_repair/records.h"

namespace kovra_migrate::chat_repair {

// The most a chat file, a saved copy or one file's logical content may hold.
inline constexpr std::uint64_t kFileLimit = 536870912;

namespace storage {

// Extension exactly "jsonl", or a UTF-8 name of at least 10 bytes ending
// ".jsonl.zst".
bool session_file(const std::filesystem::path& path);

// A readable byte stream. `read` returns 0 only at the end; a damaged zstd
// frame (truncated, corrupt) is an IO error.
class Stream {
 public:
  virtual ~Stream() = default;
  virtual kovra_core::Result<std::size_t> read(char* buffer, std::size_t size) = 0;
};

// A writable byte stream.
class Sink {
 public:
  virtual ~Sink() = default;
  virtual kovra_core::Result<void> write(const char* data, std::size_t size) = 0;
};

// Takes the open file. Plain: the file from its position, unbuffered.
// Compressed: a streaming decoder that reads any number of frames.
kovra_core::Result<std::unique_ptr<Stream>> reader(kovra_core::Fd file, bool compressed);

// The edits of `plan` applied to `source` while it is copied into `sink`.
kovra_core::Result<void> apply(Stream& source, Sink& sink, const FilePlan& plan);

// Writes the repaired logical content of `source` (read from its start) into
// `destination` (empty, kept open by the caller), as one zstd frame at level
// 3 when the plan is compressed.
kovra_core::Result<void> rewrite(kovra_core::Fd source, int destination, const FilePlan& plan);

// "<st_dev>:<st_ino>", both as unsigned 64-bit decimals.
kovra_core::Result<std::string> identity(int fd);

}  // namespace storage

namespace persistence {

// SHA-256 (lowercase hex) and byte count of a file as stored; more than
// 512 MiB is refused.
kovra_core::Result<std::pair<std::string, std::uint64_t>> hash_file(const std::filesystem::path& path);
// The same for a file already open, read from its start, with its own
// refusal message.
kovra_core::Result<std::pair<std::string, std::uint64_t>> hash_handle(int fd);

}  // namespace persistence

}  // namespace kovra_migrate::chat_repair
