// The legacy repair as the page reaches it: the repair target derived from
// the Codex binding the system verified and recorded, and scan, run and
// restore of the engine run on the blocking pool against the Codex home,
// each under the application's configuration lock for its whole duration
// (so no tool configuration is applied while the repair works; the page
// commands only decode their arguments and call these). The relay key
// travels inside the target only: never returned, logged or written here.
#pragma once

#include <exception>
#include <string>
#include <string_view>

#include "core/error.h"
#include "core/runtime/runtime.h"
#include "core/site/site.h"
#include "core/store/settings.h"
#include "core/store/vault.h"
#include "migrate/legacy_repair/repair.h"

namespace kovra_app::state {
class App;
}  // namespace kovra_app::state

namespace kovra_app::legacy_repair {

using kovra_core::Result;
using kovra_migrate::legacy_repair::LegacyRepairResult;
using kovra_migrate::legacy_repair::LegacyRepairView;
using kovra_migrate::legacy_repair::RepairTarget;

// CONFIG_AMBIGUOUS with `message`.
kovra_core::KovraError failure(std::string_view message);

// The target from copies of the settings, the secure store and the site:
// steps 2 to 7 of the derivation, without the binding check of the files.
Result<RepairTarget> target_from(const kovra_core::settings::Settings& settings,
                                 const kovra_core::vault::Vault& vault, const kovra_core::site::SiteConfig& site);
// The binding check of the Codex files, then target_from under the
// settings and site read locks. The caller holds the configuration lock.
Result<RepairTarget> target(state::App& app);

// The outcome of a finished blocking task: its own result, or INTERNAL
// "旧对话修复任务未完成，请重新扫描。" when it did not finish normally.
template <class T>
Result<T> joined(kovra_core::runtime::Task<Result<T>>& task) {
  try {
    return task.join();
  } catch (...) {
    return kovra_core::KovraError(kovra_core::ErrorCode::Internal, "旧对话修复任务未完成，请重新扫描。");
  }
}

Result<LegacyRepairView> scan(state::App& app);
Result<LegacyRepairResult> run(state::App& app, std::string_view scan_token);
// Needs no binding: only the active site and the backup's own journal.
Result<LegacyRepairResult> restore(state::App& app, std::string_view backup_id);

}  // namespace kovra_app::legacy_repair
