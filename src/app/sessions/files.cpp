#include "app/sessions/files.h"

#include <fcntl.h>
#include <stdio.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>

#include "core/encoding.h"

namespace kovra_app::sessions {

Result<std::optional<OpenFile>> open_file(const std::filesystem::path& path, std::size_t size_cap,
                                          OpenRefusal& refused) {
  refused = OpenRefusal::None;
  const int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) {
    const int err = errno;
    if (err == ELOOP) {
      refused = OpenRefusal::NotRegular;
      return std::optional<OpenFile>();
    }
    return KovraError::io(err);
  }
  OpenFile file;
  file.fd = kovra_core::Fd(fd);
  if (::fstat(fd, &file.st) != 0) return KovraError::last_os_error();
  if (!S_ISREG(file.st.st_mode)) {
    refused = OpenRefusal::NotRegular;
    return std::optional<OpenFile>();
  }
  if (static_cast<std::uint64_t>(file.st.st_size) > size_cap) {
    refused = OpenRefusal::TooLarge;
    return std::optional<OpenFile>();
  }
  return std::optional<OpenFile>(std::move(file));
}

namespace {

bool same_time(const struct stat& a, const struct stat& b) {
  return a.st_mtim.tv_sec == b.st_mtim.tv_sec && a.st_mtim.tv_nsec == b.st_mtim.tv_nsec;
}

}  // namespace

bool unchanged(const OpenFile& file, const std::filesystem::path& path) {
  struct stat now {};
  if (::fstat(file.fd.get(), &now) != 0) return false;
  if (now.st_size != file.st.st_size || !same_time(now, file.st)) return false;
  struct stat fresh {};
  if (::lstat(path.c_str(), &fresh) != 0) return false;
  return fresh.st_dev == file.st.st_dev && fresh.st_ino == file.st.st_ino &&
         fresh.st_size == file.st.st_size && same_time(fresh, file.st);
}

namespace {

// Reads the file into a buffer first made `first` bytes long (for the file
// and one byte more: a file that grew shows as longer than it was); when it
// is full, `grow(n, kept)` makes it n bytes long with its first `kept` bytes
// as they were and gives its start. At most `cap` + 1 bytes; the count read.
template <class Grow>
Result<std::size_t> read_through(const OpenFile& file, std::size_t cap, char* data, std::size_t size, Grow&& grow) {
  std::size_t got = 0;
  for (;;) {
    if (got == size) {
      if (size > cap) break;
      size = std::min(cap + 1, std::max<std::size_t>(2 * size, 8192));
      data = grow(size, got);
    }
    const ssize_t n = ::read(file.fd.get(), data + got, size - got);
    if (n < 0) {
      if (errno == EINTR) continue;
      return KovraError::last_os_error();
    }
    if (n == 0) break;
    got += static_cast<std::size_t>(n);
  }
  return got;
}

std::size_t first_size(const OpenFile& file, std::size_t cap) {
  return std::min<std::size_t>(static_cast<std::size_t>(file.st.st_size), cap) + 1;
}

}  // namespace

Result<std::string> read_all(const OpenFile& file, std::size_t cap) {
  // Read straight into the text; it grows only for a file longer than fstat
  // said.
  std::string out(first_size(file, cap), '\0');
  const std::size_t got = KOVRA_TRY(read_through(file, cap, out.data(), out.size(), [&](std::size_t n, std::size_t) {
    out.resize(n);
    return out.data();
  }));
  out.resize(got);
  return out;
}

void advise_large_pages(void* data, std::size_t size) {
  constexpr std::uintptr_t kLarge = std::uintptr_t{2} << 20;
  const auto from = (reinterpret_cast<std::uintptr_t>(data) + kLarge - 1) & ~(kLarge - 1);
  const auto to = (reinterpret_cast<std::uintptr_t>(data) + size) & ~(kLarge - 1);
  if (to > from) ::madvise(reinterpret_cast<void*>(from), to - from, MADV_HUGEPAGE);
}

Result<FileBytes> read_bytes(const OpenFile& file, std::size_t cap) {
  FileBytes out;
  std::size_t size = first_size(file, cap);
  out.data = std::make_unique_for_overwrite<char[]>(size);
  advise_large_pages(out.data.get(), size);
  out.size = KOVRA_TRY(read_through(file, cap, out.data.get(), size, [&](std::size_t n, std::size_t kept) {
    std::unique_ptr<char[]> grown = std::make_unique_for_overwrite<char[]>(n);
    advise_large_pages(grown.get(), n);
    std::memcpy(grown.get(), out.data.get(), kept);
    out.data = std::move(grown);
    return out.data.get();
  }));
  return out;
}

