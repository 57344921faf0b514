#include "migrate/legacy_repair/repair.h"

#include "core/encoding.h"
#include "migrate/running.h"

namespace kovra_migrate::legacy_repair {

namespace fs = std::filesystem;
using kovra_core::ErrorCode;
using kovra_core::KovraError;
using kovra_core::Result;
using kovra_core::json::Json;

namespace {

Result<fs::path> canonical_home(const fs::path& home) {
  std::error_code ec;
  fs::path out = fs::canonical(home, ec);
  if (ec) return KovraError::io(ec);
  return out;
}

}  // namespace

Json LegacyRepairView::to_json() const {
  Json out = Json::object();
  out["codex_home"] = codex_home;
  out["provider"] = provider;
  out["endpoint"] = endpoint;
  out["session_files"] = session_files;
  out["catalog_rows"] = catalog_rows;
  out["config_change"] = config_change;
  out["needs_repair"] = needs_repair;
  out["offsets_changed"] = offsets_changed;
  out["running_processes"] = running_processes;
  out["scan_token"] = scan_token;
  Json list = Json::array();
  for (const LegacyRepairBackup& b : backups) list.push_back(b.to_json());
  out["backups"] = std::move(list);
  return out;
}

Result<void> stopped() {
  std::vector<std::string> running = running_codex();
  if (running.empty()) return kovra_core::ok();
  return KovraError(ErrorCode::CodexRunning, "请先保存工作并完全退出 Codex，再执行旧对话修复或恢复。不会强制结束进程。")
      .with("processes", running);
}

Result<LegacyRepairView> view(const fs::path& home, const RepairTarget& target, const storage::Plan& plan,
                              std::vector<std::string> running_processes) {
  LegacyRepairView out;
  out.codex_home = kovra_core::encoding::utf8_lossy(home.native());
  out.provider = target.provider_id;
  out.endpoint = target.endpoint;
  out.session_files = plan.files.size();
  out.catalog_rows = plan.rows.size();
  out.config_change = plan.config_change();
  out.needs_repair = plan.needs_repair();
  out.running_processes = std::move(running_processes);
  out.scan_token = KOVRA_TRY(storage::token(plan));
  out.backups = KOVRA_TRY(storage::persistence::list_backups(home, target.site_id));
  return out;
}

Result<LegacyRepairView> scan(const fs::path& home, const RepairTarget& target) {
  const fs::path canon = KOVRA_TRY(canonical_home(home));
  const storage::Plan plan = KOVRA_TRY(storage::build_plan(canon, target));
  return view(canon, target, plan, running_codex());
}

Result<LegacyRepairResult> run(const fs::path& home, const RepairTarget& target, std::string_view scan_token) {
  KOVRA_TRY(stopped());
  const fs::path canon = KOVRA_TRY(canonical_home(home));
  const kovra_core::Fd held = KOVRA_TRY(storage::lock(canon));
  KOVRA_TRY(stopped());
  const storage::Plan plan = KOVRA_TRY(storage::build_plan(canon, target));
  if (KOVRA_TRY(storage::token(plan)) != scan_token) {
    return KovraError(ErrorCode::ConfigAmbiguous, "配置或旧对话在扫描后发生变化，请重新扫描后再修复。");
  }
  return storage::persistence::apply(canon, target, plan, stopped);
}

Result<LegacyRepairResult> restore(const fs::path& home, std::string_view site, std::string_view backup_id) {
  KOVRA_TRY(stopped());
  const fs::path canon = KOVRA_TRY(canonical_home(home));
  const kovra_core::Fd held = KOVRA_TRY(storage::lock(canon));
  return storage::persistence::restore(canon, site, backup_id, stopped);
}

}  // namespace kovra_migrate::legacy_repair
