#include "app/codex_recovery.h"

#include <algorithm>
#include <exception>
#include <utility>

#include "app/state.h"
#include "core/digest.h"
#include "core/runtime/runtime.h"
#include "migrate/running.h"

namespace kovra_app::codex_recovery {

namespace {

using kovra_core::ErrorCode;
using kovra_core::KovraError;
namespace json = kovra_core::json;

constexpr std::string_view kHistoryRow = "有效聊天历史";
constexpr std::string_view kTlsRow = "严格 TLS";
constexpr std::string_view kWssRow = "WSS 握手";
constexpr std::string_view kOldChatRow = "旧对话续聊";

constexpr std::string_view kChangedAfterCheck = "检测后目录、配置或历史发生变化，请重新检测后再修复。";
constexpr std::string_view kHomeMoved = "Codex 目录指向已改变，请重新检测。";
constexpr std::string_view kRestoredLine = "已恢复所选备份。还原不代表故障消失，请重开 Codex 并查看最新检测结果。";

std::string fill(std::string_view pattern, std::initializer_list<std::uint64_t> values) {
  std::string out;
  auto next = values.begin();
  for (std::size_t i = 0; i < pattern.size(); ++i) {
    if (pattern.compare(i, 2, "{}") == 0 && next != values.end()) {
      out += std::to_string(*next++);
      ++i;
    } else {
      out += pattern[i];
    }
  }
  return out;
}

// The result of a task, or nullopt when it ended without one.
template <class T>
std::optional<T> finished(kovra_core::runtime::Task<T>& task) {
  try {
    return task.join();
  } catch (...) {
    return std::nullopt;
  }
}

// The site's identifier, copied under a short read lock.
std::string site_of(state::App& app) {
  auto read = app.site.read();
  return read->site_id;
}

bool restorable_history(std::string_view status) {
  return status == "rollback_required" || status == "prepared" || status == "repaired";
}

void add_history(CodexRecoveryView& view, const fs::path& home, const std::string& site,
                 const Result<ChatRepairView>& scanned) {
  if (!scanned.ok()) {
    view.findings.push_back(finding("history", kovra_core::error::display_name(scanned.error().code()),
                                    "无法完整检查聊天历史，请检查目录权限或文件状态后重试。", false));
    view.verification.push_back(check(kHistoryRow, "failed", "历史检测未完成，未修改聊天。"));
    view.running_processes = kovra_migrate::codex_running();
    return;
  }
  const ChatRepairView& h = *scanned;
  view.running_processes = h.running_processes;
  if (h.repairable_records > 0) view.can_repair = true;
  for (const auto& issue : h.issues) {
    view.findings.push_back(finding("history", issue.code, issue.message, issue.repairable));
  }
  const std::string_view status =
      h.unresolved_records > 0 ? "failed" : (h.repairable_records > 0 ? "skipped" : "passed");
  view.verification.push_back(
      check(kHistoryRow, status,
            fill("已扫描 {} 个历史文件；可修复 {} 条，需人工确认 {} 条。此项仅检查格式及引用。",
                 {h.scanned_files, h.repairable_records, h.unresolved_records})));
  for (const auto& b : h.backups) {
    view.backups.push_back(Backup{"history:" + b.id, home / "chat_diagnostic_backups" / site / b.id, b.created_at,
                                  b.status, restorable_history(b.status)});
  }
}

void add_connection(CodexRecoveryView& view, const Result<TlsRecoveryView>& diagnosed) {
  if (!diagnosed.ok()) {
    const KovraError& e = diagnosed.error();
    const Json* reason = e.param("reason");
    if (reason != nullptr && *reason == Json("official_endpoint_unavailable")) {
      view.findings.push_back(
          finding("configuration", "OFFICIAL_ENDPOINT_UNAVAILABLE",
                  "官方会员配置没有显式 API 地址；历史诊断仍可使用，此处不猜测官方私有连接地址。", false));
      view.verification.push_back(check(kTlsRow, "skipped", "未配置明确的服务商地址，连接检查未执行。"));
      view.verification.push_back(check(kWssRow, "skipped", "未执行握手，不代表连接失败或成功。"));
    } else {
      view.findings.push_back(finding("configuration", kovra_core::error::display_name(e.code()),
                                      "当前配置或证书检测未完成；保留现有服务商、密钥、模型及 WSS 设置。", false));
      view.verification.push_back(check(kTlsRow, "failed", "未取得可确认的连接检查结果。"));
    }
    return;
  }
  const TlsRecoveryView& d = *diagnosed;
  view.provider_origin = d.provider_origin;
  if (d.repair_available) view.can_repair = true;
  if (d.restart_required) view.restart_required = true;
  view.findings.push_back(finding("tls", d.code, d.message, d.repair_available));
  view.verification.push_back(check(kTlsRow, verification_status(d.tls_status), d.tls_message));
  view.verification.push_back(
      check(kWssRow, verification_status(d.wss_status), "仅验证升级握手，不发送生成请求或业务工具。"));
  for (const auto& b : d.backups) {
    // A CA restore can only confirm a backup already put back or refuse,
    // so no CA backup is offered for restore.
    view.backups.push_back(Backup{"tls:" + b.id, b.path, b.created_at, b.status, false});
  }
}

Result<std::string> scan_token(const fs::path& home, const std::string& site, const Result<ChatRepairView>& history,
                               const Result<TlsRecoveryView>& diagnosis) {
  Json inputs = Json::array();
  inputs.push_back(json::write(home));
  inputs.push_back(site);
  inputs.push_back(history.ok() ? Json(history->scan_token) : Json(nullptr));
  inputs.push_back(diagnosis.ok() ? Json(diagnosis->token) : Json(nullptr));
  auto text = KOVRA_TRY(json::to_compact(inputs));
  return kovra_core::digest::sha256_hex(text);
}

// The history repair of a run: nothing when the check offered none, else a
// change line or the finding that says why the history was left alone.
Result<void> repair_history(const fs::path& home, const std::string& site, const ChatRepairView& history,
                            const Deps& deps, std::vector<std::string>& changes,
                            std::vector<Finding>& problems, bool& restart) {
  auto now = KOVRA_TRY(deps.discover_home());
  if (now != home) {
    problems.push_back(finding("configuration", "CODEX_HOME_CHANGED", "Codex 目录指向已改变，历史未修改，请重新检测。",
                               false));
    return kovra_core::ok();
  }
  if (!kovra_migrate::codex_running().empty()) {
    problems.push_back(finding("runtime", "HISTORY_WAITING_EXIT",
                               "历史尚未修改。请保存工作并完全退出 Codex，再点击一键修复。", false));
    return kovra_core::ok();
  }
  auto task = kovra_core::runtime::run_blocking([home, site, token = history.scan_token, deps] {
    kovra_migrate::chat_repair::HomeCheck still_home = [home, deps] { return deps.require_current_home(home); };
    return deps.history_repair(home, site, token, still_home);
  });
  auto repaired = finished(task);
  if (!repaired || !repaired->ok()) {
    problems.push_back(finding("history", "HISTORY_REPAIR_INCOMPLETE",
                               "历史修复未完成，请重新检测；未完成操作的备份保留在下方。", false));
    return kovra_core::ok();
  }
  const ChatRepairResult& r = repaired->value();
  restart = restart || r.restart_required;
  changes.push_back(fill("已备份并修复 {} 个文件中的 {} 条已确认通知；保留历史序号与未压缩字节偏移。",
                         {r.files_repaired, r.records_repaired}));
  return kovra_core::ok();
}

bool valid_ca_id(std::string_view id) {
  if (id.size() < 3 || id.substr(0, 3) != "ca-") return false;
  return std::all_of(id.begin(), id.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-';
  });
}

// Puts back the backup `backup_id` names; true when Codex must restart to
// see the change.
Result<bool> restore_backup(const fs::path& home, const std::string& site, const std::string& backup_id,
                            const Deps& deps) {
  constexpr std::string_view kHistory = "history:";
  constexpr std::string_view kTls = "tls:";
  if (backup_id.starts_with(kHistory)) {
    auto task = kovra_core::runtime::run_blocking([home, site, id = backup_id.substr(kHistory.size()), deps] {
      kovra_migrate::chat_repair::HomeCheck still_home = [home, deps] { return deps.require_current_home(home); };
      return deps.history_restore(home, site, id, still_home);
    });
    auto restored = finished(task);
    if (!restored) return KovraError(ErrorCode::Internal, "还原任务未完成，请查看备份状态。");
    auto result = KOVRA_TRY(std::move(*restored));
    return result.restart_required;
  }
  if (backup_id.starts_with(kTls)) {
    const std::string_view id = std::string_view(backup_id).substr(kTls.size());
    if (!valid_ca_id(id)) return KovraError(ErrorCode::ConfigAmbiguous, "无效的 CA 备份标识。");
    KOVRA_TRY(deps.restore_ca(home, id));
    return false;
  }
  return KovraError(ErrorCode::ConfigRestoreFailed, "备份编号无效。");
}

}  // namespace

