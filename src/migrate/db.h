// A thin owner of SQLite connections and statements for the readers and
// writers of Codex's databases: every connection waits up to five seconds
// for a locked database, values are always bound, never spliced.
#pragma once

#include <sqlite3.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <variant>

#include "core/error.h"

namespace kovra_migrate::db {

struct Blob {
  std::string bytes;
  bool operator==(const Blob&) const = default;
};

// One SQLite value with its storage class: null, integer, real, text, blob.
// Two values are equal when class and value are equal.
using SqlValue = std::variant<std::monostate, std::int64_t, double, std::string, Blob>;

// How long a connection waits for a locked database, and a copy of one for
// its next step: five seconds.
std::chrono::milliseconds busy_timeout();

// Puts another busy timeout in force for the connections opened until
// destroyed (tests of a database that stays locked).
class ScopedBusyTimeout {
 public:
  explicit ScopedBusyTimeout(std::chrono::milliseconds value);
  ~ScopedBusyTimeout();
  ScopedBusyTimeout(const ScopedBusyTimeout&) = delete;
  ScopedBusyTimeout& operator=(const ScopedBusyTimeout&) = delete;

 private:
  std::chrono::milliseconds previous_;
};

class Db {
 public:
  Db() = default;
  Db(Db&& other) noexcept : handle_(std::exchange(other.handle_, nullptr)) {}
  Db& operator=(Db&& other) noexcept;
  Db(const Db&) = delete;
  Db& operator=(const Db&) = delete;
  ~Db();

  // Opens `name` with the given sqlite3_open_v2 flags (never creating unless
  // the flags say so) and sets the busy timeout in force. The error is
  // SQLite's text.
  static kovra_core::Result<Db> open(const std::string& name, int flags);
  static kovra_core::Result<Db> open_read_only(const std::filesystem::path& path);

  sqlite3* get() const { return handle_; }
  std::string last_error() const;
  // Runs statements without results; the error is SQLite's text.
  kovra_core::Result<void> exec(const std::string& sql);

 private:
  sqlite3* handle_ = nullptr;
};

class Stmt {
 public:
  Stmt() = default;
  Stmt(Stmt&& other) noexcept : stmt_(std::exchange(other.stmt_, nullptr)), db_(other.db_) {}
  Stmt& operator=(Stmt&& other) noexcept;
  Stmt(const Stmt&) = delete;
  Stmt& operator=(const Stmt&) = delete;
  ~Stmt();

  static kovra_core::Result<Stmt> prepare(const Db& db, const std::string& sql);

  int parameter_count() const { return sqlite3_bind_parameter_count(stmt_); }
  bool bind(int index, const SqlValue& value);
  bool bind_text(int index, std::string_view text);
  // SQLITE_ROW, SQLITE_DONE or an error code.
  int step() { return sqlite3_step(stmt_); }
  int type(int column) const { return sqlite3_column_type(stmt_, column); }
  std::int64_t integer(int column) const { return sqlite3_column_int64(stmt_, column); }
  std::string text(int column) const;
  SqlValue value(int column) const;

 private:
  sqlite3_stmt* stmt_ = nullptr;
  sqlite3* db_ = nullptr;
};

// SQL text of an identifier between double quotes (inner quotes doubled).
std::string quote(std::string_view identifier);

}  // namespace kovra_migrate::db
