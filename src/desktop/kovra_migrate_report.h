// The answers of the provider migration to a command caller. A dry run: the
// backup folder as text, the four counts and the warnings of the migration
// engine's report, and nothing else of it. A restore: below.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/formats/json.h"
#include "migrate/persistence.h"

namespace kovra_desktop::kovra_migrate_report {

struct Report {
  std::optional<std::string> backup_dir;  // the path as text, invalid bytes replaced
  std::uint64_t sqlite_rows_updated = 0;
  std::uint64_t jsonl_files_rewritten = 0;
  std::uint64_t jsonl_files_skipped = 0;
  std::uint64_t offsets_adjusted = 0;
  std::vector<std::string> warnings;

  static Report from(const kovra_migrate::MigrateReport& report);
  // Every field in this order; backup_dir null when there is none.
  kovra_core::json::Json to_json() const;

  bool operator==(const Report&) const = default;
};

// The answer of a restore: {"count", "missing": [{"thread_id", "path"}]},
// `missing` naming the conversations whose session file was gone (paths
// relative to the Codex home, invalid bytes replaced).
kovra_core::json::Json restore_json(const kovra_migrate::RestoreReport& report);

}  // namespace kovra_desktop::kovra_migrate_report
