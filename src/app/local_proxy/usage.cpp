#include "app/local_proxy/usage.h"

#include <pthread.h>
#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <deque>
#include <unordered_set>
#include <iterator>
#include <map>
#include <set>
#include <limits>
#include <memory>
#include <utility>

#include <sqlite3.h>

#include "app/local_proxy/convert.h"
#include "app/local_proxy/proxy_log.h"
#include "app/local_proxy/usage_log.h"
#include "core/rfc3339.h"

namespace kovra_app::local_proxy::usage {
namespace {

using kovra_core::ErrorCode;
using kovra_core::KovraError;
using Json = nlohmann::ordered_json;

KovraError refusal(std::string message) {
  return KovraError(ErrorCode::ConfigAmbiguous, std::move(message));
}

constexpr const char* kTable =
    "CREATE TABLE IF NOT EXISTS requests (id TEXT PRIMARY KEY, time TEXT NOT NULL, client TEXT NOT "
    "NULL, provider TEXT NOT NULL, model TEXT NOT NULL, status INTEGER NOT NULL, input INTEGER, "
    "output INTEGER, cache_read INTEGER, cache_write INTEGER, nano_usd INTEGER, complete INTEGER "
    "NOT NULL)";
// Rows go in by statements of a few fixed sizes, as many of the largest as
// fit, then of the next: a group of up to 16 rows by one statement. A
// statement of 64 rows is the largest: one of 256 held a quarter of a
// megabyte of the database's memory for each of its two forms.
constexpr std::size_t kChunkSizes[] = {64, 32, 16, 15, 14, 13, 12, 11, 10, 9, 8, 7, 6, 5, 4, 3, 2, 1};
// A row already stored keeps its time, names and status, and takes the
// counts and cost it lacked; complete once either was. A later row of the
// same key in one statement merges into the earlier one the same way.
constexpr const char* kUpsert =
    " ON CONFLICT(id) DO UPDATE SET input=COALESCE(excluded.input,requests.input),output=COALESCE("
    "excluded.output,requests.output),cache_read=COALESCE(excluded.cache_read,requests.cache_read),"
    "cache_write=COALESCE(excluded.cache_write,requests.cache_write),nano_usd=COALESCE("
    "excluded.nano_usd,requests.nano_usd),complete=MAX(requests.complete,excluded.complete)";

// Each row's rowid is the time of its recording in nanoseconds (or the next
// free one where none was given), so that the table's own order by rowid is
// the order of the rows' times and the pruning finds the oldest without
// sorting the table.
// `upsert` false: rows that no row in the table or before them shares a
// key or place with.
std::string insert_sql(std::size_t rows, bool upsert) {
  std::string sql =
      "INSERT INTO requests(rowid,id,time,client,provider,model,status,input,output,cache_read,cache_write,"
      "nano_usd,complete) VALUES ";
  for (std::size_t i = 0; i < rows; ++i) sql += i == 0 ? "(?,?,?,?,?,?,?,?,?,?,?,?,?)" : ",(?,?,?,?,?,?,?,?,?,?,?,?,?)";
  return upsert ? sql + kUpsert : sql;
}

constexpr const char* kCount = "SELECT COUNT(*) FROM requests";
// The pruning reads the table from its newest end, by rowid, which follows
// the rows' times (insert_sql): the oldest row kept, the one that many rows
// from the newest, is found without reading the rows beyond it, however
// many they are.
constexpr const char* kOldestKept = "SELECT rowid FROM requests ORDER BY rowid DESC LIMIT 1 OFFSET ?1";
// The rows older than it, counted up to ?2 at most.
constexpr const char* kOlderUpTo = "SELECT COUNT(*) FROM (SELECT 1 FROM requests WHERE rowid<?1 LIMIT ?2)";
constexpr const char* kPruneOlder = "DELETE FROM requests WHERE rowid<?1";
// Where more rows go than stay, the kept ones are set aside in memory, the
// table is emptied whole (its pages freed, no row or key looked at) and
// they go back with their places.
constexpr const char* kAside =
    "CREATE TEMP TABLE IF NOT EXISTS kept_requests(place INTEGER PRIMARY KEY,id,time,client,provider,model,"
    "status,input,output,cache_read,cache_write,nano_usd,complete)";
constexpr const char* kSetAside =
    "INSERT INTO temp.kept_requests SELECT rowid,id,time,client,provider,model,status,input,output,"
    "cache_read,cache_write,nano_usd,complete FROM main.requests WHERE rowid>=?1";
constexpr const char* kPutBack =
    "INSERT INTO main.requests(rowid,id,time,client,provider,model,status,input,output,cache_read,"
    "cache_write,nano_usd,complete) SELECT * FROM temp.kept_requests ORDER BY place";
constexpr const char* kClearAside = "DELETE FROM temp.kept_requests";
// The file's pages, and those of them free.
constexpr const char* kPages = "PRAGMA page_count";
constexpr const char* kFreePages = "PRAGMA freelist_count";
// The fold of many new rows at once (Writer::fold).
constexpr const char* kHasKey = "SELECT 1 FROM requests WHERE id=?1";
constexpr const char* kKeys = "SELECT id FROM requests";
constexpr const char* kNewestTime = "SELECT MAX(time) FROM requests";
constexpr const char* kClear = "DELETE FROM requests";
// The figures are those of the kept rows, read from the table's newest end
// as the pruning keeps them: a table beyond its bound (not yet pruned, or
// left so by an older build) costs no more to read than one at it.
constexpr const char* kTotals =
    "SELECT COUNT(*),COALESCE(SUM(input),0),COALESCE(SUM(output),0),COALESCE(SUM(cache_read),0),"
    "COALESCE(SUM(cache_write),0),TOTAL(nano_usd)/1000000000.0,COUNT(*)-COUNT(nano_usd) FROM "
    "(SELECT input,output,cache_read,cache_write,nano_usd FROM requests ORDER BY rowid DESC LIMIT ?1)";
constexpr const char* kRecent =
    "SELECT time,client,provider,model,status,input,output,cache_read,cache_write,nano_usd,complete FROM "
    "(SELECT time,client,provider,model,status,input,output,cache_read,cache_write,nano_usd,complete FROM "
    "requests ORDER BY rowid DESC LIMIT ?1) ORDER BY time DESC LIMIT 50";

struct DbClose {
  void operator()(sqlite3* db) const { sqlite3_close_v2(db); }
};
struct StmtClose {
  void operator()(sqlite3_stmt* s) const { sqlite3_finalize(s); }
};
using Db = std::unique_ptr<sqlite3, DbClose>;
using Stmt = std::unique_ptr<sqlite3_stmt, StmtClose>;

// The database by its absolute path, never as a URI: a folder name that
// looks like "file:...?..." must not change what is opened.
Result<Db> open(const std::filesystem::path& directory) {
  std::error_code ec;
  std::filesystem::create_directories(directory, ec);
  if (ec) return KovraError::io(ec);
  const auto file = std::filesystem::absolute(directory / "usage.sqlite", ec);
  if (ec) return KovraError::io(ec);
  struct stat st {};
  if (::lstat(file.c_str(), &st) == 0 && !S_ISREG(st.st_mode)) {
    return refusal("代理用量数据库不是普通文件。");
  }
  sqlite3* raw = nullptr;
  const int rc = sqlite3_open_v2(file.c_str(), &raw,
                                 SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX,
                                 nullptr);
  Db db(raw);
  if (rc != SQLITE_OK) return refusal("无法打开代理用量数据库。");
  if (::chmod(file.c_str(), 0600) != 0) return KovraError::last_os_error();
  if (sqlite3_busy_timeout(db.get(), 3000) != SQLITE_OK) return refusal("无法设置用量数据库超时。");
  if (sqlite3_exec(db.get(), kTable, nullptr, nullptr, nullptr) != SQLITE_OK) {
    return refusal("无法初始化代理用量数据库。");
  }
  return db;
}

Stmt prepare(sqlite3* db, const char* sql) {
  sqlite3_stmt* s = nullptr;
  if (sqlite3_prepare_v2(db, sql, -1, &s, nullptr) != SQLITE_OK) return Stmt(nullptr);
  return Stmt(s);
}

// The time of `ns` (since the epoch) as rfc3339::format writes it. Rows of
// the same second share its date and time of day, so each thread formats a
// second once.
std::string time_text(std::int64_t ns) {
  const std::int64_t seconds = ns / 1'000'000'000;
  const auto nanos = static_cast<std::uint32_t>(ns % 1'000'000'000);
  thread_local std::int64_t known_second = -1;
  thread_local std::string known;  // the second, without the offset
  if (seconds != known_second || seconds < 0) {
    known = kovra_core::rfc3339::format(seconds, 0, 0);
    known.resize(known.size() - 6);  // "+00:00"
    known_second = seconds;
  }
  std::string out;
  out.reserve(known.size() + 16);
  out.append(known);
  if (nanos != 0) {
    // As many digits as the fraction needs of 3, 6 or 9.
    std::uint32_t value = nanos;
    int digits = 9;
    if (nanos % 1'000'000 == 0) {
      value = nanos / 1'000'000;
      digits = 3;
    } else if (nanos % 1000 == 0) {
      value = nanos / 1000;
      digits = 6;
    }
    char fraction[10];
    fraction[0] = '.';
    for (int i = digits; i >= 1; --i) {
      fraction[i] = static_cast<char>('0' + value % 10);
      value /= 10;
    }
    out.append(fraction, static_cast<std::size_t>(digits) + 1);
  }
  out.append("+00:00");
  return out;
}

template <typename T>
std::optional<T> column(sqlite3_stmt* s, int i, bool& bad) {
  const int type = sqlite3_column_type(s, i);
  if (type == SQLITE_NULL) return std::nullopt;
  if (type != SQLITE_INTEGER) {
    bad = true;
    return std::nullopt;
  }
  const auto v = sqlite3_column_int64(s, i);
  if (v < 0 || static_cast<std::uint64_t>(v) > std::numeric_limits<T>::max()) {
    bad = true;
    return std::nullopt;
  }
  return static_cast<T>(v);
}

}  // namespace

Json UsageRow::to_json() const {
  const auto opt = [](const auto& v) { return v ? Json(*v) : Json(nullptr); };
  Json out;
  out["time"] = time;
  out["client"] = client;
  out["provider"] = provider;
  out["model"] = model;
  out["status"] = status;
  out["input_tokens"] = opt(input_tokens);
  out["output_tokens"] = opt(output_tokens);
  out["cache_read_tokens"] = opt(cache_read_tokens);
  out["cache_write_tokens"] = opt(cache_write_tokens);
  out["estimated_usd"] = opt(estimated_usd);
  out["complete"] = complete;
  return out;
}

Json Summary::to_json() const {
  Json out;
  out["requests"] = requests;
  out["input_tokens"] = input_tokens;
  out["output_tokens"] = output_tokens;
  out["cache_read_tokens"] = cache_read_tokens;
  out["cache_write_tokens"] = cache_write_tokens;
  out["estimated_usd"] = estimated_usd;
  out["unpriced_requests"] = unpriced_requests;
  out["recent"] = Json::array();
  for (const auto& row : recent) out["recent"].push_back(row.to_json());
  return out;
}

std::string api_format(const kovra_core::settings::LocalProvider& provider) {
  if (!provider.api_format.empty()) return provider.api_format;
  if (provider.agent == "claude") return "anthropic";
  if (provider.agent == "gemini") return "gemini_native";
  if (provider.agent == "codex") return "openai_responses";
  return "openai_chat";
}

std::optional<std::int64_t> cost_nano_usd(std::string_view format, const TokenUsage& usage,
                                          const Pricing& price) {
  __extension__ typedef unsigned __int128 U;
  std::uint64_t uncached = usage.input_tokens;
  if (format != "anthropic") {
    uncached = uncached > usage.cache_read_tokens ? uncached - usage.cache_read_tokens : 0;
    uncached = uncached > usage.cache_write_tokens ? uncached - usage.cache_write_tokens : 0;
  }
  const std::uint64_t hour = std::min(usage.cache_write_1h_tokens, usage.cache_write_tokens);
  const U s = U(uncached) * price.input_micro_usd_per_million +
              U(usage.output_tokens) * price.output_micro_usd_per_million +
              U(usage.cache_read_tokens) * price.cache_read_micro_usd_per_million +
              U(usage.cache_write_tokens - hour) * price.cache_write_micro_usd_per_million;
  const U t = 5 * s + 8 * U(hour) * price.cache_write_micro_usd_per_million;
  const U nano = t / 5000;
  if (nano > U(std::numeric_limits<std::int64_t>::max())) return std::nullopt;
  return static_cast<std::int64_t>(nano);
}

std::string row_key(std::string_view client, std::string_view provider_id,
                    const std::optional<TokenUsage>& usage) {
  if (!usage) return TokenUsage{}.dedup_request_id(std::nullopt);
  // Claude's clients send one conversation through several providers.
  if (client == "claude" || client == "claude-desktop") return usage->dedup_request_id(std::nullopt);
  return usage->dedup_request_id(std::pair<std::string_view, std::string_view>(client, provider_id));
}

Entry entry(std::string_view client, const kovra_core::settings::LocalProvider& provider,
            std::uint16_t status, const std::optional<TokenUsage>& usage,
            const std::optional<Pricing>& price, bool complete) {
  const auto count = [&](std::uint32_t TokenUsage::*field) -> std::optional<std::int64_t> {
    if (!usage) return std::nullopt;
    return static_cast<std::int64_t>((*usage).*field);
  };
  // Made in place, each text where it is kept.
  const auto now = std::chrono::system_clock::now().time_since_epoch();
  const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(now).count();
  return Entry{.key = row_key(client, provider.id, usage),
               .time = time_text(ns),
               .client = std::string(client),
               .provider = provider.id,
               .model = provider.model,
               .status = status,
               .input = count(&TokenUsage::input_tokens),
               .output = count(&TokenUsage::output_tokens),
               .cache_read = count(&TokenUsage::cache_read_tokens),
               .cache_write = count(&TokenUsage::cache_write_tokens),
               .nano_usd = complete && price && usage ? cost_nano_usd(api_format(provider), *usage, *price)
                                                      : std::nullopt,
               .complete = complete,
               .order = ns > 0 ? std::optional<std::int64_t>(ns) : std::nullopt};
}

// Rows of one group recorded in the same nanosecond (a coarse clock, two
// loops at once) would claim the same place in the table, and each claim
// after the first would undo the group's statement: each takes the next
// free nanosecond instead.
namespace {
using pending::Row;

void separate_places(std::span<std::optional<std::int64_t>> places) {
  std::unordered_set<std::int64_t> taken;
  taken.reserve(places.size());
  for (auto& place : places) {
    if (!place) continue;
    while (!taken.insert(*place).second) ++*place;
  }
}

// Hashes of keys, open addressing over a power of two slots of 32 bits
// each (0: free): a hash found may be of another key, so a caller that
// must know looks the key up where it is.
class KeyHashes {
 public:
  explicit KeyHashes(std::size_t most) {
    // At most three quarters full.
    std::size_t size = 16;
    while (3 * size < 4 * most) size *= 2;
    slots_.assign(size, 0);
  }
  // Adds the key's hash; distinct() counts each hash once.
  void add(std::string_view key) {
    const std::uint32_t h = hash(key);
    for (std::size_t at = h & (slots_.size() - 1);; at = (at + 1) & (slots_.size() - 1)) {
      if (slots_[at] == h) return;
      if (slots_[at] == 0) {
        slots_[at] = h;
        ++distinct_;
        return;
      }
    }
  }
  bool holds(std::string_view key) const {
    const std::uint32_t h = hash(key);
    for (std::size_t at = h & (slots_.size() - 1); slots_[at] != 0; at = (at + 1) & (slots_.size() - 1)) {
      if (slots_[at] == h) return true;
    }
    return false;
  }
  std::size_t distinct() const { return distinct_; }

