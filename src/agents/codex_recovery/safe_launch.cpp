#include "agents/codex_recovery/safe_launch.h"

#include <algorithm>
#include <string>
#include <string_view>

#include "agents/codex_desktop.h"
#include "agents/codex_recovery/records.h"
#include "core/text.h"
#include "platform/process_source.h"

namespace kovra_agents::codex_recovery {

namespace {

constexpr std::string_view kStillRunning =
    "Codex 仍在运行。请保存工作并自行完全退出，再点击重新打开；不会强制结束聊天。";

// Wider than the running-Codex list of the repairs: the desktop app's own
// process names count here too.
bool codex_name(std::string_view name) {
  constexpr std::string_view kNames[] = {"codex", "codex.exe", "codex-app", "codex-app.exe"};
  const std::string lowered = kovra_core::text::ascii_lower(name);
  return std::find(std::begin(kNames), std::end(kNames), lowered) != std::end(kNames);
}

}  // namespace

kovra_core::Result<LaunchOutcome> safe_launch() {
  for (const kovra_platform::ProcessName& p : kovra_platform::process_source().processes()) {
    if (codex_name(p.name)) {
      return kovra_core::KovraError(kovra_core::ErrorCode::CodexRunning, std::string(kStillRunning));
    }
  }
  if constexpr (!codex_desktop::applicable()) {
    return LaunchOutcome::NotApplicable;
  } else {
    KOVRA_TRY(codex_desktop::launch());
    mark_launched();
    return LaunchOutcome::Launched;
  }
}

}  // namespace kovra_agents::codex_recovery
