#include "app/configuration/legacy_repair.h"

#include "app/configuration/connection_state.h"
#include "app/state.h"
#include "core/paths.h"
#include "core/text.h"

namespace kovra_app::legacy_repair {

using kovra_core::ErrorCode;
using kovra_core::KovraError;

namespace {

template <class F>
auto on_blocking_pool(F&& f) {
  auto task = kovra_core::runtime::Runtime::global().run_blocking(std::forward<F>(f));
  return joined(task);
}

}  // namespace

KovraError failure(std::string_view message) { return KovraError(ErrorCode::ConfigAmbiguous, std::string(message)); }

Result<RepairTarget> target_from(const kovra_core::settings::Settings& settings, const kovra_core::vault::Vault& vault,
                                 const kovra_core::site::SiteConfig& site) {
  const auto agent = settings.agents.find("codex");
  if (agent == settings.agents.end() || !agent->second.connected) return failure("请先在工具中连接 Codex。");
  const auto& binding = agent->second.applied_binding;
  const bool verified =
      binding && ((binding->verification == "passed" && binding->verified_at) ||
                  (binding->verification == "configured" && !binding->verified_at &&
                   !binding->configuration_fingerprint.empty()));
  if (!verified) return failure("请先确认 Codex 的连接配置。");
  if (!binding->codex_provider_id) return failure("已保存记录缺少服务商，请先重新连接 Codex。");
  std::optional<kovra_core::SecretString> key = KOVRA_TRY(vault.get(binding->vault_handle));
  if (!key || kovra_core::text::is_blank(key->view())) return failure("本地已保存凭据缺失，请先重新连接 Codex。");
  return RepairTarget{site.site_id, *binding->codex_provider_id, binding->relay_base_url, std::move(*key)};
}

Result<RepairTarget> target(state::App& app) {
  KOVRA_TRY(on_blocking_pool([&app] { return connection_state::verify_current(app, "codex"); }));
  kovra_core::settings::Settings settings = *app.settings.read();
  kovra_core::site::SiteConfig site = *app.site.read();
  return target_from(settings, *app.vault, site);
}

Result<LegacyRepairView> scan(state::App& app) {
  auto held = app.config_lock.lock();
  RepairTarget repair_target = KOVRA_TRY(target(app));
  return on_blocking_pool([t = std::move(repair_target)] {
    return kovra_migrate::legacy_repair::scan(kovra_core::paths::codex_home(), t);
  });
}

Result<LegacyRepairResult> run(state::App& app, std::string_view scan_token) {
  auto held = app.config_lock.lock();
  RepairTarget repair_target = KOVRA_TRY(target(app));
  return on_blocking_pool([t = std::move(repair_target), token = std::string(scan_token)] {
    return kovra_migrate::legacy_repair::run(kovra_core::paths::codex_home(), t, token);
  });
}

Result<LegacyRepairResult> restore(state::App& app, std::string_view backup_id) {
  auto held = app.config_lock.lock();
  const std::string site = app.site.read()->site_id;
  return on_blocking_pool([site, id = std::string(backup_id)] {
    return kovra_migrate::legacy_repair::restore(kovra_core::paths::codex_home(), site, id);
  });
}

}  // namespace kovra_app::legacy_repair