Json Finding::to_json() const {
  return json::object({{"code", code}, {"message", message}, {"repairable", repairable}, {"category", category}});
}

Finding finding(std::string_view category, std::string_view code, std::string_view message, bool repairable) {
  return Finding{std::string(code), std::string(message), repairable, std::string(category)};
}

Json Verification::to_json() const {
  return json::object({{"name", name}, {"status", status}, {"message", message}});
}

Verification check(std::string_view name, std::string_view status, std::string_view message) {
  return Verification{std::string(name), std::string(status), std::string(message)};
}

Json Backup::to_json() const {
  return json::object({{"id", id},
                       {"path", json::write(path)},
                       {"created_at", created_at},
                       {"status", status},
                       {"restorable", restorable}});
}

Json CodexRecoveryView::to_json() const {
  auto list = [](const auto& items) {
    Json out = Json::array();
    for (const auto& item : items) out.push_back(item.to_json());
    return out;
  };
  return json::object({{"scan_token", scan_token},
                       {"codex_home", json::write(codex_home)},
                       {"provider_origin", provider_origin},
                       {"status", status},
                       {"findings", list(findings)},
                       {"changes", Json(changes)},
                       {"verification", list(verification)},
                       {"restart_required", restart_required},
                       {"running_processes", Json(running_processes)},
                       {"can_repair", can_repair},
                       {"backups", list(backups)},
                       {"report", report}});
}

