/*
 * Finds the SQLite index databases below a home folder, reads the provider stored for each local
 * thread, and plans and applies changes to single cells. `catalog` gathers rows through
 * `list_databases` and `read_database`, while `Attached` joins the chosen databases on one
 * connection under short aliases. `provider_cells`, `model_cells` and `history_cells` only plan:
 * each `Cell` names its alias, table, column and key, with the value before and after.
 * `apply_cells` writes those cells and opens no transaction itself, so the caller brackets it with
 * `begin` and then `commit` or `rollback`. The `before` value ties the steps together, since a
 * cell that no longer holds it stops the write.
 */
#include "migrate/recover/indexes.h"

#include <sys/stat.h>

#include <algorithm>

#include "core/encoding.h"
#include "migrate/walk.h"

namespace kovra_migrate::recover::indexes {

namespace fs = std::filesystem;
using kovra_core::ErrorCode;
using kovra_core::KovraError;
using kovra_core::Result;

namespace {

KovraError ambiguous(std::string message) { return KovraError(ErrorCode::ConfigAmbiguous, std::move(message)); }

// Takes the message from the connection's most recent failure, so call it before another statement
// runs on the same connection and replaces that message.
KovraError db_error(const db::Db& db) { return ambiguous(db.last_error()); }

// Compares whole path components, not characters, so `/a/bc` does not count as being under `/a/b`.
// A path equal to `root` counts as under it. The comparison is purely textual, so the caller
// resolves links and `..` in `path` first.
bool under(const fs::path& root, const fs::path& path) {
  auto r = root.begin();
  auto p = path.begin();
  for (; r != root.end(); ++r, ++p) {
    // A root written with a trailing slash iterates with an empty last component: `/a/` gives `/`,
    // `a` and an empty one. Without this break, `/a/x` would fail to match it.
    if (r->empty() && std::next(r) == root.end()) break;
    if (p == path.end() || *r != *p) return false;
  }
  return true;
}

// Lists the direct children only, in whatever order the file system gives them; `list_databases`
// sorts the combined result.
Result<std::vector<fs::path>> entries(const fs::path& dir) {
  std::vector<fs::path> out;
  std::error_code ec;
  fs::directory_iterator it(dir, ec);
  if (ec) return KovraError::io(ec);
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) return KovraError::io(ec);
    out.push_back(it->path());
  }
  return out;
}

// Binds key part `i` to parameter `?i+1`, the numbering `where_keys` writes. The two must change
// together, and any further parameters of a statement must be numbered after the key.
bool bind_key(db::Stmt& stmt, const std::vector<KeyPair>& key) {
  for (std::size_t i = 0; i < key.size(); ++i) {
    if (!stmt.bind(static_cast<int>(i + 1), key[i].second)) return false;
  }
  return true;
}

