/*
 * Converts index scopes and cells to and from JSON, and applies cells to several SQLite databases
 * inside a single transaction. Attached::open resolves the databases that the scopes name,
 * attaches them under short aliases and takes the write locks. After that, verify compares live
 * rows with the lists in a scope, write stores one side of the cells, and commit consumes the
 * object. When a step fails, dropping the object undoes the updates made so far. Both verify and
 * write look a database up in the alias map, so a path that open was not given is refused.
 */
#include "migrate/chat_repair/indexes.h"

#include <set>

#include "migrate/chat_repair/scanner.h"

namespace kovra_migrate::chat_repair::indexes {
namespace {

using kovra_core::ErrorCode;
using kovra_core::KovraError;
using kovra_core::Result;
namespace json = kovra_core::json;

constexpr const char* kUnsafe = "本地聊天索引无法安全处理；请退出 Codex 后重新诊断。";

KovraError refuse(const char* message) { return KovraError(ErrorCode::ConfigAmbiguous, message); }

// [7,120] becomes row 7 with value 120, and [7,null] becomes row 7 with no value. A null stays
// distinct from 0, because verify compares it with an SQL NULL.
Result<RowValue> read_pair(const json::Node& n) {
  const json::Json& v = n.value();
  if (!v.is_array() || v.size() != 2) return json::invalid_type(v, "a pair [row, value]");
  Result<std::int64_t> row = json::read<std::int64_t>(n.child(v[0]));
  if (!row.ok()) return std::move(row).error();
  if (v[1].is_null()) return RowValue{*row, std::nullopt};
  Result<std::int64_t> value = json::read<std::int64_t>(n.child(v[1]));
  if (!value.ok()) return std::move(value).error();
  return RowValue{*row, *value};
}

// Wraps the vector in a type with its own from_json, so that Scope can read its lists through the
// same required() calls as its plain fields. One bad pair fails the whole list.
struct Pairs {
  std::vector<RowValue> items;
  static Result<Pairs> from_json(const json::Node& n) {
    const json::Json& v = n.value();
    if (!v.is_array()) return json::invalid_type(v, "a sequence");
    Pairs out;
    for (const json::Json& item : v) {
      Result<RowValue> p = read_pair(n.child(item));
      if (!p.ok()) return std::move(p).error();
      out.items.push_back(*p);
    }
    return out;
  }
};

json::Json pairs_json(const std::vector<RowValue>& items) {
  json::Json out = json::Json::array();
  for (const auto& [row, value] : items) {
    out.push_back(json::Json::array({row, value ? json::Json(*value) : json::Json(nullptr)}));
  }
  return out;
}

std::string utf8_lossy(const std::filesystem::path& p);

// Order and length count as well as the values, and a missing value equals only another missing
// value.
bool same_rows(const std::vector<RowValue>& a, const std::vector<RowValue>& b) { return a == b; }

}  // namespace

Result<Scope> Scope::from_json(const json::Node& n) {
  json::RecordReader r(n, "Scope");
  Scope s;
  Pairs before;
  Pairs after;
  r.required("db", s.db);
  r.required("table", s.table);
  r.required("column", s.column);
  r.required("thread", s.thread);
  r.required("before", before);
  r.required("after", after);
  s.before = std::move(before.items);
  s.after = std::move(after.items);
  return r.finish(std::move(s));
}

json::Json Scope::to_json() const {
  return json::object({{"db", json::write(db)},
                       {"table", table},
                       {"column", column},
                       {"thread", thread},
                       {"before", pairs_json(before)},
                       {"after", pairs_json(after)}});
}

Result<Cell> Cell::from_json(const json::Node& n) {
  json::RecordReader r(n, "Cell");
  Cell c;
  r.required("db", c.db);
  r.required("table", c.table);
  r.required("column", c.column);
  r.required("row", c.row);
  r.required("before", c.before);
  r.required("after", c.after);
  return r.finish(std::move(c));
}

json::Json Cell::to_json() const {
  return json::object({{"db", json::write(db)},
                       {"table", table},
                       {"column", column},
                       {"row", row},
                       {"before", before},
                       {"after", after}});
}

bool allowed_column(const std::string& table, const std::string& column) {
  if (table == "thread_turns") return column == "rollout_byte_offset" || column == "rollout_end_byte_offset";
  return table == "thread_history_projection_state" && column == "next_rollout_byte_offset";
}

// Identifiers cannot be bound as SQL parameters, so names go into the statement text through here;
// a"b becomes "a""b".
std::string quote(const std::string& name) {
  std::string out = "\"";
  for (char c : name) {
    if (c == '"') out += '"';
    out += c;
  }
  out += '"';
  return out;
}

// The source's pointer is set to null so that its destructor does not close the connection that
// has just moved here.
Attached::Attached(Attached&& other) noexcept
    : aliases_(std::move(other.aliases_)), connection_(std::exchange(other.connection_, nullptr)) {}

// Closing a connection with an open transaction rolls it back, which is how an early return
// between open and commit discards the updates.
Attached::~Attached() {
  if (connection_ != nullptr) sqlite3_close_v2(connection_);
}

Result<Attached> Attached::open(const std::filesystem::path& home, const std::vector<Scope>& scopes) {
  // The set drops duplicates and fixes the order: scopes on b, a and b attach a as d0 and b as d1.
  std::set<std::filesystem::path> paths;
  for (const Scope& s : scopes) paths.insert(s.db);
  Attached a;
  const int flags = SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_URI | SQLITE_OPEN_NOMUTEX;
  if (sqlite3_open_v2(":memory:", &a.connection_, flags, nullptr) != SQLITE_OK) return refuse(kUnsafe);
  if (sqlite3_busy_timeout(a.connection_, 3000) != SQLITE_OK) return refuse(kUnsafe);
  std::size_t n = 0;
  for (const std::filesystem::path& p : paths) {
    if (n >= 8) return refuse("本地索引版本过多。");
    const std::string schema = "d" + std::to_string(n);
    const std::filesystem::path target = KOVRA_TRY(scanner::safe(home, p));
    std::error_code ec;
    // The connection is opened with the CREATE flag, so without this check ATTACH would make a
    // new, empty database in place of a missing one.
    if (!std::filesystem::is_regular_file(target, ec)) return refuse("聊天索引已被移动，请重新扫描。");
    // The path goes in as a bound value, always absolute, so SQLite never
    // reads it as a URI.
    sqlite3_stmt* stmt = nullptr;
    const std::string sql = "ATTACH DATABASE ?1 AS " + schema;
    if (sqlite3_prepare_v2(a.connection_, sql.c_str(), -1, &stmt, nullptr) != SQLITE_OK) {
      sqlite3_finalize(stmt);
      return refuse(kUnsafe);
    }
    const std::string text = utf8_lossy(target);
    sqlite3_bind_text(stmt, 1, text.c_str(), static_cast<int>(text.size()), SQLITE_TRANSIENT);
    const int rc = sqlite3_step(stmt);
    sqlite3_finalize(stmt);
    if (rc != SQLITE_DONE) return refuse(kUnsafe);
    // The key is the path as the scope spells it, not the resolved target, because schema() is
    // later asked with that same spelling.
    a.aliases_.emplace(p, schema);
    ++n;
  }
  // IMMEDIATE takes the write lock on the attached databases now, waiting up to the 3000 ms set
  // above, so other writers cannot change rows between verify and write. It has to follow the
  // ATTACH loop to cover them.
  if (sqlite3_exec(a.connection_, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr) != SQLITE_OK) return refuse(kUnsafe);
  return a;
}

Result<std::string> Attached::schema(const std::filesystem::path& db) const {
  auto it = aliases_.find(db);
  if (it == aliases_.end()) return refuse(kUnsafe);
  return it->second;
}

// Compares the full set of rows for a scope's thread, so an added or deleted row fails just like a
// changed value. If before is (3,100),(5,null) and after is (3,80),(5,null), live rows
// (3,80),(5,null) pass with expect_after and fail without it. The lists must be in ascending row
// order to match the query.
Result<void> Attached::verify(const std::vector<Scope>& scopes, bool expect_after, bool accept_either) {
  for (const Scope& s : scopes) {
    const std::string schema_name = KOVRA_TRY(schema(s.db));
    const std::string sql = "SELECT rowid," + quote(s.column) + " FROM " + quote(schema_name) + "." + quote(s.table) +
                            " WHERE thread_id=?1 ORDER BY rowid";
    sqlite3_stmt* stmt = nullptr;
    if (sqlite3_prepare_v2(connection_, sql.c_str(), -1, &stmt, nullptr) != SQLITE_OK) {
      sqlite3_finalize(stmt);
      return refuse(kUnsafe);
    }
    sqlite3_bind_text(stmt, 1, s.thread.c_str(), static_cast<int>(s.thread.size()), SQLITE_TRANSIENT);
    std::vector<RowValue> rows;
    int rc = 0;
    bool bad = false;
    while ((rc = sqlite3_step(stmt)) == SQLITE_ROW) {
      const int type = sqlite3_column_type(stmt, 1);
      // Text, blob or real values are refused, since sqlite3_column_int64 would silently convert
      // them to a number.
      if (sqlite3_column_type(stmt, 0) != SQLITE_INTEGER || (type != SQLITE_INTEGER && type != SQLITE_NULL)) {
        bad = true;
        break;
      }
      std::optional<std::int64_t> value;
      if (type == SQLITE_INTEGER) value = sqlite3_column_int64(stmt, 1);
      rows.emplace_back(sqlite3_column_int64(stmt, 0), value);
    }
    sqlite3_finalize(stmt);
    if (bad || (rc != SQLITE_ROW && rc != SQLITE_DONE)) return refuse(kUnsafe);
    const std::vector<RowValue>& expected = expect_after ? s.after : s.before;
    if (same_rows(rows, expected)) continue;
    // With accept_either, expect_after no longer affects the outcome. Scopes are judged one by
    // one, so one may match its before list while another matches its after list.
    if (accept_either && (same_rows(rows, s.before) || same_rows(rows, s.after))) continue;
    return refuse("聊天索引在操作后发生变化，未覆盖现有记录。");
  }
  return kovra_core::ok();
}

Result<void> Attached::write(const std::vector<Cell>& cells, bool after) {
  // Checks the columns of all cells before the first UPDATE, so a bad cell is refused with nothing
  // written.
  for (const Cell& c : cells) {
    if (!allowed_column(c.table, c.column)) return refuse("备份索引类型无效。");
  }
  for (const Cell& c : cells) {
    const std::string schema_name = KOVRA_TRY(schema(c.db));
    const std::string sql = "UPDATE " + quote(schema_name) + "." + quote(c.table) + " SET " + quote(c.column) +
                            "=?1 WHERE rowid=?2";
    sqlite3_stmt* stmt = nullptr;
    if (sqlite3_prepare_v2(connection_, sql.c_str(), -1, &stmt, nullptr) != SQLITE_OK) {
      sqlite3_finalize(stmt);
      return refuse(kUnsafe);
    }
    sqlite3_bind_int64(stmt, 1, after ? c.after : c.before);
    sqlite3_bind_int64(stmt, 2, c.row);
    const int rc = sqlite3_step(stmt);
    sqlite3_finalize(stmt);
    if (rc != SQLITE_DONE) return refuse(kUnsafe);
    // A row that has been deleted gives 0 changes and is refused. SQLite counts matched rows, so
    // storing a value that is already there still gives 1.
    if (sqlite3_changes(connection_) != 1) return refuse("聊天索引记录已变化。");
  }
  return kovra_core::ok();
}

// Takes the object by value, so the connection closes on return either way; if COMMIT fails, that
// close rolls the transaction back.
Result<void> Attached::commit(Attached attached) {
  const int rc = sqlite3_exec(attached.connection_, "COMMIT", nullptr, nullptr, nullptr);
  if (rc != SQLITE_OK) return refuse(kUnsafe);
  return kovra_core::ok();
}

namespace {
std::string utf8_lossy(const std::filesystem::path& p) { return scanner::lossy(p.native()); }
}  // namespace

}  // namespace kovra_migrate::chat_repair::indexes