Json ReopenResult::to_json() const {
  return json::object({{"status", status}, {"message", message}});
}

std::string verification_status(std::string_view state) {
  if (state == "ok" || state == "valid" || state == "passed" || state == "verified") return "passed";
  if (state == "skipped" || state == "not_checked" || state == "not_configured") return "skipped";
  return "failed";
}

std::string final_status(const CodexRecoveryView& view, bool changed, bool repair_problems) {
  for (const Finding& f : view.findings) {
    if (f.category == "history" && (f.code.starts_with("CURRENT_") || f.code == "COMPACTION_INTERRUPTED")) {
      return "needs_attention";
    }
  }
  if (repair_problems) return "needs_attention";
  const auto& rows = view.verification;
  if (std::any_of(rows.begin(), rows.end(), [](const Verification& v) { return v.status == "failed"; })) {
    return "needs_attention";
  }
  if (view.restart_required) {
    return changed && view.running_processes.empty() ? "configuration_saved" : "waiting_restart";
  }
  if (view.can_repair) return "diagnosed";
  if (rows.empty()) return "verified";
  const bool all_passed = std::all_of(rows.begin(), rows.end(), [](const Verification& v) {
    return v.name == kOldChatRow || v.status == "passed";
  });
  return all_passed ? "verified" : "diagnosed";
}

void update_report(CodexRecoveryView& view) {
  Json findings = Json::array();
  for (const Finding& f : view.findings) {
    findings.push_back(json::object({{"code", f.code}, {"category", f.category}, {"repairable", f.repairable}}));
  }
  Json checks = Json::array();
  for (const Verification& v : view.verification) {
    checks.push_back(json::object({{"name", v.name}, {"status", v.status}}));
  }
  Json report = json::object({{"feature", "codex_recovery"},
                              {"version", state::app_version()},
                              {"status", view.status},
                              {"restart_required", view.restart_required},
                              {"findings", std::move(findings)},
                              {"checks", std::move(checks)},
                              {"backups", view.backups.size()},
                              {"conversation_generation_test", "not_run"}});
  auto text = json::to_pretty(report);
  view.report = text.ok() ? std::move(*text) : std::string();
}