 private:
  // Never 0, a free slot.
  static std::uint32_t hash(std::string_view key) {
    const std::uint64_t h = std::hash<std::string_view>{}(key);
    return static_cast<std::uint32_t>(h ^ (h >> 32)) | 1;
  }
  std::vector<std::uint32_t> slots_;
  std::size_t distinct_ = 0;
};

// Keys by their place in a list, for the many rows of a fold: open
// addressing over the list's indices, no node per key.
class KeyIndex {
 public:
  explicit KeyIndex(std::size_t most) {
    std::size_t size = 16;
    while (size < 2 * most) size *= 2;
    slots_.assign(size, 0);
    keys_.reserve(most);
  }
  // The index of `key`, added as the next one where it is new, and whether
  // it was. `key` outlives the index.
  std::pair<std::size_t, bool> add(std::string_view key) {
    const std::size_t mask = slots_.size() - 1;
    for (std::size_t at = std::hash<std::string_view>{}(key) & mask;; at = (at + 1) & mask) {
      if (slots_[at] == 0) {
        keys_.push_back(key);
        slots_[at] = static_cast<std::uint32_t>(keys_.size());
        return {keys_.size() - 1, true};
      }
      if (keys_[slots_[at] - 1] == key) return {slots_[at] - 1, false};
    }
  }
  bool holds(std::string_view key) const {
    const std::size_t mask = slots_.size() - 1;
    for (std::size_t at = std::hash<std::string_view>{}(key) & mask; slots_[at] != 0; at = (at + 1) & mask) {
      if (keys_[slots_[at] - 1] == key) return true;
    }
    return false;
  }

