// The recovery's side of Codex's index databases: the catalogue of this
// machine's conversation rows, the listing of the databases, and the
// per-group transaction over every database of a group attached to one
// connection, with the cells it plans and writes (provider, model and
// history read positions), each written only if it still holds the value it
// was planned from.
#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "core/error.h"
#include "migrate/db.h"
#include "migrate/recover/files.h"
#include "migrate/recover/report.h"

namespace kovra_migrate::recover::indexes {

using db::SqlValue;
using KeyPair = std::pair<std::string, SqlValue>;

struct ProviderRow {
  std::filesystem::path database;
  std::string table;
  std::vector<KeyPair> key;
  std::string thread_id;
  std::optional<std::string> provider;                 // nullopt: NULL
  std::optional<std::filesystem::path> rollout_path;  // canonical, inside the home
};

struct Catalog {
  std::vector<ProviderRow> rows;
  std::vector<std::filesystem::path> history_databases;
  bool unreadable = false;
};

// State and extra databases (history off) or history databases (on),
// confined to the home, sorted by path.
kovra_core::Result<std::vector<std::filesystem::path>> list_databases(const std::filesystem::path& home,
                                                                      bool history);
// Every conversation row of this machine; a database in doubt is left out
// whole with one UNREADABLE_INDEX issue.
kovra_core::Result<Catalog> catalog(const std::filesystem::path& home, RecoverReport& report);
// Column names of a table in a schema ("main" or an alias); empty when the
// table does not exist.
kovra_core::Result<std::set<std::string>> cols(const db::Db& db, const std::string& schema,
                                               const std::string& table);
// `"c1" IS ?1 AND "c2" IS ?2 ...` for a key.
std::string where_keys(const std::vector<KeyPair>& key);

// The SQLite URI that attaches `path` read-write without ever creating it:
// every byte outside [A-Za-z0-9-._~/] percent-encoded, then "?mode=rw".
std::string attach_uri(const std::filesystem::path& path);

struct Cell {
  std::string alias;
  std::string table;
  std::string column;
  std::vector<KeyPair> key;
  SqlValue before;
  SqlValue after;
  bool history = false;

  bool operator==(const Cell&) const = default;
};

class Attached {
 public:
  // Attaches each database as "d0", "d1", ... in path order.
  static kovra_core::Result<Attached> open(const std::filesystem::path& home,
                                           const std::set<std::filesystem::path>& databases);
  kovra_core::Result<void> begin();
  kovra_core::Result<void> commit();
  void rollback();  // failures ignored

  const std::map<std::filesystem::path, std::string>& aliases() const { return aliases_; }
  const db::Db& connection() const { return db_; }

 private:
  std::map<std::filesystem::path, std::string> aliases_;
  db::Db db_;
};

// Either the cells or an issue code.
using CellsOrCode = std::variant<std::vector<Cell>, std::string>;

std::vector<Cell> provider_cells(const std::map<std::filesystem::path, std::string>& aliases,
                                 const std::vector<ProviderRow>& rows, const std::string& target);
CellsOrCode model_cells(const Attached& attached, const std::vector<ProviderRow>& rows,
                        const std::optional<std::string>& model);
CellsOrCode history_cells(const Attached& attached, const std::vector<std::filesystem::path>& history,
                          const std::string& thread_id, const files::Durable& durable,
                          const files::Session& session);
// Writes the cells in order inside the open transaction; the first cell
// whose value is no longer its `before` fails.
kovra_core::Result<void> apply_cells(const Attached& attached, const std::vector<Cell>& cells);

// Reads one cell's current value through `db` (schema `alias` may be "main");
// nullopt unless exactly one row matches.
std::optional<SqlValue> read_cell(const db::Db& db, const std::string& alias, const std::string& table,
                                  const std::string& column, const std::vector<KeyPair>& key);

}  // namespace kovra_migrate::recover::indexes
