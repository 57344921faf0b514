#include "app/local_proxy/usage_log.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <bit>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstring>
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
// Each row takes at least its texts' lengths, its status and its flags: a
// payload of `bytes` holds its count and this many rows at most.
constexpr std::size_t kLeastRow = 5 * 4 + 2 + 1;
constexpr std::uint64_t most_rows(std::uint64_t bytes) { return bytes < 4 ? 0 : (bytes - 4) / kLeastRow; }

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
// the one before. Taken a piece at a time where a record is read so.
class Lanes {
 public:
  explicit Lanes(std::uint64_t sequence)
      : lanes_{sequence + kPrime1 + kPrime2, sequence + kPrime2, sequence, sequence - kPrime1} {}
  void add(std::string_view bytes) {
    const char* p = bytes.data();
    std::size_t n = bytes.size();
    size_ += n;
    if (held_ > 0) {
      const std::size_t k = std::min(n, sizeof stripe_ - held_);
      std::memcpy(stripe_ + held_, p, k);
      held_ += k;
      p += k;
      n -= k;
      if (held_ < sizeof stripe_) return;
      take(stripe_);
      held_ = 0;
    }
    for (; n >= 32; p += 32, n -= 32) take(p);
    if (n > 0) std::memcpy(stripe_, p, n);
    held_ = n;
  }
  std::uint64_t sum() {
    std::memset(stripe_ + held_, 0, sizeof stripe_ - held_);
    take(stripe_);
    std::uint64_t h = rotl(lanes_[0], 1) + rotl(lanes_[1], 7) + rotl(lanes_[2], 12) + rotl(lanes_[3], 18);
    h ^= static_cast<std::uint64_t>(size_) * kPrime3;
    h ^= h >> 33;
    h *= kPrime2;
    h ^= h >> 29;
    h *= kPrime3;
    h ^= h >> 32;
    return h;
  }

 private:
  void take(const char* stripe) {
    for (int j = 0; j < 4; ++j) lanes_[j] = rotl(lanes_[j] + word_at(stripe + 8 * j) * kPrime2, 31) * kPrime1;
  }
  std::uint64_t lanes_[4];
  char stripe_[32] = {};
  std::size_t held_ = 0;
  std::uint64_t size_ = 0;
};