 private:
  // 1 + the key's index; 0 for a free slot.
  std::vector<std::uint32_t> slots_;
  std::vector<std::string_view> keys_;
};
}  // namespace

struct Writer::Connection {
  Db db;
  Stmt begin, commit, rollback;
  // By size, as in kChunkSizes, upserting and not; each made when first
  // needed.
  Stmt inserts[2][std::size(kChunkSizes)];
  Stmt count;
  Stmt oldest_kept, older_up_to, prune_older, set_aside, put_back, clear_aside;
  Stmt pages, free_pages;
  Stmt has_key, keys, newest_time, clear;
  std::optional<std::chrono::steady_clock::time_point> pruned;
  // The rows in the table at most, as last counted and written since; none
  // until a pruning step has counted them.
  std::optional<std::uint64_t> rows;

  enum class Outcome { Written, RowRefused, Failed };

  // Runs a statement that returns no rows; it is left reset.
  static bool run(sqlite3_stmt* s) {
    const bool ok = sqlite3_step(s) == SQLITE_DONE;
    sqlite3_reset(s);
    return ok;
  }
  void undo() { run(rollback.get()); }
  // The first column of the statement's row, none when it gave no row;
  // false when it failed. It is left reset.
  static bool value(sqlite3_stmt* s, std::optional<sqlite3_int64>& out) {
    const int rc = sqlite3_step(s);
    out.reset();
    if (rc == SQLITE_ROW) out = sqlite3_column_int64(s, 0);
    sqlite3_reset(s);
    return rc == SQLITE_ROW || rc == SQLITE_DONE;
  }

  sqlite3_stmt* insert(std::size_t size, bool fresh = false) {
    auto& s = inserts[fresh ? 1 : 0][static_cast<std::size_t>(
        std::find(std::begin(kChunkSizes), std::end(kChunkSizes), size) - std::begin(kChunkSizes))];
    if (!s) s = prepare(db.get(), insert_sql(size, !fresh).c_str());
    return s.get();
  }

  // Binds every parameter of each row, the rows' texts where they are: the
  // batch outlives the step, and every later step binds them all anew, so
  // nothing reads them once the batch is gone.
  static void bind(sqlite3_stmt* s, const Row* const* rows, std::size_t size,
                   const std::optional<std::int64_t>* places) {
    int i = 0;
    const auto text = [&](std::string_view v) {
      sqlite3_bind_text(s, ++i, v.data(), static_cast<int>(v.size()), SQLITE_STATIC);
    };
    const auto number = [&](const std::optional<std::int64_t>& v) {
      if (v) {
        sqlite3_bind_int64(s, ++i, *v);
      } else {
        sqlite3_bind_null(s, ++i);
      }
    };
    for (std::size_t r = 0; r < size; ++r) {
      const Row& row = *rows[r];
      number(places ? places[r] : row.order);
      text(row.key);
      text(row.time);
      text(row.client);
      text(row.provider);
      text(row.model);
      sqlite3_bind_int(s, ++i, row.status);
      number(row.input);
      number(row.output);
      number(row.cache_read);
      number(row.cache_write);
      number(row.nano_usd);
      sqlite3_bind_int(s, ++i, row.complete ? 1 : 0);
    }
  }

  // `rows` by as few statements as their sizes allow; false when one of
  // them failed (a statement that fails leaves none of its rows).
  // `places`, when given, are the rows' places in the table instead of
  // their own, in a table emptied before, their keys each its own: they go
  // in as new rows.
  bool insert_chunks(const Row* const* rows, std::size_t size,
                     const std::optional<std::int64_t>* places = nullptr) {
    for (const auto chunk : kChunkSizes) {
      for (; size >= chunk; size -= chunk, rows += chunk) {
        sqlite3_stmt* s = insert(chunk, places != nullptr);
        if (s == nullptr) return false;
        bind(s, rows, chunk, places);
        if (!run(s)) return false;
        if (places) places += chunk;
      }
    }
    return true;
  }

  // `group` in one transaction, each row by a statement of its own when
  // `alone`. `refused` is the row the database would not take (alone only;
  // else the group is tried again so).
  Outcome transaction(const std::vector<const Row*>& group, bool alone, const Options& options,
                      std::size_t& refused) {
    if (!run(begin.get())) return Outcome::Failed;
    if (!alone && !insert_chunks(group.data(), group.size())) {
      undo();
      return transaction(group, true, options, refused);
    }
    for (std::size_t i = 0; alone && i < group.size(); ++i) {
      if (!insert_chunks(&group[i], 1)) {
        // A full disk, a file that cannot be written: the database failed,
        // not the row.
        const int code = sqlite3_errcode(db.get()) & 0xff;
        undo();
        if (code == SQLITE_FULL || code == SQLITE_READONLY || code == SQLITE_IOERR || code == SQLITE_CANTOPEN ||
            code == SQLITE_NOMEM || code == SQLITE_BUSY || code == SQLITE_LOCKED) {
          return Outcome::Failed;
        }
        refused = i;
        return Outcome::RowRefused;
      }
    }
    if (options.write_fault) {
      if (auto fault = options.write_fault(group.size()); !fault) {
        undo();
        return Outcome::Failed;
      }
    }
    if (!run(commit.get())) {
      undo();
      return Outcome::Failed;
    }
    if (rows) *rows += group.size();
    return Outcome::Written;
  }

  // Whether a row of `key` is in the table; none when the look failed.
  std::optional<bool> holds(std::string_view key) {
    sqlite3_bind_text(has_key.get(), 1, key.data(), static_cast<int>(key.size()), SQLITE_STATIC);
    const int rc = sqlite3_step(has_key.get());
    sqlite3_reset(has_key.get());
    if (rc == SQLITE_ROW) return true;
    if (rc == SQLITE_DONE) return false;
    return std::nullopt;
  }

  // When the `count` rows, the newest first (`newest(i)` the i-th), hold as
  // many keys new to the table as it keeps and the last of those is newer
  // than every row there, they are what the table keeps once they are in
  // and it is pruned: the table is emptied and only those go in, in one
  // transaction. Written then, else Failed (nothing changed).
  template <typename Newest>
  // The kept rows must be newer than `older_than` as well (rows of the
  // fold passed over).
  Outcome replace_with_newest(std::size_t count, Newest&& newest_row, const Options& options,
                              std::string_view older_than = {}) {
    if (!run(begin.get())) return Outcome::Failed;
    const auto fail = [&] {
      undo();
      return Outcome::Failed;
    };
    std::optional<std::string> newest;
    if (sqlite3_step(newest_time.get()) != SQLITE_ROW) {
      sqlite3_reset(newest_time.get());
      return fail();
    }
    if (const auto* t = sqlite3_column_text(newest_time.get(), 0)) {
      newest.emplace(reinterpret_cast<const char*>(t), static_cast<std::size_t>(sqlite3_column_bytes(newest_time.get(), 0)));
    }
    sqlite3_reset(newest_time.get());
    // The hashes of the keys there, read in one pass where the table holds
    // few rows beyond the kept ones (as after an earlier fold): a row whose
    // key's hash is among them is looked up, as every row is otherwise.
    std::optional<KeyHashes> there;
    if (newest && rows && *rows <= 2 * options.kept_rows) {
      there.emplace(static_cast<std::size_t>(*rows));
      int rc = SQLITE_ROW;
      while ((rc = sqlite3_step(keys.get())) == SQLITE_ROW) {
        // Only a text equals a row's key, as in the look-up.
        if (sqlite3_column_type(keys.get(), 0) != SQLITE_TEXT) continue;
        const auto* key = reinterpret_cast<const char*>(sqlite3_column_text(keys.get(), 0));
        there->add(std::string_view(key, static_cast<std::size_t>(sqlite3_column_bytes(keys.get(), 0))));
      }
      sqlite3_reset(keys.get());
      if (rc != SQLITE_DONE) return fail();
    }
    // The rows kept, by their place among the newest (each made again
    // where it goes in, rather than all held at once).
    std::vector<std::uint32_t> chosen;
    chosen.reserve(options.kept_rows);
    std::string_view last_time;
    for (std::size_t i = 0; i < count && chosen.size() < options.kept_rows; ++i) {
      const Row row = newest_row(i);
      // A row already there keeps its older time and goes with the others.
      if (newest && (!there || there->holds(row.key))) {
        const auto held = holds(row.key);
        if (!held) return fail();
        if (*held) continue;
      }
      chosen.push_back(static_cast<std::uint32_t>(i));
      last_time = row.time;
    }
    if (chosen.size() < options.kept_rows || (newest && !(last_time > *newest)) || !(last_time > older_than)) {
      return fail();
    }
    // Oldest first: the table's order is theirs. Rows of the same
    // nanosecond (a coarse clock, two loops at once) take the next free
    // ones; rows without a time of their own all go after each other.
    std::reverse(chosen.begin(), chosen.end());
    std::vector<std::optional<std::int64_t>> places(chosen.size());
    bool placed = true;
    for (std::size_t i = 0; i < chosen.size() && placed; ++i) {
      const auto order = newest_row(chosen[i]).order;
      placed = order.has_value();
      if (placed) places[i] = i == 0 ? *order : std::max(*order, *places[i - 1] + 1);
    }
    if (!placed) std::fill(places.begin(), places.end(), std::nullopt);
    if (!run(clear.get())) return fail();
    // A statement's worth of rows at a time.
    std::vector<Row> block;
    std::vector<const Row*> kept;
    for (std::size_t at = 0; at < chosen.size(); at += kChunkSizes[0]) {
      const auto n = std::min(kChunkSizes[0], chosen.size() - at);
      block.clear();
      kept.clear();
      for (std::size_t i = 0; i < n; ++i) block.push_back(newest_row(chosen[at + i]));
      for (const Row& row : block) kept.push_back(&row);
      if (!insert_chunks(kept.data(), n, places.data() + at)) return fail();
    }
    if (options.write_fault) {
      if (auto fault = options.write_fault(chosen.size()); !fault) return fail();
    }
    if (!run(commit.get())) return fail();
    rows = options.kept_rows;
    pruned = std::chrono::steady_clock::now();
    return Outcome::Written;
  }

