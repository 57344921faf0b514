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

// A record: magic, payload length (u32), its sequence (u64), the checksum
// of the sequence and the payload (u64), payload. Records of "KUL2" are
// summed a word at a time (lanes_sum); those of "KUL1", which earlier
// versions wrote, a byte at a time (FNV-1a 64), and are still read.
// The payload: the row count (u32), then each row: five texts (u32 length
// and bytes: key, time, client, provider, model), the status (u16), a byte
// of flags (bits 0-4: input, output, cache_read, cache_write, nano_usd
// present; bit 5: complete; bit 6: order present), then each present
// number as 8 bytes. Little-endian, as the machine that wrote it: the file
// never leaves it.
constexpr char kMagic[4] = {'K', 'U', 'L', '2'};
constexpr char kMagicBytewise[4] = {'K', 'U', 'L', '1'};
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

// A "KUL1" record's checksum: FNV-1a 64 of its sequence's bytes and its
// payload.
std::uint64_t bytewise_sum(std::string_view sequence, std::string_view payload) {
  return fnv1a(payload, fnv1a(sequence));
}

constexpr std::uint64_t kPrime1 = 0x9E3779B185EBCA87ull;
constexpr std::uint64_t kPrime2 = 0xC2B2AE3D27D4EB4Full;
constexpr std::uint64_t kPrime3 = 0x165667B19E3779F9ull;

constexpr std::uint64_t rotl(std::uint64_t v, int r) { return (v << r) | (v >> (64 - r)); }
std::uint64_t word_at(const char* p) {
  std::uint64_t w;
  std::memcpy(&w, p, sizeof w);
  return w;
}

// A record's checksum: four lanes started from the sequence, each taking
// every fourth 8-byte word of the payload by a multiply and a rotation (the
// last stripe of 32 bytes filled with zeros), then joined with the
// payload's length and mixed. The lanes do not wait for each other: about
// nine times as fast as FNV-1a, whose every byte waits for the multiply of
// the one before.
std::uint64_t lanes_sum(std::uint64_t sequence, std::string_view payload) {
  std::uint64_t lanes[4] = {sequence + kPrime1 + kPrime2, sequence + kPrime2, sequence, sequence - kPrime1};
  const auto take = [&](const char* stripe) {
    for (int j = 0; j < 4; ++j) lanes[j] = rotl(lanes[j] + word_at(stripe + 8 * j) * kPrime2, 31) * kPrime1;
  };
  const char* p = payload.data();
  std::size_t n = payload.size();
  for (; n >= 32; p += 32, n -= 32) take(p);
  char last[32] = {};
  if (n > 0) std::memcpy(last, p, n);
  take(last);
  std::uint64_t h = rotl(lanes[0], 1) + rotl(lanes[1], 7) + rotl(lanes[2], 12) + rotl(lanes[3], 18);
  h ^= static_cast<std::uint64_t>(payload.size()) * kPrime3;
  h ^= h >> 33;
  h *= kPrime2;
  h ^= h >> 29;
  h *= kPrime3;
  h ^= h >> 32;
  return h;
}

constexpr std::optional<std::int64_t> Entry::*kNumbers[] = {&Entry::input, &Entry::output, &Entry::cache_read,
                                                            &Entry::cache_write, &Entry::nano_usd};
constexpr std::optional<std::int64_t> Row::*kRowNumbers[] = {&Row::input, &Row::output, &Row::cache_read,
                                                             &Row::cache_write, &Row::nano_usd};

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
  std::string_view text() {
    const auto size = take<std::uint32_t>();
    if (!ok || rest.size() < size) {
      ok = false;
      return {};
    }
    const auto out = rest.substr(0, size);
    rest.remove_prefix(size);
    return out;
  }
  // One row; `ok` false where it does not read as one.
  Row row() {
    Row row;
    row.key = text();
    row.time = text();
    row.client = text();
    row.provider = text();
    row.model = text();
    row.status = take<std::uint16_t>();
    const auto flags = take<std::uint8_t>();
    for (std::size_t f = 0; f < std::size(kRowNumbers); ++f) {
      if (flags & (1u << f)) row.*kRowNumbers[f] = take<std::int64_t>();
    }
    row.complete = (flags & (1u << 5)) != 0;
    if (flags & (1u << 6)) row.order = take<std::int64_t>();
    if (flags & 0x80) ok = false;
    return row;
  }
};

