// The usage store over a table far beyond the rows it keeps, as a restore,
// a copy or an older build leaves it: for each size, a usage.sqlite of that
// many rows (rowids in the order of their times, keys as providers give
// them), then
//
//   - the status figures read from it as it was found;
//   - a writer given one row and flushed (the figures asked for), then
//     ended (the application quits): the time of each, the rows left after
//     each, and their sum per row removed;
//   - the file's size before and after, and the figures read again.
//
//   kovra_usage_prune [ROWS...]      (default: 100000 300000 1000000)
//
// Pruning linear in the rows removed shows as about the same time per row
// removed at every size.
#include <sqlite3.h>

#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "app/local_proxy/usage.h"

namespace usage = kovra_app::local_proxy::usage;
namespace fs = std::filesystem;

namespace {

using Clock = std::chrono::steady_clock;

double since(Clock::time_point start) { return std::chrono::duration<double>(Clock::now() - start).count(); }

void check(int rc, sqlite3* db, const char* what) {
  if (rc == SQLITE_OK || rc == SQLITE_DONE || rc == SQLITE_ROW) return;
  std::fprintf(stderr, "%s: %s\n", what, sqlite3_errmsg(db));
  std::exit(1);
}

// `rows` rows an older build recorded one a second from 2025-01-01, in one
// transaction.
void seed(const fs::path& file, std::size_t rows) {
  sqlite3* db = nullptr;
  check(sqlite3_open(file.c_str(), &db), db, "open");
  check(sqlite3_exec(db,
                     "CREATE TABLE requests (id TEXT PRIMARY KEY, time TEXT NOT NULL, client TEXT NOT NULL, "
                     "provider TEXT NOT NULL, model TEXT NOT NULL, status INTEGER NOT NULL, input INTEGER, output "
                     "INTEGER, cache_read INTEGER, cache_write INTEGER, nano_usd INTEGER, complete INTEGER NOT "
                     "NULL);BEGIN",
                     nullptr, nullptr, nullptr),
        db, "schema");
  sqlite3_stmt* insert = nullptr;
  check(sqlite3_prepare_v2(db, "INSERT INTO requests VALUES (?1,?2,'opencode','chat','bench-model',200,1000,200,100,0,1300000,1)",
                           -1, &insert, nullptr),
        db, "prepare");
  std::mt19937_64 random(7);
  static constexpr char kHex[] = "0123456789abcdef";
  constexpr std::int64_t kStart = 1'735'689'600;  // 2025-01-01T00:00:00Z
  for (std::size_t i = 0; i < rows; ++i) {
    std::string key = "chatcmpl-";
    for (int w = 0; w < 2; ++w) {
      auto bits = random();
      for (int d = 0; d < 16; ++d, bits >>= 4) key += kHex[bits & 15];
    }
    const std::time_t t = kStart + static_cast<std::int64_t>(i);
    std::tm tm{};
    gmtime_r(&t, &tm);
    char time[40];
    std::strftime(time, sizeof time, "%Y-%m-%dT%H:%M:%S+00:00", &tm);
    sqlite3_bind_text(insert, 1, key.c_str(), -1, SQLITE_TRANSIENT);
    sqlite3_bind_text(insert, 2, time, -1, SQLITE_TRANSIENT);
    check(sqlite3_step(insert), db, "insert");
    sqlite3_reset(insert);
  }
  sqlite3_finalize(insert);
  check(sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr), db, "commit");
  sqlite3_close(db);
}

std::int64_t count_rows(const fs::path& file) {
  sqlite3* db = nullptr;
  check(sqlite3_open_v2(file.c_str(), &db, SQLITE_OPEN_READONLY, nullptr), db, "open");
  sqlite3_stmt* s = nullptr;
  check(sqlite3_prepare_v2(db, "SELECT COUNT(*) FROM requests", -1, &s, nullptr), db, "count");
  check(sqlite3_step(s), db, "count");
  const auto n = sqlite3_column_int64(s, 0);
  sqlite3_finalize(s);
  sqlite3_close(db);
  return n;
}

// The database's files (with its write-ahead log), in MB.
double megabytes(const fs::path& dir) {
  std::uintmax_t bytes = 0;
  for (const char* name : {"usage.sqlite", "usage.sqlite-wal"}) {
    std::error_code ec;
    const auto size = fs::file_size(dir / name, ec);
    if (!ec) bytes += size;
  }
  return static_cast<double>(bytes) / 1e6;
}

double figures(const fs::path& dir) {
  const auto start = Clock::now();
  const auto summary = usage::summary(dir);
  const double seconds = since(start);
  if (!summary) {
    std::fprintf(stderr, "summary: %s\n", summary.error().message().c_str());
    std::exit(1);
  }
  return seconds;
}

// A reply's row, recorded now: newer than every row found.
usage::Entry one_row() {
  kovra_core::settings::LocalProvider provider;
  provider.id = "chat";
  usage::TokenUsage used;
  used.response_id = "chatcmpl-after";
  return usage::entry("opencode", provider, 200, used, std::nullopt, true);
}

void run(const fs::path& root, std::size_t rows) {
  const auto seeded = root / ("seed-" + std::to_string(rows) + ".sqlite");
  seed(seeded, rows);
  const auto dir = root / ("store-" + std::to_string(rows));
  fs::create_directories(dir);
  fs::copy_file(seeded, dir / "usage.sqlite", fs::copy_options::overwrite_existing);
  fs::remove(seeded);
  const double found_mb = megabytes(dir);
  const double figures_found = figures(dir);
  double flushed = 0, ended = 0;
  std::int64_t after_flush = 0;
  {
    std::optional<usage::Writer> writer(std::in_place, dir);
    const auto start = Clock::now();
    writer->push(one_row());
    writer->flush();
    flushed = since(start);
    after_flush = count_rows(dir / "usage.sqlite");
    const auto quit = Clock::now();
    writer.reset();
    ended = since(quit);
  }
  const auto left = count_rows(dir / "usage.sqlite");
  const double figures_after = figures(dir);
  const double removed = static_cast<double>(rows + 1) - static_cast<double>(left);
  std::printf(
      "rows %8zu: figures %7.3f s | flush %8.3f s, %8lld left | end %8.3f s, %6lld left | "
      "%7.3f us per row removed | file %6.1f -> %5.1f MB | figures after %6.4f s\n",
      rows, figures_found, flushed, static_cast<long long>(after_flush), ended, static_cast<long long>(left),
      removed > 0 ? (flushed + ended) * 1e6 / removed : 0.0, found_mb, megabytes(dir), figures_after);
  std::fflush(stdout);
  fs::remove_all(dir);
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::size_t> sizes;
  for (int i = 1; i < argc; ++i) sizes.push_back(std::strtoul(argv[i], nullptr, 10));
  if (sizes.empty()) sizes = {100'000, 300'000, 1'000'000};
  const auto root = fs::temp_directory_path() / ("kovra-usage-prune-" + std::to_string(getpid()));
  fs::create_directories(root);
  for (const auto rows : sizes) run(root, rows);
  fs::remove_all(root);
  return 0;
}
