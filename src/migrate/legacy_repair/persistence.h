// The legacy repair's backup store and its two writing procedures.
//
// One backup folder per run that changes something, below
// <home>/kovra_401_backups/<site>/<id>: "journal.json" (the whole plan and
// the run's status), "config.toml.before" and "catalog-<n>.sqlite", a copy
// of each catalog database the run touches. The journal alone is enough to
// undo the run; the copies are for the user's own recovery. These files hold
// the relay key as config.toml does, so the folders are private (0700) and
// the files 0600 from creation.
//
// apply and restore run under the repair lock of the home; both check every
// file and row against what they expect before they write it.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/error.h"
#include "core/formats/json.h"
#include "migrate/legacy_repair/storage.h"

namespace kovra_migrate::legacy_repair {

// One entry of the backup list shown to the page.
struct LegacyRepairBackup {
  std::string id;
  std::string created_at;
  std::string status;

  bool operator==(const LegacyRepairBackup&) const = default;
  kovra_core::json::Json to_json() const;
};

// The outcome of a run or a restore.
struct LegacyRepairResult {
  std::string status;  // "completed", "already_repaired" or "restored"
  std::uint64_t session_files = 0;
  std::uint64_t catalog_rows = 0;
  bool config_change = false;
  std::uint64_t offsets_changed = 0;
  std::optional<std::string> backup_id;

  bool operator==(const LegacyRepairResult&) const = default;
  kovra_core::json::Json to_json() const;
};

// Nothing while Codex may go on running beside the repair; the error that
// stops it otherwise (the engine passes its running-Codex guard).
using StopCheck = std::function<kovra_core::Result<void>()>;

}  // namespace kovra_migrate::legacy_repair

namespace kovra_migrate::legacy_repair::storage::persistence {

inline constexpr std::uint64_t kJournalCap = 64ull * 1024 * 1024;

struct Journal {
  std::uint32_t version = 1;
  std::string created_at;
  std::string status;  // "prepared", "completed", "rollback_failed", "restored"
  Plan plan;

  bool operator==(const Journal&) const = default;
  static kovra_core::Result<Journal> from_json(const kovra_core::json::Node& node);
};

kovra_core::Result<kovra_core::json::Json> to_json(const Journal& journal);
// Any failure of the strict reader is "修复备份无法解析。".
kovra_core::Result<Journal> parse(std::string_view text);

// The backup folder of `id` (1 to 80 ASCII letters, digits or "-") for the
// site, after the path test; it need not exist.
kovra_core::Result<std::filesystem::path> directory(const std::filesystem::path& home, std::string_view site,
                                                    std::string_view id);
// "journal.json" in `folder`, pretty, atomically, mode 0600.
kovra_core::Result<void> save(const std::filesystem::path& folder, const Journal& journal);
// Loads (at most `cap` bytes, 64 MiB unless told) and validates one journal.
kovra_core::Result<std::pair<std::filesystem::path, Journal>> read(const std::filesystem::path& home,
                                                                   std::string_view site, std::string_view id,
                                                                   std::uint64_t cap = kJournalCap);
// Everything a restore relies on: identity, each file and row change, and a
// configuration change confined to model_providers.custom.
kovra_core::Result<void> validate(const std::filesystem::path& home, std::string_view site, const Journal& journal);
// The accepted backups of the site, newest first; folders that do not read
// as an accepted journal are left out.
kovra_core::Result<std::vector<LegacyRepairBackup>> list_backups(const std::filesystem::path& home,
                                                                 std::string_view site);

// Row changes by database, databases in path order, rows in plan order.
std::map<std::filesystem::path, std::vector<RowChange>> groups(const std::vector<RowChange>& rows);
// The key condition ("id"=?1, or "thread_id"=?1 AND "host_id"=?2) after the
// checks of table, keys and old value.
kovra_core::Result<std::string> where_row(const RowChange& row);
// The provider of every row with the change's key.
kovra_core::Result<std::vector<std::string>> values(const db::Db& db, const RowChange& row);
// Sets the provider of the row from `expected` to `value`; the number of
// rows changed.
kovra_core::Result<int> update(const db::Db& db, const RowChange& row, std::string_view expected,
                               std::string_view value);

// The session file still holds the old first line (and size, when
// applying); restoring also accepts the new line.
kovra_core::Result<void> verify_file(const std::filesystem::path& home, const FileChange& change, bool restoring);
// verify_file, then the six bytes written in place and flushed.
kovra_core::Result<void> patch_file(const std::filesystem::path& home, const FileChange& change, bool restoring);

LegacyRepairResult result(const Plan& plan, std::string status, std::optional<std::string> backup_id);

// Backs the plan up, applies it, verifies it and marks it "completed"; a
// failure after the backup is undone by restore when Codex is still
// stopped, and carries `backup_id` and `recovery_required`.
kovra_core::Result<LegacyRepairResult> apply(const std::filesystem::path& home, const RepairTarget& target,
                                             const Plan& plan, const StopCheck& stop_check);
// Puts back every row, first line and config.toml of one backup, refusing
// before any change when the user or Codex changed them since.
kovra_core::Result<LegacyRepairResult> restore(const std::filesystem::path& home, std::string_view site,
                                               std::string_view id, const StopCheck& stop_check);

}  // namespace kovra_migrate::legacy_repair::storage::persistence
