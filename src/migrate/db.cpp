/*
 * Wraps SQLite connections and prepared statements in move-only owners and turns failed result
 * codes into Io errors with SQLite's text. A connection is opened with the busy timeout then in
 * force; a statement is prepared on it, bound, stepped and read column by column. The timeout is
 * one process-wide atomic, which a scoped object replaces and later puts back.
 */
#include "migrate/db.h"

#include <atomic>

namespace kovra_migrate::db {

using kovra_core::ErrorCode;
using kovra_core::KovraError;

namespace {
// Milliseconds. Read when a connection is opened, so a change leaves connections that are already
// open as they were.
std::atomic<std::int64_t> busy_timeout_ms{5000};
}  // namespace

std::chrono::milliseconds busy_timeout() { return std::chrono::milliseconds(busy_timeout_ms.load()); }

// The old value is taken in the initialiser, before the store. Scopes must end in reverse order:
// 5000, then 50, then 10 unwinds to 50 and back to 5000.
ScopedBusyTimeout::ScopedBusyTimeout(std::chrono::milliseconds value) : previous_(busy_timeout()) {
  busy_timeout_ms.store(value.count());
}
ScopedBusyTimeout::~ScopedBusyTimeout() { busy_timeout_ms.store(previous_.count()); }

Db& Db::operator=(Db&& other) noexcept {
  if (this != &other) {
    if (handle_ != nullptr) sqlite3_close_v2(handle_);
    handle_ = std::exchange(other.handle_, nullptr);
  }
  return *this;
}

Db::~Db() {
  // sqlite3_close_v2 defers the real close while statements are still unfinalized, so a Db may be
  // destroyed before its Stmts.
  if (handle_ != nullptr) sqlite3_close_v2(handle_);
}

kovra_core::Result<Db> Db::open(const std::string& name, int flags) {
  Db db;
  const int rc = sqlite3_open_v2(name.c_str(), &db.handle_, flags, nullptr);
  if (rc != SQLITE_OK) {
    // SQLite usually hands back a handle even when opening fails and keeps the message in it. The
    // text is copied before `db` closes that handle on return.
    std::string message = db.handle_ != nullptr ? sqlite3_errmsg(db.handle_) : sqlite3_errstr(rc);
    return KovraError(ErrorCode::Io, std::move(message));
  }
  if (sqlite3_busy_timeout(db.handle_, static_cast<int>(busy_timeout().count())) != SQLITE_OK)
    return KovraError(ErrorCode::Io, db.last_error());
  return db;
}

kovra_core::Result<Db> Db::open_read_only(const std::filesystem::path& path) {
  // A build with URI names on would read "file:..." as a URI: a relative
  // name is made to start with "./".
  std::string name = path.string();
  if (!name.starts_with("/")) name = "./" + name;
  return open(name, SQLITE_OPEN_READONLY);
}

std::string Db::last_error() const { return handle_ != nullptr ? sqlite3_errmsg(handle_) : "no database"; }

kovra_core::Result<void> Db::exec(const std::string& sql) {
  char* message = nullptr;
  if (sqlite3_exec(handle_, sql.c_str(), nullptr, nullptr, &message) != SQLITE_OK) {
    // The message is SQLite's allocation: it is copied first and then released with sqlite3_free,
    // which accepts null.
    std::string text = message != nullptr ? message : last_error();
    sqlite3_free(message);
    return KovraError(ErrorCode::Io, std::move(text));
  }
  return kovra_core::ok();
}

Stmt& Stmt::operator=(Stmt&& other) noexcept {
  if (this != &other) {
    if (stmt_ != nullptr) sqlite3_finalize(stmt_);
    stmt_ = std::exchange(other.stmt_, nullptr);
    db_ = other.db_;
  }
  return *this;
}

Stmt::~Stmt() {
  if (stmt_ != nullptr) sqlite3_finalize(stmt_);
}

kovra_core::Result<Stmt> Stmt::prepare(const Db& db, const std::string& sql) {
  Stmt s;
  s.db_ = db.get();
  const char* tail = nullptr;
  // Empty or comment-only SQL yields SQLITE_OK with a null statement, so the pointer is tested as
  // well.
  if (sqlite3_prepare_v2(db.get(), sql.c_str(), static_cast<int>(sql.size()), &s.stmt_, &tail) != SQLITE_OK ||
      s.stmt_ == nullptr) {
    return KovraError(ErrorCode::Io, db.last_error());
  }
  return s;
}

bool Stmt::bind_text(int index, std::string_view text) {
  // SQLITE_TRANSIENT makes SQLite copy the bytes during the call, so the view need not outlive it.
  // Parameter indexes start at 1.
  return sqlite3_bind_text64(stmt_, index, text.data(), text.size(), SQLITE_TRANSIENT, SQLITE_UTF8) ==
         SQLITE_OK;
}

bool Stmt::bind(int index, const SqlValue& value) {
  // The cases follow the order of the alternatives in SqlValue, so the two must change together.
  switch (value.index()) {
    case 0:
      return sqlite3_bind_null(stmt_, index) == SQLITE_OK;
    case 1:
      return sqlite3_bind_int64(stmt_, index, std::get<1>(value)) == SQLITE_OK;
    case 2:
      return sqlite3_bind_double(stmt_, index, std::get<2>(value)) == SQLITE_OK;
    case 3:
      return bind_text(index, std::get<3>(value));
    default: {
      const std::string& b = std::get<4>(value).bytes;
      return sqlite3_bind_blob64(stmt_, index, b.data(), b.size(), SQLITE_TRANSIENT) == SQLITE_OK;
    }
  }
}

std::string Stmt::text(int column) const {
  const unsigned char* p = sqlite3_column_text(stmt_, column);
  // The length is asked after the text, because sqlite3_column_text may convert the value and the
  // count must be that of the converted bytes. Using it keeps embedded NUL bytes.
  const int n = sqlite3_column_bytes(stmt_, column);
  return p == nullptr ? std::string() : std::string(reinterpret_cast<const char*>(p), static_cast<std::size_t>(n));
}

SqlValue Stmt::value(int column) const {
  // The type is asked before the value is read, since a converting read leaves sqlite3_column_type
  // undefined.
  switch (sqlite3_column_type(stmt_, column)) {
    case SQLITE_INTEGER:
      return sqlite3_column_int64(stmt_, column);
    case SQLITE_FLOAT:
      return sqlite3_column_double(stmt_, column);
    case SQLITE_TEXT:
      return text(column);
    case SQLITE_BLOB: {
      const void* p = sqlite3_column_blob(stmt_, column);
      const int n = sqlite3_column_bytes(stmt_, column);
      // SQLite returns a null pointer for a zero-length blob; it becomes an empty Blob, which
      // stays distinct from a null value.
      return Blob{p == nullptr ? std::string() : std::string(static_cast<const char*>(p), static_cast<std::size_t>(n))};
    }
    default:
      return std::monostate{};
  }
}

std::string quote(std::string_view identifier) {
  std::string out = "\"";
  for (char c : identifier) {
    // For example, a"b becomes "a""b".
    if (c == '"') out += '"';
    out += c;
  }
  out += '"';
  return out;
}

}  // namespace kovra_migrate::db