LineReader::LineReader(int fd, std::size_t file_cap, std::size_t line_cap, std::uint64_t base)
    : fd_(fd), file_cap_(file_cap), line_cap_(line_cap), base_(base) {}

Result<bool> LineReader::fill() {
  if (eof_) return false;
  if (read_total_ > file_cap_) {
    eof_ = true;
    return false;
  }
  const std::size_t want = std::min(sizeof buf_, file_cap_ + 1 - read_total_);
  for (;;) {
    const ssize_t n = ::read(fd_, buf_, want);
    if (n < 0) {
      if (errno == EINTR) continue;
      return KovraError::last_os_error();
    }
    if (n == 0) {
      eof_ = true;
      return false;
    }
    pos_ = 0;
    len_ = static_cast<std::size_t>(n);
    read_total_ += len_;
    return true;
  }
}

Result<LineReader::Status> LineReader::next(std::string& line, std::string_view& view) {
  // A line that lies whole in the buffer is given where it lies.
  if (pos_ < len_) {
    const char* start = buf_ + pos_;
    if (const void* nl = std::memchr(start, '\n', len_ - pos_)) {
      const std::size_t length = static_cast<std::size_t>(static_cast<const char*>(nl) - start);
      if (length + 1 <= line_cap_) {
        line_start_ = base_ + read_total_ - (len_ - pos_);
        pos_ += length + 1;
        view = std::string_view(start, length);
        return Status::Line;
      }
    }
  }
  const Status status = KOVRA_TRY(next(line));
  view = line;
  return status;
}

Result<LineReader::Status> LineReader::next(std::string& line) {
  line.clear();
  line_start_ = base_ + read_total_ - (len_ - pos_);
  std::size_t length = 0;  // bytes of this line seen so far, line feed included
  bool over = false;
  bool any = false;
  for (;;) {
    if (pos_ == len_) {
      const bool more = KOVRA_TRY(fill());
      if (!more) {
        if (!any) return Status::End;
        if (over) {
          line.clear();
          return Status::Oversized;
        }
        return Status::Line;
      }
    }
    any = true;
    const char* start = buf_ + pos_;
    const void* nl = std::memchr(start, '\n', len_ - pos_);
    const std::size_t take = nl ? static_cast<std::size_t>(static_cast<const char*>(nl) - start) + 1
                                : len_ - pos_;
    length += take;
    if (!over && length > line_cap_) {
      over = true;
      line.clear();
      line.shrink_to_fit();
    }
    if (!over) line.append(start, nl ? take - 1 : take);
    pos_ += take;
    if (nl) {
      if (over) {
        line.clear();
        return Status::Oversized;
      }
      return Status::Line;
    }
  }
}

Hasher::Hasher() : ctx_(EVP_MD_CTX_new()) { EVP_DigestInit_ex(ctx_, EVP_sha256(), nullptr); }
Hasher::~Hasher() { EVP_MD_CTX_free(ctx_); }
void Hasher::update(std::string_view bytes) { EVP_DigestUpdate(ctx_, bytes.data(), bytes.size()); }
std::string Hasher::hex() {
  unsigned char out[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_DigestFinal_ex(ctx_, out, &len);
  return kovra_core::encoding::hex_lower(std::string_view(reinterpret_cast<char*>(out), len));
}

int FileOps::rename_noreplace(const char* from, const char* to) {
  return ::renameat2(AT_FDCWD, from, AT_FDCWD, to, RENAME_NOREPLACE);
}
int FileOps::unlink(const char* path) { return ::unlink(path); }
int FileOps::mkdir(const char* path, mode_t mode) { return ::mkdir(path, mode); }
int FileOps::rmdir(const char* path) { return ::rmdir(path); }

namespace {
FileOps default_ops;
FileOps* current_ops = &default_ops;
}  // namespace

FileOps& file_ops() { return *current_ops; }

ScopedFileOps::ScopedFileOps(FileOps& ops) : previous_(current_ops) { current_ops = &ops; }
ScopedFileOps::~ScopedFileOps() { current_ops = previous_; }

std::optional<struct stat> look(const std::filesystem::path& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return std::nullopt;
  return st;
}

}  // namespace kovra_app::sessions
