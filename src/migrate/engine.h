// The provider migration's outside face: the read-only preview, the run
// that previews and then applies under the home's repair lock, and the
// restore of a backup folder.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "core/error.h"
#include "migrate/persistence.h"
#include "migrate/plan_build.h"

namespace kovra_migrate {

struct MigratePreview {
  std::string token;
  std::filesystem::path home;
  std::string target;
  MigrateReport report;
  std::vector<std::string> running;
  std::vector<transaction::persistence::MigrationBackup> backups;
  bool rewrite_jsonl = false;
};

// A dry run returns the preview's counts; otherwise the checked run applies
// the plan if it is still the one previewed.
kovra_core::Result<MigrateReport> run(const MigrateOptions& options);

// Restores the backup folder `dir` of the Codex home `kovra_core::paths::codex_home()`.
kovra_core::Result<RestoreReport> restore(const std::filesystem::path& dir);
// The same for the Codex home `home`.
kovra_core::Result<RestoreReport> restore_in(const std::filesystem::path& home, const std::filesystem::path& dir);

namespace transaction {

// Builds, fingerprints and counts the plan; lists running Codex processes
// and the home's backups. Writes nothing and takes no lock.
kovra_core::Result<MigratePreview> preview(const MigrateOptions& options);

// Under the lock: rebuilds the plan, compares its token with `token` and
// applies it.
kovra_core::Result<MigrateReport> run_checked(const MigrateOptions& options, const std::string& token);

// Takes the lock and restores backup `id` of `home`.
kovra_core::Result<RestoreReport> restore_checked(const std::filesystem::path& home, const std::string& id);

}  // namespace transaction
}  // namespace kovra_migrate
