// The history offsets Codex keeps in its thread-history databases: the
// records a repair plan and a backup manifest carry about them, and the one
// transaction that checks and writes them across every database concerned.
//
// A repair never moves a byte of a session file, so plans and manifests
// written here carry empty lists; non-empty ones are still read, checked and
// written back by a restore.
#pragma once

#include <sqlite3.h>

#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/error.h"
#include "core/formats/json.h"

namespace kovra_migrate::chat_repair::indexes {

using RowValue = std::pair<std::int64_t, std::optional<std::int64_t>>;

struct Scope {
  std::filesystem::path db;
  std::string table;
  std::string column;
  std::string thread;
  std::vector<RowValue> before;
  std::vector<RowValue> after;

  bool operator==(const Scope&) const = default;
  static kovra_core::Result<Scope> from_json(const kovra_core::json::Node& n);
  kovra_core::json::Json to_json() const;
};

struct Cell {
  std::filesystem::path db;
  std::string table;
  std::string column;
  std::int64_t row = 0;
  std::int64_t before = 0;
  std::int64_t after = 0;

  bool operator==(const Cell&) const = default;
  static kovra_core::Result<Cell> from_json(const kovra_core::json::Node& n);
  kovra_core::json::Json to_json() const;
};

// One of ("thread_turns", "rollout_byte_offset"), ("thread_turns",
// "rollout_end_byte_offset"), ("thread_history_projection_state",
// "next_rollout_byte_offset").
bool allowed_column(const std::string& table, const std::string& column);

// The name as an SQL identifier: double quotes around it, inner ones doubled.
std::string quote(const std::string& name);

// The index databases of one repair or restore, attached as "d0".."d7" to an
// in-memory connection inside one BEGIN IMMEDIATE transaction. Dropping it
// without `commit` rolls everything back.
class Attached {
 public:
  Attached(Attached&& other) noexcept;
  Attached& operator=(Attached&&) = delete;
  Attached(const Attached&) = delete;
  ~Attached();

  static kovra_core::Result<Attached> open(const std::filesystem::path& home, const std::vector<Scope>& scopes);
  kovra_core::Result<void> verify(const std::vector<Scope>& scopes, bool expect_after, bool accept_either);
  kovra_core::Result<void> write(const std::vector<Cell>& cells, bool after);
  static kovra_core::Result<void> commit(Attached attached);

 private:
  Attached() = default;
  kovra_core::Result<std::string> schema(const std::filesystem::path& db) const;

  std::map<std::filesystem::path, std::string> aliases_;
  sqlite3* connection_ = nullptr;
};

}  // namespace kovra_migrate::chat_repair::indexes