  // Rows beyond the `kept` ones, from the last count.
  std::uint64_t beyond(std::uint64_t kept) const { return rows && *rows > kept ? *rows - kept : 0; }

  // Removes every row beyond the kept ones, the oldest, in one transaction,
  // reading the kept ones and those removed, never the whole table for
  // each: the rows removed, or none when it failed (nothing removed).
  std::optional<std::size_t> prune_step(const Options& options) {
    if (!run(begin.get())) return std::nullopt;
    const auto fail = [&] {
      undo();
      return std::nullopt;
    };
    const auto kept = static_cast<sqlite3_int64>(options.kept_rows);
    std::optional<sqlite3_int64> oldest;
    sqlite3_bind_int64(oldest_kept.get(), 1, kept - 1);
    if (!value(oldest_kept.get(), oldest)) return fail();
    std::size_t removed = 0;
    std::uint64_t left = options.kept_rows;
    if (!oldest) {
      // Fewer rows than are kept: counting them reads fewer than that.
      std::optional<sqlite3_int64> counted;
      if (!value(count.get(), counted) || !counted) return fail();
      left = static_cast<std::uint64_t>(std::max<sqlite3_int64>(*counted, 0));
    } else {
      std::optional<sqlite3_int64> older;
      sqlite3_bind_int64(older_up_to.get(), 1, *oldest);
      sqlite3_bind_int64(older_up_to.get(), 2, kept);
      if (!value(older_up_to.get(), older) || !older) return fail();
      if (*older >= kept) {
        // More go than stay: each row removed one by one would take its
        // key out of the key index too, a page written for nearly every
        // one of them.
        sqlite3_bind_int64(set_aside.get(), 1, *oldest);
        if (!run(set_aside.get()) || !run(clear.get())) return fail();
        const auto emptied = static_cast<std::size_t>(sqlite3_changes(db.get()));
        if (!run(put_back.get()) || !run(clear_aside.get())) return fail();
        removed = emptied - options.kept_rows;
      } else if (*older > 0) {
        sqlite3_bind_int64(prune_older.get(), 1, *oldest);
        if (!run(prune_older.get())) return fail();
        removed = static_cast<std::size_t>(sqlite3_changes(db.get()));
      }
    }
    if (options.prune_fault) {
      if (auto fault = options.prune_fault(removed); !fault) return fail();
    }
    if (!run(commit.get())) return fail();
    rows = left;
    pruned = std::chrono::steady_clock::now();
    return removed;
  }

