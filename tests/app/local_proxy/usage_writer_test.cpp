// The usage writer: rows queued by requests land in usage.sqlite through one
// connection, in groups, whatever the database does meanwhile.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <optional>
#include <sstream>
#include <thread>
#include <vector>

#include "app/local_proxy/usage.h"
#include "app/local_proxy/usage_log.h"
#include "support/gate.h"
#include "support/subprocess.h"
#include "support/temp_dir.h"

namespace kovra_app::local_proxy::usage {
namespace {

using kovra_core::ErrorCode;
using kovra_core::KovraError;

Entry numbered(int i) {
  Entry row;
  row.key = "k" + std::to_string(i);
  // Times in the order of the numbers.
  const auto digits = std::to_string(i);
  row.time = "2026-01-01T00:00:00." + std::string(9 - digits.size(), '0') + digits + "Z";
  row.client = "opencode";
  row.provider = "p1";
  row.model = "m";
  row.status = 200;
  row.input = i;
  row.complete = true;
  return row;
}

// The table as the writer makes it, for files set up before it opens them.
constexpr const char* kRequestsTable =
    "CREATE TABLE requests (id TEXT PRIMARY KEY, time TEXT NOT NULL, client TEXT NOT NULL, provider TEXT NOT "
    "NULL, model TEXT NOT NULL, status INTEGER NOT NULL, input INTEGER, output INTEGER, cache_read INTEGER, "
    "cache_write INTEGER, nano_usd INTEGER, complete INTEGER NOT NULL);";

// Every row's columns, in the order of their keys.
constexpr const char* kDump = "SELECT * FROM requests ORDER BY id";

std::string query(const kovra_test::TempDir& dir, const std::string& sql) {
  return kovra_test::run_process({"/usr/bin/sqlite3", (dir.path() / "usage.sqlite").string(), sql}).out;
}

using kovra_test::Gate;

// Rows go into the table as soon as they are taken, a fold a group, where a
// test counts the transactions as they come.
constexpr std::chrono::milliseconds kAtOnce{0};

// A writer's options that hold it inside its every transaction until the
// gate is released.
Writer::Options held_by(Gate& gate) {
  Writer::Options options;
  options.fold_every = kAtOnce;
  options.write_fault = [&gate](std::size_t) {
    gate.wait_inside();
    return kovra_core::Result<void>();
  };
  return options;
}

TEST(UsageWriter, StoresEachRowAsBeforeAndMergesARepeatedKey) {
  kovra_test::TempDir dir;
  kovra_core::settings::LocalProvider provider;
  provider.id = "p1";
  provider.agent = "claude";
  provider.api_format = "anthropic";
  provider.model = "claude-x";
  TokenUsage used;
  used.input_tokens = 100;
  used.output_tokens = 20;
  used.cache_read_tokens = 5;
  used.response_id = "msg_1";
  {
    Writer writer(dir.path());
    // A stream cut short, then the same reply's complete row: one row.
    writer.push(entry("claude", provider, 200, used, Pricing{1'000'000, 2'000'000, 0, 0}, false));
    auto complete = entry("claude", provider, 200, used, Pricing{1'000'000, 2'000'000, 0, 0}, true);
    EXPECT_EQ(complete.nano_usd, 140'000);
    writer.push(complete);
    writer.push(entry("opencode", provider, 502, std::nullopt, std::nullopt, false));
    writer.flush();
    EXPECT_EQ(writer.dropped(), 0u);
  }
  EXPECT_EQ(query(dir, "SELECT id,client,provider,model,status,input,output,cache_read,cache_write,"
                       "nano_usd,complete FROM requests ORDER BY rowid LIMIT 1"),
            "session:msg_1|claude|p1|claude-x|200|100|20|5|0|140000|1\n");
  const auto other = query(dir, "SELECT id,status,input,nano_usd,complete FROM requests ORDER BY rowid LIMIT 1 OFFSET 1");
  EXPECT_TRUE(other.starts_with("proxy-")) << other;
  EXPECT_TRUE(other.ends_with("|502|||0\n")) << other;
  EXPECT_EQ(query(dir, "SELECT COUNT(*) FROM requests WHERE time LIKE '____-__-__T__:__:__%'"), "2\n");
}

struct Written {
  std::vector<std::size_t> transactions;  // the sizes of those committed
  std::uint64_t dropped = 0;
};

// Writes `rows` in one group, after a first row of its own ("first").
Written write_as_one_group(const kovra_test::TempDir& dir, const std::vector<Entry>& rows) {
  Gate gate;
  std::vector<std::size_t> transactions;
  Writer::Options options;
  options.fold_every = kAtOnce;
  options.write_fault = [&](std::size_t size) {
    transactions.push_back(size);
    if (transactions.size() == 1) gate.wait_inside();
    return kovra_core::Result<void>();
  };
  Writer writer(dir.path(), options);
  auto first = numbered(0);
  first.key = "first";
  writer.push(first);
  gate.wait_entered();
  for (const auto& row : rows) writer.push(row);
  gate.release();
  writer.flush();
  return {transactions, writer.dropped()};
}

// Rows of one key spread over a group (and over the statements it is
// written by) end as the same rows written one transaction each.
TEST(UsageWriter, AGroupMergesARepeatedKeyAsRowsWrittenOneByOne) {
  std::vector<Entry> rows;
  for (int i = 0; i < 70; ++i) {
    auto row = numbered(i);
    row.key = "r" + std::to_string(i % 23);
    row.client = "c" + std::to_string(i);
    row.input = i % 3 == 0 ? std::optional<std::int64_t>(i) : std::nullopt;
    row.output = i % 3 == 1 ? std::optional<std::int64_t>(i) : std::nullopt;
    row.nano_usd = i % 5 == 0 ? std::optional<std::int64_t>(i * 10) : std::nullopt;
    row.complete = i % 4 == 0;
    rows.push_back(row);
  }
  kovra_test::TempDir grouped, single;
  const auto written = write_as_one_group(grouped, rows);
  EXPECT_EQ(written.transactions, (std::vector<std::size_t>{1, 70}));
  EXPECT_EQ(written.dropped, 0u);
  {
    Writer::Options options;
    options.batch_rows = 1;
    Writer writer(single.path(), options);
    auto first = numbered(0);
    first.key = "first";
    writer.push(first);
    for (const auto& row : rows) writer.push(row);
    writer.flush();
  }
  const std::string all = "SELECT rowid,* FROM requests ORDER BY rowid";
  EXPECT_EQ(query(grouped, all), query(single, all));
  // The first row of a key keeps its time and client and takes the counts
  // of the later ones; complete once any was.
  EXPECT_EQ(query(grouped, "SELECT time,client,input,output,nano_usd,complete FROM requests WHERE id='r0'"),
            numbered(0).time + "|c0|69|46|0|1\n");
  EXPECT_EQ(query(grouped, "SELECT time,client,input,output,nano_usd,complete FROM requests WHERE id='r22'"),
            numbered(22).time + "|c22|45|22|450|1\n");
  EXPECT_EQ(query(grouped, "SELECT COUNT(*) FROM requests"), "24\n");
}

// The database refuses some rows (here a trigger, as a constraint of a newer
// schema would): each is given up alone, the rest of its group lands.
TEST(UsageWriter, ARowTheDatabaseRefusesIsTheOnlyOneOfItsGroupLost) {
  kovra_test::TempDir dir;
  kovra_test::run_process(
      {"/usr/bin/sqlite3", (dir.path() / "usage.sqlite").string(),
       std::string(kRequestsTable) + "CREATE TRIGGER refuse BEFORE INSERT ON requests WHEN NEW.model = 'refused' "
       "BEGIN SELECT RAISE(ABORT, 'refused'); END;"});
  std::vector<Entry> rows;
  for (int i = 1; i <= 70; ++i) {
    rows.push_back(numbered(i));
    if (i == 5 || i == 66) rows.back().model = "refused";
  }
  const auto written = write_as_one_group(dir, rows);
  EXPECT_EQ(written.transactions, (std::vector<std::size_t>{1, 68}));
  EXPECT_EQ(written.dropped, 2u);
  EXPECT_EQ(query(dir, "SELECT COUNT(*),SUM(input) FROM requests WHERE id != 'first'"),
            "68|" + std::to_string(70 * 71 / 2 - 5 - 66) + "\n");
  Writer writer(dir.path());
  for (int i = 100; i < 110; ++i) writer.push(numbered(i));
  writer.flush();
  EXPECT_EQ(writer.dropped(), 0u);
  EXPECT_EQ(query(dir, "SELECT COUNT(*) FROM requests WHERE input >= 100"), "10\n");
}

// A row that finds the queue full is lost and counted; every other one lands
// once.
TEST(UsageWriter, BurstFromManyThreadsThroughASmallQueueLosesOnlyTheRowsItCounts) {
  kovra_test::TempDir dir;
  std::atomic<std::size_t> committed{0};
  Writer::Options options;
  options.queue_rows = 8;
  options.batch_rows = 16;
  options.write_fault = [&](std::size_t rows) {
    committed += rows;
    return kovra_core::Result<void>();
  };
  Writer writer(dir.path(), options);
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 250; ++i) writer.push(numbered(t * 1000 + i));
    });
  }
  for (auto& t : threads) t.join();
  writer.flush();
  const auto stored = committed.load();
  EXPECT_EQ(stored + writer.turned_away(), 2000u);
  EXPECT_EQ(writer.dropped(), 0u);
  EXPECT_GT(stored, 0u);
  EXPECT_EQ(query(dir, "SELECT COUNT(*),COUNT(DISTINCT id) FROM requests"),
            std::to_string(stored) + "|" + std::to_string(stored) + "\n");
}