std::string upper(std::string s) {
  // The cast to `unsigned char` is required: `toupper` has undefined behaviour for negative
  // values, which a plain `char` can hold for non-ASCII bytes.
  for (char& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return s;
}

// One database of the catalogue; an error leaves it out.
Result<void> read_database(const fs::path& home, const fs::path& database, std::vector<ProviderRow>& rows) {
  db::Db db = KOVRA_TRY(db::Db::open_read_only(database));
  struct Table {
    const char* name;
    const char* key;
  };
  for (const Table& t : {Table{"threads", "id"}, Table{"local_thread_catalog", "thread_id"}}) {
    const std::set<std::string> columns = KOVRA_TRY(cols(db, "main", t.name));
    // A table that does not exist yields an empty column set, so absent tables and tables without
    // these columns are skipped, not treated as errors.
    if (!columns.contains(t.key) || !columns.contains("model_provider")) continue;
    const bool host = columns.contains("host_id");
    // Absent columns are replaced by constants, so the result has the same four columns for either
    // table and schema: key, provider, host, rollout path. The empty host constant is text, which
    // lets it pass the type check below.
    const std::string rollout =
        std::string(t.name) == "threads" && columns.contains("rollout_path") ? "rollout_path" : "NULL";
    const std::string sql = "SELECT " + db::quote(t.key) + ",model_provider," + (host ? "host_id" : "''") + "," +
                            rollout + " FROM " + db::quote(t.name) + " " +
                            (host ? "WHERE host_id='local' OR host_id=''" : "");
    auto stmt = db::Stmt::prepare(db, sql);
    if (!stmt.ok()) return db_error(db);
    if (stmt->parameter_count() != 0) return ambiguous("unexpected parameters");
    std::set<std::pair<std::string, std::string>> seen;
    for (;;) {
      const int rc = stmt->step();
      if (rc == SQLITE_DONE) break;
      if (rc != SQLITE_ROW) return db_error(db);
      // Key and host must be text, while provider and rollout path may also be NULL. Any other
      // type rejects the whole database, because a converted key or `before` value might not match
      // the stored cell later.
      if (stmt->type(0) != SQLITE_TEXT || (stmt->type(1) != SQLITE_TEXT && stmt->type(1) != SQLITE_NULL) ||
          stmt->type(2) != SQLITE_TEXT || (stmt->type(3) != SQLITE_TEXT && stmt->type(3) != SQLITE_NULL)) {
        return ambiguous("unexpected value type");
      }
      ProviderRow row;
      row.database = database;
      row.table = t.name;
      row.thread_id = stmt->text(0);
      const std::string host_id = stmt->text(2);
      // With a `host_id` column the same thread may appear once for `local` and once for the empty
      // host. Without one, the host is constant and a repeated thread id is refused, since its key
      // would select two rows.
      if (!seen.emplace(row.thread_id, host_id).second) return ambiguous("duplicate key");
      row.key.emplace_back(t.key, SqlValue(row.thread_id));
      if (host) row.key.emplace_back("host_id", SqlValue(host_id));
      if (stmt->type(1) == SQLITE_TEXT) row.provider = stmt->text(1);
      if (stmt->type(3) == SQLITE_TEXT) {
        const std::string text = stmt->text(3);
        if (!text.empty()) {
          std::error_code ec;
          // A relative path is taken from `home`; an absolute one replaces `home` in the join.
          // `canonical` needs the file to exist and resolves links, so the test that follows sees
          // the real location. When either step fails the row is kept, just without a rollout
          // path.
          const fs::path canonical = fs::canonical(home / fs::path(text), ec);
          if (!ec && under(home, canonical)) row.rollout_path = canonical;
        }
      }
      rows.push_back(std::move(row));
    }
  }
  return kovra_core::ok();
}

}  // namespace

// With `history` set, only `thread_history_*.sqlite` files directly in `home` are returned.
// Otherwise the result is `state_*.sqlite` from `home` plus the `.db` and `.sqlite` files in its
// `sqlite` folder. One matching file that is refused fails the whole listing.
Result<std::vector<fs::path>> list_databases(const fs::path& home, bool history) {
  std::vector<fs::path> out;
  const std::string prefix = history ? "thread_history_" : "state_";
  for (const fs::path& path : KOVRA_TRY(entries(home))) {
    const std::string name = kovra_core::encoding::utf8_lossy(path.filename().native());
    // The name is tested before the checks below, so an unrelated file or link in `home` cannot
    // make the listing fail.
    if (!name.starts_with(prefix) || !name.ends_with(".sqlite")) continue;
    KOVRA_TRY(files::safe(home, path));
    struct stat st {};
    // `lstat` does not follow links, so a symbolic link is reported as a link and refused by the
    // regular-file test, even when its target is a regular file.
    if (::lstat(path.c_str(), &st) != 0) return KovraError::last_os_error();
    if (!S_ISREG(st.st_mode)) return ambiguous("本地索引不是普通文件。");
    out.push_back(path);
  }
  const fs::path folder = home / "sqlite";
  KOVRA_TRY(files::safe(home, folder));
  std::error_code ec;
  const fs::file_status folder_status = fs::status(folder, ec);
  if (!history && !ec && fs::exists(folder_status)) {
    for (const fs::path& path : KOVRA_TRY(entries(folder))) {
      const std::string ext = path.extension().native();
      if (ext != ".db" && ext != ".sqlite") continue;
      KOVRA_TRY(files::safe(home, path));
      out.push_back(path);
    }
  }
  sort_paths(out);
  return out;
}

