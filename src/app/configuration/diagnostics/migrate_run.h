// The bodies of the provider-migration commands: a run (or dry run) on the
// current Codex home, and the restore of one of its backup folders.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>

#include "core/error.h"
#include "migrate/engine.h"

namespace kovra_app::diagnostics {

kovra_core::Result<kovra_migrate::MigrateReport> migrate_run_target(const std::string& target_provider,
                                                                    bool rewrite_jsonl, bool dry_run);

kovra_core::Result<kovra_migrate::RestoreReport> migrate_restore(const std::filesystem::path& dir);

}  // namespace kovra_app::diagnostics