Result<Inspection> inspect(const fs::path& home, const std::string& site, const Deps& deps) {
  // The two halves run side by side and are both awaited, whatever either
  // answers.
  auto history_task = kovra_core::runtime::run_blocking([home, site, deps] { return deps.history_scan(home, site); });
  auto diagnosis_task = kovra_core::runtime::spawn([home, deps] { return deps.diagnose(home); });
  std::optional<Result<ChatRepairView>> history = finished(history_task);
  Result<TlsRecoveryView> diagnosis = [&]() -> Result<TlsRecoveryView> {
    auto d = finished(diagnosis_task);
    if (!d) return KovraError(ErrorCode::Internal, "连接检查任务未完成。");
    return std::move(*d);
  }();
  if (!history) return KovraError(ErrorCode::Internal, "历史检查任务未完成。");

  Inspection out;
  CodexRecoveryView& view = out.view;
  view.codex_home = home;
  add_history(view, home, site, *history);
  add_connection(view, diagnosis);
  if (!view.running_processes.empty()) {
    view.findings.push_back(finding("runtime", "CODEX_RUNNING",
                                    "Codex 正在运行。请保存工作并退出后再修复历史；助手不会强制终止聊天。", false));
  }
  // No model request is ever sent to try an old conversation.
  view.verification.push_back(
      check(kOldChatRow, "skipped", "本次未生成模型内容，也未向原聊天发送测试消息。重开 Codex 后继续原来的对话。"));
  view.scan_token = KOVRA_TRY(scan_token(home, site, *history, diagnosis));
  view.status = final_status(view, false, false);
  std::stable_sort(view.backups.begin(), view.backups.end(),
                   [](const Backup& a, const Backup& b) { return a.created_at > b.created_at; });
  update_report(view);
  if (history->ok()) out.history = std::move(history->value());
  if (diagnosis.ok()) out.diagnosis = std::move(diagnosis.value());
  return out;
}

Result<CodexRecoveryView> scan(state::App& app, const Deps& deps) {
  auto held = app.config_lock.lock();
  const std::string site = site_of(app);
  const fs::path home = KOVRA_TRY(deps.discover_home());
  auto checked = KOVRA_TRY(inspect(home, site, deps));
  return std::move(checked.view);
}

Result<CodexRecoveryView> run(state::App& app, const std::string& scan_token, const Deps& deps) {
  auto held = app.config_lock.lock();
  const std::string site = site_of(app);
  const fs::path home = KOVRA_TRY(deps.discover_home());
  auto first = KOVRA_TRY(inspect(home, site, deps));
  if (first.view.scan_token != scan_token) {
    return KovraError(ErrorCode::ConfigAmbiguous, std::string(kChangedAfterCheck));
  }
  const fs::path again = KOVRA_TRY(deps.discover_home());
  if (again != home) return KovraError(ErrorCode::ConfigAmbiguous, std::string(kHomeMoved));

  std::vector<std::string> changes;
  std::vector<Finding> problems;
  bool restart = false;
  if (first.history && first.history->repairable_records > 0) {
    KOVRA_TRY(repair_history(home, site, *first.history, deps, changes, problems, restart));
  }

  auto second = KOVRA_TRY(inspect(home, site, deps));
  CodexRecoveryView view = std::move(second.view);
  view.changes = std::move(changes);
  view.restart_required = view.restart_required || restart;
  view.status = final_status(view, !view.changes.empty(), !problems.empty());
  view.findings.insert(view.findings.end(), problems.begin(), problems.end());
  update_report(view);
  return view;
}

Result<CodexRecoveryView> restore(state::App& app, const std::string& backup_id, const Deps& deps) {
  auto held = app.config_lock.lock();
  const std::string site = site_of(app);
  const fs::path home = KOVRA_TRY(deps.discover_home());
  const bool restart = KOVRA_TRY(restore_backup(home, site, backup_id, deps));
  auto checked = KOVRA_TRY(inspect(home, site, deps));
  CodexRecoveryView view = std::move(checked.view);
  view.status = "restored";
  view.restart_required = view.restart_required || restart;
  view.changes = {std::string(kRestoredLine)};
  update_report(view);
  return view;
}

Result<ReopenResult> reopen(state::App& app, const Deps& deps) {
  auto held = app.config_lock.lock();
  if (!kovra_migrate::codex_running().empty()) {
    return ReopenResult{"waiting_exit",
                        "请先保存工作并完全退出 Codex，再点击安全重开。不会强制结束正在工作的聊天。"};
  }
  auto launched = KOVRA_TRY(deps.launch());
  if (launched == kovra_agents::codex_recovery::LaunchOutcome::NotApplicable) {
    return ReopenResult{"not_applicable", "此平台没有 Codex 桌面应用。请在终端重新运行 codex，继续原来的对话。"};
  }
  return ReopenResult{"launched", "已携带最新 CA 配置启动 Codex。请回到原对话继续使用；启动成功不等于旧对话已验证。"};
}

}  // namespace kovra_app::codex_recovery
