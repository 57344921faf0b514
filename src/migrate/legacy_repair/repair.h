// The legacy repair's entry points: scan shows what a repair would change,
// run carries out the repair the user saw (tied to it by the scan token),
// restore undoes one from its backup. Run and restore refuse while Codex
// runs, hold the repair lock of the home for their whole duration and ask
// again between their steps; the scan only reads.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"
#include "core/formats/json.h"
#include "migrate/legacy_repair/config.h"
#include "migrate/legacy_repair/persistence.h"
#include "migrate/legacy_repair/storage.h"

namespace kovra_migrate::legacy_repair {

struct LegacyRepairView {
  std::string codex_home;
  std::string provider;
  std::string endpoint;
  std::uint64_t session_files = 0;
  std::uint64_t catalog_rows = 0;
  bool config_change = false;
  bool needs_repair = false;
  std::uint64_t offsets_changed = 0;
  std::vector<std::string> running_processes;
  std::string scan_token;
  std::vector<LegacyRepairBackup> backups;

  kovra_core::json::Json to_json() const;
};

// Nothing while no Codex process runs; otherwise CODEX_RUNNING with the
// running processes under `processes`. Never ends a process.
kovra_core::Result<void> stopped();

// Fills the view of a plan (the key of the target is not part of it).
kovra_core::Result<LegacyRepairView> view(const std::filesystem::path& home, const RepairTarget& target,
                                          const storage::Plan& plan, std::vector<std::string> running_processes);

// Read-only; works while Codex runs and lists it.
kovra_core::Result<LegacyRepairView> scan(const std::filesystem::path& home, const RepairTarget& target);
kovra_core::Result<LegacyRepairResult> run(const std::filesystem::path& home, const RepairTarget& target,
                                           std::string_view scan_token);
kovra_core::Result<LegacyRepairResult> restore(const std::filesystem::path& home, std::string_view site,
                                               std::string_view backup_id);

}  // namespace kovra_migrate::legacy_repair
