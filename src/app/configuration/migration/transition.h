// The conversation transition: under a lock file in the Codex home it checks
// that nothing changed since planning, writes the planned config.toml and
// runs the history recovery that moves the older conversations to the new
// provider. When the recovery fails, or reports problems without a single
// conversation on the new provider, config.toml is put back as it was,
// provided nobody changed it in the meantime.
#pragma once

#include <filesystem>
#include <functional>
#include <optional>
#include <string>

#include "app/configuration/migration/plan.h"
#include "core/error.h"
#include "core/fd.h"
#include "core/formats/json.h"
#include "migrate/recover/report.h"

namespace kovra_app::migration {

inline constexpr const char* kTransitionLockName = ".kovra-conversation-transition.lock";

// The result of the move back to the official login.
struct OfficialSwitchResult {
  bool login_required = false;  // auth.json as planned holds no complete ChatGPT login
  bool state_saved = true;

  kovra_core::json::Json to_json() const;
};

// Nothing while Codex does not run, else CODEX_RUNNING
// "请先保存工作并完全退出 Codex，再迁移对话。" (without the process list).
Result<void> stopped();

// The locked lock file of `codex_home`; the lock lasts as long as the
// descriptor. A second holder is refused at once.
Result<kovra_core::Fd> transition_lock(const std::filesystem::path& codex_home);

// Puts config.toml back to the plan's snapshot (removed when there was
// none), only while it still holds exactly the planned text.
Result<void> restore_config(const Plan& plan);

// What execute runs once the configuration is written; the default is the
// history recovery under the running-Codex check.
using Recovery = std::function<Result<kovra_migrate::recover::RecoverReport>(const Plan&)>;

Result<kovra_migrate::recover::RecoverReport> execute(const Plan& plan, const Recovery& recovery = {});

// Counts an issue added by the application after a run and always lists it
// under the item "assistant-state".
void warning(kovra_migrate::recover::RecoverReport& report, std::string_view code, std::string_view message);

}  // namespace kovra_app::migration
