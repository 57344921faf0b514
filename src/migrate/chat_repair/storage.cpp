/*
 * Streams a chat file's logical bytes through same-length edits into a new copy, and computes the
 * hashes and identities of stored files. In rewrite, the reader picks a plain or zstd stream,
 * apply copies it chunk by chunk while checking each edit against what it reads, and a sink writes
 * the result, compressed again if the plan says so. Data moves in fixed-size buffers, so a large
 * file is not held in memory whole. Output is written before the final length check, so a failed
 * call can leave a partial destination.
 */
#include "migrate/chat_repair/storage.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zstd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <vector>

#include <openssl/evp.h>

#include "core/encoding.h"

namespace kovra_migrate::chat_repair {
namespace {

using kovra_core::ErrorCode;
using kovra_core::Fd;
using kovra_core::KovraError;
using kovra_core::Result;

KovraError refuse(const char* message) { return KovraError(ErrorCode::ConfigAmbiguous, message); }

bool valid_utf8(const std::string& s) { return kovra_core::encoding::is_valid_utf8(s); }

// Returns 0 only at end of file when size is nonzero. A count below size is normal, so callers
// that need an exact length have to loop.
Result<std::size_t> read_some(int fd, char* buffer, std::size_t size) {
  for (;;) {
    const ssize_t n = ::read(fd, buffer, size);
    if (n >= 0) return static_cast<std::size_t>(n);
    if (errno != EINTR) return KovraError::last_os_error();
  }
}

Result<void> write_all(int fd, const char* data, std::size_t size) {
  while (size > 0) {
    const ssize_t n = ::write(fd, data, size);
    if (n < 0) {
      if (errno == EINTR) continue;
      return KovraError::last_os_error();
    }
    // write may accept only part of the data, so the pointer and the remaining size advance
    // together until nothing is left.
    data += n;
    size -= static_cast<std::size_t>(n);
  }
  return kovra_core::ok();
}

class PlainStream final : public storage::Stream {
 public:
  explicit PlainStream(Fd fd) : fd_(std::move(fd)) {}
  Result<std::size_t> read(char* buffer, std::size_t size) override { return read_some(fd_.get(), buffer, size); }

 private:
  Fd fd_;
};

// Decoder state lives across calls: input_ marks the unread part of in_, and a new chunk is loaded
// only once that part is used up. Moving in_ or refilling it earlier would lose compressed bytes.
class ZstdStream final : public storage::Stream {
 public:
  ZstdStream(Fd fd, ZSTD_DStream* ds) : fd_(std::move(fd)), ds_(ds), in_(ZSTD_DStreamInSize()) {}
  ~ZstdStream() override { ZSTD_freeDStream(ds_); }

  Result<std::size_t> read(char* buffer, std::size_t size) override {
    if (size == 0) return std::size_t{0};
    ZSTD_outBuffer out{buffer, size, 0};
    for (;;) {
      if (input_.pos == input_.size) {
        if (!eof_) {
          const std::size_t n = KOVRA_TRY(read_some(fd_.get(), in_.data(), in_.size()));
          if (n == 0) {
            eof_ = true;
          } else {
            input_ = ZSTD_inBuffer{in_.data(), n, 0};
          }
          continue;
        }
        if (out.pos > 0) return out.pos;
        // The last frame must have ended (or none begun at all).
        if (pending_ != 0) return KovraError::io_message("zstd: truncated frame");
        return std::size_t{0};
      }
      const std::size_t r = ZSTD_decompressStream(ds_, &out, &input_);
      if (ZSTD_isError(r)) return KovraError::io_message(std::string("zstd: ") + ZSTD_getErrorName(r));
      // Zero means a frame was fully decoded and flushed; any other value means more is expected.
      // At end of input this is what tells a clean end from a cut-off file. A following frame
      // simply sets it again.
      pending_ = r;
      // Returns once the buffer is full, or with a short count when the input chunk is used up. If
      // nothing was produced yet, as after a bare frame header, the loop goes on, because
      // returning 0 would signal the end.
      if (out.pos == out.size || (out.pos > 0 && input_.pos == input_.size)) return out.pos;
    }
  }

 private:
  Fd fd_;
  ZSTD_DStream* ds_;
  std::vector<char> in_;
  ZSTD_inBuffer input_{nullptr, 0, 0};
  bool eof_ = false;
  std::size_t pending_ = 0;
};

class FdSink final : public storage::Sink {
 public:
  explicit FdSink(int fd) : fd_(fd) {}
  Result<void> write(const char* data, std::size_t size) override { return write_all(fd_, data, size); }

