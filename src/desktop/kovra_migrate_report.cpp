#include "desktop/kovra_migrate_report.h"

#include "core/encoding.h"

namespace kovra_desktop::kovra_migrate_report {

Report Report::from(const kovra_migrate::MigrateReport& report) {
  Report out;
  if (report.backup_dir) out.backup_dir = kovra_core::encoding::utf8_lossy(report.backup_dir->native());
  out.sqlite_rows_updated = report.sqlite_rows_updated;
  out.jsonl_files_rewritten = report.jsonl_files_rewritten;
  out.jsonl_files_skipped = report.jsonl_files_skipped;
  out.offsets_adjusted = report.offsets_adjusted;
  out.warnings = report.warnings;
  return out;
}

kovra_core::json::Json Report::to_json() const {
  kovra_core::json::Json out = kovra_core::json::Json::object();
  out["backup_dir"] = backup_dir ? kovra_core::json::Json(*backup_dir) : kovra_core::json::Json(nullptr);
  out["sqlite_rows_updated"] = sqlite_rows_updated;
  out["jsonl_files_rewritten"] = jsonl_files_rewritten;
  out["jsonl_files_skipped"] = jsonl_files_skipped;
  out["offsets_adjusted"] = offsets_adjusted;
  out["warnings"] = warnings;
  return out;
}

kovra_core::json::Json restore_json(const kovra_migrate::RestoreReport& report) {
  kovra_core::json::Json missing = kovra_core::json::Json::array();
  for (const kovra_migrate::MissingConversation& gone : report.missing) {
    missing.push_back({{"thread_id", gone.thread_id},
                       {"path", kovra_core::encoding::utf8_lossy(gone.path.native())}});
  }
  kovra_core::json::Json out = kovra_core::json::Json::object();
  out["count"] = report.count;
  out["missing"] = std::move(missing);
  return out;
}

}  // namespace kovra_desktop::kovra_migrate_report
