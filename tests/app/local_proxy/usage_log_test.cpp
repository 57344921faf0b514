// The usage writer's log: groups of rows read back as they were written, and
// a start-up after a crash or damage takes every whole group, keeping the
// damaged bytes aside.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <new>
#include <sstream>
#include <string>
#include <vector>

#include "app/local_proxy/usage_log.h"
#include "support/temp_dir.h"

// What this test program holds from operator new, and the most it held
// since last asked, so that a test can state the memory a fold takes. An
// allocation past `held_limit` is refused as an exhausted memory would
// refuse it, so that a fold sized from a damaged field fails its test
// rather than taking the machine's memory; no test of the program holds
// 4 GiB.
namespace {
constexpr std::size_t kHeldAtMost = std::size_t{4} << 30;
std::atomic<std::size_t> held_now{0}, held_peak{0}, held_limit{kHeldAtMost};
constexpr std::size_t kHeldHead = alignof(std::max_align_t);
}  // namespace

void* operator new(std::size_t bytes) {
  const auto now = held_now.fetch_add(bytes) + bytes;
  if (now > held_limit.load()) {
    held_now.fetch_sub(bytes);
    throw std::bad_alloc();
  }
  for (auto peak = held_peak.load(); now > peak && !held_peak.compare_exchange_weak(peak, now);) {
  }
  auto* block = static_cast<char*>(std::malloc(bytes + kHeldHead));
  if (block == nullptr) {
    held_now.fetch_sub(bytes);
    throw std::bad_alloc();
  }
  std::memcpy(block, &bytes, sizeof bytes);
  return block + kHeldHead;
}
void operator delete(void* at) noexcept {
  if (at == nullptr) return;
  char* block = static_cast<char*>(at) - kHeldHead;
  std::size_t bytes = 0;
  std::memcpy(&bytes, block, sizeof bytes);
  held_now.fetch_sub(bytes);
  std::free(block);
}
void operator delete(void* at, std::size_t) noexcept { operator delete(at); }

