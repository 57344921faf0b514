/*
 * Gathers the issues and counters of a recovery run, turns them into JSON and supplies the check
 * that halts the run while Codex is running. Each issue raises the total and its per-code count,
 * but the list with messages stops growing at kListedIssues, so the counts stay exact while the
 * list stays bounded. The stop check reads the process list on each call.
 */
#include "migrate/recover/report.h"

#include "core/digest.h"
#include "migrate/running.h"

namespace kovra_migrate::recover {

using kovra_core::json::Json;

void RecoverReport::issue(std::string_view item, std::string_view code, std::string_view message) {
  // Counted before the limit is tested: after 60 issues issue_count is 60 while issues holds 50.
  ++issue_count;
  issue_counts[std::string(code)] += 1;
  if (issues.size() < kListedIssues) {
    // The same item gives the same 12 digits, so its issues can be matched with each other.
    issues.push_back(RecoverIssue{kovra_core::digest::sha256_hex(item).substr(0, 12), std::string(code),
                                  std::string(message)});
  }
}

Json RecoverReport::to_json() const {
  Json counts = Json::object();
  for (const auto& [code, n] : issue_counts) counts[code] = n;
  Json list = Json::array();
  for (const RecoverIssue& i : issues) {
    list.push_back(kovra_core::json::object({{"item_id", i.item_id}, {"code", i.code}, {"message", i.message}}));
  }
  return kovra_core::json::object({{"scanned_files", scanned_files},
                                   {"threads_recovered", threads_recovered},
                                   {"session_files_updated", session_files_updated},
                                   {"sqlite_rows_updated", sqlite_rows_updated},
                                   {"history_offsets_repaired", history_offsets_repaired},
                                   {"history_caches_reset", history_caches_reset},
                                   {"files_skipped", files_skipped},
                                   {"unchanged_threads", unchanged_threads},
                                   {"issue_count", issue_count},
                                   {"issue_counts", std::move(counts)},
                                   {"issues", std::move(list)}});
}

// The error carries the process list, so a caller can show which programs to close.
kovra_core::Result<void> stopped() {
  std::vector<std::string> running = codex_running();
  if (running.empty()) return kovra_core::ok();
  return kovra_core::KovraError(kovra_core::ErrorCode::CodexRunning,
                                "请保存工作并完全退出 Codex 后再迁移对话。不会强制结束进程。")
      .with("processes", running);
}

}  // namespace kovra_migrate::recover
