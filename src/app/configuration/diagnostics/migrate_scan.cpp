#include "app/configuration/diagnostics/migrate_scan.h"

#include "core/encoding.h"
#include "core/paths.h"
#include "migrate/backup.h"
#include "migrate/running.h"

namespace kovra_app::diagnostics {

MigrateScanView scan_view(const kovra_migrate::scan::ScanResult& scan, std::vector<std::string> codex_running,
                          const std::filesystem::path& backup_root) {
  MigrateScanView v;
  v.target = scan.target;
  v.jsonl_files = scan.jsonl_files;
  v.jsonl_to_change = scan.jsonl.size();
  v.sqlite_rows_to_change = scan.sqlite.size();
  v.providers = scan.providers;
  for (const auto& [name, count] : scan.sqlite_providers) v.providers["sqlite:" + name] += count;
  v.codex_running = std::move(codex_running);
  for (const auto& [path, meta] : kovra_migrate::backup::list(backup_root)) {
    v.backups.push_back(
        MigrateScanBackup{kovra_core::encoding::utf8_lossy(path.native()), meta.created_at, meta.finished});
  }
  return v;
}

kovra_core::Result<MigrateScanView> migrate_scan_target(const std::string& target) {
  const std::filesystem::path home = kovra_core::paths::codex_home();
  kovra_migrate::scan::ScanResult scan = KOVRA_TRY(kovra_migrate::scan::scan(home, target));
  return scan_view(scan, kovra_migrate::codex_running(), home / "provider_migration_backups");
}

}  // namespace kovra_app::diagnostics