// Column 1 of `table_info` is the column name. SQLite returns no rows for an unknown table, so the
// result is then an empty set and callers test for the columns they need.
Result<std::set<std::string>> cols(const db::Db& db, const std::string& schema, const std::string& table) {
  auto stmt = db::Stmt::prepare(db, "PRAGMA " + db::quote(schema) + ".table_info(" + db::quote(table) + ")");
  if (!stmt.ok()) return db_error(db);
  std::set<std::string> out;
  for (;;) {
    const int rc = stmt->step();
    if (rc == SQLITE_DONE) break;
    if (rc != SQLITE_ROW || stmt->type(1) != SQLITE_TEXT) return db_error(db);
    out.insert(stmt->text(1));
  }
  return out;
}

Result<Catalog> catalog(const fs::path& home, RecoverReport& report) {
  Catalog c;
  for (const fs::path& database : KOVRA_TRY(list_databases(home, false))) {
    // Rows go into a fresh vector and reach the catalogue only after the whole database was read.
    // A failure halfway, such as a duplicate key in the second table, therefore leaves no partial
    // rows behind.
    std::vector<ProviderRow> rows;
    if (read_database(home, database, rows).ok()) {
      for (ProviderRow& r : rows) c.rows.push_back(std::move(r));
    } else {
      report.issue(kovra_core::encoding::utf8_lossy(database.native()), "UNREADABLE_INDEX",
                   "某个本地会话索引无法读取，已保留该索引并继续处理其他记录。");
      c.unreadable = true;
    }
  }
  c.history_databases = KOVRA_TRY(list_databases(home, true));
  return c;
}

// Uses `IS` rather than `=` so that a NULL key value would match too. A key of `id` and `host_id`
// gives `"id" IS ?1 AND "host_id" IS ?2`. Names are placed between quotes without escaping, so
// they must be fixed column names like those used here.
std::string where_keys(const std::vector<KeyPair>& key) {
  std::string out;
  for (std::size_t i = 0; i < key.size(); ++i) {
    if (i > 0) out += " AND ";
    out += "\"" + key[i].first + "\" IS ?" + std::to_string(i + 1);
  }
  return out;
}

// Percent-encodes every byte outside the listed set, because `?`, `#` and `%` have a meaning in a
// URI. `/a b` becomes `file:/a%20b?mode=rw`: the space is 0x20, so its halves 2 and 0 pick the two
// hex digits. `mode=rw` makes a missing file an error instead of creating an empty database.
std::string attach_uri(const fs::path& path) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out = "file:";
  for (const char ch : path.native()) {
    const auto c = static_cast<unsigned char>(ch);
    if (std::isalnum(c) || c == '-' || c == '.' || c == '_' || c == '~' || c == '/') {
      out += ch;
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 15];
    }
  }
  return out + "?mode=rw";
}

Result<Attached> Attached::open(const fs::path& home, const std::set<fs::path>& databases) {
  Attached a;
  // The main database is an empty in-memory one; the real files are attached to it so that one
  // transaction spans them. `SQLITE_OPEN_URI` is needed for `ATTACH` to read the `file:` form as a
  // URI.
  a.db_ = KOVRA_TRY(db::Db::open(":memory:", SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_URI));
  std::size_t n = 0;
  for (const fs::path& path : databases) {
    KOVRA_TRY(files::safe(home, path));
    std::error_code ec;
    if (!fs::is_regular_file(fs::status(path, ec)) || ec) return ambiguous("index database is gone");
    // Aliases are `d0`, `d1` and so on in the set's path order. They are valid only for this
    // connection, so cells built from them must be applied through the same `Attached`.
    const std::string alias = "d" + std::to_string(n++);
    db::Stmt stmt = KOVRA_TRY(db::Stmt::prepare(a.db_, "ATTACH DATABASE ?1 AS " + db::quote(alias)));
    if (!stmt.bind_text(1, attach_uri(path)) || stmt.step() != SQLITE_DONE) return db_error(a.db_);
    a.aliases_.emplace(path, alias);
  }
  return a;
}