 private:
  int fd_;
};

// Owns the compression context but only borrows the descriptor. The destructor does not end the
// frame, so finish must be called after the last write or the output stays incomplete.
class ZstdSink final : public storage::Sink {
 public:
  ZstdSink(int fd, ZSTD_CStream* cs) : fd_(fd), cs_(cs), out_(ZSTD_CStreamOutSize()) {}
  ~ZstdSink() override { ZSTD_freeCStream(cs_); }

  Result<void> write(const char* data, std::size_t size) override {
    ZSTD_inBuffer in{data, size, 0};
    while (in.pos < in.size) {
      ZSTD_outBuffer out{out_.data(), out_.size(), 0};
      // The encoder may take input and emit nothing yet; out.pos is then 0 and write_all does
      // nothing.
      const std::size_t r = ZSTD_compressStream2(cs_, &out, &in, ZSTD_e_continue);
      if (ZSTD_isError(r)) return KovraError::io_message(std::string("zstd: ") + ZSTD_getErrorName(r));
      KOVRA_TRY(write_all(fd_, out_.data(), out.pos));
    }
    return kovra_core::ok();
  }
  // Each call flushes what fits in out_, and the result is how much is still buffered, so the loop
  // runs until it reaches 0. With no prior write this still produces a valid empty frame.
  Result<void> finish() {
    ZSTD_inBuffer in{nullptr, 0, 0};
    for (;;) {
      ZSTD_outBuffer out{out_.data(), out_.size(), 0};
      const std::size_t r = ZSTD_compressStream2(cs_, &out, &in, ZSTD_e_end);
      if (ZSTD_isError(r)) return KovraError::io_message(std::string("zstd: ") + ZSTD_getErrorName(r));
      KOVRA_TRY(write_all(fd_, out_.data(), out.pos));
      if (r == 0) return kovra_core::ok();
    }
  }

 private:
  int fd_;
  ZSTD_CStream* cs_;
  std::vector<char> out_;
};

// Copies at most `count` bytes; returns how many were copied.
Result<std::uint64_t> copy_bounded(storage::Stream& from, storage::Sink& to, std::uint64_t count) {
  std::array<char, 8192> buffer{};
  std::uint64_t done = 0;
  while (done < count) {
    const std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(buffer.size(), count - done));
    const std::size_t n = KOVRA_TRY(from.read(buffer.data(), want));
    // An early end is not an error here; callers compare the returned count with what they needed.
    if (n == 0) break;
    KOVRA_TRY(to.write(buffer.data(), n));
    done += n;
  }
  return done;
}

class Sha256 {
 public:
  Sha256() : ctx_(EVP_MD_CTX_new()) { EVP_DigestInit_ex(ctx_, EVP_sha256(), nullptr); }
  ~Sha256() { EVP_MD_CTX_free(ctx_); }
  Sha256(const Sha256&) = delete;
  Sha256& operator=(const Sha256&) = delete;
  void update(const char* data, std::size_t n) { EVP_DigestUpdate(ctx_, data, n); }
  // Finalizes the digest, so call it once and after the last update. Each byte gives two digits,
  // high half first: 0x3c becomes "3c".
  std::string hex() {
    unsigned char md[32];
    unsigned int len = 0;
    EVP_DigestFinal_ex(ctx_, md, &len);
    static const char* digits = "0123456789abcdef";
    std::string out;
    for (unsigned i = 0; i < len; ++i) {
      out += digits[md[i] >> 4];
      out += digits[md[i] & 15];
    }
    return out;
  }

 private:
  EVP_MD_CTX* ctx_;
};

Result<std::pair<std::string, std::uint64_t>> hash_fd(int fd, const char* too_large) {
  Sha256 sha;
  std::vector<char> buffer(65536);
  std::uint64_t count = 0;
  for (;;) {
    const std::size_t n = KOVRA_TRY(read_some(fd, buffer.data(), buffer.size()));
    if (n == 0) break;
    count += n;
    // Checked on bytes actually read, not on a reported size, so a file that grows meanwhile is
    // still stopped. Exactly kFileLimit bytes pass; one more is refused.
    if (count > kFileLimit) return refuse(too_large);
    sha.update(buffer.data(), n);
  }
  return std::make_pair(sha.hex(), count);
}

}  // namespace

