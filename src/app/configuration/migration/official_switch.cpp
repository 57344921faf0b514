/*
 * Every check here comes before the hand-over to the mode service, so a refusal returns before
 * config.toml is changed. The plan is made first, then the home is resolved again and compared
 * with the plan's, and only then is the lock taken in that folder. The lock stays held through the
 * local `lock` until the function returns.
 */
#include "app/configuration/migration/official_switch.h"

#include "app/state.h"
#include "core/encoding.h"
#include "core/paths.h"

namespace kovra_app::migration {

namespace fs = std::filesystem;
namespace modes = configuration::local_providers::modes;

Result<OfficialSwitchResult> switch_official_locked(state::App& app, local_proxy::Manager& proxy,
                                                    const modes::Seams& seams) {
  KOVRA_TRY(stopped());
  const Plan plan = KOVRA_TRY(plan_with_login_policy(app, true, true));
  OfficialSwitchResult result;
  // A missing or incomplete login does not stop the switch: without an auth.json this is true and
  // the move still goes on.
  result.login_required = !official_login(plan.auth_before);
  std::error_code ec;
  const fs::path home = fs::canonical(kovra_core::paths::codex_home(), ec);
  if (ec) return KovraError::io(ec);
  if (home != plan.codex_home) return invalid("Codex 数据目录已变化，请重试。");
  const kovra_core::Fd lock = KOVRA_TRY(transition_lock(plan.codex_home));
  const auto utf8 = [](const std::optional<std::string>& bytes) {
    return !bytes || kovra_core::encoding::is_valid_utf8(*bytes);
  };
  if (!utf8(plan.config_before) || !kovra_core::encoding::is_valid_utf8(plan.planned_config)) {
    return invalid("Codex 配置编码无效。");
  }
  if (!utf8(plan.auth_before)) return invalid("Codex 登录文件编码无效。");
  KOVRA_TRY(modes::switch_official_locked_with_check(plan.planned_config, plan.config_before, plan.auth_before, app,
                                                     proxy, seams));
  result.state_saved = true;
  return result;
}

}  // namespace kovra_app::migration