Result<void> Attached::begin() {
  // `IMMEDIATE` takes the write locks at the start instead of at the first update. A competing
  // writer thus shows up here, before any cell has been touched.
  if (!db_.exec("BEGIN IMMEDIATE").ok()) return db_error(db_);
  return kovra_core::ok();
}

Result<void> Attached::commit() {
  if (!db_.exec("COMMIT").ok()) return db_error(db_);
  return kovra_core::ok();
}

// The result is dropped because SQLite reports an error when no transaction is open, which can
// happen if a failed statement already ended it.
void Attached::rollback() { (void)db_.exec("ROLLBACK"); }

std::vector<Cell> provider_cells(const std::map<fs::path, std::string>& aliases, const std::vector<ProviderRow>& rows,
                                 const std::string& target) {
  std::vector<Cell> out;
  for (const ProviderRow& row : rows) {
    // A NULL provider is not equal to the target, so it is planned as a change with NULL as its
    // `before`.
    if (row.provider && *row.provider == target) continue;
    Cell c;
    // `at` throws when the row's database has no alias, so every database named in `rows` must be
    // attached first.
    c.alias = aliases.at(row.database);
    c.table = row.table;
    c.column = "model_provider";
    c.key = row.key;
    c.before = row.provider ? SqlValue(*row.provider) : SqlValue();
    c.after = SqlValue(target);
    out.push_back(std::move(c));
  }
  return out;
}

// Returns a value only when exactly one row matches. `nullopt` covers an error, no row and several
// rows, whereas a stored NULL comes back as a `SqlValue`, so callers can tell the two apart.
std::optional<SqlValue> read_cell(const db::Db& db, const std::string& alias, const std::string& table,
                                  const std::string& column, const std::vector<KeyPair>& key) {
  auto stmt = db::Stmt::prepare(db, "SELECT " + db::quote(column) + " FROM " + db::quote(alias) + "." +
                                        db::quote(table) + " WHERE " + where_keys(key));
  if (!stmt.ok() || !bind_key(*stmt, key) || stmt->step() != SQLITE_ROW) return std::nullopt;
  SqlValue v = stmt->value(0);
  if (stmt->step() != SQLITE_DONE) return std::nullopt;
  return v;
}

// Plans `model` as the given name and `reasoning_effort` as NULL for rows of `threads`. Without a
// model there is nothing to plan. Any unsuitable column or value returns the code in place of all
// cells, so a partial plan is never handed back.
CellsOrCode model_cells(const Attached& attached, const std::vector<ProviderRow>& rows,
                        const std::optional<std::string>& model) {
  const std::string refused = "UNSUPPORTED_MODEL_SCHEMA";
  std::vector<Cell> out;
  if (!model) return out;
  const db::Db& db = attached.connection();
  for (const ProviderRow& row : rows) {
    if (row.table != "threads") continue;
    const std::string& alias = attached.aliases().at(row.database);
    struct Column {
      std::string type;
      bool not_null = false;
    };
    std::map<std::string, Column> schema;
    auto info = db::Stmt::prepare(db, "PRAGMA " + db::quote(alias) + ".table_info(threads)");
    if (!info.ok()) return refused;
    for (;;) {
      const int rc = info->step();
      if (rc == SQLITE_DONE) break;
      if (rc != SQLITE_ROW) return refused;
      schema[info->text(1)] = Column{info->text(2), info->integer(3) != 0};
    }
    for (const char* name : {"model", "reasoning_effort"}) {
      const auto it = schema.find(name);
      if (it == schema.end()) continue;
      // An empty `SqlValue` stands for NULL and has variant index 0, which the checks below rely
      // on.
      const SqlValue wanted = std::string(name) == "model" ? SqlValue(*model) : SqlValue();
      const std::string type = upper(it->second.type);
      // The declared type is searched without regard to case, so `varchar(20)` passes through
      // `CHAR`, while an empty or `INTEGER` type is refused.
      if (type.find("TEXT") == std::string::npos && type.find("CHAR") == std::string::npos &&
          type.find("CLOB") == std::string::npos) {
        return refused;
      }
      // A NOT NULL `reasoning_effort` could not take the planned NULL, so it is refused here
      // rather than failing during the update.
      if (wanted.index() == 0 && it->second.not_null) return refused;
      auto stmt = db::Stmt::prepare(db, "SELECT " + db::quote(name) + " FROM " + db::quote(alias) +
                                            ".threads WHERE " + where_keys(row.key));
      if (!stmt.ok() || !bind_key(*stmt, row.key) || stmt->step() != SQLITE_ROW) return refused;
      const SqlValue current = stmt->value(0);
      if (stmt->step() != SQLITE_DONE) return refused;
      if (current.index() != 0 && !std::holds_alternative<std::string>(current)) return refused;
      if (current == wanted) continue;
      out.push_back(Cell{alias, row.table, name, row.key, current, wanted, false});
    }
  }
  return out;
}

