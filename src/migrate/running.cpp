/*
 * Decides from process names, and for host programs also from the executable path, whether Codex
 * is running. codex_running() walks the process source and lets is_codex_process() judge each
 * entry; running_codex() and guard() build on its list, so they all follow one rule. The answer is
 * a snapshot and does not cover a Codex started after the call.
 */
#include "migrate/running.h"

#include <algorithm>
#include <span>

#include "core/encoding.h"
#include "core/text.h"
#include "platform/process_source.h"

namespace kovra_migrate {

namespace {

// Entries here and in kHosts must be lower case, because a lowered name is compared with them as a
// whole.
constexpr std::string_view kAlways[] = {"codex", "codex.exe", "codexapp.exe", "codex helper",
                                        "codex helper (renderer)"};
constexpr std::string_view kHosts[] = {"chatgpt", "chatgpt.exe", "electron", "electron.exe"};

bool one_of(std::string_view name, std::span<const std::string_view> names) {
  return std::find(names.begin(), names.end(), name) != names.end();
}

}  // namespace

bool is_codex_process(std::string_view name, const std::optional<std::string>& executable) {
  const std::string lowered = kovra_core::text::ascii_lower(kovra_core::encoding::utf8_lossy(name));
  if (one_of(lowered, kAlways)) return true;
  if (!one_of(lowered, kHosts)) return false;
  // An unknown path counts as Codex, so a host that hides its path blocks the work instead of
  // letting it run beside Codex.
  if (!executable) return true;
  const std::string path = kovra_core::text::ascii_lower(kovra_core::encoding::utf8_lossy(*executable));
  // A folder name is enough: "/opt/Codex/electron" counts.
  return path.find("codex") != std::string::npos;
}

std::vector<std::string> codex_running() {
  kovra_platform::ProcessSource& source = kovra_platform::process_source();
  std::vector<std::string> out;
  for (const kovra_platform::ProcessName& p : source.processes()) {
    const std::string lowered = kovra_core::text::ascii_lower(kovra_core::encoding::utf8_lossy(p.name));
    std::optional<std::string> exe;
    // The path matters only for the host names; reading it for every
    // process would cost a system call each.
    if (one_of(lowered, kHosts)) exe = source.executable(p.pid);
    if (!is_codex_process(p.name, exe)) continue;
    out.push_back(kovra_core::encoding::utf8_lossy(p.name) + " (PID " + std::to_string(p.pid) + ")");
  }
  // Sorted as finished text, so "codex (PID 10)" comes before "codex (PID 9)".
  std::stable_sort(out.begin(), out.end());
  return out;
}

namespace legacy_repair {
std::vector<std::string> running_codex() { return codex_running(); }
}  // namespace legacy_repair

namespace transaction {
kovra_core::Result<void> guard() {
  std::vector<std::string> running = legacy_repair::running_codex();
  if (running.empty()) return kovra_core::ok();
  return kovra_core::KovraError(kovra_core::ErrorCode::CodexRunning,
                                "请保存工作并完全退出 Codex 后再迁移或恢复聊天记录。")
      .with("processes", running);
}
}  // namespace transaction

}  // namespace kovra_migrate
