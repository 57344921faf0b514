// Whether Codex runs: the one process rule every writer of a Codex home and
// every view of it asks. Each call reads the process table afresh.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"

namespace kovra_migrate {

// Whether a process with this name (bytes as reported) and executable path
// (nullopt when the system does not say) is a Codex program. The name must
// be one of the Codex names exactly (ASCII case ignored); the names of the
// Electron and ChatGPT hosts count only with no path or a path naming codex.
bool is_codex_process(std::string_view name, const std::optional<std::string>& executable);

// The running Codex processes as "<name> (PID <pid>)", the name as reported
// (invalid UTF-8 shown as U+FFFD), sorted by bytes, duplicates kept; empty
// when Codex does not run. Never fails.
std::vector<std::string> codex_running();

namespace legacy_repair {
// The same list, under the name the repair engines use.
std::vector<std::string> running_codex();
}  // namespace legacy_repair

namespace transaction {
// Nothing while Codex does not run; otherwise CODEX_RUNNING "请保存工作并完全退出
// Codex 后再迁移或恢复聊天记录。" with the list under `processes`.
kovra_core::Result<void> guard();
}  // namespace transaction

}  // namespace kovra_migrate
