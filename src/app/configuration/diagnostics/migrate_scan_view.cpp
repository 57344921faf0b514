#include "app/configuration/diagnostics/migrate_scan_view.h"

namespace kovra_app::diagnostics {

using kovra_core::json::Json;

Json MigrateScanView::to_json() const {
  Json provider_counts = Json::object();
  for (const auto& [name, count] : providers) provider_counts[name] = count;
  Json backup_rows = Json::array();
  for (const MigrateScanBackup& b : backups) backup_rows.push_back(Json::array({b.path, b.created_at, b.finished}));
  return kovra_core::json::object({{"target", target},
                                   {"jsonl_files", jsonl_files},
                                   {"jsonl_to_change", jsonl_to_change},
                                   {"sqlite_rows_to_change", sqlite_rows_to_change},
                                   {"providers", std::move(provider_counts)},
                                   {"codex_running", codex_running},
                                   {"backups", std::move(backup_rows)}});
}

}  // namespace kovra_app::diagnostics
