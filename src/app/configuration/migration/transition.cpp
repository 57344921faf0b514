/*
 * Carries out a plan made earlier. execute checks again, now under the lock, that home,
 * config.toml and auth.json are still what the plan saw, writes the planned config and then runs
 * the history migration. If that fails or achieves nothing, restore_config puts the old config
 * back, so the order of check, write, migrate and restore must stay as it is.
 */
#include "app/configuration/migration/transition.h"

#include <unistd.h>

#include <cerrno>
#include <cstdio>

#include "agents/codex.h"
#include "agents/manifest.h"
#include "app/configuration/migration/projects.h"
#include "core/atomic.h"
#include "core/paths.h"
#include "migrate/lock.h"
#include "migrate/recover/operation.h"
#include "migrate/running.h"

namespace kovra_app::migration {

namespace fs = std::filesystem;
using kovra_core::ErrorCode;
using kovra_migrate::recover::RecoverReport;

namespace {

constexpr const char* kRunning = "请先保存工作并完全退出 Codex，再迁移对话。";

bool same_components(const fs::path& a, const fs::path& b) {
  auto ia = a.begin(), ib = b.begin();
  for (; ia != a.end() && ib != b.end(); ++ia, ++ib) {
    if (ia->native() != ib->native()) return false;
  }
  return ia == a.end() && ib == b.end();
}

Result<RecoverReport> default_recovery(const Plan& plan) {
  // Asked again because Codex may have been started while execute was checking projects and
  // writing the config.
  KOVRA_TRY(stopped());
  std::optional<std::string> model;
  if (plan.binding) model = plan.binding->model;
  return kovra_migrate::recover::migrate_history({plan.codex_home, plan.target_provider}, model);
}

}  // namespace

kovra_core::json::Json OfficialSwitchResult::to_json() const {
  kovra_core::json::Json out = kovra_core::json::Json::object();
  out["login_required"] = login_required;
  out["state_saved"] = state_saved;
  return out;
}

Result<void> stopped() {
  if (!kovra_migrate::codex_running().empty()) return KovraError(ErrorCode::CodexRunning, kRunning);
  return kovra_core::ok();
}

Result<kovra_core::Fd> transition_lock(const fs::path& codex_home) {
  const fs::path path = codex_home / kTransitionLockName;
  (void)KOVRA_TRY(read_regular(path));
  // The attempt does not wait: an empty result means someone else holds the lock. The returned Fd
  // has to be kept for as long as the lock is needed.
  std::optional<kovra_core::Fd> fd = KOVRA_TRY(kovra_migrate::try_lock(path));
  if (!fd) return invalid("另一个助手正在迁移 Codex 对话，请稍后重试。");
  return std::move(*fd);
}

Result<void> restore_config(const Plan& plan) {
  const fs::path path = plan.codex_home / "config.toml";
  const std::optional<std::string> current = KOVRA_TRY(read_regular(path));
  // Restores only over the exact text this move wrote. Anything else is a later change by another
  // program, which writing the old config would destroy.
  if (!current || *current != plan.planned_config) {
    return invalid("迁移停止且 Codex 配置已被其他程序修改，请检查当前服务商设置。");
  }
  if (!plan.config_before) {
    // There was no file before, so undoing means removing it; one that is already gone counts as
    // done.
    if (kovra_core::atomic::fs_ops().unlink(path.c_str()) != 0 && errno != ENOENT) return KovraError::last_os_error();
    return kovra_core::ok();
  }
  return kovra_core::atomic::write_atomic(path, *plan.config_before, true);
}

Result<RecoverReport> execute(const Plan& plan, const Recovery& recovery) {
  KOVRA_TRY(stopped());
  std::error_code ec;
  const fs::path home = fs::canonical(kovra_core::paths::codex_home(), ec);
  if (ec) return KovraError::io(ec);
  if (!same_components(home, plan.codex_home)) return invalid("Codex 数据目录在检查期间发生变化，请重试。");
  // Taken before the snapshots are compared and held until return, so another holder of this lock
  // cannot act between comparison and write.
  const kovra_core::Fd lock = KOVRA_TRY(transition_lock(plan.codex_home));
  KOVRA_TRY(projects::check(plan.codex_home, plan.config_before));
  constexpr const char* kChanged = "Codex 目录、配置或登录状态在检查期间发生变化，请重试。";
  if (KOVRA_TRY(read_regular(plan.codex_home / "config.toml")) != plan.config_before) return invalid(kChanged);
  if (KOVRA_TRY(read_regular(plan.codex_home / "auth.json")) != plan.auth_before) return invalid(kChanged);
  // The migration records no undo values of its own: the file as it is now
  // stays the way back for "restore original" unless one is recorded.
  kovra_agents::manifest::Manifest manifest = KOVRA_TRY(kovra_agents::manifest::Manifest::load());
  // Has to precede the write below, while the original config is still on disk.
  KOVRA_TRY(kovra_agents::codex::pin_original_config(manifest, plan.planned_config));
  KOVRA_TRY(kovra_core::atomic::write_atomic(plan.codex_home / "config.toml", plan.planned_config, true));

  Result<RecoverReport> report = recovery ? recovery(plan) : default_recovery(plan);
  if (!report.ok()) {
    // If restoring fails too, its error is returned in place of the migration's.
    KOVRA_TRY(restore_config(plan));
    return report.error();
  }
  // Issues alone are no failure. With 3 issues and 1 recovered thread the report stands; with 3
  // issues and no thread recovered or unchanged the config is restored; no issues and no threads
  // is a success.
  if (report->issue_count == 0 || report->threads_recovered != 0 || report->unchanged_threads != 0) return report;
  KOVRA_TRY(restore_config(plan));
  return invalid("未迁移任何对话，已保留原服务商配置。请查看未处理原因后重试。")
      .with("migration_report", report->to_json());
}

// Keeps the total, the count per code and the list in step, so add issues here through this one
// call.
void warning(RecoverReport& report, std::string_view code, std::string_view message) {
  report.issue_count += 1;
  report.issue_counts[std::string(code)] += 1;
  report.issues.push_back({"assistant-state", std::string(code), std::string(message)});
}

}  // namespace kovra_app::migration
