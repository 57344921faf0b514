// The usage database: one row per forwarded request in "usage.sqlite" in the
// proxy's folder, with token counts and an estimated cost, and the totals and
// newest rows the status shows.
//
// Requests never write it themselves: they hand their row to a Writer, whose
// one thread owns one connection and commits the rows queued meanwhile in one
// transaction, and never wait for it: a row that finds the queue full is lost
// (logged and counted). The rows beyond the kept ones go between the
// groups, in time that grows with the rows removed, not with the table. The
// status opens a connection of its own.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "app/local_proxy/usage_parser.h"
#include "core/error.h"
#include "core/store/provider_records.h"

namespace kovra_app::local_proxy::usage {

namespace pending {
class Log;
struct Place;
struct Row;
struct Walk;
}

using kovra_core::Result;
using usage_parser::TokenUsage;

// The rows the table keeps: the newest.
inline constexpr std::size_t kKeptRows = 10000;

// Micro-US-dollars per million tokens.
struct Pricing {
  std::uint64_t input_micro_usd_per_million = 0;
  std::uint64_t output_micro_usd_per_million = 0;
  std::uint64_t cache_read_micro_usd_per_million = 0;
  std::uint64_t cache_write_micro_usd_per_million = 0;

  bool operator==(const Pricing&) const = default;
};

struct UsageRow {
  std::string time;
  std::string client;
  std::string provider;
  std::string model;
  std::uint16_t status = 0;
  std::optional<std::uint32_t> input_tokens, output_tokens, cache_read_tokens, cache_write_tokens;
  std::optional<double> estimated_usd;
  bool complete = false;
  nlohmann::ordered_json to_json() const;
};

struct Summary {
  std::uint64_t requests = 0;
  std::uint64_t input_tokens = 0, output_tokens = 0, cache_read_tokens = 0, cache_write_tokens = 0;
  double estimated_usd = 0;
  std::uint64_t unpriced_requests = 0;
  std::vector<UsageRow> recent;  // newest first, at most 50
  nlohmann::ordered_json to_json() const;
};

// The provider's protocol for pricing: its api_format, else by its agent.
std::string api_format(const kovra_core::settings::LocalProvider& provider);

// Cost in nano-US-dollars; none when it does not fit a signed 64-bit count.
std::optional<std::int64_t> cost_nano_usd(std::string_view format, const TokenUsage& usage,
                                          const Pricing& price);

// The row key: the reply's id scoped by client and provider (unscoped for
// Claude's clients), or a fresh "proxy-" key when there is no id.
std::string row_key(std::string_view client, std::string_view provider_id,
                    const std::optional<TokenUsage>& usage);

// One row as it is stored; its key and time are taken when it is made.
struct Entry {
  std::string key;
  std::string time;
  std::string client;
  std::string provider;
  std::string model;
  std::uint16_t status = 0;
  std::optional<std::int64_t> input, output, cache_read, cache_write;
  std::optional<std::int64_t> nano_usd;
  bool complete = false;
  // The time of recording in nanoseconds since the epoch, the row's place
  // in the table; none: after every row there.
  std::optional<std::int64_t> order;
};

// The row of one forwarded request: priced only when complete, with usage
// and a price.
Entry entry(std::string_view client, const kovra_core::settings::LocalProvider& provider,
            std::uint16_t status, const std::optional<TokenUsage>& usage,
            const std::optional<Pricing>& price, bool complete);

// The one writer of a folder's database for this process.
class Writer {
 public:
  struct Options {
    // Rows waiting at most; a row pushed while it is full is lost. Enough
    // for the replies of a busy second while the disk holds the writer (a
    // commit waits for every other file's dirty pages to reach the disk),
    // about 11 MB then; nothing while the writer keeps up.
    std::size_t queue_rows = 32768;
    // Rows in one transaction at most: a backlog is written in a few
    // transactions, each paying the disk's flushes once.
    std::size_t batch_rows = 4096;
    // How long the first row of a transaction waits for others to join it
    // (not when the queue fills, a flush waits or the writer ends).
    std::chrono::milliseconds gather{5};
    // The newest `kept_rows` are kept (another number only in tests). The
    // older ones go all at once, in a transaction of their own between two
    // groups, as soon as `prune_rows` are over, else at most this often,
    // and when the writer ends. A pruning reads the kept rows and those it
    // removes, never the whole table for each, and where the file is left
    // mostly free pages (a table far beyond its bound, from a restore, a
    // copy or an older build) it is made anew at the table's size.
    std::chrono::milliseconds prune_every{10'000};
    std::size_t prune_rows = 1000;
    std::size_t kept_rows = kKeptRows;
    // Each group taken is appended to the log beside the table (a row
    // there survives the application's end) and the rows go into the table
    // together once this many wait, once the first of them has waited this
    // long, or when a flush asks (the figures are read) or the writer ends.
    // Long enough for as many rows as the table keeps to gather from a
    // thousand replies a second: such a fold only puts in the newest. The
    // rows wait in the log's file alone, about 180 bytes a row of a reply
    // id (some 12 MB at this bound), and the fold reads them back from it.
    // Where the log cannot be had (another writer holds it), each group
    // goes into the table itself.
    std::size_t fold_rows = 65536;
    std::chrono::milliseconds fold_every{10'000};
    // A fold holds the newest rows of its file, read from its end until
    // they hold a thirty-second more keys than the table keeps, at most
    // this many rows (about 3 MB), and reads only the keys and times of the
    // older ones: when the newest hold the rows the table keeps, the older
    // ones are passed over.
    // Else the fold holds its whole file where it may still hold as many
    // keys as the table keeps, and otherwise puts the rows in a group at a
    // time as it reads them.
    std::size_t fold_window = 16384;
    // Rows the log's file did not take (a full disk, a folder that cannot
    // be written) wait in memory for the fold, and go to the file with the
    // next group, or at most this long after the last try.
    std::chrono::milliseconds log_retry{100};
    // A file of the log keeps the rows the database failed for, for the
    // next fold, up to this many bytes (rows and damage); past them a fold
    // the database fails for gives its rows up, counted lost, and empties
    // it, so that a database that keeps failing (a folder that cannot be
    // written) does not make the log grow for good.
    std::uint64_t failing_log_bytes = 64u << 20;
    // Seam for tests: told of each group appended to the log.
    std::function<void(std::size_t rows)> logged;
    // Seam for tests: asked before each write to the log's file with its
    // bytes; an error fails the write as a full disk would.
    std::function<Result<void>(std::size_t bytes)> log_fault;
    // Seam for tests: asked before each commit with the rows it holds; an
    // error fails the transaction as a failed write would.
    std::function<Result<void>(std::size_t rows)> write_fault;
    // Seam for tests: asked before a pruning step's commit with the rows it
    // removed; an error undoes the step.
    std::function<Result<void>(std::size_t removed)> prune_fault;
  };

  explicit Writer(std::filesystem::path directory) : Writer(std::move(directory), Options()) {}
  Writer(std::filesystem::path directory, Options options);
  // Writes every queued row, then ends the thread.
  ~Writer();
  Writer(const Writer&) = delete;
  Writer& operator=(const Writer&) = delete;

  // A row that its request pushes once its reply has gone out: flush()
  // waits for it as for a row already pushed. Each ticket is given back by
  // the one push() of that row.
  std::uint64_t expect();
  // Queues a row, or loses it when the queue is full; never waits for room.
  void push(Entry row, std::optional<std::uint64_t> ticket = std::nullopt);
  // Returns once every row pushed before the call, and every row expected
  // before it, is written or given up.
  void flush();
  // Starts the writer if it has not started, so that rows an earlier run
  // left in the log go into the table, and returns once they did.
  void settle();
  // Rows given up because the database refused them even on their own.
  std::uint64_t dropped() const;
  // Rows lost because the queue was full when they came.
  std::uint64_t turned_away() const;
  // How the rows are kept: whether the last write to the log's file
  // failed, the rows held in memory alone meanwhile (an end of the
  // application loses them), and the rows lost so far (given up or turned
  // away).
  // Of the rows lost, those of records of the log that did not read back
  // (damage), and the damaged bytes, kept aside beside the log.
  // Whether the log was refused: a name of it is not a regular file of one
  // link (at the start, or when a fold came to empty it), so that what it
  // holds is neither read nor emptied, and rows go into the table at once.
  struct Keeping {
    bool log_failing = false;
    std::uint64_t unsaved_rows = 0;
    std::uint64_t lost_rows = 0;
    std::uint64_t unreadable_rows = 0;
    std::uint64_t damaged_bytes = 0;
    bool log_refused = false;
    // Whether there is anything to tell.
    bool worth_telling() const {
      return log_failing || unsaved_rows > 0 || lost_rows > 0 || damaged_bytes > 0 || log_refused;
    }
    // This and what `other` keeps, as one.
    Keeping& operator+=(const Keeping& other);
  };
  Keeping keeping() const;
  // The last failure of the database, if any: "代理用量写入失败。" when rows
  // were given up, "代理用量保留策略执行失败。" when a pruning step was
  // undone (the rows written stay).
  std::optional<kovra_core::KovraError> last_failure() const;
  const std::filesystem::path& directory() const { return directory_; }

 private:
  void run();
  // Drops the oldest generations with no expected row left; whether any.
  bool close_generations();
  // Writes `rows`; the number given up, of which those the database failed
  // for as a whole (not a row it refused) are added to `failed`.
  std::size_t write(std::span<const pending::Row> rows, std::size_t* failed = nullptr);
  // Prunes when a pruning is due after a group (whenever rows are beyond
  // the kept ones, when `last`); false when it was undone.
  bool prune(bool last);
  // The connection, made when first needed; false when there is none.
  bool connect();
  // Opens the log and puts the rows an earlier run left in it in the table.
  void start();
  // Puts the rows of whole log records (in the order they were taken) into
  // the table.
  // `failed`: rows the database failed for (they stay in the log);
  // `unreadable`: rows of damaged records, lost; `damaged_bytes`: the bytes
  // that did not read as records.
  struct Folded {
    std::size_t lost = 0;
    std::size_t failed = 0;
    std::size_t unreadable = 0;
    std::uint64_t damaged_bytes = 0;
    bool pruned = true;
    bool replaced = false;
    bool refused = false;
  };
  // What a fold of the newest rows knows of the older ones before them: the
  // keys of the newest rows that they hold as well, and their newest time.
  struct Older {
    std::set<std::string, std::less<>> keys;
    std::string newest;
    bool holds(std::string_view key) const;
  };
  // With `older`, the table is only emptied for the newest rows among
  // `records`, when they are what it keeps: else nothing is written
  // (`replaced` false).
  // `rows`: how many rows `records` hold, where known.
  Folded fold(std::span<const std::string> records, const Older* older = nullptr, std::size_t rows = 0);
  // Folds file `which` of the log and the rows it lacks, then empties it,
  // its damaged bytes kept aside first; where the database failed for some
  // rows it keeps them all instead.
  // `walk`: the file's walk, where one was taken already.
  Folded fold_file(int which, const std::string& unlogged, const pending::Walk* walk = nullptr);
  // Folds the records of file `sealed` at `places` and the rows it lacks.
  // None where a record does not read as its place says, before anything
  // was written, unless the places were `checked`.
  std::optional<Folded> fold_sealed(int sealed, std::span<const pending::Place> places,
                                    const std::string& unlogged, bool checked);
  // Writes the rows at `starts` at `places`, a group a transaction; the
  // number given up (those the database failed for added to `failed`).
  std::size_t write_groups(std::span<const std::string_view> starts, const std::optional<std::int64_t>* places,
                           std::size_t* failed = nullptr);
  // Appends the records the log's file has not taken yet, then a record of
  // `rows` (none: only those); what does not go waits in `unlogged_`.
  void log_rows(const std::vector<Entry>& rows);
  // The folder's thread: folds what the writer hands over, while the
  // writer goes on taking rows into the log.
  void run_folds();

  std::filesystem::path directory_;
  Options options_;
  mutable std::mutex mutex_;
  // The writer waits on `work_`; pushers and flushers on `changed_`.
  std::condition_variable work_;
  std::condition_variable changed_;
  // Handed to the writer whole when it fits one group; the writer's batch
  // comes back empty with its room.
  std::vector<Entry> queue_;
  std::uint64_t pushed_ = 0;
  std::uint64_t done_ = 0;
  std::uint64_t dropped_ = 0;
  std::uint64_t turned_away_ = 0;
  std::optional<kovra_core::KovraError> last_failure_;
  // Rows lost to a full queue since the writer last said how many.
  std::uint64_t untold_ = 0;
  std::size_t flushing_ = 0;
  // Expected rows not yet pushed, by generation: a flush ends the current
  // generation and waits for it, later expectations count in the next.
  std::deque<std::size_t> expected_{0};
  std::uint64_t first_generation_ = 0;
  bool stopping_ = false;
  bool started_ = false;
  // The rows an earlier run left are in the table.
  bool ready_ = false;
  std::thread thread_;
  // The writer thread's own.
  struct Connection;
  std::unique_ptr<Connection> connection_;
  std::unique_ptr<pending::Log> log_;
  // Rows taken since the last hand-over, not yet in the table: in the
  // log's file, else as records in `unlogged_` (the writer's own); how
  // many and since when; how many of them were pushed in this run (the
  // rest an earlier run left).
  std::size_t pending_rows_ = 0;
  std::chrono::steady_clock::time_point pending_since_;
  std::size_t pending_pushed_ = 0;
  std::string unlogged_;
  std::size_t unlogged_rows_ = 0;
  std::chrono::steady_clock::time_point log_retry_at_;
  bool log_failing_ = false;
  // A group's record on its way to the file, its storage kept for the next.
  std::string record_;
  // The folder's next fold: the file of the log it reads, the rows that
  // file lacks, how many of them were pushed in this run.
  std::condition_variable folds_;
  std::string folding_unlogged_;
  std::size_t folding_pushed_ = 0;
  std::size_t folding_unlogged_rows_ = 0;
  // Rows a fold that the database failed for hands back to the writer: of
  // those it folded, the ones its file lacked.
  std::string returned_;
  std::size_t returned_rows_ = 0;
  // Rows of damaged records of the log, and its damaged bytes, so far.
  std::uint64_t unreadable_ = 0;
  std::uint64_t damaged_bytes_ = 0;
  bool log_refused_ = false;
  int folding_file_ = 0;
  bool fold_busy_ = false;
  bool folder_stopping_ = false;
};

// The totals and newest rows of the folder's table. Rows an earlier run
// left in the folder's log, that no writer holds, go into the table first;
// what that lost is told by folded_elsewhere().
Result<Summary> summary(const std::filesystem::path& directory);

// What the folds of the folder's log made by summary() lost in this
// process, and whether it found the log refused: a live writer's keeping()
// never counts them.
Writer::Keeping folded_elsewhere(const std::filesystem::path& directory);

}  // namespace kovra_app::local_proxy::usage
