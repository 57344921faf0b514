// The outcome of a history recovery: counters, issues counted per code and
// the first fifty issues listed, each naming its item only by a short hash.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"
#include "core/formats/json.h"

namespace kovra_migrate::recover {

inline constexpr std::size_t kListedIssues = 50;

struct RecoverIssue {
  std::string item_id;  // first 12 hex digits of the item's SHA-256
  std::string code;
  std::string message;

  bool operator==(const RecoverIssue&) const = default;
};

struct RecoverReport {
  std::uint64_t scanned_files = 0;
  std::uint64_t threads_recovered = 0;
  std::uint64_t session_files_updated = 0;
  std::uint64_t sqlite_rows_updated = 0;
  std::uint64_t history_offsets_repaired = 0;
  std::uint64_t history_caches_reset = 0;  // nothing increments it
  std::uint64_t files_skipped = 0;
  std::uint64_t unchanged_threads = 0;
  std::uint64_t issue_count = 0;
  std::map<std::string, std::uint64_t> issue_counts;
  std::vector<RecoverIssue> issues;

  bool operator==(const RecoverReport&) const = default;

  // Counts the issue; lists it while fewer than fifty are listed.
  void issue(std::string_view item, std::string_view code, std::string_view message);
  // Every field in order, `issue_counts` in code order.
  kovra_core::json::Json to_json() const;
};

// The stop check of the recovery: nothing while Codex does not run, else
// CODEX_RUNNING "请保存工作并完全退出 Codex 后再迁移对话。不会强制结束进程。" with
// `processes`. Never stops a process.
kovra_core::Result<void> stopped();

}  // namespace kovra_migrate::recover