TEST(UsageWriter, RowsQueuedDuringACommitGoInTheNextTransactionTogether) {
  kovra_test::TempDir dir;
  Gate gate;
  std::vector<std::size_t> transactions;
  Writer::Options options;
  options.fold_every = kAtOnce;
  options.write_fault = [&](std::size_t rows) {
    transactions.push_back(rows);
    if (transactions.size() == 1) gate.wait_inside();
    return kovra_core::Result<void>();
  };
  Writer writer(dir.path(), options);
  writer.push(numbered(0));
  gate.wait_entered();
  for (int i = 1; i < 100; ++i) writer.push(numbered(i));
  gate.release();
  writer.flush();
  EXPECT_EQ(transactions, (std::vector<std::size_t>{1, 99}));
  EXPECT_EQ(query(dir, "SELECT COUNT(*) FROM requests"), "100\n");
}

TEST(UsageWriter, AFailedWriteIsRetriedOnceAndLaterRowsStillLand) {
  struct Case {
    const char* what;
    int failures;  // transactions refused from the start
    bool failed;
  } cases[] = {
      {"one refusal: the retry writes the rows", 1, false},
      {"two refusals: the first group waits in the log", 2, true},
  };
  for (const auto& c : cases) {
    kovra_test::TempDir dir;
    int calls = 0;
    Writer::Options options;
    options.write_fault = [&](std::size_t) {
      if (++calls <= c.failures) return kovra_core::Result<void>(KovraError(ErrorCode::Io, "disk full"));
      return kovra_core::Result<void>();
    };
    {
      Writer writer(dir.path(), options);
      writer.push(numbered(1));
      writer.flush();
      for (int i = 2; i <= 5; ++i) writer.push(numbered(i));
      writer.flush();
      EXPECT_EQ(writer.dropped(), 0u) << c.what;
      EXPECT_EQ(query(dir, "SELECT COUNT(*) FROM requests WHERE input >= 2"), "4\n") << c.what;
      const auto failure = writer.last_failure();
      ASSERT_EQ(failure.has_value(), c.failed) << c.what;
      if (failure) {
        EXPECT_EQ(failure->code(), ErrorCode::ConfigAmbiguous);
        EXPECT_EQ(failure->message(), "代理用量写入失败。");
      }
    }
    // The next start puts the first group in.
    EXPECT_EQ(usage::summary(dir.path())->requests, 5u) << c.what;
  }
}

