#include "app/configuration/diagnostics/migrate_run.h"

#include "core/paths.h"

namespace kovra_app::diagnostics {

kovra_core::Result<kovra_migrate::MigrateReport> migrate_run_target(const std::string& target_provider,
                                                                    bool rewrite_jsonl, bool dry_run) {
  kovra_migrate::MigrateOptions options;
  options.codex_home = kovra_core::paths::codex_home();
  options.target_provider = target_provider;
  options.rewrite_jsonl = rewrite_jsonl;
  options.dry_run = dry_run;
  return kovra_migrate::run(options);
}

kovra_core::Result<kovra_migrate::RestoreReport> migrate_restore(const std::filesystem::path& dir) {
  return kovra_migrate::restore(dir);
}

}  // namespace kovra_app::diagnostics
