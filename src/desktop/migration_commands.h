// The page commands that move Codex conversations between providers:
// `migrate_scan`, `migrate_run` and `migrate_restore` over the provider
// migration of the Codex home, and `migration_recover`, which moves Codex and
// its older conversations to the site's relay or back to the official login.
// (`codex_switch_official` and `migration_recovery_status` stand with the
// connection-mode commands, whose proxy manager the switch needs.)
//
// The configuration lock is taken here, once per call, by `migrate_run`
// (only for a dry run), `migrate_restore` and `migration_recover`; the
// services they call take none. `migrate_scan` takes none at all.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "app/configuration/diagnostics/migrate_scan_view.h"
#include "app/configuration/migration/plan.h"
#include "app/state.h"
#include "core/runtime/runtime.h"
#include "desktop/app_state.h"
#include "desktop/commands.h"
#include "desktop/kovra_migrate_report.h"
#include "migrate/recover/report.h"

namespace kovra_desktop {

// Runs `f` on the blocking pool and answers its result; a task that ends by
// an exception fails with INTERNAL "后台任务异常结束。". What the exception
// says stays out of the message: it may quote the files read.
template <class F>
auto join_blocking(F&& f) -> decltype(kovra_core::runtime::run_blocking(std::forward<F>(f)).join()) {
  auto task = kovra_core::runtime::run_blocking(std::forward<F>(f));
  try {
    return task.join();
  } catch (...) {
    return kovra_core::KovraError(kovra_core::ErrorCode::Internal, "后台任务异常结束。");
  }
}

// The counts of a migration of the Codex home to the provider the assistant
// configured Codex with, the running Codex processes and the backups.
kovra_core::Result<kovra_app::diagnostics::MigrateScanView> migrate_scan(kovra_app::state::App& app);

// The counts a migration to that provider would give. A real run is refused
// here (CONFIG_AMBIGUOUS "请在聊天记录迁移窗口重新预览并确认后执行") before any
// lock or file is touched: real migrations go through migration_recover.
kovra_core::Result<kovra_migrate_report::Report> migrate_run(kovra_app::state::App& app, bool rewrite_jsonl,
                                                             bool dry_run);

// Restores one backup folder of the migration; the service accepts only a
// direct child of "provider_migration_backups/kovrani" in the Codex home.
kovra_core::Result<kovra_migrate::RestoreReport> migrate_restore(kovra_app::state::App& app, const std::string& dir);

// Moves Codex to `target`: refuses while a connection mode manages Codex
// or Codex runs, plans under the strict login policy, for the site checks
// the key and the relay (models and a streamed reply), runs the transition,
// and records the new Codex state in the settings. A failed settings save
// is one more issue ("ASSISTANT_STATE_SAVE_FAILED") in a successful report.
kovra_core::Result<kovra_migrate::recover::RecoverReport> migration_recover(
    kovra_app::state::App& app, kovra_app::migration::MigrationTarget target);
// The same; the caller holds the configuration lock.
kovra_core::Result<kovra_migrate::recover::RecoverReport> migration_recover_locked(
    kovra_app::state::App& app, kovra_app::migration::MigrationTarget target);

// Installs the four when `app` is the application object.
void register_migration_commands(commands::CommandTable& table, const std::shared_ptr<AppState>& app);

}  // namespace kovra_desktop