// The whole records at the start of `bytes`, each row of them given to
// `each` once its record has read whole.
struct Scanned {
  std::size_t whole = 0;
  std::size_t rows = 0;
  std::uint64_t first = 0, last = 0;
};
template <typename Each>
Scanned scan(std::string_view bytes, Each&& each) {
  Scanned out;
  std::string_view rest = bytes;
  std::vector<Row> rows;
  while (rest.size() >= kHead) {
    const bool bytewise = std::memcmp(rest.data(), kMagicBytewise, sizeof kMagic) == 0;
    if (!bytewise && std::memcmp(rest.data(), kMagic, sizeof kMagic) != 0) break;
    std::uint32_t size = 0;
    std::uint64_t sequence = 0;
    std::uint64_t sum = 0;
    std::memcpy(&size, rest.data() + sizeof kMagic, sizeof size);
    std::memcpy(&sequence, rest.data() + sizeof kMagic + 4, sizeof sequence);
    std::memcpy(&sum, rest.data() + sizeof kMagic + 12, sizeof sum);
    if (size > kMostPayload || rest.size() - kHead < size) break;
    const std::string_view payload = rest.substr(kHead, size);
    if ((bytewise ? bytewise_sum(rest.substr(sizeof kMagic + 4, 8), payload) : lanes_sum(sequence, payload)) != sum) {
      break;
    }
    Reader r{payload};
    const auto count = r.take<std::uint32_t>();
    // Each row takes at least its texts' lengths, status and flags.
    if (!r.ok || count > payload.size() / (5 * 4 + 3)) break;
    rows.clear();
    rows.reserve(count);
    for (std::uint32_t i = 0; r.ok && i < count; ++i) rows.push_back(r.row());
    // A record that checks but does not read as rows is damage too.
    if (!r.ok || !r.rest.empty()) break;
    for (const Row& row : rows) each(row);
    out.rows += rows.size();
    if (out.whole == 0) out.first = sequence;
    out.last = sequence;
    rest.remove_prefix(kHead + size);
    out.whole = bytes.size() - rest.size();
  }
  return out;
}

}  // namespace

void encode_into(std::string& out, const std::vector<Entry>& rows, std::uint64_t sequence) {
  const std::size_t head = out.size();
  const std::size_t size = encoded_size(rows);
  // Written in place, the record's whole room made at once.
  out.resize(head + size);
  char* at = out.data() + head;
  const auto put = [&]<typename T>(T value) {
    std::memcpy(at, &value, sizeof(T));
    at += sizeof(T);
  };
  const auto put_text = [&](const std::string& text) {
    put(static_cast<std::uint32_t>(text.size()));
    std::memcpy(at, text.data(), text.size());
    at += text.size();
  };
  std::memcpy(at, kMagic, sizeof kMagic);
  at += sizeof kMagic;
  put(static_cast<std::uint32_t>(size - kHead));
  put(sequence);
  put(std::uint64_t{0});  // its checksum, once the payload is there
  put(static_cast<std::uint32_t>(rows.size()));
  for (const Entry& row : rows) {
    put_text(row.key);
    put_text(row.time);
    put_text(row.client);
    put_text(row.provider);
    put_text(row.model);
    put(row.status);
    std::uint8_t flags = 0;
    for (std::size_t i = 0; i < std::size(kNumbers); ++i) {
      if (row.*kNumbers[i]) flags |= static_cast<std::uint8_t>(1u << i);
    }
    if (row.complete) flags |= 1u << 5;
    if (row.order) flags |= 1u << 6;
    put(flags);
    for (const auto field : kNumbers) {
      if (const auto& v = row.*field) put(static_cast<std::int64_t>(*v));
    }
    if (row.order) put(static_cast<std::int64_t>(*row.order));
  }
  const std::uint64_t sum = lanes_sum(sequence, std::string_view(out).substr(head + kHead));
  std::memcpy(out.data() + head + sizeof kMagic + 12, &sum, sizeof sum);
}

std::string encode(const std::vector<Entry>& rows, std::uint64_t sequence) {
  std::string record;
  record.reserve(kHead + rows.size() * 160);
  encode_into(record, rows, sequence);
  return record;
}

namespace {
// A row as an entry, or an entry as a row: the same fields.
template <typename To, typename From>
To as(const From& r) {
  using Text = decltype(To::key);
  return To{.key = Text(r.key),
            .time = Text(r.time),
            .client = Text(r.client),
            .provider = Text(r.provider),
            .model = Text(r.model),
            .status = r.status,
            .input = r.input,
            .output = r.output,
            .cache_read = r.cache_read,
            .cache_write = r.cache_write,
            .nano_usd = r.nano_usd,
            .complete = r.complete,
            .order = r.order};
}
}  // namespace

Row view(const Entry& e) { return as<Row>(e); }