// The database fails (a full disk, a folder that cannot be written): the
// rows of a fold stay in the log, none counted lost, and a later fold or
// start puts them in once it takes writes again. The rows the log's file
// did not take either are kept in memory meanwhile.
TEST(UsageWriter, RowsTheDatabaseFailedForStayInTheLogForTheNextFold) {
  struct Case {
    const char* what;
    bool at_start;  // the rows an earlier run left, else this run's
    bool log_full;  // the log's file refuses writes as well
  } cases[] = {
      {"a run's fold", false, false},
      {"a run's fold, the log's file full as well", false, true},
      {"the fold at the start", true, false},
  };
  for (const auto& c : cases) {
    kovra_test::TempDir dir;
    const auto log = dir.path() / pending::kFileNames[0];
    if (c.at_start) {
      std::vector<Entry> rows;
      for (int i = 1; i <= 10; ++i) rows.push_back(numbered(i));
      std::ofstream(log, std::ios::binary) << pending::encode(rows);
    }
    const auto left = c.at_start ? std::filesystem::file_size(log) : 0;
    std::atomic<bool> full{true};
    const auto disk = [&](std::size_t) -> kovra_core::Result<void> {
      if (full) return KovraError::make(ErrorCode::Io, "no space left on device");
      return {};
    };
    Writer::Options options;
    options.fold_every = std::chrono::hours(1);
    options.log_retry = std::chrono::milliseconds(1);
    options.write_fault = disk;
    if (c.log_full) options.log_fault = disk;
    {
      Writer writer(dir.path(), options);
      if (c.at_start) {
        writer.settle();
        EXPECT_EQ(std::filesystem::file_size(log), left) << c.what;
      } else {
        for (int i = 1; i <= 10; ++i) writer.push(numbered(i));
        writer.flush();
        EXPECT_EQ(writer.keeping().unsaved_rows, c.log_full ? 10u : 0u) << c.what;
      }
      EXPECT_EQ(writer.dropped(), 0u) << c.what;
      EXPECT_EQ(writer.keeping().lost_rows, 0u) << c.what;
      ASSERT_TRUE(writer.last_failure()) << c.what;
      EXPECT_EQ(query(dir, "SELECT COUNT(*) FROM requests"), "0\n") << c.what;
      full = false;
      // Two more folds: each file of the log is folded once.
      for (int i = 11; i <= 12; ++i) {
        writer.push(numbered(i));
        writer.flush();
      }
      EXPECT_EQ(writer.dropped(), 0u) << c.what;
      EXPECT_EQ(writer.keeping().unsaved_rows, 0u) << c.what;
    }
    EXPECT_EQ(query(dir, "SELECT COUNT(*),SUM(input) FROM requests"), "12|78\n") << c.what;
    EXPECT_FALSE(pending::left_in(dir.path())) << c.what;
  }
}

// A database that keeps failing (a folder that cannot be written): a file
// of the log keeps the rows for the next fold up to its bound, and past it
// a fold gives them up, counted lost, and empties it, so that neither file
// grows for good nor each fold reads ever more.
TEST(UsageWriter, TheLogKeepsTheRowsOfAFailingDatabaseUpToItsBound) {
  const auto record = pending::encode({numbered(1)}).size();
  struct Case {
    const char* what;
    std::uint64_t bound;
    std::uint64_t lost;
    const char* table;  // once the database takes writes again
  } cases[] = {
      {"within the bound", Writer::Options().failing_log_bytes, 0, "12|78\n"},
      // Each file is folded every second fold and holds one more record
      // each time: the fourth fold of a file gives its four rows up.
      {"past a bound of three records and a half", 3 * record + record / 2, 8, "4|42\n"},
  };
  for (const auto& c : cases) {
    kovra_test::TempDir dir;
    std::atomic<bool> failing{true};
    Writer::Options options;
    options.fold_every = std::chrono::hours(1);
    options.failing_log_bytes = c.bound;
    options.write_fault = [&](std::size_t) -> kovra_core::Result<void> {
      if (failing) return KovraError::make(ErrorCode::Io, "attempt to write a readonly database");
      return {};
    };
    {
      Writer writer(dir.path(), options);
      for (int i = 1; i <= 10; ++i) {
        writer.push(numbered(i));
        writer.flush();
        for (const char* name : pending::kFileNames) {
          EXPECT_LE(std::filesystem::file_size(dir.path() / name), c.bound + record) << c.what << " " << i;
        }
      }
      EXPECT_EQ(writer.dropped(), c.lost) << c.what;
      EXPECT_EQ(writer.keeping().lost_rows, c.lost) << c.what;
      ASSERT_TRUE(writer.last_failure()) << c.what;
      failing = false;
      for (int i = 11; i <= 12; ++i) {
        writer.push(numbered(i));
        writer.flush();
      }
      EXPECT_EQ(writer.keeping().lost_rows, c.lost) << c.what;
    }
    EXPECT_EQ(query(dir, "SELECT COUNT(*),SUM(input) FROM requests"), c.table) << c.what;
    EXPECT_FALSE(pending::left_in(dir.path())) << c.what;
  }
}

TEST(UsageWriter, AFullQueueOverAFailingDatabaseNeverBlocksForGood) {
  kovra_test::TempDir dir;
  std::atomic<int> calls{0};
  Writer::Options options;
  options.queue_rows = 2;
  options.batch_rows = 2;
  options.write_fault = [&](std::size_t) {
    if (++calls <= 20) return kovra_core::Result<void>(KovraError(ErrorCode::Io, "disk full"));
    return kovra_core::Result<void>();
  };
  std::uint64_t dropped = 0, turned_away = 0;
  {
    Writer writer(dir.path(), options);
    std::thread pusher([&] {
      for (int i = 0; i < 200; ++i) writer.push(numbered(i));
    });
    pusher.join();
    writer.flush();
    dropped = writer.dropped();
    turned_away = writer.turned_away();
  }
  // The rows the database failed for wait in the log for the next start.
  const auto stored = usage::summary(dir.path())->requests;
  EXPECT_EQ(stored + dropped + turned_away, 200u);
  EXPECT_EQ(dropped, 0u);
}

TEST(UsageWriter, EndingWritesEveryQueuedRow) {
  kovra_test::TempDir dir;
  Gate gate;
  {
    Writer writer(dir.path(), held_by(gate));
    writer.push(numbered(0));
    gate.wait_entered();
    for (int i = 1; i < 300; ++i) writer.push(numbered(i));
    gate.release();
  }
  EXPECT_EQ(query(dir, "SELECT COUNT(*) FROM requests"), "300\n");
}

// A request takes its row's ticket before its reply ends and pushes the row
// after: a flush in between (the page asking for the figures of the requests
// answered so far) waits for that row too.
TEST(UsageWriter, AFlushWaitsForTheRowsExpectedBeforeIt) {
  kovra_test::TempDir dir;
  Writer writer(dir.path());
  writer.push(numbered(0));
  const auto ticket = writer.expect();
  std::string seen;
  std::thread flusher([&] {
    writer.flush();
    seen = query(dir, "SELECT COUNT(*) FROM requests");
  });
  // Time for the flush to be waiting; it must not end before the push.
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  writer.push(numbered(1), ticket);
  flusher.join();
  EXPECT_EQ(seen, "2\n");
  // Expectations given back, a flush waits for nothing more.
  writer.flush();
  const auto later = writer.expect();
  writer.push(numbered(2), later);
  writer.flush();
  EXPECT_EQ(query(dir, "SELECT COUNT(*) FROM requests"), "3\n");
}

