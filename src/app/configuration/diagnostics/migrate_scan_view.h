// The reply of the conversation migration's read-only scan: for one target
// provider, how many stored Codex conversations record another provider,
// which providers occur, whether Codex runs and which earlier migration
// backups exist. The migration fills it; this is the record and its JSON.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "core/formats/json.h"

namespace kovra_app::diagnostics {

struct MigrateScanBackup {
  std::string path;
  std::string created_at;
  bool finished = false;

  bool operator==(const MigrateScanBackup&) const = default;
};

struct MigrateScanView {
  std::string target;
  std::uint64_t jsonl_files = 0;
  std::uint64_t jsonl_to_change = 0;
  std::uint64_t sqlite_rows_to_change = 0;
  // Session files per provider, and database rows under "sqlite:" + provider.
  std::map<std::string, std::uint64_t> providers;
  std::vector<std::string> codex_running;
  std::vector<MigrateScanBackup> backups;

  bool operator==(const MigrateScanView&) const = default;

  // Every key present, in the record's order; `providers` keys sorted by
  // bytes; each backup as [path, created_at, finished].
  kovra_core::json::Json to_json() const;
};

}  // namespace kovra_app::diagnostics