// Recomputes stored byte offsets of one thread from the record ordinal beside each, not from the
// old offset. If ordinal 7 spans bytes 400 to 520 and the rewrite only lengthens the first line by
// 6, its start becomes 406 and its end 526. The result is either all cells or one refusal code.
CellsOrCode history_cells(const Attached& attached, const std::vector<fs::path>& history, const std::string& thread_id,
                          const files::Durable& durable, const files::Session& session) {
  struct Kind {
    const char* table;
    const char* offset;
    const char* ordinal;
    bool end;
  };
  // `end` chooses which edge of the record the offset column holds: false for its first byte, true
  // for the position just after it.
  static constexpr Kind kKinds[] = {
      {"thread_turns", "rollout_byte_offset", "rollout_ordinal", false},
      {"thread_turns", "rollout_end_byte_offset", "rollout_end_ordinal", true},
      {"thread_history_projection_state", "next_rollout_byte_offset", "next_rollout_ordinal", false},
  };
  const db::Db& db = attached.connection();
  std::vector<Cell> out;
  for (const fs::path& database : history) {
    const auto found = attached.aliases().find(database);
    if (found == attached.aliases().end()) return std::string("UNREADABLE_INDEX");
    const std::string& alias = found->second;
    for (const Kind& k : kKinds) {
      auto columns = cols(db, alias, k.table);
      if (!columns.ok()) return std::string("UNREADABLE_INDEX");
      if (!columns->contains("thread_id") || !columns->contains(k.offset)) continue;
      const std::string from = db::quote(alias) + "." + db::quote(k.table);
      // Without ordinals there is no way to tell which record an offset belongs to. That is
      // acceptable only if the thread has no stored offsets or the rewrite moves none; otherwise
      // the schema is refused.
      if (!columns->contains(k.ordinal)) {
        auto stmt = db::Stmt::prepare(db, "SELECT count(*) FROM " + from + " WHERE thread_id=?1 AND " +
                                              db::quote(k.offset) + " IS NOT NULL");
        if (!stmt.ok() || !stmt->bind_text(1, thread_id) || stmt->step() != SQLITE_ROW) {
          return std::string("UNREADABLE_INDEX");
        }
        if (stmt->integer(0) >= 1 && session.offsets_changed()) return std::string("UNSUPPORTED_HISTORY_SCHEMA");
        continue;
      }
      // The rowid serves as the update key, so the table's own primary key need not be known. A
      // table without rowids fails to prepare and is refused as an unsupported schema.
      auto stmt = db::Stmt::prepare(db, "SELECT rowid," + db::quote(k.ordinal) + "," + db::quote(k.offset) +
                                            " FROM " + from + " WHERE thread_id=?1 ORDER BY rowid");
      if (!stmt.ok()) return std::string("UNSUPPORTED_HISTORY_SCHEMA");
      if (!stmt->bind_text(1, thread_id)) return std::string("UNREADABLE_INDEX");
      for (;;) {
        const int rc = stmt->step();
        if (rc == SQLITE_DONE) break;
        if (rc != SQLITE_ROW) return std::string("UNSUPPORTED_HISTORY_SCHEMA");
        const int t0 = stmt->type(0), t1 = stmt->type(1), t2 = stmt->type(2);
        if (t0 != SQLITE_INTEGER || (t1 != SQLITE_INTEGER && t1 != SQLITE_NULL) ||
            (t2 != SQLITE_INTEGER && t2 != SQLITE_NULL)) {
          return std::string("UNSUPPORTED_HISTORY_SCHEMA");
        }
        if (t1 == SQLITE_NULL && t2 == SQLITE_NULL) continue;
        const std::int64_t rowid = stmt->integer(0);
        // An offset without an ordinal cannot be placed, and gaps in the file's ordinals make the
        // lookup unreliable. The reverse case is accepted: an ordinal with a NULL offset gets its
        // offset filled in.
        if (t1 == SQLITE_NULL || stmt->integer(1) < 0 || (t2 == SQLITE_INTEGER && stmt->integer(2) < 0) ||
            !durable.contiguous) {
          return std::string("INCOMPLETE_ROLLOUT");
        }
        const auto ordinal = static_cast<std::uint64_t>(stmt->integer(1));
        std::uint64_t old_position = 0;
        // The projection state may name the record that comes next and is not in the file yet. If
        // the last ordinal is 9 and the state says 10, the position is the file's end,
        // `durable.size`; a lookup would find nothing.
        if (std::string(k.table) == "thread_history_projection_state" && durable.next_ordinal &&
            *durable.next_ordinal == ordinal) {
          old_position = durable.size;
        } else {
          const auto entry = durable.ordinals.find(ordinal);
          if (entry == durable.ordinals.end()) return std::string("INCOMPLETE_ROLLOUT");
          old_position = k.end ? entry->second.second : entry->second.first;
        }
        // `old_position` refers to the file as read and must be translated to the rewritten file
        // before it is compared or stored.
        auto mapped = session.boundary_after(old_position);
        if (!mapped.ok()) return std::string("INCOMPLETE_ROLLOUT");
        const auto position = static_cast<std::int64_t>(*mapped);
        const SqlValue current = stmt->value(2);
        if (t2 == SQLITE_INTEGER && stmt->integer(2) == position) continue;
        out.push_back(Cell{alias, k.table, k.offset, {{"rowid", SqlValue(rowid)}}, current, SqlValue(position), true});
      }
    }
  }
  return out;
}