TEST(UsageWriter, KeepsTheNewestTenThousandPruningPeriodicallyAndAtTheEnd) {
  kovra_test::TempDir dir;
  Writer::Options options;
  options.prune_every = std::chrono::hours(1);
  options.batch_rows = 4096;
  options.queue_rows = 16384;
  {
    Writer writer(dir.path(), options);
    // The first group prunes; the next ones wait for the period (fewer new
    // rows than the table keeps go in as they are, beside the others).
    for (int i = 0; i < 10; ++i) writer.push(numbered(i));
    writer.flush();
    for (int i = 10; i <= 10'004; ++i) writer.push(numbered(i));
    writer.flush();
    EXPECT_EQ(query(dir, "SELECT COUNT(*) FROM requests"), "10005\n");
  }
  EXPECT_EQ(query(dir, "SELECT COUNT(*),MIN(input),MAX(input) FROM requests"), "10000|5|10004\n");
}

// The disk holds the writer for a busy second (a commit waiting behind
// another program's writes): every reply of that second keeps its row, and
// the backlog goes in a few transactions, not one per small group.
TEST(UsageWriter, ASecondsBacklogBehindAHeldWriterIsKeptAndWrittenInFewTransactions) {
  kovra_test::TempDir dir;
  Gate gate;
  std::vector<std::size_t> groups;
  Writer::Options options;
  options.write_fault = [&](std::size_t rows) {
    groups.push_back(rows);
    gate.wait_inside();
    return kovra_core::Result<void>();
  };
  constexpr std::size_t kBacklog = 9'999;  // within the rows the table keeps
  {
    Writer writer(dir.path(), options);
    writer.push(numbered(0));
    // The figures asked for: the first row's fold is held.
    std::thread reader([&] { writer.flush(); });
    gate.wait_entered();
    for (std::size_t i = 1; i <= kBacklog; ++i) writer.push(numbered(static_cast<int>(i)));
    gate.release();
    reader.join();
    writer.flush();
    EXPECT_EQ(writer.turned_away(), 0u);
    EXPECT_EQ(writer.dropped(), 0u);
  }
  EXPECT_EQ(query(dir, "SELECT COUNT(*),SUM(input) FROM requests"),
            std::to_string(kBacklog + 1) + "|" + std::to_string(kBacklog * (kBacklog + 1) / 2) + "\n");
  EXPECT_LE(groups.size(), 4u);
}

// The writer is held while it takes a group: inside its log's write (a slow
// disk), or, where another writer holds the log, inside a transaction (a
// database locked by another program). Pushing goes on at once, the rows
// beyond the queue are lost and counted, and a flush still ends once the
// writer is free.
TEST(UsageWriter, APushNeverWaitsForAHeldWriter) {
  for (const bool in_log : {true, false}) {
    const char* what = in_log ? "held in the log" : "held in a transaction";
    kovra_test::TempDir dir;
    Gate gate;
    std::optional<Writer> other;
    Writer::Options options;
    if (in_log) {
      options.logged = [&gate](std::size_t) { gate.wait_inside(); };
    } else {
      other.emplace(dir.path());
      other->settle();
      options = held_by(gate);
    }
    options.queue_rows = 4;
    Writer writer(dir.path(), options);
    writer.push(numbered(0));
    gate.wait_entered();
    std::mutex mutex;
    std::condition_variable cv;
    bool pushed = false;
    std::thread pusher([&] {
      for (int i = 1; i <= 6; ++i) writer.push(numbered(i));
      // A request's row after its reply: its ticket is given back though the
      // row is lost.
      writer.push(numbered(7), writer.expect());
      std::lock_guard lock(mutex);
      pushed = true;
      cv.notify_all();
    });
    bool in_time = false;
    {
      std::unique_lock lock(mutex);
      in_time = cv.wait_for(lock, std::chrono::seconds(10), [&] { return pushed; });
    }
    gate.release();
    pusher.join();
    EXPECT_TRUE(in_time) << what << ": push waited for the writer";
    writer.flush();
    EXPECT_EQ(writer.turned_away(), 3u) << what;
    EXPECT_EQ(query(dir, "SELECT COUNT(*),MAX(input) FROM requests"), "5|4\n") << what;
  }
}

// A table of `old` rows older than any new one, as a build before the
// writer left it: row i has input i, output 1 and, when i is even, a cost
// of 1000 nano-dollars.
void seed_old_rows(const kovra_test::TempDir& dir, int old) {
  kovra_test::run_process(
      {"/usr/bin/sqlite3", (dir.path() / "usage.sqlite").string(),
       std::string(kRequestsTable) + "WITH RECURSIVE c(i) AS (SELECT 1 UNION ALL SELECT i+1 FROM c WHERE i<" + std::to_string(old) +
           ") INSERT INTO requests "
           "SELECT 'old'||i, printf('2025-01-01T00:00:00.%09dZ', i), 'opencode', 'p1', 'm', 200, i, 1, NULL, "
           "NULL, CASE WHEN i%2=0 THEN 1000 END, 1 FROM c;"});
}

TEST(UsageWriter, AnUndonePruningStepIsReportedAndTheRowsWrittenStay) {
  kovra_test::TempDir dir;
  seed_old_rows(dir, 10'050);
  Writer::Options options;
  options.prune_fault = [](std::size_t) { return kovra_core::Result<void>(KovraError(ErrorCode::Io, "locked")); };
  Writer writer(dir.path(), options);
  writer.push(numbered(1));
  writer.flush();
  const auto failure = writer.last_failure();
  ASSERT_TRUE(failure.has_value());
  EXPECT_EQ(failure->code(), ErrorCode::ConfigAmbiguous);
  EXPECT_EQ(failure->message(), "代理用量保留策略执行失败。");
  EXPECT_EQ(query(dir, "SELECT COUNT(*) FROM requests"), "10051\n");
  EXPECT_EQ(query(dir, "SELECT COUNT(*) FROM requests WHERE id = 'k1'"), "1\n");
}

// A table far beyond the kept rows, as a restore, a copy or an older build
// leaves it (rowids of its own, in the order of its times): one pruning
// leaves the newest, whatever their number beyond, the file shrinks back
// to the table's size when most of it went, and the rows later recorded
// are still pruned oldest first. A pruning undone is done whole the next
// time. The figures read the rows kept.
TEST(UsageWriter, OnePruningBringsAnInheritedTableToTheKeptRowsAndGivesItsSpaceBack) {
  struct Case {
    const char* what;
    int old;
    bool shrinks;
    bool undone_first = false;
    bool without_log = false;
  };
  constexpr int kKept = 100;
  const Case cases[] = {
      {"far beyond the kept rows", 3'000, true},
      {"a few beyond them", 130, false},
      {"far beyond, the first pruning undone", 3'000, true, true},
      {"far beyond, rows straight into the table", 3'000, true, false, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    kovra_test::TempDir dir;
    const auto file = dir.path() / "usage.sqlite";
    seed_old_rows(dir, c.old);
    const auto found = std::filesystem::file_size(file);
    std::vector<std::size_t> removed;
    std::optional<Writer> other;
    if (c.without_log) {
      other.emplace(dir.path());
      other->settle();
    }
    Writer::Options options;
    options.kept_rows = kKept;
    options.prune_fault = [&](std::size_t rows) {
      removed.push_back(rows);
      if (c.undone_first && removed.size() == 1) {
        return kovra_core::Result<void>(KovraError(ErrorCode::Io, "locked"));
      }
      return kovra_core::Result<void>();
    };
    // Inputs run from 1 to the newest row's; the kept rows are the last.
    const int first = c.old + 1;
    const int newest = c.undone_first ? first + 1 : first;
    const int oldest_kept = newest - kKept + 1;
    {
      Writer writer(dir.path(), options);
      writer.push(numbered(first));
      writer.flush();
      if (c.undone_first) {
        EXPECT_EQ(query(dir, "SELECT COUNT(*) FROM requests"), std::to_string(c.old + 1) + "\n");
        ASSERT_TRUE(writer.last_failure().has_value());
        writer.push(numbered(first + 1));
        writer.flush();
      }
      EXPECT_EQ(removed.back(), static_cast<std::size_t>(newest - kKept));
      EXPECT_EQ(removed.size(), c.undone_first ? 2u : 1u);
      EXPECT_EQ(query(dir, "SELECT COUNT(*),MIN(input),MAX(input) FROM requests"),
                "100|" + std::to_string(oldest_kept) + "|" + std::to_string(newest) + "\n");
      if (c.shrinks) {
        EXPECT_LT(std::filesystem::file_size(file) * 4, found)
            << std::filesystem::file_size(file) << " bytes, " << found << " before";
      }
      EXPECT_EQ(query(dir, "SELECT type||' '||name FROM sqlite_schema"),
                "table requests\nindex sqlite_autoindex_requests_1\n");
      const auto figures = usage::summary(dir.path());
      ASSERT_TRUE(figures.ok()) << figures.error().to_string();
      EXPECT_EQ(figures->requests, 100u);
      EXPECT_EQ(figures->input_tokens, static_cast<std::uint64_t>(oldest_kept + newest) * kKept / 2);
      ASSERT_EQ(figures->recent.size(), 50u);
      EXPECT_EQ(figures->recent.front().input_tokens, std::optional<std::uint32_t>(newest));
      EXPECT_EQ(figures->recent.back().input_tokens, std::optional<std::uint32_t>(newest - 49));
      for (int i = 1; i <= 5; ++i) writer.push(numbered(newest + i));
      writer.flush();
    }
    // The writer's end prunes the five oldest.
    EXPECT_EQ(query(dir, "SELECT COUNT(*),MIN(input) FROM requests"),
              "100|" + std::to_string(oldest_kept + 5) + "\n");
  }
}

// The figures of a table beyond its bound, read before any writer pruned
// it, are those of the kept rows: the newest 10000.
TEST(UsageWriter, TheFiguresOfATableBeyondItsBoundAreThoseOfTheKeptRows) {
  kovra_test::TempDir dir;
  seed_old_rows(dir, 10'050);
  const auto figures = usage::summary(dir.path());
  ASSERT_TRUE(figures.ok()) << figures.error().to_string();
  EXPECT_EQ(figures->requests, 10'000u);
  EXPECT_EQ(figures->input_tokens, (51u + 10'050u) * 10'000u / 2);
  EXPECT_EQ(figures->output_tokens, 10'000u);
  EXPECT_EQ(figures->unpriced_requests, 5'000u);
  EXPECT_DOUBLE_EQ(figures->estimated_usd, 5'000 * 1000 / 1e9);
  ASSERT_EQ(figures->recent.size(), 50u);
  EXPECT_EQ(figures->recent.front().input_tokens, std::optional<std::uint32_t>(10'050));
  EXPECT_EQ(figures->recent.back().input_tokens, std::optional<std::uint32_t>(10'001));
  // Reading changed nothing.
  EXPECT_EQ(query(dir, "SELECT COUNT(*) FROM requests"), "10050\n");
}

// Rows carry the time of their recording as their place in the table, so
// the pruning finds the oldest by the table's own order: rows queued in the
// reverse of their times still leave the oldest first, and two rows of the
// same nanosecond are both kept.
TEST(UsageWriter, TheOldestByTimeArePrunedWhateverOrderTheyCameIn) {
  kovra_test::TempDir dir;
  Writer::Options options;
  options.batch_rows = 4096;
  options.queue_rows = 16384;
  constexpr std::int64_t kBase = 1'800'000'000'000'000'000;
  {
    Writer writer(dir.path(), options);
    for (int i = 10'004; i >= 0; --i) {
      Entry row = numbered(i);
      row.order = kBase + i;
      writer.push(std::move(row));
    }
    writer.flush();
    EXPECT_EQ(writer.dropped(), 0u);
  }
  EXPECT_EQ(query(dir, "SELECT COUNT(*),MIN(input),MAX(input) FROM requests"), "10000|5|10004\n");

  kovra_test::TempDir same;
  Writer writer(same.path());
  for (int i = 1; i <= 3; ++i) {
    Entry row = numbered(i);
    row.order = kBase;
    writer.push(std::move(row));
  }
  writer.flush();
  EXPECT_EQ(writer.dropped(), 0u);
  EXPECT_EQ(query(same, "SELECT COUNT(*),SUM(input) FROM requests"), "3|6\n");
}

// A row whose group has committed is in the file even when the application
// is killed straight after.
TEST(UsageWriter, ACommittedRowSurvivesAKill) {
  kovra_test::TempDir dir;
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    Writer writer(dir.path());
    for (int i = 1; i <= 300; ++i) writer.push(numbered(i));
    writer.flush();
    ::kill(::getpid(), SIGKILL);
    ::_exit(1);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFSIGNALED(status));
  EXPECT_EQ(query(dir, "SELECT COUNT(*),SUM(input) FROM requests"), "300|45150\n");
  auto summary = usage::summary(dir.path());
  ASSERT_TRUE(summary.ok()) << summary.error().to_string();
  EXPECT_EQ(summary->requests, 300u);
}


// Rows taken wait in the log beside the table until they are folded in: a
// kill before the fold loses none of them, whatever a crash left after the
// last whole group, and the next reading of the figures puts them in the
// table once. A group damaged meanwhile loses its own rows alone.
TEST(UsageWriter, RowsInTheLogSurviveAKillBeforeTheyReachTheTable) {
  struct Case {
    const char* what;
    // The group of the file's to damage, none: a group cut short is
    // appended instead.
    std::optional<std::size_t> damaged;
  } cases[] = {{"a group cut short after the whole ones", std::nullopt}, {"a byte of the second group changed", 1}};
  for (const auto& c : cases) {
    kovra_test::TempDir dir;
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      std::atomic<std::size_t> logged{0};
      Writer::Options options;
      options.fold_every = std::chrono::hours(1);
      options.logged = [&](std::size_t rows) { logged += rows; };
      Writer writer(dir.path(), options);
      for (int i = 1; i <= 300; ++i) {
        writer.push(numbered(i));
        // Groups of about ten rows.
        while (i % 10 == 0 && logged.load() < static_cast<std::size_t>(i)) {
          std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
      }
      while (logged.load() < 300) std::this_thread::sleep_for(std::chrono::milliseconds(1));
      ::kill(::getpid(), SIGKILL);
      ::_exit(1);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFSIGNALED(status));
    const auto log = dir.path() / pending::kFileNames[0];
    EXPECT_NE(query(dir, "SELECT COUNT(*) FROM requests"), "300\n") << "the kill came after the fold";
    std::uint64_t lost_rows = 0, lost_inputs = 0;
    if (!c.damaged) {
      // A group cut short by a crash after the whole ones.
      std::ofstream(log, std::ios::app) << std::string("KUL1\x10\0\0\0 cut short", 16);
    } else {
      std::uint64_t at = 0;
      {
        auto held = pending::Log::open(dir.path());
        ASSERT_TRUE(held);
        const auto walk = held->walk(0, false);
        ASSERT_GT(walk.places.size(), *c.damaged + 1) << c.what;
        const auto& place = walk.places[*c.damaged];
        for (const auto& row : pending::decode(held->read(0, place.at, place.bytes)).rows) {
          ++lost_rows;
          lost_inputs += static_cast<std::uint64_t>(*row.input);
        }
        at = place.at + place.bytes - 2;
      }
      std::fstream file(log, std::ios::in | std::ios::out | std::ios::binary);
      file.seekg(static_cast<std::streamoff>(at));
      const char was = static_cast<char>(file.get());
      file.seekp(static_cast<std::streamoff>(at));
      file.put(static_cast<char>(was ^ 0x04));
    }
    auto summary = usage::summary(dir.path());
    ASSERT_TRUE(summary.ok()) << summary.error().to_string();
    EXPECT_EQ(summary->requests, 300u - lost_rows) << c.what;
    EXPECT_EQ(summary->input_tokens, 45150u - lost_inputs) << c.what;
    EXPECT_EQ(std::filesystem::file_size(log), 0u) << c.what;
    EXPECT_EQ(usage::summary(dir.path())->requests, 300u - lost_rows) << c.what;
  }
}

// A group of the log damaged during a run (a write cut short whose undo
// failed, another program's edit): the run's fold puts in every other row,
// wherever the damage lies among the rows it reads whole, reads from the
// end or passes over, counts the damaged group's rows lost and keeps its
// bytes aside.
TEST(UsageWriter, ARunsFoldReadsPastADamagedGroup) {
  struct Case {
    const char* what;
    std::size_t kept_rows;
    std::size_t window;
    int damaged;  // the row (a group of its own) damaged
  } cases[] = {
      {"among the rows a fold reads whole", kKeptRows, 16'384, 3},
      {"among the newest rows, read from the end", 4, 4, 18},
      {"among the older rows passed over", 4, 4, 3},
  };
  for (const auto& c : cases) {
    kovra_test::TempDir dir;
    const auto log = dir.path() / pending::kFileNames[0];
    std::atomic<int> groups{0};
    Writer::Options options;
    options.fold_every = std::chrono::hours(1);
    options.kept_rows = c.kept_rows;
    options.fold_window = c.window;
    std::uintmax_t before = 0;
    std::uintmax_t damaged_bytes = 0;
    options.logged = [&](std::size_t) {
      const auto size = std::filesystem::file_size(log);
      if (groups + 1 == c.damaged) {
        damaged_bytes = size - before;
        std::fstream file(log, std::ios::in | std::ios::out | std::ios::binary);
        file.seekp(static_cast<std::streamoff>(size - 3));
        file.put('\x7f');
      }
      before = size;
      ++groups;
    };
    Writer writer(dir.path(), options);
    for (int i = 1; i <= 20; ++i) {
      writer.push(numbered(i));
      while (groups.load() < i) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    writer.flush();
    std::string expected;
    std::vector<int> kept;
    for (int i = 20; i >= 1 && kept.size() < c.kept_rows; --i) {
      if (i != c.damaged) kept.insert(kept.begin(), i);
    }
    for (const int i : kept) expected += (expected.empty() ? "" : ",") + std::to_string(i);
    EXPECT_EQ(query(dir, "SELECT GROUP_CONCAT(input) FROM (SELECT input FROM requests ORDER BY input)"),
              expected + "\n")
        << c.what;
    const auto keeping = writer.keeping();
    EXPECT_EQ(keeping.unreadable_rows, 1u) << c.what;
    EXPECT_EQ(keeping.lost_rows, 1u) << c.what;
    EXPECT_EQ(keeping.damaged_bytes, damaged_bytes) << c.what;
    EXPECT_EQ(std::filesystem::file_size(log), 0u) << c.what;
    std::size_t aside = 0;
    for (const auto& e : std::filesystem::directory_iterator(dir.path())) {
      if (e.path().filename().string().starts_with(pending::kSetAsidePrefix)) {
        ++aside;
        EXPECT_EQ(std::filesystem::file_size(e.path()), damaged_bytes) << c.what;
      }
    }
    EXPECT_EQ(aside, 1u) << c.what;
  }
}

// While the log's file cannot be written (a full disk) the rows wait in
// memory and the writer says so; once it takes writes again they go to it
// at once, the next group or none, so that a kill then loses none of them.
TEST(UsageWriter, RowsTheLogRefusedGoToItOnceItTakesWritesAgain) {
  struct Case {
    const char* what;
    // Rows pushed once the file takes writes again: 0, the retry alone
    // writes the waiting ones.
    int after;
  } cases[] = {{"the writer tries again by itself", 0}, {"the next group takes them along", 50}};
  for (const auto& c : cases) {
    kovra_test::TempDir dir;
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      std::atomic<bool> full{true};
      std::atomic<std::size_t> logged{0};
      Writer::Options options;
      options.fold_every = std::chrono::hours(1);
      options.log_retry = std::chrono::milliseconds(c.after > 0 ? 3'600'000 : 10);
      options.logged = [&](std::size_t rows) { logged += rows; };
      options.log_fault = [&](std::size_t) -> kovra_core::Result<void> {
        if (full) return KovraError::make(ErrorCode::Io, "no space left on device");
        return {};
      };
      Writer writer(dir.path(), options);
      for (int i = 1; i <= 100; ++i) writer.push(numbered(i));
      while (logged.load() < 100) std::this_thread::sleep_for(std::chrono::milliseconds(1));
      const auto failing = writer.keeping();
      if (!failing.log_failing || failing.unsaved_rows != 100 || failing.lost_rows != 0) ::_exit(2);
      full = false;
      for (int i = 101; i <= 100 + c.after; ++i) writer.push(numbered(i));
      const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(5);
      while (writer.keeping().unsaved_rows > 0 || logged.load() < 100u + c.after) {
        if (std::chrono::steady_clock::now() > until) ::_exit(3);
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
      }
      if (writer.keeping().log_failing) ::_exit(4);
      ::kill(::getpid(), SIGKILL);
      ::_exit(1);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFSIGNALED(status)) << c.what << ": the child ended with " << WEXITSTATUS(status);
    auto summary = usage::summary(dir.path());
    ASSERT_TRUE(summary.ok()) << summary.error().to_string();
    EXPECT_EQ(summary->requests, 100u + c.after) << c.what;
    EXPECT_EQ(query(dir, "SELECT MIN(input),MAX(input) FROM requests"), "1|" + std::to_string(100 + c.after) + "\n")
        << c.what;
  }
}

// The table after the writer as the rows would leave it one by one: every
// row upserted, then the newest 10000 by time kept.
std::string one_by_one(const kovra_test::TempDir& dir, const std::string& seed, const std::vector<Entry>& rows) {
  std::ostringstream sql;
  sql << kRequestsTable << seed << "BEGIN;";
  const auto number = [](const std::optional<std::int64_t>& v) { return v ? std::to_string(*v) : std::string("NULL"); };
  for (const Entry& r : rows) {
    sql << "INSERT INTO requests VALUES ('" << r.key << "','" << r.time << "','" << r.client << "','" << r.provider
        << "','" << r.model << "'," << r.status << "," << number(r.input) << "," << number(r.output) << ","
        << number(r.cache_read) << "," << number(r.cache_write) << "," << number(r.nano_usd) << ","
        << (r.complete ? 1 : 0)
        << ") ON CONFLICT(id) DO UPDATE SET input=COALESCE(excluded.input,requests.input),output=COALESCE("
           "excluded.output,requests.output),cache_read=COALESCE(excluded.cache_read,requests.cache_read),"
           "cache_write=COALESCE(excluded.cache_write,requests.cache_write),nano_usd=COALESCE(excluded.nano_usd,"
           "requests.nano_usd),complete=MAX(requests.complete,excluded.complete);";
  }
  sql << "DELETE FROM requests WHERE rowid NOT IN (SELECT rowid FROM requests ORDER BY time DESC LIMIT 10000);"
         "COMMIT;";
  const auto file = dir.path() / "reference.sql";
  std::ofstream(file) << sql.str();
  const auto db = (dir.path() / "reference.sqlite").string();
  kovra_test::run_process({"/usr/bin/sqlite3", db, ".read " + file.string()});
  return kovra_test::run_process({"/usr/bin/sqlite3", db, kDump}).out;
}

// More rows at once than the table keeps, all newer than what it holds: the
// fold puts in only the newest 10000 over an emptied table, and the table
// reads as the rows one by one would have left it. Where some of them are
// older than rows already there, they go in as usual, with the same result.
// A second fold over the table the first one left finds the keys already
// there among its rows as well.
TEST(UsageWriter, AFoldOfMoreRowsThanTheTableKeepsLeavesWhatRowsOneByOneWould) {
  const auto old_rows = [](int n) {
    return "WITH RECURSIVE c(i) AS (SELECT 1 UNION ALL SELECT i+1 FROM c WHERE i<" + std::to_string(n) +
           ") INSERT INTO requests(rowid,id,time,client,provider,model,status,input,output,cache_read,cache_write,"
           "nano_usd,complete) SELECT 1000000000000000000+i, 'old'||i, printf('2025-01-01T00:00:00.%09dZ', i), "
           "'opencode', 'p1', 'm', 200, -i, NULL, NULL, NULL, NULL, 0 FROM c;";
  };
  struct Case {
    const char* what;
    int old;                  // rows in the table before
    int repeated_old;         // new rows with the key of an old row
    int repeated_new;         // new rows with the key of an earlier new row
    bool some_older;          // a quarter of the new rows older than the table's rows
    bool emptied;             // the fold empties the table
    bool pairs = false;       // rows recorded two in the same nanosecond
    int later = 0;            // rows of a second fold, some with keys the first left in the table
    // The newest rows a fold reads first (the older ones' keys and times
    // alone); its default is more than these folds hold.
    std::size_t window = 16'384;
    bool echoes = false;  // the last rows have the keys of the first ones
  } cases[] = {
      {"an empty table", 0, 0, 0, false, true},
      {"a full table, keys of old rows and repeated ones among the new", 10'000, 40, 30, false, true},
      {"fewer new rows newer than the table's than it keeps", 10'000, 0, 0, true, false},
      {"rows two to a nanosecond (a coarse clock)", 10'000, 0, 0, false, true, true},
      {"rows two to a nanosecond, some older than the table's", 10'000, 0, 0, true, false, true},
      {"a second fold, keys of the first one's rows among its own", 10'000, 40, 30, false, true, false, 12'000},
      {"the newest rows alone", 10'000, 40, 30, false, true, false, 0, 10'500},
      {"the newest rows with keys of the oldest among them", 10'000, 0, 0, false, true, false, 0, 10'500, true},
      {"the newest rows, older ones newer than some of them", 10'000, 0, 0, true, false, false, 0, 10'500},
  };
  for (const auto& c : cases) {
    kovra_test::TempDir dir;
    const std::string seed = c.old > 0 ? old_rows(c.old) : "";
    std::vector<Entry> rows;
    for (int i = 1; i <= 12'000; ++i) {
      Entry r = numbered(i);
      r.output = i % 3 == 0 ? std::optional<std::int64_t>(i) : std::nullopt;
      r.complete = i % 2 == 0;
      if (i <= c.repeated_old) r.key = "old" + std::to_string(c.old - i);
      if (i > 11'000 && i <= 11'000 + c.repeated_new) r.key = "k" + std::to_string(i - 6'000);
      if (c.echoes && i > 11'980) r.key = "k" + std::to_string(i - 11'980);
      // Each row's place in the table follows its time, as the writer gives
      // it: the old rows' before the new ones', older new rows' before both.
      r.order = 2'000'000'000'000'000'000 + (c.pairs ? i / 2 * 2 : i);
      if (c.some_older && i % 4 == 0) {
        r.time = "2024-01-01T00:00:00." + std::to_string(100'000'000 + i) + "Z";
        r.order = 100'000'000'000'000'000 + i;
      }
      rows.push_back(std::move(r));
    }
    for (int i = 12'001; i <= 12'000 + c.later; ++i) {
      Entry r = numbered(i);
      r.order = 2'000'000'000'000'000'000 + i;
      if (i % 97 == 0 && i <= 22'000) r.key = "k" + std::to_string(i - 10'000);
      rows.push_back(std::move(r));
    }
    const std::string expected = one_by_one(dir, seed, rows);
    kovra_test::run_process({"/usr/bin/sqlite3", (dir.path() / "usage.sqlite").string(),
                             std::string(kRequestsTable) + seed});
    std::vector<std::size_t> transactions;
    Writer::Options options;
    options.fold_every = std::chrono::hours(1);
    options.fold_window = c.window;
    options.write_fault = [&](std::size_t n) {
      transactions.push_back(n);
      return kovra_core::Result<void>();
    };
    // With a window, the rows go to the log in groups of 500, so that the
    // window ends between two of them.
    std::atomic<std::size_t> logged{0};
    options.logged = [&](std::size_t n) { logged += n; };
    {
      Writer writer(dir.path(), options);
      for (std::size_t i = 0; i < rows.size(); ++i) {
        writer.push(rows[i]);
        while (c.window < 16'384 && (i + 1) % 500 == 0 && logged.load() < i + 1) {
          std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        if (i + 1 == 12'000 || i + 1 == rows.size()) writer.flush();
      }
      EXPECT_EQ(writer.dropped() + writer.turned_away(), 0u) << c.what;
    }
    EXPECT_EQ(query(dir, kDump), expected) << c.what;
    std::string sizes;
    for (const auto n : transactions) sizes += std::to_string(n) + " ";
    const std::vector<std::size_t> emptying(c.later > 0 ? 2 : 1, 10'000);
    EXPECT_EQ(transactions == emptying, c.emptied) << c.what << ": " << sizes;
  }
}

// A fold of more rows than it holds at once, of too few keys for the table
// to be emptied for them (a reply id given over and over, a few clients):
// the rows go in as they are read back, and the table reads as the rows one
// by one would have left it.
TEST(UsageWriter, AFoldOfFewKeysPutsTheRowsInAsItReadsThem) {
  struct Case {
    const char* what;
    int keys;
    bool pairs;  // rows recorded two in the same nanosecond
  } cases[] = {{"one key", 1, false}, {"fifty keys", 50, false}, {"fifty keys, two rows a nanosecond", 50, true}};
  for (const auto& c : cases) {
    kovra_test::TempDir dir;
    std::vector<Entry> rows;
    for (int i = 1; i <= 3'000; ++i) {
      Entry r = numbered(i);
      r.key = "k" + std::to_string(i % c.keys);
      r.output = i % 3 == 0 ? std::optional<std::int64_t>(i) : std::nullopt;
      r.complete = i % 7 == 0;
      r.order = 2'000'000'000'000'000'000 + (c.pairs ? i / 2 * 2 : i);
      rows.push_back(std::move(r));
    }
    const std::string expected = one_by_one(dir, "", rows);
    Writer::Options options;
    options.fold_every = std::chrono::hours(1);
    options.fold_window = 1'000;
    std::atomic<std::size_t> logged{0};
    options.logged = [&](std::size_t n) { logged += n; };
    {
      Writer writer(dir.path(), options);
      for (std::size_t i = 0; i < rows.size(); ++i) {
        writer.push(rows[i]);
        while ((i + 1) % 250 == 0 && logged.load() < i + 1) std::this_thread::sleep_for(std::chrono::milliseconds(1));
      }
      writer.flush();
      EXPECT_EQ(writer.dropped() + writer.turned_away(), 0u) << c.what;
    }
    EXPECT_EQ(query(dir, kDump), expected) << c.what;
  }
}

// A kill after the fold's commit and before the log is emptied: the next
// start puts the same rows in again, and the table stays as it was.
TEST(UsageWriter, RowsPutInAgainFromTheLogChangeNothing) {
  kovra_test::TempDir dir;
  const auto log = dir.path() / pending::kFileNames[0];
  const auto kept = dir.path() / "log-before-the-fold";
  Writer::Options options;
  options.fold_every = std::chrono::hours(1);
  std::atomic<std::size_t> logged{0};
  options.logged = [&](std::size_t rows) {
    logged += rows;
    std::filesystem::copy_file(log, kept, std::filesystem::copy_options::overwrite_existing);
  };
  {
    Writer writer(dir.path(), options);
    for (int i = 1; i <= 50; ++i) {
      Entry r = numbered(i % 40);  // ten keys twice: merged
      r.output = i;
      writer.push(std::move(r));
    }
    writer.flush();
  }
  ASSERT_EQ(logged.load(), 50u);
  const auto before = query(dir, kDump);
  ASSERT_EQ(query(dir, "SELECT COUNT(*) FROM requests"), "40\n");
  std::filesystem::copy_file(kept, log, std::filesystem::copy_options::overwrite_existing);
  ASSERT_GT(std::filesystem::file_size(log), 0u);
  Writer(dir.path()).settle();
  EXPECT_EQ(query(dir, kDump), before);
  EXPECT_EQ(std::filesystem::file_size(log), 0u);
}

// A second writer of the folder (the first holds the log) puts its rows in
// the table itself, and both writers' rows are there.
TEST(UsageWriter, ASecondWriterOfTheFolderWritesStraightIntoTheTable) {
  kovra_test::TempDir dir;
  Writer::Options options;
  options.fold_every = std::chrono::hours(1);
  Writer first(dir.path(), options);
  first.push(numbered(1));
  first.flush();
  first.push(numbered(2));
  Writer second(dir.path(), options);
  second.push(numbered(3));
  second.flush();
  EXPECT_EQ(query(dir, "SELECT GROUP_CONCAT(input) FROM (SELECT input FROM requests ORDER BY input)"), "1,3\n");
  first.flush();
  EXPECT_EQ(query(dir, "SELECT GROUP_CONCAT(input) FROM (SELECT input FROM requests ORDER BY input)"), "1,2,3\n");
}


// While a fold waits inside its transaction (a database locked by another
// program, a slow disk), the writer goes on taking rows into the log: a
// queue of four never fills, and every row reaches the table once the fold
// is free.
TEST(UsageWriter, RowsGoOnIntoTheLogWhileAFoldIsHeld) {
  kovra_test::TempDir dir;
  Gate gate;
  auto options = held_by(gate);
  options.queue_rows = 4;
  std::atomic<std::size_t> logged{0};
  options.logged = [&](std::size_t rows) { logged += rows; };
  Writer writer(dir.path(), options);
  writer.push(numbered(0));
  std::thread flusher([&] { writer.flush(); });
  gate.wait_entered();
  for (int i = 1; i <= 40; ++i) {
    writer.push(numbered(i));
    while (logged.load() < static_cast<std::size_t>(i) + 1) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  EXPECT_EQ(writer.turned_away(), 0u);
  gate.release();
  flusher.join();
  writer.flush();
  EXPECT_EQ(query(dir, "SELECT COUNT(*),SUM(input) FROM requests"), "41|820\n");
}

}  // namespace
}  // namespace kovra_app::local_proxy::usage