  // Where the file holds more free pages than used ones (a table pruned
  // far below what it held), makes it anew from its rows, which keep their
  // rowids (the table has an index besides), and cuts it to their size;
  // false when that failed (the file stays as it was).
  bool give_back() {
    std::optional<sqlite3_int64> all, free;
    if (!value(pages.get(), all) || !value(free_pages.get(), free) || !all || !free) return false;
    if (*free * 2 <= *all) return true;
    if (sqlite3_exec(db.get(), "VACUUM", nullptr, nullptr, nullptr) != SQLITE_OK) return false;
    // The rows made anew went to the write-ahead log; the file shrinks when
    // they reach it.
    sqlite3_exec(db.get(), "PRAGMA wal_checkpoint(TRUNCATE)", nullptr, nullptr, nullptr);
    return true;
  }
};

Writer::Writer(std::filesystem::path directory, Options options)
    : directory_(std::move(directory)), options_(std::move(options)) {
  options_.queue_rows = std::max<std::size_t>(options_.queue_rows, 1);
  // A group never waits for more rows than the queue holds.
  options_.batch_rows = std::clamp<std::size_t>(options_.batch_rows, 1, options_.queue_rows);
  options_.prune_rows = std::max<std::size_t>(options_.prune_rows, 1);
  options_.kept_rows = std::max<std::size_t>(options_.kept_rows, 1);
}

Writer::~Writer() {
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  work_.notify_one();
  if (thread_.joinable()) thread_.join();
}

std::uint64_t Writer::expect() {
  std::lock_guard lock(mutex_);
  ++expected_.back();
  return first_generation_ + expected_.size() - 1;
}

bool Writer::close_generations() {
  bool closed = false;
  while (expected_.size() > 1 && expected_.front() == 0) {
    expected_.pop_front();
    ++first_generation_;
    closed = true;
  }
  return closed;
}

void Writer::push(Entry row, std::optional<std::uint64_t> ticket) {
  std::unique_lock lock(mutex_);
  // The pushing request is on a loop with other connections: it never
  // waits for the writer.
  const bool room = queue_.size() < options_.queue_rows;
  if (room) {
    queue_.push_back(std::move(row));
    ++pushed_;
  } else {
    ++turned_away_;
    ++untold_;
  }
  bool closed = false;
  if (ticket) {
    --expected_[*ticket - first_generation_];
    closed = close_generations();
  }
  if (!started_) {
    started_ = true;
    thread_ = std::thread([this] {
      ::pthread_setname_np(::pthread_self(), "kovra-usage");
      run();
    });
  }
  // The writer waits for a first row, then for a full group.
  const bool wake = room && (queue_.size() == 1 || queue_.size() >= options_.batch_rows);
  lock.unlock();
  if (wake) work_.notify_one();
  if (closed) changed_.notify_all();
}

void Writer::flush() {
  std::unique_lock lock(mutex_);
  // The rows expected so far are pushed first.
  const auto generation = first_generation_ + expected_.size() - 1;
  expected_.push_back(0);
  close_generations();
  changed_.wait(lock, [&] { return first_generation_ > generation; });
  const auto target = pushed_;
  if (done_ >= target) return;
  ++flushing_;
  work_.notify_one();
  changed_.wait(lock, [&] { return done_ >= target; });
  --flushing_;
}

std::uint64_t Writer::dropped() const {
  std::lock_guard lock(mutex_);
  return dropped_;
}

std::uint64_t Writer::turned_away() const {
  std::lock_guard lock(mutex_);
  return turned_away_;
}

void Writer::start() {
  std::error_code ec;
  std::filesystem::create_directories(directory_, ec);
  // Another writer of the folder holds it: each group goes into the table.
  bool refused = false;
  log_ = pending::Log::open(directory_, &refused);
  if (refused) {
    log(LogLevel::Warn, "usage log refused: a name of it is not a regular file of one link; rows go into the table");
    std::lock_guard lock(mutex_);
    log_refused_ = true;
  }
  if (log_ && options_.log_fault) log_->set_fault(options_.log_fault);
  if (!log_ || log_->empty()) return;
  // What an earlier run took and did not put in the table goes in first,
  // the file begun earlier first.
  pending::Walk walks[2];
  for (int i = 0; i < 2; ++i) {
    walks[i] = log_->walk(i, false);
    if (!walks[i].whole) walks[i] = log_->walk(i, true);
    // The groups taken from now on come after these.
    if (!walks[i].places.empty()) log_->continue_after(walks[i].last);
  }
  const bool second_first =
      !walks[1].places.empty() && (walks[0].places.empty() || walks[1].first < walks[0].first);
  Folded folded;
  for (const int i : {second_first ? 1 : 0, second_first ? 0 : 1}) {
    const auto file = fold_file(i, {}, &walks[i]);
    folded.lost += file.lost;
    folded.failed += file.failed;
    folded.unreadable += file.unreadable;
    folded.damaged_bytes += file.damaged_bytes;
    folded.pruned = folded.pruned && file.pruned;
    folded.refused = folded.refused || file.refused;
  }
  std::lock_guard lock(mutex_);
  log_refused_ = log_refused_ || folded.refused;
  dropped_ += folded.lost;
  unreadable_ += folded.unreadable;
  damaged_bytes_ += folded.damaged_bytes;
  if (folded.lost > 0 || folded.failed > 0) last_failure_ = refusal("代理用量写入失败。");
  if (!folded.pruned) last_failure_ = refusal("代理用量保留策略执行失败。");
}

Writer::Folded Writer::fold_file(int which, const std::string& unlogged, const pending::Walk* taken) {
  // The records' heads alone first; the file is checked record by record
  // where they do not frame it whole, or where a record read back does not
  // check.
  auto walk = taken ? *taken : log_->walk(which, false);
  std::optional<Folded> folded;
  if (!walk.checked && walk.whole) folded = fold_sealed(which, walk.places, unlogged, false);
  if (!folded) {
    if (!walk.checked) walk = log_->walk(which, true);
    folded = fold_sealed(which, walk.places, unlogged, true);
  }
  Folded out = *folded;
  std::uint64_t file_bytes = walk.damaged_bytes();
  for (const auto& place : walk.places) file_bytes += place.bytes;
  if (out.failed > 0 && file_bytes < options_.failing_log_bytes) {
    // The database failed for some of them: the file keeps every row for
    // the next fold (those that went in change nothing then), and none is
    // counted lost yet.
    out.lost = 0;
    log(LogLevel::Warn, "usage rows kept in the log for the next fold: the database did not take " +
                            std::to_string(out.failed));
    return out;
  }
  if (out.failed > 0) {
    // A file that has kept them to its bound: they are given up as the
    // rows of a fold that goes, counted lost, rather than kept for a fold
    // that reads ever more.
    log(LogLevel::Warn, "usage rows given up: the database did not take " + std::to_string(out.failed) +
                            " and the log kept " + std::to_string(file_bytes) + " bytes for it");
    out.failed = 0;
  }
  if (!walk.damaged.empty()) {
    out.unreadable = walk.unreadable;
    out.damaged_bytes = walk.damaged_bytes();
    const auto kept = log_->set_aside(which, walk.damaged);
    log(LogLevel::Warn, "usage log: " + std::to_string(out.damaged_bytes) + " bytes in " +
                            std::to_string(walk.damaged.size()) + " places did not read as records (" +
                            std::to_string(walk.unreadable) + " rows of them lost), " + std::to_string(kept) +
                            " of them kept aside");
  }
  // The rows are in the table or given up: the file starts again. Where it
  // cannot be emptied, the next start puts them in again, which leaves the
  // rows as they are.
  if (!log_->clear(which)) {
    out.refused = log_->refused();
    log(LogLevel::Warn, out.refused ? "usage log not emptied: its file is no longer the log's alone"
                                    : "usage log could not be emptied");
  }
  return out;
}

bool Writer::Older::holds(std::string_view key) const { return keys.find(key) != keys.end(); }

std::optional<Writer::Folded> Writer::fold_sealed(int sealed, std::span<const pending::Place> places,
                                                  const std::string& unlogged, bool checked) {
  // Whether record j follows record j - 1 in the file, with no damage
  // between them: only such records are read as one piece.
  const auto next_to = [&](std::size_t j) { return places[j].at == places[j - 1].at + places[j - 1].bytes; };
  // Every record of the file, the pieces between damage each read whole.
  const auto all_records = [&] {
    std::string bytes;
    for (std::size_t i = 0; i < places.size();) {
      std::size_t j = i + 1;
      while (j < places.size() && next_to(j)) ++j;
      bytes += log_->read(sealed, places[i].at, places[j - 1].at + places[j - 1].bytes - places[i].at);
      i = j;
    }
    return bytes;
  };
  // Records [from, to) of the file, up to 256 KiB of them at a time, each
  // piece given to `each`; false where one did not read whole (what follows
  // it is left out, as a damaged file's rest).
  const auto in_pieces = [&](std::size_t from, std::size_t to, auto&& each) {
    for (std::size_t i = from; i < to;) {
      std::size_t j = i, bytes = 0;
      while (j < to && (j == i || (next_to(j) && bytes + places[j].bytes <= (256u << 10)))) bytes += places[j++].bytes;
      const auto piece = log_->read(sealed, places[i].at, bytes);
      if (piece.size() != bytes) return false;
      each(std::string_view(piece));
      i = j;
    }
    return true;
  };
  std::vector<std::string_view> starts;
  // The newest rows: the records from `first` on, read from the file's end
  // a piece at a time until they hold a little more keys than the table
  // keeps, or the window's rows. Of the older ones before them only their
  // keys and times are read.
  std::vector<std::string> newest;
  std::size_t newest_rows = 0;
  std::size_t first = places.size();
  {
    pending::rows_of(unlogged, starts);
    newest_rows = starts.size();
    std::size_t file_rows = 0;
    for (const auto& place : places) file_rows += place.rows;
    KeyHashes keys(file_rows + newest_rows);
    for (const auto from : starts) keys.add(pending::key_at(from));
    const std::size_t enough = options_.kept_rows + options_.kept_rows / 32;
    while (first > 0 && newest_rows < options_.fold_window && keys.distinct() < enough) {
      std::size_t j = first, bytes = 0, rows = 0;
      while (j > 0 && (j == first || (next_to(j) && bytes + places[j - 1].bytes <= (256u << 10))) &&
             newest_rows + rows < options_.fold_window) {
        --j;
        bytes += places[j].bytes;
        rows += places[j].rows;
      }
      auto piece = log_->read(sealed, places[j].at, bytes);
      if (piece.size() != bytes) {
        // A record does not check: the file is read again record by record.
        if (!checked) return std::nullopt;
        // The file reads otherwise than its places say: it goes whole.
        const std::string records[2] = {all_records(), unlogged};
        return fold(records);
      }
      starts.clear();
      pending::rows_of(piece, starts);
      for (const auto from : starts) keys.add(pending::key_at(from));
      newest_rows += rows;
      first = j;
      newest.push_back(std::move(piece));
    }
    std::reverse(newest.begin(), newest.end());
    newest.push_back(unlogged);
  }
  // Each of the newest rows, in order.
  const auto each_newest = [&](auto&& each) {
    for (const auto& piece : newest) {
      starts.clear();
      pending::rows_of(piece, starts);
      for (const auto from : starts) each(from);
    }
  };
  if (first == 0) return fold(newest, nullptr, newest_rows);
  std::size_t all_rows = newest_rows;
  for (std::size_t i = 0; i < first; ++i) all_rows += places[i].rows;
  KeyHashes hashes(all_rows);
  Older older;
  bool whole = in_pieces(0, first, [&](std::string_view piece) {
    starts.clear();
    pending::rows_of(piece, starts);
    for (const auto from : starts) {
      const Row row = pending::row_at(from);
      hashes.add(row.key);
      if (row.time > older.newest) older.newest.assign(row.time);
    }
  });
  if (whole) {
    // The newest rows' keys that the older rows' hashes hold, each looked
    // for among those rows' keys: a hash of another key is not.
    std::set<std::string, std::less<>> maybe;
    each_newest([&](std::string_view from) {
      const auto key = pending::key_at(from);
      if (hashes.holds(key)) maybe.emplace(key);
    });
    if (!maybe.empty()) {
      whole = in_pieces(0, first, [&](std::string_view piece) {
        std::vector<std::string_view> older_starts;
        pending::rows_of(piece, older_starts);
        for (const auto from : older_starts) {
          if (const auto it = maybe.find(pending::key_at(from)); it != maybe.end()) older.keys.insert(maybe.extract(it));
        }
      });
    }
    if (whole) {
      const auto folded = fold(newest, &older, newest_rows);
      if (folded.replaced) return folded;
    }
    each_newest([&](std::string_view from) { hashes.add(pending::key_at(from)); });
  }
  if (!whole && !checked) return std::nullopt;
  newest.clear();
  newest.shrink_to_fit();
  // The whole file may still hold as many keys as the table keeps.
  if (hashes.distinct() >= options_.kept_rows) {
    const std::string records[2] = {all_records(), unlogged};
    return fold(records);
  }
  // Too few keys for that: the rows go in as they are read, a group at a
  // time, their places in the table taken first.
  std::vector<std::optional<std::int64_t>> at;
  at.reserve(all_rows);
  const auto orders = [&](std::string_view piece) {
    starts.clear();
    pending::rows_of(piece, starts);
    for (const auto from : starts) at.push_back(pending::row_at(from).order);
  };
  if (!in_pieces(0, places.size(), orders) && !checked) return std::nullopt;
  const std::size_t file_rows = at.size();
  orders(unlogged);
  separate_places(at);
  Folded out;
  std::size_t done = 0;
  // The rows of a piece, up to `end` of the places taken: a file that read
  // shorter or longer than when its places were taken has rows without
  // one, which are counted lost rather than given another row's place.
  const auto put = [&](std::string_view piece, std::size_t end) {
    starts.clear();
    pending::rows_of(piece, starts);
    if (const std::size_t room = end - done; starts.size() > room) {
      out.lost += starts.size() - room;
      starts.resize(room);
    }
    out.lost += write_groups(starts, at.data() + done, &out.failed);
    done += starts.size();
  };
  in_pieces(0, places.size(), [&](std::string_view piece) { put(piece, file_rows); });
  out.lost += file_rows - done;
  done = file_rows;
  put(unlogged, at.size());
  if (out.lost > 0) log(LogLevel::Warn, "usage rows not written: " + std::to_string(out.lost));
  out.pruned = prune(false);
  return out;
}

std::size_t Writer::write_groups(std::span<const std::string_view> starts, const std::optional<std::int64_t>* places,
                                 std::size_t* failed) {
  // A group at a time, each in its own transaction: a database that fails
  // gives up one group's rows, not the fold's.
  std::size_t lost = 0;
  std::vector<Row> group;
  for (std::size_t at = 0; at < starts.size(); at += options_.batch_rows) {
    group.clear();
    for (std::size_t i = at; i < std::min(starts.size(), at + options_.batch_rows); ++i) {
      group.push_back(pending::row_at(starts[i]));
      group.back().order = places[i];
    }
    lost += write(group, failed);
  }
  return lost;
}

Writer::Folded Writer::fold(std::span<const std::string> records, const Older* older, std::size_t rows) {
  Folded out;
  // Each row's bytes.
  std::vector<std::string_view> starts;
  starts.reserve(rows);
  for (const auto& piece : records) pending::rows_of(piece, starts);
  if (starts.empty()) return out;
  bool replaced = false;
  if (starts.size() >= options_.kept_rows && connect()) {
    // Rows of one key as one, as the upsert would leave them: the first
    // one's time, names and status, each later count and cost that is
    // there, complete once either was. The rows stay in their records; a
    // key's merged row is made only where it repeats.
    struct Taken {
      std::int64_t order;
      std::uint32_t row;     // its first row, of `starts`
      std::uint32_t merged;  // 1 + its merged row, of `merged_rows`; 0: none
    };
    KeyIndex first(starts.size());
    std::deque<Row> merged_rows;
    std::vector<Taken> taken;
    taken.reserve(starts.size());
    bool placed = true;
    for (std::size_t i = 0; i < starts.size(); ++i) {
      // A key the older rows hold too has its first row among them, older
      // than every row kept: it is not among them.
      if (older && older->holds(pending::key_at(starts[i]))) continue;
      const auto [at, fresh] = first.add(pending::key_at(starts[i]));
      if (fresh) {
        const Row row = pending::row_at(starts[i]);
        placed = placed && row.order.has_value();
        taken.push_back(Taken{row.order.value_or(0), static_cast<std::uint32_t>(i), 0});
        continue;
      }
      Taken& kept = taken[at];
      if (kept.merged == 0) {
        merged_rows.push_back(pending::row_at(starts[kept.row]));
        kept.merged = static_cast<std::uint32_t>(merged_rows.size());
      }
      Row& m = merged_rows[kept.merged - 1];
      const Row row = pending::row_at(starts[i]);
      for (const auto field : {&Row::input, &Row::output, &Row::cache_read, &Row::cache_write, &Row::nano_usd}) {
        if (row.*field) m.*field = row.*field;
      }
      m.complete = m.complete || row.complete;
    }
    const auto row_of = [&](const Taken& t) {
      return t.merged != 0 ? merged_rows[t.merged - 1] : pending::row_at(starts[t.row]);
    };
    // The newest first. A row's place in the table is the time its text
    // was made from, when it has one: those compare as numbers. Rows of the
    // same place go by their times, then the later taken first.
    const auto by_time = [&](const Taken& a, const Taken& b) {
      const auto ta = pending::row_at(starts[a.row]).time;
      const auto tb = pending::row_at(starts[b.row]).time;
      if (ta != tb) return ta > tb;
      return a.row > b.row;
    };
    if (placed) {
      std::sort(taken.begin(), taken.end(), [&](const Taken& a, const Taken& b) {
        if (a.order != b.order) return a.order > b.order;
        return by_time(a, b);
      });
    } else {
      std::sort(taken.begin(), taken.end(), [&](const Taken& a, const Taken& b) {
        const auto ta = pending::row_at(starts[a.row]).time;
        const auto tb = pending::row_at(starts[b.row]).time;
        if (ta != tb) return ta > tb;
        if (a.order != b.order) return a.order > b.order;
        return a.row > b.row;
      });
    }
    replaced = connection_->replace_with_newest(
                   taken.size(), [&](std::size_t i) { return row_of(taken[i]); }, options_,
                   older ? std::string_view(older->newest) : std::string_view()) == Connection::Outcome::Written;
    // The table emptied may have been far larger.
    if (replaced && !connection_->give_back()) log(LogLevel::Warn, "usage database not compacted");
  }
  out.replaced = replaced;
  if (!replaced && older) return out;
  if (!replaced) {
    std::vector<std::optional<std::int64_t>> places(starts.size());
    for (std::size_t i = 0; i < starts.size(); ++i) places[i] = pending::row_at(starts[i]).order;
    separate_places(places);
    out.lost = write_groups(starts, places.data(), &out.failed);
    if (out.lost > 0) log(LogLevel::Warn, "usage rows not written: " + std::to_string(out.lost));
    out.pruned = prune(false);
  }
  return out;
}

void Writer::log_rows(const std::vector<Entry>& rows) {
  // What the file did not take before goes first, so that the file keeps
  // the rows in the order they came.
  std::size_t waiting = unlogged_rows_;
  bool behind = !unlogged_.empty() && !log_->write(unlogged_);
  if (!unlogged_.empty() && !behind) {
    log(LogLevel::Warn, "usage log written again: " + std::to_string(waiting) + " rows kept");
    // Its storage goes: such a backlog is rare.
    std::string().swap(unlogged_);
    waiting = 0;
  }
  if (!rows.empty()) {
    if (behind) {
      log_->encode(rows, unlogged_);
      waiting += rows.size();
    } else {
      record_.clear();
      if (!log_->append(rows, &record_)) {
        unlogged_.append(record_);
        waiting += rows.size();
        behind = true;
      }
      // What a backlog's record grew it to is not kept.
      if (record_.capacity() > (1u << 20)) std::string().swap(record_);
    }
    if (behind) log(LogLevel::Warn, "usage log not written: " + std::to_string(waiting) + " rows wait in memory");
  }
  log_retry_at_ = std::chrono::steady_clock::now() + options_.log_retry;
  std::lock_guard lock(mutex_);
  unlogged_rows_ = waiting;
  log_failing_ = behind;
}

void Writer::settle() {
  {
    std::lock_guard lock(mutex_);
    if (!started_) {
      started_ = true;
      thread_ = std::thread([this] {
        ::pthread_setname_np(::pthread_self(), "kovra-usage");
        run();
      });
    }
  }
  std::unique_lock lock(mutex_);
  changed_.wait(lock, [&] { return ready_; });
  lock.unlock();
  flush();
}

void Writer::run_folds() {
  std::unique_lock lock(mutex_);
  for (;;) {
    folds_.wait(lock, [&] { return folder_stopping_ || fold_busy_; });
    if (!fold_busy_) break;
    // The rows the sealed file lacks.
    auto unlogged = std::exchange(folding_unlogged_, {});
    const auto pushed = std::exchange(folding_pushed_, 0);
    const int sealed = folding_file_;
    lock.unlock();
    const auto unlogged_rows = std::exchange(folding_unlogged_rows_, 0);
    const auto folded = fold_file(sealed, unlogged);
    lock.lock();
    if (folded.lost > 0 || folded.failed > 0) last_failure_ = refusal("代理用量写入失败。");
    if (!folded.pruned) last_failure_ = refusal("代理用量保留策略执行失败。");
    done_ += pushed;
    log_refused_ = log_refused_ || folded.refused;
    dropped_ += folded.lost;
    unreadable_ += folded.unreadable;
    damaged_bytes_ += folded.damaged_bytes;
    if (folded.failed > 0 && unlogged_rows > 0) {
      // The rows the file lacked are kept as well: back to the writer, for
      // the file and the next fold.
      returned_.append(unlogged);
      returned_rows_ += unlogged_rows;
    }
    std::string().swap(unlogged);
    fold_busy_ = false;
    lock.unlock();
    changed_.notify_all();
    work_.notify_one();
    lock.lock();
  }
}

void Writer::run() {
  start();
  std::thread folder;
  if (log_) {
    folder = std::thread([this] {
      ::pthread_setname_np(::pthread_self(), "kovra-usage");
      run_folds();
    });
  }
  {
    std::lock_guard lock(mutex_);
    ready_ = true;
  }
  changed_.notify_all();
  // The group being taken; empty between groups.
  std::vector<Entry> batch;
  std::unique_lock lock(mutex_);
  // Whether the rows in the log are due in the table, and the folder free
  // to take them.
  const auto hand_over = [&] {
    // A flush or the end wants every row taken first.
    // Rows a failed fold kept wait for their time or more rows.
    return pending_rows_ > 0 && !fold_busy_ &&
           (((stopping_ || flushing_ > 0) && queue_.empty() && pending_pushed_ > 0) ||
            pending_rows_ >= options_.fold_rows || std::chrono::steady_clock::now() >= pending_since_ + options_.fold_every);
  };
  // The end waits for the rows pushed in this run alone.
  const auto ended = [&] { return stopping_ && queue_.empty() && pending_pushed_ == 0 && !fold_busy_; };
  for (;;) {
    // Rows the log's file did not take are tried again in time.
    const auto retry = [&] { return unlogged_rows_ > 0 && std::chrono::steady_clock::now() >= log_retry_at_; };
    const auto wake = [&] {
      return !queue_.empty() || !returned_.empty() || hand_over() || retry() || ended();
    };
    // Rows in the log wait for their time, or for the folder.
    std::optional<std::chrono::steady_clock::time_point> until;
    if (pending_rows_ > 0 && !fold_busy_) until = pending_since_ + options_.fold_every;
    if (unlogged_rows_ > 0) until = until ? std::min(*until, log_retry_at_) : log_retry_at_;
    if (until) {
      work_.wait_until(lock, *until, wake);
    } else {
      work_.wait(lock, wake);
    }
    if (!returned_.empty()) {
      // Rows a failed fold kept that its file lacked: before the rows
      // taken since, into the file.
      returned_.append(unlogged_);
      unlogged_.swap(returned_);
      std::string().swap(returned_);
      const auto returned = std::exchange(returned_rows_, 0);
      unlogged_rows_ += returned;
      log_retry_at_ = std::chrono::steady_clock::now();
      if (pending_rows_ == 0) pending_since_ = std::chrono::steady_clock::now();
      pending_rows_ += returned;
    }
    if (ended()) {
      // Once more into the file, kept rows it did not take yet.
      if (!unlogged_.empty()) {
        lock.unlock();
        log_rows({});
        lock.lock();
      }
      break;
    }
    std::size_t n = 0;
    if (!queue_.empty()) {
      // Rows arriving meanwhile share the group.
      work_.wait_for(lock, options_.gather, [&] {
        return stopping_ || flushing_ > 0 || queue_.size() >= options_.batch_rows;
      });
      // The log takes every row waiting; the table a group at a time.
      n = log_ ? queue_.size() : std::min(queue_.size(), options_.batch_rows);
      if (n == queue_.size()) {
        batch.swap(queue_);
      } else {
        batch.assign(std::make_move_iterator(queue_.begin()),
                     std::make_move_iterator(queue_.begin() + static_cast<std::ptrdiff_t>(n)));
        queue_.erase(queue_.begin(), queue_.begin() + static_cast<std::ptrdiff_t>(n));
      }
    }
    const auto untold = std::exchange(untold_, 0);
    lock.unlock();
    changed_.notify_all();
    if (untold > 0) log(LogLevel::Warn, "usage rows lost, the queue was full: " + std::to_string(untold));
    std::size_t lost = 0;
    std::size_t done = 0;
    bool pruned = true;
    if (n > 0 && log_) {
      // Not in the log, the rows still wait for the table with the others:
      // only an end of the application before then loses them.
      if (pending_rows_ == 0) pending_since_ = std::chrono::steady_clock::now();
      log_rows(batch);
      if (options_.logged) options_.logged(n);
      pending_rows_ += n;
      pending_pushed_ += n;
    } else if (log_ && !unlogged_.empty()) {
      log_rows({});
    } else if (n > 0) {
      std::vector<Row> rows;
      rows.reserve(n);
      std::vector<std::optional<std::int64_t>> places;
      places.reserve(n);
      for (const Entry& row : batch) places.push_back(rows.emplace_back(pending::view(row)).order);
      separate_places(places);
      for (std::size_t i = 0; i < n; ++i) rows[i].order = places[i];
      lost = write(rows);
      if (lost > 0) log(LogLevel::Warn, "usage rows not written: " + std::to_string(lost));
      pruned = prune(false);
      done = n;
    }
    batch.clear();
    // What a backlog grew the group's storage to is not kept.
    if (batch.capacity() > options_.batch_rows) std::vector<Entry>().swap(batch);
    lock.lock();
    if (lost > 0) last_failure_ = refusal("代理用量写入失败。");
    if (!pruned) last_failure_ = refusal("代理用量保留策略执行失败。");
    done_ += done;
    dropped_ += lost;
    if (hand_over()) {
      // The folder takes them; the next groups go to the log's other file.
      folding_unlogged_ = std::exchange(unlogged_, {});
      folding_unlogged_rows_ = std::exchange(unlogged_rows_, 0);
      pending_rows_ = 0;
      folding_pushed_ = std::exchange(pending_pushed_, 0);
      folding_file_ = log_->rotate();
      fold_busy_ = true;
      folds_.notify_one();
    }
    lock.unlock();
    changed_.notify_all();
    lock.lock();
  }
  folder_stopping_ = true;
  const auto untold = std::exchange(untold_, 0);
  // Rows kept for the next fold that the file could not take end with the
  // application.
  if (!unlogged_.empty()) {
    dropped_ += unlogged_rows_;
    unlogged_rows_ = 0;
  }
  lock.unlock();
  folds_.notify_one();
  if (folder.joinable()) folder.join();
  if (untold > 0) log(LogLevel::Warn, "usage rows lost, the queue was full: " + std::to_string(untold));
  // The file is left within its bound.
  if (!prune(true)) {
    lock.lock();
    last_failure_ = refusal("代理用量保留策略执行失败。");
  }
}

bool Writer::prune(bool last) {
  if (!connection_) return true;
  Connection& c = *connection_;
  const auto beyond = c.beyond(options_.kept_rows);
  const bool period = !c.pruned || std::chrono::steady_clock::now() - *c.pruned >= options_.prune_every;
  const bool due = !c.rows || beyond >= options_.prune_rows || (beyond > 0 && (last || period));
  if (!due) return true;
  // A failed step is tried again after the next group.
  const auto removed = c.prune_step(options_);
  if (!removed) {
    log(LogLevel::Warn, "usage pruning step undone");
    return false;
  }
  if (*removed > 0 && !c.give_back()) log(LogLevel::Warn, "usage database not compacted");
  return true;
}

Writer::Keeping Writer::keeping() const {
  std::lock_guard lock(mutex_);
  return Keeping{.log_failing = log_failing_,
                 .unsaved_rows = unlogged_rows_ + returned_rows_,
                 .lost_rows = dropped_ + turned_away_ + unreadable_,
                 .unreadable_rows = unreadable_,
                 .damaged_bytes = damaged_bytes_,
                 .log_refused = log_refused_};
}

Writer::Keeping& Writer::Keeping::operator+=(const Keeping& other) {
  log_failing = log_failing || other.log_failing;
  unsaved_rows += other.unsaved_rows;
  lost_rows += other.lost_rows;
  unreadable_rows += other.unreadable_rows;
  damaged_bytes += other.damaged_bytes;
  log_refused = log_refused || other.log_refused;
  return *this;
}

namespace {
// What summary()'s folds kept, by folder, for the process.
struct FoldedElsewhere {
  std::mutex mutex;
  std::map<std::filesystem::path, Writer::Keeping> by_folder;
};
FoldedElsewhere& folded_elsewhere_ones() {
  static FoldedElsewhere ones;
  return ones;
}
void tell_folded(const std::filesystem::path& directory, const Writer::Keeping& keeping) {
  if (!keeping.worth_telling()) return;
  auto& ones = folded_elsewhere_ones();
  std::lock_guard lock(ones.mutex);
  auto& told = ones.by_folder[directory.lexically_normal()];
  // Its rows were kept in memory by a writer that is gone: they count among
  // those it lost.
  told += Writer::Keeping{.lost_rows = keeping.lost_rows,
                          .unreadable_rows = keeping.unreadable_rows,
                          .damaged_bytes = keeping.damaged_bytes,
                          .log_refused = keeping.log_refused};
}
}  // namespace

Writer::Keeping folded_elsewhere(const std::filesystem::path& directory) {
  auto& ones = folded_elsewhere_ones();
  std::lock_guard lock(ones.mutex);
  const auto it = ones.by_folder.find(directory.lexically_normal());
  return it == ones.by_folder.end() ? Writer::Keeping{} : it->second;
}

std::optional<KovraError> Writer::last_failure() const {
  std::lock_guard lock(mutex_);
  return last_failure_;
}

bool Writer::connect() {
  if (connection_) return true;
  auto db = open(directory_);
  auto c = std::make_unique<Connection>();
  if (db) {
    // A commit appends to the write-ahead log and returns without waiting
    // for the disk: a row committed survives the application's end, and
    // only a power loss or a crash of the system may take the last
    // commits before a checkpoint with it (the file itself stays whole).
    // Where the log cannot be used the database keeps its rollback
    // journal. A statement's own undo record stays in memory: a group's
    // statements would otherwise write it to a file of its own.
    sqlite3_exec(db->get(), "PRAGMA journal_mode=WAL", nullptr, nullptr, nullptr);
    sqlite3_exec(db->get(), "PRAGMA synchronous=NORMAL", nullptr, nullptr, nullptr);
    sqlite3_exec(db->get(), "PRAGMA temp_store=MEMORY", nullptr, nullptr, nullptr);
    // A page cache of 256 KiB: a table at its bound is about 3 MiB, and a
    // fold that puts it in anew reads the pages beyond back from the
    // system's cache of the file, several hundred reads a fold, rather than
    // holding them all the time.
    sqlite3_exec(db->get(), "PRAGMA cache_size=-256", nullptr, nullptr, nullptr);

    c->begin = prepare(db->get(), "BEGIN IMMEDIATE");
    c->commit = prepare(db->get(), "COMMIT");
    c->rollback = prepare(db->get(), "ROLLBACK");
    c->count = prepare(db->get(), kCount);
    // Only this connection sees the table the kept rows are set aside in.
    sqlite3_exec(db->get(), kAside, nullptr, nullptr, nullptr);
    c->oldest_kept = prepare(db->get(), kOldestKept);
    c->older_up_to = prepare(db->get(), kOlderUpTo);
    c->prune_older = prepare(db->get(), kPruneOlder);
    c->set_aside = prepare(db->get(), kSetAside);
    c->put_back = prepare(db->get(), kPutBack);
    c->clear_aside = prepare(db->get(), kClearAside);
    c->pages = prepare(db->get(), kPages);
    c->free_pages = prepare(db->get(), kFreePages);
    c->has_key = prepare(db->get(), kHasKey);
    c->keys = prepare(db->get(), kKeys);
    c->newest_time = prepare(db->get(), kNewestTime);
    c->clear = prepare(db->get(), kClear);
    c->db = std::move(*db);
  }
  if (!c->db || !c->begin || !c->commit || !c->rollback || !c->count || !c->oldest_kept || !c->older_up_to ||
      !c->prune_older || !c->set_aside || !c->put_back || !c->clear_aside || !c->pages || !c->free_pages || !c->has_key ||
      !c->keys || !c->newest_time || !c->clear || !c->insert(1)) {
    return false;
  }
  connection_ = std::move(c);
  return true;
}

std::size_t Writer::write(std::span<const Row> rows, std::size_t* failed) {
  // Nothing to write to: these rows are lost; the next ones try again.
  if (!connect()) {
    if (failed) *failed += rows.size();
    return rows.size();
  }
  Connection& c = *connection_;
  std::vector<const Row*> pending;
  pending.reserve(rows.size());
  for (const auto& row : rows) pending.push_back(&row);
  // Rows given another place in the table; their addresses stay put.
  std::deque<Row> reordered;
  std::size_t lost = 0;
  bool retried = false;
  // Once a row was refused, the rest go a row a statement.
  bool alone = false;
  while (!pending.empty()) {
    std::size_t refused = 0;
    const auto outcome = c.transaction(pending, alone, options_, refused);
    if (outcome == Connection::Outcome::Written) break;
    if (outcome == Connection::Outcome::RowRefused) {
      alone = true;
      // Another row recorded in the same nanosecond holds its rowid: it goes
      // after every row there instead.
      if (pending[refused]->order) {
        Row& moved = reordered.emplace_back(*pending[refused]);
        moved.order.reset();
        pending[refused] = &moved;
        continue;
      }
      // That row alone is given up; the others go in without it.
      ++lost;
      pending.erase(pending.begin() + static_cast<std::ptrdiff_t>(refused));
      continue;
    }
    // Once more as a whole (a moment's lock or a full disk may have passed);
    // then these rows are lost, and the writer goes on with the next ones
    // on a fresh connection.
    if (retried) {
      lost += pending.size();
      if (failed) *failed += pending.size();
      connection_.reset();
      break;
    }
    retried = true;
  }
  return lost;
}

Result<Summary> summary(const std::filesystem::path& directory) {
  // Rows an earlier run left in the log, that no writer holds now, go into
  // the table first.
  if (pending::left_in(directory)) {
    Writer writer(directory);
    writer.settle();
    tell_folded(directory, writer.keeping());
  } else if (pending::refused_in(directory)) {
    tell_folded(directory, Writer::Keeping{.log_refused = true});
  }
  auto db = open(directory);
  if (!db) return db.error();
  Summary out;
  {
    auto totals = prepare(db->get(), kTotals);
    if (totals) sqlite3_bind_int64(totals.get(), 1, static_cast<sqlite3_int64>(kKeptRows));
    if (!totals || sqlite3_step(totals.get()) != SQLITE_ROW) return refusal("代理用量查询失败。");
    bool bad = false;
    const auto get = [&](int i) { return column<std::uint64_t>(totals.get(), i, bad).value_or(0); };
    out.requests = get(0);
    out.input_tokens = get(1);
    out.output_tokens = get(2);
    out.cache_read_tokens = get(3);
    out.cache_write_tokens = get(4);
    out.estimated_usd = sqlite3_column_double(totals.get(), 5);
    out.unpriced_requests = get(6);
    if (bad) return refusal("代理用量查询失败。");
  }
  auto recent = prepare(db->get(), kRecent);
  if (!recent) return refusal("代理记录读取失败。");
  sqlite3_stmt* s = recent.get();
  sqlite3_bind_int64(s, 1, static_cast<sqlite3_int64>(kKeptRows));
  for (;;) {
    const int rc = sqlite3_step(s);
    if (rc == SQLITE_DONE) break;
    if (rc != SQLITE_ROW) return refusal("代理记录格式无效。");
    bool bad = false;
    const auto text = [&](int i) {
      const auto* p = reinterpret_cast<const char*>(sqlite3_column_text(s, i));
      return p ? std::string(p, static_cast<std::size_t>(sqlite3_column_bytes(s, i))) : std::string();
    };
    UsageRow row;
    row.time = text(0);
    row.client = text(1);
    row.provider = text(2);
    row.model = text(3);
    const auto status = column<std::uint16_t>(s, 4, bad);
    row.status = status.value_or(0);
    row.input_tokens = column<std::uint32_t>(s, 5, bad);
    row.output_tokens = column<std::uint32_t>(s, 6, bad);
    row.cache_read_tokens = column<std::uint32_t>(s, 7, bad);
    row.cache_write_tokens = column<std::uint32_t>(s, 8, bad);
    if (sqlite3_column_type(s, 9) == SQLITE_INTEGER) {
      row.estimated_usd = static_cast<double>(sqlite3_column_int64(s, 9)) / 1e9;
    } else if (sqlite3_column_type(s, 9) != SQLITE_NULL) {
      bad = true;
    }
    row.complete = sqlite3_column_int64(s, 10) != 0;
    if (bad || !status) return refusal("代理记录格式无效。");
    out.recent.push_back(std::move(row));
  }
  return out;
}

}  // namespace kovra_app::local_proxy::usage
