#include "app/local_proxy/usage_log.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <algorithm>
#include <limits>

namespace kovra_app::local_proxy::usage::pending {
namespace {

// A record: magic, payload length (u32), its sequence (u64), FNV-1a 64 of
// the sequence and the payload, payload.
// The payload: the row count (u32), then each row: five texts (u32 length
// and bytes: key, time, client, provider, model), the status (u16), a byte
// of flags (bits 0-4: input, output, cache_read, cache_write, nano_usd
// present; bit 5: complete; bit 6: order present), then each present
// number as 8 bytes. Little-endian, as the machine that wrote it: the file
// never leaves it.
constexpr char kMagic[4] = {'K', 'U', 'L', '1'};
constexpr std::size_t kHead = sizeof kMagic + 4 + 8 + 8;
// A record never holds more than a group's rows; a length beyond this is
// damage, not a record.
constexpr std::uint32_t kMostPayload = 256u << 20;

std::uint64_t fnv1a(std::string_view bytes, std::uint64_t h = 14695981039346656037ull) {
  for (const unsigned char c : bytes) {
    h ^= c;
    h *= 1099511628211ull;
  }
  return h;
}

template <typename T>
void put(std::string& out, T value) {
  char bytes[sizeof(T)];
  std::memcpy(bytes, &value, sizeof(T));
  out.append(bytes, sizeof(T));
}

void put_text(std::string& out, const std::string& text) {
  put<std::uint32_t>(out, static_cast<std::uint32_t>(text.size()));
  out.append(text);
}

// Reads from a payload; every step checks that the bytes are there.
struct Reader {
  std::string_view rest;
  bool ok = true;

