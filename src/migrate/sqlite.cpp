/*
 * Finds the databases of a Codex home that may hold conversation rows and reads which provider
 * each row names. scan_provider_rows() opens one database read-only, checks which tables and
 * columns exist, and has read_rows() add to one shared list of entries and one shared map of
 * counts. The counts cover rows already on the target, while the entries hold only those that
 * differ from it.
 */
#include "migrate/sqlite.h"

#include <algorithm>

#include "core/encoding.h"
#include "migrate/walk.h"

namespace kovra_migrate::sqlite {

namespace fs = std::filesystem;
using transaction::plan::Value;

namespace {

// A folder that cannot be opened adds nothing, and an error part way through keeps the paths found
// so far.
void add_matching(const fs::path& dir, bool state, std::vector<fs::path>& out) {
  std::error_code ec;
  fs::directory_iterator it(dir, ec);
  if (ec) return;
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) return;
    const std::string name = kovra_core::encoding::utf8_lossy(it->path().filename().native());
    // 13 is the length of "state_" plus ".sqlite", so "state_.sqlite" just passes. Case matters:
    // "State_1.sqlite" is left out.
    const bool take = state ? (name.starts_with("state_") && name.ends_with(".sqlite") && name.size() >= 13)
                            : (name.ends_with(".db") || name.ends_with(".sqlite"));
    if (take) out.push_back(it->path());
  }
}

bool contains(const std::vector<std::string>& names, const char* name) {
  return std::find(names.begin(), names.end(), name) != names.end();
}

// Reads one table's rows into the entries and counts; rows with other types
// are skipped, a failing step ends the table.
void read_rows(db::Stmt& stmt, const fs::path& database, const std::string& table, const char* key_column,
               bool with_host, const std::string& target, std::vector<SqliteEntry>& entries,
               ProviderCounts& counts) {
  for (;;) {
    if (stmt.step() != SQLITE_ROW) return;
    // SQLite can store a value of another type in a text column, so types are checked row by row
    // before the text is read. A row with a NULL id is neither counted nor listed.
    if (stmt.type(0) != SQLITE_TEXT) continue;
    const int provider_type = stmt.type(1);
    if (provider_type != SQLITE_TEXT && provider_type != SQLITE_NULL) continue;
    if (with_host && stmt.type(2) != SQLITE_TEXT) continue;
    std::optional<std::string> provider;
    if (provider_type == SQLITE_TEXT) provider = stmt.text(1);
    counts[provider ? *provider : std::string(kMissingProvider)] += 1;
    // A NULL provider never equals the target, so such a row is listed as well as counted under
    // kMissingProvider.
    if (provider && *provider == target) continue;
    SqliteEntry e;
    e.database = database;
    e.table = table;
    e.key.emplace_back(key_column, Value(stmt.text(0)));
    // With a host the key has two parts, which keeps rows of one thread under two hosts apart.
    if (with_host) e.key.emplace_back("host_id", Value(stmt.text(2)));
    e.provider = std::move(provider);
    entries.push_back(std::move(e));
  }
}

}  // namespace

std::vector<fs::path> provider_databases(const fs::path& codex_home) {
  std::vector<fs::path> out;
  add_matching(codex_home, true, out);
  add_matching(codex_home / "sqlite", false, out);
  sort_paths(out);
  return out;
}

bool has_table(const db::Db& db, const std::string& table) {
  auto stmt = db::Stmt::prepare(db, "SELECT count(*) FROM sqlite_master WHERE type='table' AND name=?1");
  // A failure at any of these steps reads as "no such table", and the caller then skips that
  // table.
  if (!stmt.ok() || !stmt->bind_text(1, table) || stmt->step() != SQLITE_ROW) return false;
  return stmt->integer(0) > 0;
}

std::vector<std::string> columns(const db::Db& db, const std::string& table) {
  std::vector<std::string> out;
  auto stmt = db::Stmt::prepare(db, "PRAGMA table_info(" + table + ")");
  if (!stmt.ok()) return out;
  while (stmt->step() == SQLITE_ROW) {
    if (stmt->type(1) == SQLITE_TEXT) out.push_back(stmt->text(1));
  }
  return out;
}

kovra_core::Result<std::pair<std::vector<SqliteEntry>, ProviderCounts>> scan_provider_rows(
    const fs::path& database, const std::string& target) {
  db::Db db = KOVRA_TRY(db::Db::open_read_only(database));
  std::vector<SqliteEntry> entries;
  ProviderCounts counts;
  // Checked before the SELECT, because preparing it against a missing table or column would fail
  // and turn the whole database into an error.
  if (has_table(db, "threads") && contains(columns(db, "threads"), "model_provider")) {
    db::Stmt stmt = KOVRA_TRY(db::Stmt::prepare(db, "SELECT id, model_provider FROM threads"));
    read_rows(stmt, database, "threads", "id", false, target, entries, counts);
  }
  if (has_table(db, "local_thread_catalog")) {
    const std::vector<std::string> cols = columns(db, "local_thread_catalog");
    if (contains(cols, "model_provider") && contains(cols, "thread_id")) {
      const bool host = contains(cols, "host_id");
      // Without a host_id column the third column is a filler that read_rows() neither checks nor
      // stores. A failure here returns the error without the rows already read from threads, so
      // scan() counts the database as unreadable.
      db::Stmt stmt = KOVRA_TRY(db::Stmt::prepare(
          db, host ? "SELECT thread_id, model_provider, host_id FROM local_thread_catalog"
                   : "SELECT thread_id, model_provider, '' FROM local_thread_catalog"));
      read_rows(stmt, database, "local_thread_catalog", "thread_id", host, target, entries, counts);
    }
  }
  return std::make_pair(std::move(entries), std::move(counts));
}

}  // namespace kovra_migrate::sqlite
