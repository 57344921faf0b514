// Codex's provider databases, read-only: which of them exist and which of
// their conversation rows carry another provider than a target.
//
// State databases are "state_*.sqlite" in the Codex home, extra databases
// "*.db" and "*.sqlite" in its "sqlite" folder; both may hold `threads`
// (key `id`) and `local_thread_catalog` (key `thread_id`, with `host_id`
// where that column exists), each with a `model_provider` column.
#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/error.h"
#include "migrate/db.h"
#include "migrate/transaction.h"

namespace kovra_migrate::sqlite {

struct SqliteEntry {
  std::filesystem::path database;
  std::string table;
  std::vector<std::pair<std::string, transaction::plan::Value>> key;
  std::optional<std::string> provider;  // nullopt: NULL

  bool operator==(const SqliteEntry&) const = default;
};

// Rows per provider, NULL counted under "<missing>".
using ProviderCounts = std::map<std::string, std::uint64_t>;
inline constexpr const char* kMissingProvider = "<missing>";

// The scan's listing: never fails; no type or link check (a folder with a
// matching name fails later when opened). Sorted by path.
std::vector<std::filesystem::path> provider_databases(const std::filesystem::path& codex_home);

// Opens one database read-only and reads both tables. Fails (IO with
// SQLite's text) only when it cannot be opened or a SELECT cannot be
// prepared; rows of other types are skipped.
kovra_core::Result<std::pair<std::vector<SqliteEntry>, ProviderCounts>> scan_provider_rows(
    const std::filesystem::path& database, const std::string& target);

bool has_table(const db::Db& db, const std::string& table);
// Column names of one of the two fixed tables; empty when unreadable.
std::vector<std::string> columns(const db::Db& db, const std::string& table);

}  // namespace kovra_migrate::sqlite
