// The conversation migration's read-only scan for the page: the counts of
// the Codex home's scan for one target provider, the running Codex
// processes and the older migration backups.
#pragma once

#include <filesystem>
#include <string>

#include "app/configuration/diagnostics/migrate_scan_view.h"
#include "core/error.h"
#include "migrate/scan.h"

namespace kovra_app::diagnostics {

// The view of a finished scan, with the processes and backups given.
MigrateScanView scan_view(const kovra_migrate::scan::ScanResult& scan, std::vector<std::string> codex_running,
                          const std::filesystem::path& backup_root);

// Scans the Codex home of `kovra_core::paths::codex_home()`.
kovra_core::Result<MigrateScanView> migrate_scan_target(const std::string& target);

}  // namespace kovra_app::diagnostics
