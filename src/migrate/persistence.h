// The provider migration's backups and its apply and restore.
//
// Every migration that changes anything first makes a backup folder in the
// Codex home (provider_migration_backups/kovrani/<id>) whose journal
// `meta.json` holds the whole plan and a status; the apply advances it to
// "completed", a restore to "restored". A journal is read back with strict
// validation before anything is written on its behalf. The apply and the
// restore share their check-and-write steps, each in one of two modes: the
// apply expects every `before` value and writes `after`; the restore accepts
// either and writes `before`.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/error.h"
#include "core/formats/json.h"
#include "migrate/db.h"
#include "migrate/plan_record.h"

namespace kovra_migrate {

struct MigrateReport {
  std::vector<std::string> warnings;
  std::optional<std::filesystem::path> backup_dir;
  std::optional<std::string> backup_id;
  std::uint64_t sqlite_rows_updated = 0;
  std::uint64_t jsonl_files_rewritten = 0;
  std::uint64_t jsonl_files_skipped = 0;
  std::uint64_t offsets_adjusted = 0;

  bool operator==(const MigrateReport&) const = default;
};

// A conversation a restore could not put back because its session file is
// gone from where the migration left it (deleted, or archived, since).
struct MissingConversation {
  std::string thread_id;
  std::filesystem::path path;  // relative to the home

  bool operator==(const MissingConversation&) const = default;
};

// What a restore did: the cells and session files put back (those already
// at their earlier value not counted), and the conversations left out.
struct RestoreReport {
  std::uint64_t count = 0;
  std::vector<MissingConversation> missing;

  bool operator==(const RestoreReport&) const = default;
};

// The counts of a plan (what is planned, not what will actually change).
MigrateReport count(const transaction::plan::Plan& plan);

}  // namespace kovra_migrate

namespace kovra_migrate::transaction::persistence {

using plan::Cell;
using plan::FileChange;
using plan::OffsetScope;
using plan::Plan;

inline constexpr std::uint32_t kJournalFormat = 4;
inline constexpr std::uint64_t kJournalCap = 134217728;
inline constexpr const char* kBackupRoot = "provider_migration_backups";

struct Journal {
  std::uint32_t format_version = kJournalFormat;
  std::string created_at;
  std::string status;  // "prepared", "completed", "recovery_required", "restored"
  Plan plan;

  bool operator==(const Journal&) const = default;
  static kovra_core::Result<Journal> from_json(const kovra_core::json::Node& node);
};

// The journal's pretty text; INTERNAL when it cannot be written.
kovra_core::Result<std::string> journal_text(const Journal& journal);
// The reader's own error on any malformed text.
kovra_core::Result<Journal> parse_journal(std::string_view text);

struct MigrationBackup {
  std::string id;
  std::string created_at;
  std::string status;  // a journal state, or "legacy"
  std::uint32_t format_version = 0;
  bool restorable = false;

  bool operator==(const MigrationBackup&) const = default;
};

// Only 1 to 100 ASCII letters, digits and hyphens.
bool valid_id(std::string_view id);

kovra_core::Result<std::filesystem::path> root(const std::filesystem::path& home);
kovra_core::Result<std::filesystem::path> directory(const std::filesystem::path& home, const std::string& id);
kovra_core::Result<void> save(const std::filesystem::path& dir, const Journal& journal);
// Reads and validates one journal of at most `cap` bytes (checked before
// reading).
kovra_core::Result<std::pair<std::filesystem::path, Journal>> read(const std::filesystem::path& home,
                                                                   const std::string& id,
                                                                   std::uint64_t cap = kJournalCap);
kovra_core::Result<void> validate(const std::filesystem::path& home, const Journal& journal);
kovra_core::Result<void> valid_cell(const Cell& cell);
kovra_core::Result<std::vector<MigrationBackup>> list(const std::filesystem::path& home);

using Guard = std::function<kovra_core::Result<void>()>;

kovra_core::Result<MigrateReport> apply(const Plan& plan, const Guard& guard);
kovra_core::Result<void> preflight(const Plan& plan, bool restore);
kovra_core::Result<std::string> verify_file(const std::filesystem::path& home, const FileChange& change,
                                            bool restore);
kovra_core::Result<bool> rewrite(const std::filesystem::path& home, const FileChange& change, bool restore,
                                 const Guard& guard);
// Database path (relative to the home) -> its cells, in plan order.
std::map<std::filesystem::path, std::vector<const Cell*>> groups(const std::vector<Cell>& cells);
kovra_core::Result<std::vector<plan::Value>> cell_values(const db::Db& db, const Cell& cell);
kovra_core::Result<std::string> where_cell(const Cell& cell);
kovra_core::Result<bool> set_cell(const db::Db& db, const Cell& cell, bool restore);
kovra_core::Result<void> preflight_scopes(const db::Db& db, const std::vector<OffsetScope>& scopes,
                                          const std::filesystem::path& database, bool restore);

// Undoes backup `id` of `home`; the caller holds the repair lock. A session
// file that is gone is left out and named, and everything else is restored;
// the journal then keeps its status, so that a later restore can finish the
// job should the file come back.
kovra_core::Result<RestoreReport> restore(const std::filesystem::path& home, const std::string& id,
                                          const Guard& guard);

// The backup identifier the apply makes now.
std::string new_id();

}  // namespace kovra_migrate::transaction::persistence