std::size_t encoded_size(const std::vector<Entry>& rows) {
  std::size_t size = kHead + 4;
  for (const Entry& row : rows) {
    size += 5 * 4 + row.key.size() + row.time.size() + row.client.size() + row.provider.size() + row.model.size() +
            2 + 1;
    for (const auto field : kNumbers) size += (row.*field).has_value() ? 8 : 0;
    size += row.order ? 8 : 0;
  }
  return size;
}

void rows_of(std::string_view records, std::vector<std::string_view>& starts) {
  for (std::size_t at = 0; at + kHead <= records.size();) {
    std::uint32_t size = 0;
    std::memcpy(&size, records.data() + at + sizeof kMagic, sizeof size);
    const std::size_t end = at + kHead + size;
    Reader r{records.substr(at + kHead, size)};
    const auto count = r.take<std::uint32_t>();
    for (std::uint32_t i = 0; r.ok && i < count; ++i) {
      starts.push_back(records.substr(static_cast<std::size_t>(r.rest.data() - records.data())));
      r.row();
    }
    at = end;
  }
}

Row row_at(std::string_view from) {
  Reader r{from};
  return r.row();
}

std::string_view key_at(std::string_view from) {
  Reader r{from};
  return r.text();
}

Decoded decode(std::string_view bytes) {
  Decoded out;
  const auto scanned = scan(bytes, [&](const Row& row) { out.rows.push_back(as<Entry>(row)); });
  out.whole = scanned.whole;
  out.first = scanned.first;
  out.last = scanned.last;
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

bool Log::append(const std::vector<Entry>& rows, std::string* kept) {
  std::string own;
  std::string& into = kept ? *kept : own;
  const std::size_t from = into.size();
  encode(rows, into);
  return write(std::string_view(into).substr(from));
}

void Log::encode(const std::vector<Entry>& rows, std::string& into) { encode_into(into, rows, sequence_++); }

bool Log::write(std::string_view records) {
  if (fault_ && !fault_(records.size())) return false;
  const int fd = fds_[writing_];
  std::size_t done = 0;
  while (done < records.size()) {
    const auto n = ::write(fd, records.data() + done, records.size() - done);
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

std::string Log::read(int which, std::uint64_t at, std::size_t size) {
  // Into storage of their own size rather than one grown as they come.
  std::string bytes(size, '\0');
  std::size_t done = 0;
  while (done < bytes.size()) {
    const auto n = ::pread(fds_[which], bytes.data() + done, bytes.size() - done, static_cast<off_t>(at + done));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    done += static_cast<std::size_t>(n);
  }
  bytes.resize(done);
  bytes.resize(scan(bytes, [](const Row&) {}).whole);
  return bytes;
}

std::vector<Log::Place> Log::places(int which) {
  std::vector<Place> out;
  const auto size = static_cast<std::uint64_t>(std::max<off_t>(size_of(fds_[which]), 0));
  for (std::uint64_t at = 0; at + kHead + 4 <= size;) {
    char head[kHead + 4];
    if (::pread(fds_[which], head, sizeof head, static_cast<off_t>(at)) != static_cast<ssize_t>(sizeof head)) break;
    if (std::memcmp(head, kMagic, sizeof kMagic) != 0 && std::memcmp(head, kMagicBytewise, sizeof kMagic) != 0) break;
    std::uint32_t payload = 0;
    std::uint32_t rows = 0;
    std::memcpy(&payload, head + sizeof kMagic, sizeof payload);
    std::memcpy(&rows, head + kHead, sizeof rows);
    if (payload > kMostPayload || at + kHead + payload > size) break;
    out.push_back(Place{at, kHead + payload, rows});
    at += kHead + payload;
  }
  return out;
}

int Log::rotate() {
  const int sealed = writing_;
  writing_ = 1 - writing_;
  return sealed;
}

Log::Records Log::read_records() {
  Records out;
  std::string bytes[2];
  Scanned files[2];
  for (int i = 0; i < 2; ++i) {
    bytes[i] = read_all(fds_[i]);
    files[i] = scan(bytes[i], [](const Row&) {});
    out.damaged += bytes[i].size() - files[i].whole;
  }
  // The file begun earlier holds the earlier rows.
  const bool second_first = files[1].rows > 0 && (files[0].rows == 0 || files[1].first < files[0].first);
  for (const int i : {second_first ? 1 : 0, second_first ? 0 : 1}) {
    out.bytes.append(bytes[i], 0, files[i].whole);
    out.rows += files[i].rows;
    if (files[i].rows > 0) sequence_ = std::max(sequence_, files[i].last + 1);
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