namespace kovra_app::local_proxy::usage::pending {
namespace {

Entry row(int i, bool full) {
  Entry e;
  e.key = "session:opencode:p1:chatcmpl-" + std::to_string(i);
  e.time = "2026-01-01T00:00:00." + std::to_string(100 + i) + "+00:00";
  e.client = "opencode";
  e.provider = "p1";
  e.model = full ? std::string("模型\0x", 8) : "";
  e.status = static_cast<std::uint16_t>(full ? 65535 : 0);
  if (full) {
    e.input = -1;
    e.output = INT64_MAX;
    e.cache_read = 0;
    e.cache_write = INT64_MIN;
    e.nano_usd = 42;
    e.order = 1'800'000'000'000'000'000;
  }
  e.complete = full;
  return e;
}

std::string fields(const Entry& e) {
  const auto n = [](const std::optional<std::int64_t>& v) { return v ? std::to_string(*v) : std::string("-"); };
  return e.key + "|" + e.time + "|" + e.client + "|" + e.provider + "|" + e.model + "|" + std::to_string(e.status) +
         "|" + n(e.input) + "|" + n(e.output) + "|" + n(e.cache_read) + "|" + n(e.cache_write) + "|" +
         n(e.nano_usd) + "|" + (e.complete ? "1" : "0") + "|" + n(e.order);
}

// Bytes of a log, and the rows and bytes of whole records read from them.
struct ReadCase {
  const char* what;
  std::string bytes;
  std::size_t rows;
  std::size_t whole;
};

TEST(UsageLog, GroupsReadBackWholeUpToADamagedTail) {
  const std::vector<Entry> first{row(1, true), row(2, false)};
  const std::vector<Entry> second{row(3, true)};
  const std::string a = encode(first);
  const std::string b = encode(second);
  const std::string both = a + b;
  std::string flipped = both;
  flipped[a.size() + b.size() - 3] ^= 0x20;
  std::string lying = both;
  lying[a.size() + 4] = '\x7f';  // the second record's length
  const ReadCase cases[] = {
      {"two groups", both, 3, both.size()},
      {"the second cut short by a crash", both.substr(0, both.size() - 5), 2, a.size()},
      {"a byte of the second changed", flipped, 2, a.size()},
      {"the second's length beyond the file", lying, 2, a.size()},
      {"zeros after the first (a power loss)", a + std::string(64, '\0'), 2, a.size()},
      {"nothing", "", 0, 0},
      {"not a log", "KUL0 and some text that is not a record at all", 0, 0},
  };
  for (const auto& c : cases) {
    const auto read = decode(c.bytes);
    EXPECT_EQ(read.whole, c.whole) << c.what;
    ASSERT_EQ(read.rows.size(), c.rows) << c.what;
    std::vector<Entry> expected = first;
    expected.push_back(second[0]);
    for (std::size_t i = 0; i < c.rows; ++i) EXPECT_EQ(fields(read.rows[i]), fields(expected[i])) << c.what;
  }
}

// Damage between whole groups: reading goes on at the next group that
// checks, whatever the damaged one's length says.
TEST(UsageLog, GroupsAfterADamagedOneAreStillRead) {
  const std::vector<Entry> groups[] = {{row(1, true), row(2, false)}, {row(3, true)}, {row(4, false)}};
  const std::string a = encode(groups[0], 0), b = encode(groups[1], 1), c = encode(groups[2], 2);
  const auto with_b = [&](const std::string& damaged) { return a + damaged + c; };
  const auto changed = [](std::string record, std::size_t at, char to) {
    record[at] = to;
    return record;
  };
  const auto b_of_length = [&](std::uint32_t length) {
    std::string out = b;
    std::memcpy(out.data() + 4, &length, sizeof length);
    return with_b(out);
  };
  const auto payload = static_cast<std::uint32_t>(b.size() - 24);
  struct Case {
    const char* what;
    std::string bytes;
    std::vector<int> groups;
    std::size_t damaged;
  } cases[] = {
      {"a byte of the second's rows changed", with_b(changed(b, b.size() - 3, 'x')), {0, 2}, b.size()},
      {"the second's length beyond the file", b_of_length(payload + 4096), {0, 2}, b.size()},
      {"the second's length over the third", b_of_length(payload + static_cast<std::uint32_t>(c.size())), {0, 2},
       b.size()},
      {"the second's length short", b_of_length(4), {0, 2}, b.size()},
      {"the second's length beyond any record", b_of_length(0xffffffffu), {0, 2}, b.size()},
      {"the second's magic changed", with_b(changed(b, 0, 'k')), {0, 2}, b.size()},
      {"the second cut short", with_b(b.substr(0, b.size() / 2)), {0, 2}, b.size() / 2},
      {"text between the first and the second", a + "garbage KUL" + b + c, {0, 1, 2}, 11},
      {"the first's checksum changed", changed(a, 16, static_cast<char>(a[16] ^ 1)) + b + c, {1, 2}, a.size()},
  };
  for (const auto& c : cases) {
    const auto read = decode(c.bytes);
    std::vector<Entry> expected;
    for (const int g : c.groups) expected.insert(expected.end(), groups[g].begin(), groups[g].end());
    ASSERT_EQ(read.rows.size(), expected.size()) << c.what;
    for (std::size_t i = 0; i < expected.size(); ++i) EXPECT_EQ(fields(read.rows[i]), fields(expected[i])) << c.what;
    EXPECT_EQ(read.damaged, c.damaged) << c.what;
    EXPECT_EQ(read.whole, c.bytes.size()) << c.what;
  }
}

// A record as versions before this one wrote it: "KUL1", its sum FNV-1a 64
// of its sequence's bytes and its payload, taken a byte at a time.
std::string earlier_format(std::string record) {
  std::uint64_t h = 14695981039346656037ull;
  for (const unsigned char c : record.substr(8, 8) + record.substr(24)) {
    h ^= c;
    h *= 1099511628211ull;
  }
  record[3] = '1';
  std::memcpy(record.data() + 16, &h, sizeof h);
  return record;
}

// A log an earlier version left reads as it did then, its records before
// or after those of today, and its sum still holds it to its bytes; a
// record of today under the earlier magic does not check.
TEST(UsageLog, RecordsOfTheEarlierFormatAreStillRead) {
  const std::vector<Entry> first{row(1, true), row(2, false)};
  const std::vector<Entry> second{row(3, true)};
  const std::string a = earlier_format(encode(first, 7));
  const std::string b = encode(second, 8);
  std::string flipped = a;
  flipped[a.size() - 2] ^= 0x01;
  std::string relabelled = encode(first, 7);
  relabelled[3] = '1';
  const ReadCase cases[] = {
      {"an earlier group", a, 2, a.size()},
      {"an earlier group, then one of today", a + b, 3, a.size() + b.size()},
      {"one of today, then an earlier one", b + earlier_format(encode(second, 9)), 2, 2 * b.size()},
      {"an earlier group with a byte changed", flipped, 0, 0},
      {"today's group under the earlier magic", relabelled, 0, 0},
  };
  for (const auto& c : cases) {
    const auto read = decode(c.bytes);
    EXPECT_EQ(read.whole, c.whole) << c.what;
    ASSERT_EQ(read.rows.size(), c.rows) << c.what;
    if (c.rows > 0) EXPECT_EQ(fields(read.rows[0]), fields(c.bytes[3] == '1' ? first[0] : second[0])) << c.what;
    if (c.rows == 3) EXPECT_EQ(fields(read.rows[2]), fields(second[0])) << c.what;
  }
}

// The log an earlier version left, more rows than the table keeps in its
// first file and today's records after them in the second, reaches the
// table at the next start as one fold: the newest rows are kept.
TEST(UsageLog, AnEarlierVersionsLogReachesTheTableAtTheNextStart) {
  kovra_test::TempDir dir;
  const auto numbered = [](int from, int to) {
    std::vector<Entry> rows;
    for (int i = from; i <= to; ++i) {
      Entry e = row(i, false);
      e.key = "k" + std::to_string(i);
      e.time = "2026-01-01T00:00:" + std::to_string(10 + i / 1000) + "." + std::to_string(100000 + i % 1000) + "Z";
      e.order = 1'800'000'000'000'000'000 + i;
      e.input = i;
      rows.push_back(std::move(e));
    }
    return rows;
  };
  {
    std::ofstream first(dir.path() / kFileNames[0], std::ios::binary);
    first << earlier_format(encode(numbered(1, 7000), 0)) << earlier_format(encode(numbered(7001, 12000), 1));
    std::ofstream(dir.path() / kFileNames[1], std::ios::binary) << encode(numbered(12001, 12300), 2);
  }
  const auto summary = usage::summary(dir.path());
  ASSERT_TRUE(summary.ok()) << summary.error().to_string();
  EXPECT_EQ(summary->requests, 10'000u);
  EXPECT_EQ(summary->input_tokens, (2301u + 12300u) * 10'000u / 2);
  EXPECT_FALSE(left_in(dir.path()));
}

// The log's two files in turn: a start-up reads the older one's rows first,
// whichever file that is, and a second holder of the folder gets no log.
TEST(UsageLog, TheOlderFileIsReadFirstAndTheLogHasOneHolder) {
  kovra_test::TempDir dir;
  {
    auto log = Log::open(dir.path());
    ASSERT_TRUE(log);
    EXPECT_FALSE(Log::open(dir.path())) << "a second holder";
    ASSERT_TRUE(log->append({row(1, true)}));
    const int first = log->rotate();
    ASSERT_TRUE(log->append({row(2, false)}));
    // The first file's rows are in the table: it starts again, and is the
    // next to be written after the second.
    ASSERT_TRUE(log->clear(first));
    log->rotate();
    ASSERT_TRUE(log->append({row(3, true)}));
    EXPECT_FALSE(log->empty());
  }
  auto again = Log::open(dir.path());
  ASSERT_TRUE(again);
  const auto second = again->walk(1, false);
  const auto first = again->walk(0, false);
  ASSERT_EQ(second.places.size(), 1u);
  ASSERT_EQ(first.places.size(), 1u);
  EXPECT_LT(second.first, first.first) << "the second file was begun earlier";
  const auto rows = decode(again->read(1, 0, second.places[0].bytes) + again->read(0, 0, first.places[0].bytes)).rows;
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(fields(rows[0]), fields(row(2, false)));
  EXPECT_EQ(fields(rows[1]), fields(row(3, true)));
  EXPECT_TRUE(first.whole && second.whole);
  EXPECT_TRUE(left_in(dir.path()));
  ASSERT_TRUE(again->clear());
  EXPECT_TRUE(again->empty());
  EXPECT_FALSE(left_in(dir.path()));
}

// Ten groups of ten rows, row i of input i, as a run leaves them in the log.
std::vector<std::string> ten_groups() {
  std::vector<std::string> records;
  for (int g = 0; g < 10; ++g) {
    std::vector<Entry> rows;
    for (int i = 10 * g + 1; i <= 10 * g + 10; ++i) {
      Entry e = row(i, false);
      e.key = "k" + std::to_string(i);
      e.input = i;
      rows.push_back(std::move(e));
    }
    records.push_back(encode(rows, static_cast<std::uint64_t>(g)));
  }
  return records;
}

std::string file_bytes(const std::filesystem::path& file) {
  std::ifstream in(file, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

// The files damaged bytes were kept aside in, oldest first.
std::vector<std::filesystem::path> set_aside_in(const std::filesystem::path& dir) {
  std::vector<std::filesystem::path> out;
  for (const auto& e : std::filesystem::directory_iterator(dir)) {
    if (e.path().filename().string().starts_with(kSetAsidePrefix)) out.push_back(e.path());
  }
  std::sort(out.begin(), out.end());
  return out;
}

// The third of ten groups damaged (a bad sector, an edit, a write cut short
// whose undo failed): the next start puts every row of the other nine in
// the table, counts the third's as lost where its head still frames it or
// the stretch between the second and the fourth is plainly its record,
// keeps its bytes aside beside the log and empties the log.
TEST(UsageLog, AStartUpReadsPastADamagedGroupAndKeepsItsBytesAside) {
  const auto records = ten_groups();
  const std::string& third = records[2];
  const auto length_of = [&](std::uint32_t length) {
    std::string out = third;
    std::memcpy(out.data() + 4, &length, sizeof length);
    return out;
  };
  struct Case {
    const char* what;
    // The third group's bytes in the file, and whether its rows are there
    // again after it (a write cut short and made again).
    std::string third;
    bool written_again;
    std::uint64_t unreadable;
  } cases[] = {
      {"a byte of its rows changed", [&] { auto b = third; b[b.size() / 2] ^= 0x10; return b; }(), false, 10},
      {"its checksum changed", [&] { auto b = third; b[17] ^= 0x01; return b; }(), false, 10},
      // A damaged head: the stretch between the second and the fourth is
      // the third's, by its length or by its sequence between theirs.
      {"its length over the next groups", length_of(static_cast<std::uint32_t>(third.size() * 3)), false, 10},
      {"its length short", length_of(8), false, 10},
      {"a byte of its length changed", [&] { auto b = third; b[5] ^= 0x04; return b; }(), false, 10},
      {"its magic changed", "X" + third.substr(1), false, 10},
      {"its magic and its length changed", [&] { auto b = length_of(8); b[2] = 'x'; return b; }(), false, 0},
      {"its magic and its sequence changed", [&] { auto b = third; b[0] = 'X'; b[8] ^= 0x01; return b; }(), false,
       10},
      {"its length and its sequence changed", [&] { auto b = length_of(8); b[8] ^= 0x40; return b; }(), false, 0},
      {"zeros in its place (a sector lost)", std::string(third.size(), '\0'), false, 0},
      {"cut short, then written again", third.substr(0, third.size() - 7) + third, true, 0},
  };
  for (const auto& c : cases) {
    kovra_test::TempDir dir;
    std::string log;
    for (std::size_t g = 0; g < records.size(); ++g) log += g == 2 ? c.third : records[g];
    std::ofstream(dir.path() / kFileNames[0], std::ios::binary) << log;
    Writer::Keeping keeping;
    {
      Writer writer(dir.path());
      writer.settle();
      keeping = writer.keeping();
    }
    const auto summary = usage::summary(dir.path());
    ASSERT_TRUE(summary.ok()) << summary.error().to_string();
    const std::uint64_t lost_inputs = c.written_again ? 0 : 21 + 22 + 23 + 24 + 25 + 26 + 27 + 28 + 29 + 30;
    EXPECT_EQ(summary->requests, c.written_again ? 100u : 90u) << c.what;
    EXPECT_EQ(summary->input_tokens, 5050u - lost_inputs) << c.what;
    const std::string damaged = c.written_again ? c.third.substr(0, c.third.size() - third.size()) : c.third;
    EXPECT_EQ(keeping.unreadable_rows, c.unreadable) << c.what;
    EXPECT_EQ(keeping.lost_rows, c.unreadable) << c.what;
    EXPECT_EQ(keeping.damaged_bytes, damaged.size()) << c.what;
    const auto aside = set_aside_in(dir.path());
    ASSERT_EQ(aside.size(), 1u) << c.what;
    EXPECT_EQ(file_bytes(aside[0]), damaged) << c.what;
    struct stat st {};
    ASSERT_EQ(::stat(aside[0].c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u) << c.what;
    EXPECT_FALSE(left_in(dir.path())) << c.what;
  }
}

// Damage kept aside never fills the disk: a file keeps at most its bound of
// the damaged bytes, and only the newest files are kept.
TEST(UsageLog, DamageKeptAsideStaysWithinItsBound) {
  kovra_test::TempDir dir;
  const auto group = encode({row(1, false)}, 0);
  const auto start_with = [&](const std::string& log) {
    std::ofstream(dir.path() / kFileNames[0], std::ios::binary) << log;
    Writer(dir.path()).settle();
  };
  start_with(group + std::string(kSetAsideBytes + 100, 'x'));
  auto aside = set_aside_in(dir.path());
  ASSERT_EQ(aside.size(), 1u);
  EXPECT_EQ(std::filesystem::file_size(aside[0]), kSetAsideBytes);
  for (int i = 0; i < static_cast<int>(kSetAsideFiles) + 1; ++i) start_with("damage " + std::to_string(i) + group);
  aside = set_aside_in(dir.path());
  ASSERT_EQ(aside.size(), kSetAsideFiles);
  EXPECT_EQ(file_bytes(aside.back()), "damage " + std::to_string(kSetAsideFiles));
  EXPECT_EQ(file_bytes(aside.front()), "damage 1");
}

// Damage is read a megabyte at a time: a group whose magic lies across two
// such pieces is found, and a group larger than a piece is checked a piece
// at a time. However the damage lies, the walk reads a few times the file
// at most: a magic over and over is looked for in the piece read already.
TEST(UsageLog, ALogIsCheckedAPieceAtATime) {
  constexpr std::size_t kPiece = 1u << 20;
  const auto group = encode({row(1, true), row(2, false)}, 0);
  Entry large = row(3, false);
  large.model = std::string(kPiece + kPiece / 2, 'm');
  const auto large_group = encode({large}, 1);
  struct Case {
    const char* what;
    std::string log;
    std::size_t rows;
    std::size_t damaged;
  } cases[] = {
      {"a magic across two pieces", std::string(kPiece - 1, 'x') + group, 2, kPiece - 1},
      {"a magic at the end of a piece", std::string(kPiece - 3, 'x') + group, 2, kPiece - 3},
      {"a group larger than a piece after damage", "damage" + large_group + group, 3, 6},
      {"the same group with a byte changed", "damage" + [&] {
         auto b = large_group;
         b[kPiece + 100] ^= 0x01;
         return b;
       }() + group, 2, 6 + large_group.size()},
      {"magics over and over", [] {
         std::string magics;
         for (int i = 0; i < 96 * 1024; ++i) magics += "KUL2";
         return magics;
       }() + group, 2, 4 * 96 * 1024},
      // Each head's length reaches the last byte, over every head after it.
      {"heads over and over, each of a length to the end", group + [&] {
         std::string heads;
         const std::size_t count = 4096;
         for (std::size_t i = 0; i < count; ++i) {
           std::string h = group.substr(0, 28);
           const auto length = static_cast<std::uint32_t>((count - i) * 28 - 24);
           std::memcpy(h.data() + 4, &length, sizeof length);
           heads += h;
         }
         return heads + "x";
       }(), 2, 4096 * 28 + 1},
  };
  for (const auto& c : cases) {
    kovra_test::TempDir dir;
    std::ofstream(dir.path() / kFileNames[0], std::ios::binary) << c.log;
    auto log = Log::open(dir.path());
    ASSERT_TRUE(log);
    EXPECT_FALSE(log->walk(0, false).whole) << c.what;
    const auto walk = log->walk(0, true);
    std::size_t rows = 0;
    for (const auto& place : walk.places) rows += place.rows;
    EXPECT_EQ(rows, c.rows) << c.what;
    EXPECT_EQ(walk.damaged_bytes(), c.damaged) << c.what;
    EXPECT_LE(walk.bytes_read, 4 * c.log.size() + 8 * kPiece) << c.what;
  }
}

// A name of the log with another link to its file (the other name another
// program's file) is refused as a symbolic link is: that file is neither
// emptied nor made private, and the rows go straight into the table.
TEST(UsageLog, ALogNameLinkedToAnotherFileIsRefused) {
  for (const char* name : kFileNames) {
    kovra_test::TempDir dir;
    const auto other = dir.path() / "someone-elses.txt";
    std::ofstream(other) << "not the log";
    ::chmod(other.c_str(), 0644);
    std::filesystem::create_hard_link(other, dir.path() / name);
    EXPECT_FALSE(Log::open(dir.path())) << name;
    {
      Writer writer(dir.path());
      Entry e = row(1, false);
      e.input = 7;
      writer.push(e);
      writer.flush();
    }
    EXPECT_EQ(file_bytes(other), "not the log") << name;
    struct stat st {};
    ASSERT_EQ(::stat(other.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0644u) << name;
    const auto summary = usage::summary(dir.path());
    ASSERT_TRUE(summary.ok());
    EXPECT_EQ(summary->input_tokens, 7u) << name;
  }
}


// A start-up fold of the log in a process of its own, the memory it may
// take beyond what the process held before stated: what it put in the
// table and what it counted lost, and whether it ended by itself.
struct Folded {
  bool ended = false;
  std::uint64_t requests = 0, input_tokens = 0;
  Writer::Keeping keeping;
  std::size_t held = 0;
};
Folded fold_apart(const std::filesystem::path& dir, std::size_t most_held) {
  int out[2];
  if (::pipe(out) != 0) return {};
  const pid_t child = ::fork();
  if (child < 0) return {};
  if (child == 0) {
    ::close(out[0]);
    const std::size_t before = held_now.load();
    held_peak = before;
    held_limit = before + most_held;
    Writer::Keeping keeping;
    {
      Writer writer(dir);
      writer.settle();
      keeping = writer.keeping();
    }
    const std::size_t held = held_peak.load() - before;
    held_limit = kHeldAtMost;
    const auto summary = usage::summary(dir);
    char line[256];
    const int n = std::snprintf(line, sizeof line, "%llu %llu %llu %llu %llu %zu",
                                static_cast<unsigned long long>(summary.ok() ? summary->requests : 0),
                                static_cast<unsigned long long>(summary.ok() ? summary->input_tokens : 0),
                                static_cast<unsigned long long>(keeping.lost_rows),
                                static_cast<unsigned long long>(keeping.unreadable_rows),
                                static_cast<unsigned long long>(keeping.damaged_bytes), held);
    if (::write(out[1], line, static_cast<std::size_t>(n)) != n) ::_exit(2);
    ::_exit(0);
  }
  ::close(out[1]);
  std::string line(256, '\0');
  std::size_t got = 0;
  for (ssize_t n; (n = ::read(out[0], line.data() + got, line.size() - got)) > 0;) got += static_cast<std::size_t>(n);
  ::close(out[0]);
  line.resize(got);
  int status = 0;
  Folded f;
  if (::waitpid(child, &status, 0) != child || !WIFEXITED(status) || WEXITSTATUS(status) != 0) return f;
  unsigned long long requests = 0, input = 0, lost = 0, unreadable = 0, damaged = 0;
  std::size_t held = 0;
  if (std::sscanf(line.c_str(), "%llu %llu %llu %llu %llu %zu", &requests, &input, &lost, &unreadable, &damaged,
                  &held) != 6) {
    return f;
  }
  f.ended = true;
  f.requests = requests;
  f.input_tokens = input;
  f.keeping = Writer::Keeping{.lost_rows = lost, .unreadable_rows = unreadable, .damaged_bytes = damaged};
  f.held = held;
  return f;
}

// One field of a group's head damaged (a flipped bit, a torn sector): the
// start-up fold holds what the log's bytes need, never what a damaged
// field says (a row count of a flipped high bit asked for gigabytes and
// ended the process), puts the other groups' rows in the table, and counts
// the damaged group's rows lost, however its head was damaged.
TEST(UsageLog, AStartUpFoldOfADamagedHeadKeepsToTheLogsMemory) {
  const auto records = ten_groups();
  // Ten groups of ten rows: the fold of such a log holds a few MiB.
  constexpr std::size_t kMostHeld = 32u << 20;
  const auto flipped = [&](std::size_t group, std::size_t at, std::uint32_t bits) {
    std::string out = records[group];
    std::uint32_t field = 0;
    std::memcpy(&field, out.data() + at, sizeof field);
    field ^= bits;
    std::memcpy(out.data() + at, &field, sizeof field);
    return out;
  };
  // Offsets in a group: its length, its sequence, its row count.
  constexpr std::size_t kLength = 4, kSequence = 8, kCount = 24;
  struct Case {
    const char* what;
    std::size_t group;
    std::string bytes;
  } cases[] = {
      {"its count's bit 27", 2, flipped(2, kCount, 1u << 27)},
      {"its count's bit 28", 2, flipped(2, kCount, 1u << 28)},
      {"its count's bit 31", 2, flipped(2, kCount, 1u << 31)},
      {"its count all ones", 2, flipped(2, kCount, ~std::uint32_t{10})},
      {"its count one more", 2, flipped(2, kCount, 1u)},
      {"the last group's count's bit 31", 9, flipped(9, kCount, 1u << 31)},
      {"the first group's count's bit 30", 0, flipped(0, kCount, 1u << 30)},
      {"its length's bit 31", 2, flipped(2, kLength, 1u << 31)},
      {"its length's bit 20, past the file", 2, flipped(2, kLength, 1u << 20)},
      {"its length's bit 3", 2, flipped(2, kLength, 1u << 3)},
      {"its magic", 2, "K#" + records[2].substr(2)},
      {"its sequence", 2, flipped(2, kSequence, 1u << 5)},
  };
  for (const auto& c : cases) {
    kovra_test::TempDir dir;
    std::string log;
    for (std::size_t g = 0; g < records.size(); ++g) log += g == c.group ? c.bytes : records[g];
    std::ofstream(dir.path() / kFileNames[0], std::ios::binary) << log;
    const auto folded = fold_apart(dir.path(), kMostHeld);
    EXPECT_TRUE(folded.ended) << c.what << ": the fold ended the process";
    if (!folded.ended) continue;
    EXPECT_LE(folded.held, kMostHeld) << c.what;
    const std::uint64_t inputs = 10 * 10 * c.group + 55;
    EXPECT_EQ(folded.requests, 90u) << c.what;
    EXPECT_EQ(folded.input_tokens, 5050u - inputs) << c.what;
    EXPECT_EQ(folded.keeping.unreadable_rows, 10u) << c.what;
    EXPECT_EQ(folded.keeping.lost_rows, 10u) << c.what;
    EXPECT_EQ(folded.keeping.damaged_bytes, records[c.group].size()) << c.what;
    EXPECT_FALSE(left_in(dir.path())) << c.what;
  }
}

// False heads before the groups, each of a length over every byte after
// it (a stretch of heads copied over and over, damage that looks like
// records): each is told from a record by its first bytes, and every group
// after them that checks is read, however many there are.
TEST(UsageLog, AGroupThatChecksIsReadAfterAnyRunOfFalseHeads) {
  const auto records = ten_groups();
  std::string groups;
  for (const auto& r : records) groups += r;
  for (const std::size_t count : {64u, 4096u, 40000u}) {
    std::string heads;
    for (std::size_t i = 0; i < count; ++i) {
      std::string h = records[0].substr(0, 28);
      const auto length = static_cast<std::uint32_t>((count - i) * 28 - 24 + groups.size());
      std::memcpy(h.data() + 4, &length, sizeof length);
      heads += h;
    }
    kovra_test::TempDir dir;
    std::ofstream(dir.path() / kFileNames[0], std::ios::binary) << heads + groups;
    {
      auto log = Log::open(dir.path());
      ASSERT_TRUE(log);
      const auto walk = log->walk(0, true);
      std::size_t rows = 0;
      for (const auto& place : walk.places) rows += place.rows;
      EXPECT_EQ(rows, 100u) << count;
      EXPECT_EQ(walk.damaged_bytes(), heads.size()) << count;
      EXPECT_LE(walk.bytes_read, 4 * (heads.size() + groups.size()) + (8u << 20)) << count;
    }
    Writer::Keeping keeping;
    {
      Writer writer(dir.path());
      writer.settle();
      keeping = writer.keeping();
    }
    const auto summary = usage::summary(dir.path());
    ASSERT_TRUE(summary.ok());
    EXPECT_EQ(summary->requests, 100u) << count;
    EXPECT_EQ(summary->input_tokens, 5050u) << count;
    EXPECT_EQ(keeping.lost_rows, 0u) << count;
  }
}

// A file of the log renamed away, or given another link, after the log
// opened it is another name's file by the time a fold empties it: it is
// left as it is, and the log says it was refused.
TEST(UsageLog, AFileNoLongerTheLogsAloneIsNotEmptied) {
  struct Case {
    const char* what;
    void (*change)(const std::filesystem::path& log, const std::filesystem::path& other);
  } cases[] = {
      {"renamed away", [](const auto& log, const auto& other) { std::filesystem::rename(log, other); }},
      {"renamed away, a new file in its place",
       [](const auto& log, const auto& other) {
         std::filesystem::rename(log, other);
         std::ofstream(log) << "";
       }},
      {"linked to another name", [](const auto& log, const auto& other) {
         std::filesystem::create_hard_link(log, other);
       }},
  };
  for (const auto& c : cases) {
    kovra_test::TempDir dir;
    const auto group = encode({row(1, false)}, 0);
    std::ofstream(dir.path() / kFileNames[0], std::ios::binary) << group;
    auto log = Log::open(dir.path());
    ASSERT_TRUE(log) << c.what;
    EXPECT_TRUE(log->owns(0)) << c.what;
    const auto other = dir.path() / "someone-elses.log";
    c.change(dir.path() / kFileNames[0], other);
    EXPECT_FALSE(log->clear(0)) << c.what;
    EXPECT_TRUE(log->refused()) << c.what;
    EXPECT_EQ(file_bytes(other), group) << c.what;
    EXPECT_TRUE(log->clear(1)) << c.what;
  }
}

}  // namespace
}  // namespace kovra_app::local_proxy::usage::pending