  template <typename T>
  T take() {
    T value{};
    if (rest.size() < sizeof(T)) {
      ok = false;
      return value;
    }
    std::memcpy(&value, rest.data(), sizeof(T));
    rest.remove_prefix(sizeof(T));
    return value;
  }
  std::string text() {
    const auto size = take<std::uint32_t>();
    if (!ok || rest.size() < size) {
      ok = false;
      return {};
    }
    std::string out(rest.substr(0, size));
    rest.remove_prefix(size);
    return out;
  }
};

constexpr std::optional<std::int64_t> Entry::*kNumbers[] = {&Entry::input, &Entry::output, &Entry::cache_read,
                                                            &Entry::cache_write, &Entry::nano_usd};

}  // namespace

std::string encode(const std::vector<Entry>& rows, std::uint64_t sequence) {
  std::string payload;
  payload.reserve(rows.size() * 160);
  put<std::uint32_t>(payload, static_cast<std::uint32_t>(rows.size()));
  for (const Entry& row : rows) {
    put_text(payload, row.key);
    put_text(payload, row.time);
    put_text(payload, row.client);
    put_text(payload, row.provider);
    put_text(payload, row.model);
    put<std::uint16_t>(payload, row.status);
    std::uint8_t flags = 0;
    for (std::size_t i = 0; i < std::size(kNumbers); ++i) {
      if (row.*kNumbers[i]) flags |= static_cast<std::uint8_t>(1u << i);
    }
    if (row.complete) flags |= 1u << 5;
    if (row.order) flags |= 1u << 6;
    put<std::uint8_t>(payload, flags);
    for (const auto field : kNumbers) {
      if (const auto& v = row.*field) put<std::int64_t>(payload, *v);
    }
    if (row.order) put<std::int64_t>(payload, *row.order);
  }
  std::string record(kMagic, sizeof kMagic);
  put<std::uint32_t>(record, static_cast<std::uint32_t>(payload.size()));
  put<std::uint64_t>(record, sequence);
  put<std::uint64_t>(record, fnv1a(payload, fnv1a(record.substr(sizeof kMagic + 4, 8))));
  record += payload;
  return record;
}

Decoded decode(std::string_view bytes) {
  Decoded out;
  std::string_view rest = bytes;
  while (rest.size() >= kHead && std::memcmp(rest.data(), kMagic, sizeof kMagic) == 0) {
    std::uint32_t size = 0;
    std::uint64_t sequence = 0;
    std::uint64_t sum = 0;
    std::memcpy(&size, rest.data() + sizeof kMagic, sizeof size);
    std::memcpy(&sequence, rest.data() + sizeof kMagic + 4, sizeof sequence);
    std::memcpy(&sum, rest.data() + sizeof kMagic + 12, sizeof sum);
    if (size > kMostPayload || rest.size() - kHead < size) break;
    const std::string_view payload = rest.substr(kHead, size);
    if (fnv1a(payload, fnv1a(rest.substr(sizeof kMagic + 4, 8))) != sum) break;
    Reader r{payload};
    const auto count = r.take<std::uint32_t>();
    std::vector<Entry> rows;
    // Each row takes at least its texts' lengths, status and flags.
    if (!r.ok || count > payload.size() / (5 * 4 + 3)) break;
    rows.reserve(count);
    for (std::uint32_t i = 0; r.ok && i < count; ++i) {
      Entry& row = rows.emplace_back();
      row.key = r.text();
      row.time = r.text();
      row.client = r.text();
      row.provider = r.text();
      row.model = r.text();
      row.status = r.take<std::uint16_t>();
      const auto flags = r.take<std::uint8_t>();
      for (std::size_t f = 0; f < std::size(kNumbers); ++f) {
        if (flags & (1u << f)) row.*kNumbers[f] = r.take<std::int64_t>();
      }
      row.complete = (flags & (1u << 5)) != 0;
      if (flags & (1u << 6)) row.order = r.take<std::int64_t>();
      if (flags & 0x80) r.ok = false;
    }
    // A record that checks but does not read as rows is damage too.
    if (!r.ok || !r.rest.empty()) break;
    for (auto& row : rows) out.rows.push_back(std::move(row));
    if (out.whole == 0) out.first = sequence;
    out.last = sequence;
    rest.remove_prefix(kHead + size);
    out.whole = bytes.size() - rest.size();
  }
  return out;
}

namespace {

int open_file(const std::filesystem::path& file) {
  const int fd = ::open(file.c_str(), O_RDWR | O_CREAT | O_APPEND | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return -1;
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != ::geteuid()) {
    ::close(fd);
    return -1;
  }
  ::fchmod(fd, 0600);
  return fd;
}

std::string read_all(int fd) {
  std::string bytes;
  char buffer[1 << 16];
  for (off_t at = 0;;) {
    const auto n = ::pread(fd, buffer, sizeof buffer, at);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    bytes.append(buffer, static_cast<std::size_t>(n));
    at += n;
  }
  return bytes;
}

off_t size_of(int fd) {
  struct stat st {};
  return ::fstat(fd, &st) == 0 ? st.st_size : 0;
}

}  // namespace

std::unique_ptr<Log> Log::open(const std::filesystem::path& directory) {
  const int first = open_file(directory / kFileNames[0]);
  if (first < 0) return nullptr;
  if (::flock(first, LOCK_EX | LOCK_NB) != 0) {
    ::close(first);
    return nullptr;
  }
  const int second = open_file(directory / kFileNames[1]);
  if (second < 0) {
    ::close(first);
    return nullptr;
  }
  return std::unique_ptr<Log>(new Log(first, second));
}

Log::~Log() {
  ::close(fds_[1]);
  ::close(fds_[0]);
}

bool Log::append(const std::vector<Entry>& rows) {
  const std::string record = encode(rows, sequence_++);
  const int fd = fds_[writing_];
  std::size_t done = 0;
  while (done < record.size()) {
    const auto n = ::write(fd, record.data() + done, record.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      // A record cut short would hide every later one: the file goes back
      // to where it was.
      const auto size = size_of(fd);
      if (done > 0 && size >= static_cast<off_t>(done)) (void)::ftruncate(fd, size - static_cast<off_t>(done));
      return false;
    }
    done += static_cast<std::size_t>(n);
  }
  return true;
}

int Log::rotate() {
  const int sealed = writing_;
  writing_ = 1 - writing_;
  return sealed;
}

Log::Contents Log::read() {
  Contents out;
  Decoded files[2];
  for (int i = 0; i < 2; ++i) {
    const std::string bytes = read_all(fds_[i]);
    files[i] = decode(bytes);
    out.damaged += bytes.size() - files[i].whole;
  }
  // The file begun earlier holds the earlier rows.
  const bool second_first = !files[1].rows.empty() && (files[0].rows.empty() || files[1].first < files[0].first);
  for (const int i : {second_first ? 1 : 0, second_first ? 0 : 1}) {
    for (auto& row : files[i].rows) out.rows.push_back(std::move(row));
    if (!files[i].rows.empty()) sequence_ = std::max(sequence_, files[i].last + 1);
  }
  return out;
}

bool Log::clear(std::optional<int> which) {
  bool ok = true;
  for (int i = 0; i < 2; ++i) {
    if (!which || *which == i) ok = ::ftruncate(fds_[i], 0) == 0 && ok;
  }
  return ok;
}

bool Log::empty() const { return size_of(fds_[0]) == 0 && size_of(fds_[1]) == 0; }

bool left_in(const std::filesystem::path& directory) {
  for (const char* name : kFileNames) {
    std::error_code ec;
    if (const auto size = std::filesystem::file_size(directory / name, ec); !ec && size > 0) return true;
  }
  return false;
}

}  // namespace kovra_app::local_proxy::usage::pending