// Checks each cell against its planned `before` value, then updates it. An error stops at that
// cell and leaves earlier updates in the open transaction, so the caller must roll back.
Result<void> apply_cells(const Attached& attached, const std::vector<Cell>& cells) {
  const db::Db& db = attached.connection();
  for (const Cell& c : cells) {
    const std::optional<SqlValue> now = read_cell(db, c.alias, c.table, c.column, c.key);
    if (!now || *now != c.before) return ambiguous("index changed after the scan");
    const int n = static_cast<int>(c.key.size());
    // Key values take `?1` to `?n`, the new value `?n+1` and the old one `?n+2`. With a two-part
    // key the statement sets the column to `?3` where the key matches and the column still `IS
    // ?4`; `IS` also matches an old value of NULL.
    auto stmt = db::Stmt::prepare(db, "UPDATE " + db::quote(c.alias) + "." + db::quote(c.table) + " SET " +
                                          db::quote(c.column) + "=?" + std::to_string(n + 1) + " WHERE " +
                                          where_keys(c.key) + " AND " + db::quote(c.column) + " IS ?" +
                                          std::to_string(n + 2));
    if (!stmt.ok()) return db_error(db);
    if (!bind_key(*stmt, c.key) || !stmt->bind(n + 1, c.after) || !stmt->bind(n + 2, c.before)) return db_error(db);
    if (stmt->step() != SQLITE_DONE) return db_error(db);
    // Exactly one row must change. Zero means the key or old value no longer matched, and more
    // than one means the key was not unique.
    if (sqlite3_changes(db.get()) != 1) return ambiguous("index changed before the commit");
  }
  return kovra_core::ok();
}

}  // namespace kovra_migrate::recover::indexes