namespace storage {

bool session_file(const std::filesystem::path& path) {
  if (path.has_stem() && path.extension() == ".jsonl" && path.stem() != "") {
    // ".jsonl" alone has no extension.
    if (path.filename().native() != ".jsonl") return true;
  }
  const std::string name = path.filename().native();
  // ".jsonl.zst" is itself 10 bytes, so that bare name is accepted, unlike a bare ".jsonl". The
  // UTF-8 test applies only to this compressed form.
  return name.size() >= 10 && valid_utf8(name) && name.ends_with(".jsonl.zst");
}

Result<std::unique_ptr<Stream>> reader(Fd file, bool compressed) {
  if (!compressed) return std::unique_ptr<Stream>(std::make_unique<PlainStream>(std::move(file)));
  ZSTD_DStream* ds = ZSTD_createDStream();
  if (ds == nullptr || ZSTD_isError(ZSTD_initDStream(ds))) {
    // Also reached when creation failed; freeing a null stream is a no-op.
    ZSTD_freeDStream(ds);
    return refuse("压缩聊天文件无法解码，未修改。");
  }
  return std::unique_ptr<Stream>(std::make_unique<ZstdStream>(std::move(file), ds));
}

Result<void> apply(Stream& source, Sink& sink, const FilePlan& plan) {
  std::uint64_t pos = 0;
  for (const Edit& e : plan.edits) {
    // Edits must be sorted and must not overlap, since the source can't be rewound; touching edits
    // are fine. For example, a 10-byte edit at 100 must end at 110 and bring 10 new bytes. The
    // next one may then start at 110 but not at 109.
    if (e.start < pos || e.start + e.before.size() != e.end || e.before.size() != e.after.size()) {
      return refuse("修复会移动历史偏移，未修改。");
    }
    const std::uint64_t copied = KOVRA_TRY(copy_bounded(source, sink, e.start - pos));
    if (copied != e.start - pos) return refuse("备份记录长度不匹配。");
    std::string got(e.before.size(), '\0');
    std::size_t have = 0;
    while (have < got.size()) {
      const std::size_t n = KOVRA_TRY(source.read(got.data() + have, got.size() - have));
      if (n == 0) return KovraError::io_message("unexpected end of file");
      have += n;
    }
    // Compared before the replacement is written, so an edit planned against older content stops
    // here.
    if (got != e.before) return refuse("待修复通知内容发生变化。");
    KOVRA_TRY(sink.write(e.after.data(), e.after.size()));
    pos = e.end;
  }
  // The cap keeps an overlong tail from being copied without end. The sum then has to match the
  // planned size, which catches a source that shrank or grew after its last edit.
  const std::uint64_t rest = KOVRA_TRY(copy_bounded(source, sink, kFileLimit + 1));
  if (pos + rest != plan.logical_size) return refuse("未压缩历史长度不一致，未修改。");
  return kovra_core::ok();
}

// Does not seek, so the source must already be positioned at its start.
Result<void> rewrite(Fd source, int destination, const FilePlan& plan) {
  std::unique_ptr<Stream> in = KOVRA_TRY(reader(std::move(source), plan.compressed));
  if (!plan.compressed) {
    FdSink sink(destination);
    return apply(*in, sink, plan);
  }
  ZSTD_CStream* cs = ZSTD_createCStream();
  if (cs == nullptr) return KovraError::io_message("zstd: cannot create the encoder");
  // The sink takes over the context before any parameter is set, so the error returns below free
  // it too.
  ZstdSink sink(destination, cs);
  std::size_t r = ZSTD_CCtx_setParameter(cs, ZSTD_c_compressionLevel, 3);
  // The content checksum is fixed when a frame begins, so it has to be set before the first write.
  if (!ZSTD_isError(r)) r = ZSTD_CCtx_setParameter(cs, ZSTD_c_checksumFlag, 1);
  if (ZSTD_isError(r)) return KovraError::io_message(std::string("zstd: ") + ZSTD_getErrorName(r));
  KOVRA_TRY(apply(*in, sink, plan));
  return sink.finish();
}

// Taken from the open descriptor rather than a path, so renaming the file does not change the
// result.
Result<std::string> identity(int fd) {
  struct stat st {};
  if (::fstat(fd, &st) != 0) return KovraError::last_os_error();
  return std::to_string(static_cast<std::uint64_t>(st.st_dev)) + ":" +
         std::to_string(static_cast<std::uint64_t>(st.st_ino));
}

}  // namespace storage

namespace persistence {

Result<std::pair<std::string, std::uint64_t>> hash_file(const std::filesystem::path& path) {
  Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd.valid()) return KovraError::last_os_error();
  return hash_fd(fd.get(), "备份文件超过安全读取限制。");
}

Result<std::pair<std::string, std::uint64_t>> hash_handle(int fd) {
  // Moves the descriptor's own offset, and a successful hash leaves it at end of file. Seek back
  // before reading the same descriptor again.
  if (::lseek(fd, 0, SEEK_SET) < 0) return KovraError::last_os_error();
  return hash_fd(fd, "聊天文件超过读取限制。");
}

}  // namespace persistence

}  // namespace kovra_migrate::chat_repair
