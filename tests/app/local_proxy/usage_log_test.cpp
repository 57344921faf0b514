// The usage writer's log: groups of rows read back as they were written, and
// a start-up after a crash takes the whole groups before any damage.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "app/local_proxy/usage_log.h"
#include "support/temp_dir.h"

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

TEST(UsageLog, GroupsReadBackWholeUpToTheFirstDamage) {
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
  const auto contents = again->read_records();
  const auto rows = decode(contents.bytes).rows;
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(fields(rows[0]), fields(row(2, false)));
  EXPECT_EQ(fields(rows[1]), fields(row(3, true)));
  EXPECT_EQ(contents.damaged, 0u);
  EXPECT_TRUE(left_in(dir.path()));
  ASSERT_TRUE(again->clear());
  EXPECT_TRUE(again->empty());
  EXPECT_FALSE(left_in(dir.path()));
}

}  // namespace
}  // namespace kovra_app::local_proxy::usage::pending