std::uint64_t lanes_sum(std::uint64_t sequence, std::string_view payload) {
  Lanes lanes(sequence);
  lanes.add(payload);
  return lanes.sum();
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

// Where the fields of a payload's rows lie, followed as its bytes come a
// piece at a time, the texts passed over: whether the payload reads as rows
// to its end, known before its bytes are summed and mostly after a few of
// them. By its count: as many rows as the count says, where the payload can
// hold that many (a record); else as many rows as end at the payload's end,
// whatever the count says (the rows a damaged record held).
class Frames {
 public:
  Frames(std::uint64_t size, bool by_count) : size_(size), by_count_(by_count) { need(Field::Count, 4); }
  // The payload's next bytes; false once they cannot be its rows.
  bool take(std::string_view bytes) {
    while (!failed_ && !done_) {
      // The next byte the field needs, of the payload.
      const std::uint64_t from = next_ + have_;
      if (from >= seen_ + bytes.size()) break;
      const auto k = static_cast<std::size_t>(std::min<std::uint64_t>(want_ - have_, seen_ + bytes.size() - from));
      std::memcpy(field_ + have_, bytes.data() + (from - seen_), k);
      have_ += k;
      if (have_ < want_) break;
      std::uint64_t value = 0;
      std::memcpy(&value, field_, want_);
      next_ += want_;
      have_ = 0;
      step(value);
    }
    seen_ += bytes.size();
    return !failed_;
  }
  // Whether the payload, taken to its end, read as rows.
  bool whole() const { return done_ && !failed_; }
  std::uint64_t rows() const { return rows_; }

 private:
  enum class Field { Count, Text, Status, Flags, Number };
  void need(Field field, std::size_t bytes) {
    if (bytes > size_ - std::min(size_, next_)) {
      failed_ = true;
      return;
    }
    kind_ = field;
    want_ = bytes;
  }
  // The next row, or the end.
  void next_row() {
    if (by_count_ ? rows_ == count_ : next_ == size_) {
      if (next_ == size_) {
        done_ = true;
      } else {
        failed_ = true;
      }
      return;
    }
    text_ = 0;
    need(Field::Text, 4);
  }
  void step(std::uint64_t value) {
    switch (kind_) {
      case Field::Count:
        count_ = value;
        if (by_count_ && count_ > most_rows(size_)) {
          failed_ = true;
          return;
        }
        next_row();
        return;
      case Field::Text:
        if (value > size_ - next_) {
          failed_ = true;
          return;
        }
        next_ += value;
        if (++text_ < 5) {
          need(Field::Text, 4);
        } else {
          need(Field::Status, 2);
        }
        return;
      case Field::Status:
        need(Field::Flags, 1);
        return;
      case Field::Flags:
        if (value & 0x80) {
          failed_ = true;
          return;
        }
        numbers_ = static_cast<int>(std::popcount(value & 0x1F)) + ((value & 0x40) ? 1 : 0);
        break;
      case Field::Number:
        --numbers_;
        break;
    }
    if (numbers_ > 0) {
      need(Field::Number, 8);
      return;
    }
    ++rows_;
    next_row();
  }

  std::uint64_t size_;
  bool by_count_;
  // Payload offsets: of the first byte not taken yet, and of the next field.
  std::uint64_t seen_ = 0;
  std::uint64_t next_ = 0;
  Field kind_ = Field::Count;
  std::size_t want_ = 0, have_ = 0;
  char field_[8] = {};
  std::uint64_t count_ = 0, rows_ = 0;
  int text_ = 0, numbers_ = 0;
  bool failed_ = false, done_ = false;
};

// A record's head: its magic, its payload's length and its sequence, where
// the bytes begin with one that may be whole (its payload within `room`
// bytes from its start).
struct Head {
  bool bytewise = false;
  std::uint32_t size = 0;
  std::uint64_t sequence = 0;
  std::uint64_t sum = 0;
};
bool is_magic(const char* at) {
  return std::memcmp(at, kMagic, sizeof kMagic) == 0 || std::memcmp(at, kMagicBytewise, sizeof kMagic) == 0;
}
std::optional<Head> head_of(const char* at, std::uint64_t room) {
  if (room < kHead || !is_magic(at)) return std::nullopt;
  Head h;
  h.bytewise = at[3] == kMagicBytewise[3];
  std::memcpy(&h.size, at + sizeof kMagic, sizeof h.size);
  std::memcpy(&h.sequence, at + sizeof kMagic + 4, sizeof h.sequence);
  std::memcpy(&h.sum, at + sizeof kMagic + 12, sizeof h.sum);
  if (h.size > kMostPayload || room - kHead < h.size) return std::nullopt;
  return h;
}

// Where the next magic of a record lies in `bytes` from `from` on; npos
// when none.
std::size_t next_magic(std::string_view bytes, std::size_t from) {
  for (std::size_t at = from; (at = bytes.find("KUL", at)) != std::string_view::npos; ++at) {
    if (at + sizeof kMagic > bytes.size()) return std::string_view::npos;
    if (is_magic(bytes.data() + at)) return at;
  }
  return std::string_view::npos;
}

// The record at the start of `rest`, when it is whole and checks: its head,
// its rows in `rows`.
std::optional<Head> record_at(std::string_view rest, std::vector<Row>& rows) {
  const auto head = head_of(rest.data(), rest.size());
  if (!head) return std::nullopt;
  const std::string_view payload = rest.substr(kHead, head->size);
  const auto sum = head->bytewise ? bytewise_sum(rest.substr(sizeof kMagic + 4, 8), payload)
                                  : lanes_sum(head->sequence, payload);
  if (sum != head->sum) return std::nullopt;
  Reader r{payload};
  const auto count = r.take<std::uint32_t>();
  if (!r.ok || count > most_rows(payload.size())) return std::nullopt;
  rows.clear();
  rows.reserve(count);
  for (std::uint32_t i = 0; r.ok && i < count; ++i) rows.push_back(r.row());
  // A record that checks but does not read as rows is damage too.
  if (!r.ok || !r.rest.empty()) return std::nullopt;
  return head;
}

// The whole records of `bytes`, each row of them given to `each` once its
// record has read whole: those at its start, up to the first that does not
// check, or (`resync`) every one, reading on past damage at the next magic.
struct Scanned {
  std::size_t whole = 0;
  std::size_t checked = 0;
  std::size_t rows = 0;
  std::uint64_t first = 0, last = 0;
};
template <typename Each>
Scanned scan(std::string_view bytes, bool resync, Each&& each) {
  Scanned out;
  std::vector<Row> rows;
  for (std::size_t at = 0; bytes.size() - at >= kHead;) {
    const auto head = record_at(bytes.substr(at), rows);
    if (!head) {
      if (!resync) break;
      at = next_magic(bytes, at + 1);
      if (at == std::string_view::npos) break;
      continue;
    }
    for (const Row& row : rows) each(row);
    out.rows += rows.size();
    if (out.checked == 0) out.first = head->sequence;
    out.last = head->sequence;
    at += kHead + head->size;
    out.checked += kHead + head->size;
    out.whole = at;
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
  const auto scanned = scan(bytes, true, [&](const Row& row) { out.rows.push_back(as<Entry>(row)); });
  out.whole = scanned.whole;
  out.damaged = bytes.size() - scanned.checked;
  out.first = scanned.first;
  out.last = scanned.last;
  return out;
}

namespace {

// Whether the opened file may be the log's: a regular file of ours with no
// other link (a second link would be another name's file, emptied and made
// private with this one).
bool is_own(int fd, struct stat* out = nullptr) {
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_nlink != 1 || st.st_uid != ::geteuid()) return false;
  if (out) *out = st;
  return true;
}

// The log's file of that name, opened and checked; -1 where it cannot be
// had, `refused` set where the name is there but not such a file.
int open_file(const std::filesystem::path& file, bool& refused) {
  const int fd = ::open(file.c_str(), O_RDWR | O_CREAT | O_APPEND | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) {
    // A symbolic link, or another kind of file where the name is.
    refused = refused || errno == ELOOP || errno == EISDIR;
    return -1;
  }
  // Checked on the file opened, not by its name, before anything changes it.
  if (!is_own(fd)) {
    refused = true;
    ::close(fd);
    return -1;
  }
  ::fchmod(fd, 0600);
  return fd;
}

// Reads up to `size` bytes at `at` into `into`; what it read.
std::size_t read_at(int fd, std::uint64_t at, char* into, std::size_t size) {
  std::size_t done = 0;
  while (done < size) {
    const auto n = ::pread(fd, into + done, size - done, static_cast<off_t>(at + done));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    done += static_cast<std::size_t>(n);
  }
  return done;
}

// Damaged bytes are read a piece at a time.
constexpr std::size_t kPiece = 1u << 20;

// A file being walked, and the piece of it read last: the next magic is
// looked for in that piece first, and only past its end is more read.
struct Reading {
  int fd = -1;
  std::uint64_t size = 0;
  std::string piece;
  std::uint64_t piece_at = 0;
  std::size_t piece_bytes = 0;
  // Every byte read from the file.
  std::uint64_t read = 0;
  // Where a record's bytes are taken from the piece, to be followed.
  std::string scratch;

  std::size_t read_at(std::uint64_t at, char* into, std::size_t bytes) {
    const auto n = pending::read_at(fd, at, into, bytes);
    read += n;
    return n;
  }
  // Whether the `bytes` bytes at `at` are in the piece; copied to `into`.
  bool from_piece(std::uint64_t at, char* into, std::size_t bytes) const {
    if (at < piece_at || at + bytes > piece_at + piece_bytes) return false;
    std::memcpy(into, piece.data() + (at - piece_at), bytes);
    return true;
  }
  // Up to `bytes` bytes at `at` into `into`, from the piece where they are
  // in it, else from a piece read from `at` on; what there was.
  std::size_t copy(std::uint64_t at, char* into, std::size_t bytes) {
    if (!from_piece(at, into, bytes)) {
      if (at >= size) return 0;
      load(at);
      bytes = std::min(bytes, piece_bytes);
      std::memcpy(into, piece.data(), bytes);
    }
    return bytes;
  }
  void load(std::uint64_t at) {
    piece.resize(kPiece);
    piece_at = at;
    piece_bytes = read_at(at, piece.data(), static_cast<std::size_t>(std::min<std::uint64_t>(kPiece, size - at)));
  }
  // Where the next magic of a record lies from `from` on; `size` when none.
  std::uint64_t next_magic(std::uint64_t from) {
    while (from + sizeof kMagic <= size) {
      if (from >= piece_at && from < piece_at + piece_bytes) {
        const auto found = pending::next_magic(std::string_view(piece.data(), piece_bytes), from - piece_at);
        if (found != std::string_view::npos) return piece_at + found;
        const auto end = piece_at + piece_bytes;
        if (end >= size) break;
        // A magic may lie across the piece's end.
        from = std::max(from, end - (sizeof kMagic - 1));
      }
      load(from);
      if (piece_bytes < sizeof kMagic) break;
    }
    return size;
  }
};

// The payload of `bytes` bytes at `at`, a piece at a time to `each`, while
// it reads as rows to `frames`: false where it does not, or is cut short.
template <typename Each>
bool follow(Reading& file, std::uint64_t at, std::uint64_t bytes, Frames& frames, Each&& each) {
  // The first pieces small: most places that are no record show it in
  // their first few bytes.
  std::size_t step = 256;
  std::string& piece = file.scratch;
  for (std::uint64_t done = 0; done < bytes;) {
    piece.resize(static_cast<std::size_t>(std::min<std::uint64_t>(step, bytes - done)));
    const auto n = file.copy(at + done, piece.data(), piece.size());
    if (n == 0) return false;
    const std::string_view got(piece.data(), n);
    if (!frames.take(got)) return false;
    each(got);
    done += n;
    step = std::min(2 * step, kPiece);
  }
  return frames.whole();
}

// Whether the record whose head `head` is at `at` checks: its payload reads
// as its count of rows and has its sum.
bool checks(Reading& file, std::uint64_t at, const Head& head) {
  Frames frames(head.size, true);
  Lanes lanes(head.sequence);
  std::uint64_t h = 0;
  if (head.bytewise) {
    char sequence[8];
    std::memcpy(sequence, &head.sequence, sizeof sequence);
    h = fnv1a(std::string_view(sequence, sizeof sequence));
  }
  const bool rows = follow(file, at + kHead, head.size, frames, [&](std::string_view bytes) {
    if (head.bytewise) {
      h = fnv1a(bytes, h);
    } else {
      lanes.add(bytes);
    }
  });
  return rows && (head.bytewise ? h : lanes.sum()) == head.sum;
}

// How many rows the payload of `bytes` bytes at `at` reads as to its end,
// whatever its count says; none where it does not.
std::optional<std::uint64_t> rows_between(Reading& file, std::uint64_t at, std::uint64_t bytes) {
  Frames frames(bytes, false);
  if (!follow(file, at, bytes, frames, [](std::string_view) {})) return std::nullopt;
  return frames.rows();
}

off_t size_of(int fd) {
  struct stat st {};
  return ::fstat(fd, &st) == 0 ? st.st_size : 0;
}

}  // namespace

std::unique_ptr<Log> Log::open(const std::filesystem::path& directory, bool* refused) {
  bool refusal = false;
  const auto give_up = [&](int fd) {
    if (fd >= 0) ::close(fd);
    if (refused) *refused = refusal;
    return nullptr;
  };
  const int first = open_file(directory / kFileNames[0], refusal);
  if (first < 0) return give_up(-1);
  if (::flock(first, LOCK_EX | LOCK_NB) != 0) return give_up(first);
  const int second = open_file(directory / kFileNames[1], refusal);
  if (second < 0) return give_up(first);
  if (refused) *refused = false;
  return std::unique_ptr<Log>(new Log(first, second, directory));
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
  bytes.resize(scan(bytes, false, [](const Row&) {}).whole);
  return bytes;
}

std::uint64_t Walk::damaged_bytes() const {
  std::uint64_t bytes = 0;
  for (const auto& span : damaged) bytes += span.bytes;
  return bytes;
}

Log::Walk Log::walk(int which, bool checked) {
  Walk out;
  Reading file;
  file.fd = fds_[which];
  const auto size = file.size = static_cast<std::uint64_t>(std::max<off_t>(size_of(file.fd), 0));
  char head[kHead + 4];
  // The row count the head read last gives, unchecked.
  const auto rows_in = [&] {
    std::uint32_t rows = 0;
    std::memcpy(&rows, head + kHead, sizeof rows);
    return rows;
  };
  const auto place = [&](std::uint64_t at, const Head& h) {
    if (out.places.empty()) out.first = h.sequence;
    out.last = h.sequence;
    out.places.push_back(Place{at, kHead + h.size, rows_in()});
  };
  // The bytes of the head at `at` into `head`, from the piece last read
  // where they are in it.
  const auto read_head = [&](std::uint64_t at, std::uint64_t end) {
    if (at + sizeof head > end) return false;
    if (file.from_piece(at, head, sizeof head)) return true;
    return file.read_at(at, head, sizeof head) == sizeof head;
  };
  const auto head_at = [&](std::uint64_t at, std::uint64_t end) -> std::optional<Head> {
    if (!read_head(at, end)) return std::nullopt;
    return head_of(head, end - at);
  };
  std::uint64_t at = 0;
  if (!checked) {
    // A count its payload cannot hold is damage: nothing is sized from it.
    for (auto h = head_at(at, size); h && h->size >= 4 && rows_in() <= most_rows(h->size); h = head_at(at, size)) {
      place(at, *h);
      at += kHead + h->size;
    }
    out.whole = at == size;
    out.bytes_read = file.read;
    return out;
  }
  // A place is a record where its payload reads as its rows and has its
  // sum; what was read for each place that is not, is charged to a budget
  // of about the file once more and 4 MiB. Most such places show it in
  // their first bytes, and a record never pays for them: only a file made
  // to hold rows that read whole under false heads over and over can spend
  // the budget, and the places after that are damage. The next magic is
  // looked for in what was read already.
  std::uint64_t budget = size + (4u << 20);
  // Where the damaged stretch being read began; none while records check.
  constexpr std::uint64_t kNone = ~std::uint64_t{0};
  std::uint64_t damage = kNone;
  // For each damaged stretch, the sequences of the records on either side
  // of it, where it lies between two.
  struct Between {
    std::optional<std::uint64_t> before, after;
  };
  std::vector<Between> between;
  std::optional<std::uint64_t> before;
  while (at < size) {
    const auto read_before = file.read;
    if (budget > 0) {
      if (const auto h = head_at(at, size); h && checks(file, at, *h)) {
        if (damage != kNone) {
          out.damaged.push_back(Span{damage, at - damage});
          between.push_back(Between{before, h->sequence});
        }
        damage = kNone;
        place(at, *h);
        before = h->sequence;
        at += kHead + h->size;
        continue;
      }
    }
    budget -= std::min(budget, file.read - read_before);
    if (damage == kNone) damage = at;
    at = file.next_magic(at + 1);
  }
  if (damage != kNone) {
    out.damaged.push_back(Span{damage, size - damage});
    between.push_back(Between{before, std::nullopt});
  }
  out.whole = out.damaged.empty();
  out.checked = true;
  // The rows of the damaged records whose heads still frame them within
  // the damage; a record cut short (its length runs past the damage) is
  // not counted: its group may have been written again after it. A stretch
  // between two records that does not begin so is one record whose magic
  // or length was damaged where its length fits it exactly, or where its
  // magic and sequence hold and it lies between the records before and
  // after it in sequence; a record cut short and written again has the
  // sequence of the one after it.
  // A damaged record's rows are as many as its payload reads as to its end,
  // whatever its count says (the count may be the damage), else its count
  // where its payload can hold that many.
  const auto rows_of_damaged = [&](std::uint64_t from, std::uint64_t payload) -> std::optional<std::uint64_t> {
    const auto count = rows_in();
    if (const auto rows = rows_between(file, from + kHead, payload)) return rows;
    if (payload >= 4 && count <= most_rows(payload)) return count;
    return std::nullopt;
  };
  for (std::size_t i = 0; i < out.damaged.size(); ++i) {
    const auto& span = out.damaged[i];
    const auto end = span.at + span.bytes;
    bool framed = false;
    for (std::uint64_t from = span.at; const auto h = head_at(from, end);) {
      const auto rows = rows_of_damaged(from, h->size);
      if (!rows) break;
      out.unreadable += *rows;
      framed = true;
      from += kHead + h->size;
    }
    if (framed || !between[i].before || !between[i].after || !read_head(span.at, end)) continue;
    std::uint32_t length = 0;
    std::uint64_t sequence = 0;
    std::memcpy(&length, head + sizeof kMagic, sizeof length);
    std::memcpy(&sequence, head + sizeof kMagic + 4, sizeof sequence);
    const bool fits = kHead + std::uint64_t{length} == span.bytes;
    const bool in_sequence = is_magic(head) && sequence == *between[i].before + 1 && sequence + 1 == *between[i].after;
    if (!fits && !in_sequence) continue;
    if (const auto rows = rows_of_damaged(span.at, span.bytes - kHead)) out.unreadable += *rows;
  }
  out.bytes_read = file.read;
  return out;
}

void Log::continue_after(std::uint64_t sequence) { sequence_ = std::max(sequence_, sequence + 1); }

std::uint64_t Log::set_aside(int which, const std::vector<Span>& damaged) {
  if (damaged.empty()) return 0;
  // The oldest such files go first, so that the newest kSetAsideFiles stay.
  std::vector<std::filesystem::path> earlier;
  std::error_code ec;
  for (std::filesystem::directory_iterator it(directory_, ec), end; !ec && it != end; it.increment(ec)) {
    const auto name = it->path().filename().string();
    if (name.starts_with(kSetAsidePrefix)) earlier.push_back(it->path());
  }
  std::sort(earlier.begin(), earlier.end());
  for (std::size_t i = 0; i + kSetAsideFiles <= earlier.size(); ++i) ::unlink(earlier[i].c_str());
  const auto now = std::chrono::duration_cast<std::chrono::nanoseconds>(
                       std::chrono::system_clock::now().time_since_epoch())
                       .count();
  int fd = -1;
  for (int attempt = 0; fd < 0 && attempt < 16; ++attempt) {
    char name[64];
    std::snprintf(name, sizeof name, "%s%020lld-%02d.log", kSetAsidePrefix, static_cast<long long>(now), attempt);
    fd = ::open((directory_ / name).c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0 && errno != EEXIST) break;
  }
  if (fd < 0) return 0;
  std::string piece(kPiece, '\0');
  std::uint64_t kept = 0;
  for (const auto& span : damaged) {
    for (std::uint64_t done = 0; done < span.bytes && kept < kSetAsideBytes;) {
      const auto want = static_cast<std::size_t>(std::min<std::uint64_t>({kPiece, span.bytes - done, kSetAsideBytes - kept}));
      const auto n = read_at(fds_[which], span.at + done, piece.data(), want);
      if (n == 0) break;
      std::size_t written = 0;
      while (written < n) {
        const auto w = ::write(fd, piece.data() + written, n - written);
        if (w < 0 && errno == EINTR) continue;
        if (w <= 0) break;
        written += static_cast<std::size_t>(w);
      }
      kept += written;
      if (written < n) break;
      done += n;
    }
  }
  ::close(fd);
  return kept;
}

int Log::rotate() {
  const int sealed = writing_;
  writing_ = 1 - writing_;
  return sealed;
}

bool Log::owns(int which) const {
  // The file opened is still of this one name, and the name still its
  // file: it may have been renamed away, or linked, since it was opened.
  struct stat own {}, named {};
  return is_own(fds_[which], &own) &&
         ::lstat((directory_ / kFileNames[which]).c_str(), &named) == 0 && named.st_dev == own.st_dev &&
         named.st_ino == own.st_ino;
}

bool Log::clear(std::optional<int> which) {
  bool ok = true;
  for (int i = 0; i < 2; ++i) {
    if (which && *which != i) continue;
    if (!owns(i)) {
      refused_ = true;
      ok = false;
      continue;
    }
    ok = ::ftruncate(fds_[i], 0) == 0 && ok;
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

bool refused_in(const std::filesystem::path& directory) {
  for (const char* name : kFileNames) {
    struct stat st {};
    if (::lstat((directory / name).c_str(), &st) != 0) continue;
    if (!S_ISREG(st.st_mode) || st.st_nlink != 1 || st.st_uid != ::geteuid()) return true;
  }
  return false;
}

}  // namespace kovra_app::local_proxy::usage::pending
