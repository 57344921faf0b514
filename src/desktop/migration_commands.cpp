/*
 * Moves Codex between the site and its official login, and serves the scan, dry run and restore of
 * its provider migration. Slow file work goes to the blocking pool, while the calling thread waits
 * and, for everything but the scan, holds the configuration lock. The full move runs in a fixed
 * order: refusals, plan, site checks, execution, then the settings record. Everything up to
 * execution can fail without the transition having started; after it, a failed save only adds a
 * warning to the report.
 */
#include "desktop/migration_commands.h"

#include <algorithm>

#include "agents/codex_connection.h"
#include "app/accounts/account_app.h"
#include "app/accounts/credentials.h"
#include "app/configuration/diagnostics/migrate_run.h"
#include "app/configuration/diagnostics/migrate_scan.h"
#include "app/configuration/local_providers/modes.h"
#include "app/configuration/migration/transition.h"
#include "core/rfc3339.h"
#include "desktop/real_app_state.h"

namespace kovra_desktop {

using commands::Args;
using commands::Json;
using kovra_app::state::App;
using kovra_core::ErrorCode;
using kovra_core::KovraError;
using kovra_core::Result;
using kovra_migrate::recover::RecoverReport;
namespace migration = kovra_app::migration;

namespace {

// Steps of the move to the site that run before anything is written: the
// key the plan read is still the binding's credential, the relay lists the
// bound model and answers a streamed request. Answers the binding to record,
// with the fingerprint of the planned files and the time of the check.
Result<kovra_core::settings::AppliedBinding> verify_site(App& app, const migration::Plan& plan) {
  // The binding and the key are dereferenced unchecked, so the plan must carry both; the one
  // caller comes here only for a move to the site.
  const kovra_core::settings::AppliedBinding& binding = *plan.binding;
  const std::string_view key = plan.key->view();
  const kovra_app::AccountContext ctx = kovra_app::account_context(app, [&app] { return app.access_token(); });
  {
    // The credential is resolved anew instead of relying on the plan, since the account may have
    // changed after the plan was made. The inner scope drops this copy of the secret before the
    // network calls.
    const kovra_core::SecretString current = KOVRA_TRY(kovra_app::resolve_probe_credential(ctx, binding.credential_ref));
    if (current.view() != key) return migration::invalid("本站密钥已改变，请重新连接后迁移。");
  }
  const kovra_api::client::ApiClient relay = kovra_app::api_client(ctx).with_relay_base(binding.relay_base_url);
  const std::vector<std::string> models = KOVRA_TRY(relay.relay_models(key));
  // Looking in the list first gives a missing model its own message, before a streamed request is
  // spent on it.
  if (std::find(models.begin(), models.end(), binding.model) == models.end()) {
    return migration::invalid("已保存的模型不再可用，请先在首页重新连接 Codex。");
  }
  KOVRA_TRY(relay.relay_smoke(key, binding.model));
  {
    // The relay calls take time, in which the user may sign out or change the key. This second
    // look closes that span, so the binding is recorded only for a key that held throughout the
    // checks.
    const kovra_core::SecretString again = KOVRA_TRY(kovra_app::resolve_probe_credential(ctx, binding.credential_ref));
    if (again.view() != key) return migration::invalid("迁移检查期间本站账户或密钥发生变化，请重试。");
  }
  kovra_core::settings::AppliedBinding updated = binding;
  std::optional<std::string_view> auth;
  // An absent auth file stays an empty optional, distinct from a file with no content. The view
  // borrows from the plan, which outlives the call.
  if (plan.auth_before) auth = *plan.auth_before;
  const std::optional<std::string> fingerprint =
      kovra_agents::codex_connection::fingerprint_optional(plan.planned_config, auth);
  if (!fingerprint) return migration::invalid("无法确认迁移目标的 Codex 连接配置，请先重新连接本站。");
  // The fingerprint describes the configuration as it will be after the move, not the one on disk
  // now.
  updated.configuration_fingerprint = *fingerprint;
  updated.verified_at = kovra_core::rfc3339::format_utc(kovra_core::rfc3339::now());
  return updated;
}

}  // namespace

Result<kovra_app::diagnostics::MigrateScanView> migrate_scan(App& app) {
  const std::string target = KOVRA_TRY(app.configured_codex_provider_id());
  // The target is captured by value, so the pool job never touches the application object.
  return join_blocking([target] { return kovra_app::diagnostics::migrate_scan_target(target); });
}

Result<kovra_migrate_report::Report> migrate_run(App& app, bool rewrite_jsonl, bool dry_run) {
  // Past this guard dry_run is known to be true, which is why the call below passes a literal
  // true.
  if (!dry_run) return migration::invalid("请在聊天记录迁移窗口重新预览并确认后执行");
  auto held = app.config_lock.lock();
  const std::string target = KOVRA_TRY(app.configured_codex_provider_id());
  const kovra_migrate::MigrateReport report = KOVRA_TRY(join_blocking(
      [target, rewrite_jsonl] { return kovra_app::diagnostics::migrate_run_target(target, rewrite_jsonl, true); }));
  return kovra_migrate_report::Report::from(report);
}

Result<kovra_migrate::RestoreReport> migrate_restore(App& app, const std::string& dir) {
  auto held = app.config_lock.lock();
  return join_blocking([dir] { return kovra_app::diagnostics::migrate_restore(dir); });
}

Result<RecoverReport> migration_recover(App& app, migration::MigrationTarget target) {
  // Held until the return, so planning, checks, file changes and the settings save form one step
  // to other holders of this lock. The locked variant must not take it again.
  auto held = app.config_lock.lock();
  return migration_recover_locked(app, target);
}

Result<RecoverReport> migration_recover_locked(App& app, migration::MigrationTarget target) {
  const bool official = target == migration::MigrationTarget::official;
  KOVRA_TRY(kovra_app::configuration::local_providers::modes::ensure_unmanaged(app, "codex"));
  // Asked before planning, so a refusal costs no plan and no network call.
  KOVRA_TRY(join_blocking([] { return migration::stopped(); }));
  // Shared ownership lets the pool job keep the plan alive by itself, whatever happens to this
  // frame.
  auto plan = std::make_shared<migration::Plan>(KOVRA_TRY(migration::plan_with_login_policy(app, official, false)));

  std::optional<kovra_core::settings::AppliedBinding> binding;
  // For the official login this stays empty, which also tells the settings update below to leave
  // the recorded model and binding alone.
  if (!official) binding = KOVRA_TRY(verify_site(app, *plan));

  auto task = kovra_core::runtime::run_blocking([plan] { return migration::execute(*plan); });
  // The optional carries the result out of the try block: an exception gets the fixed message
  // below, while an ordinary error from the transition passes through unchanged.
  std::optional<Result<RecoverReport>> ran;
  try {
    ran.emplace(task.join());
  } catch (...) {
    return migration::invalid("Codex 对话迁移任务未完成。");
  }
  RecoverReport report = KOVRA_TRY(std::move(*ran));

  auto saved = app.update_settings([&](kovra_core::settings::Settings& s) {
    kovra_core::settings::AgentState& agent = s.agents["codex"];
    // The two flags are always opposites: a move to the site gives connected true and unmanaged
    // false, a move to the official login the reverse.
    agent.connected = !official;
    agent.unmanaged_after_migration = official;
    if (binding) {
      agent.model = binding->model;
      agent.applied_binding = *binding;
    }
  });
  // By now the conversations and configuration have been processed, so reporting an error would
  // suggest that nothing happened; the report stays successful and carries the issue.
  if (!saved.ok()) {
    migration::warning(report, "ASSISTANT_STATE_SAVE_FAILED",
                       "对话和 Codex 配置已处理，但助手状态保存失败；请重新打开助手检查。");
  }
  return report;
}

void register_migration_commands(commands::CommandTable& table, const std::shared_ptr<AppState>& state) {
  auto real = std::dynamic_pointer_cast<RealAppState>(state);
  // With any other kind of state no handler is set here.
  if (!real) return;
  std::shared_ptr<App> app = real->app();

  table.set_handler("migrate_scan", [app](const Args&) -> Result<Json> {
    return KOVRA_TRY(migrate_scan(*app)).to_json();
  });
  table.set_handler("migrate_run", [app](const Args& a) -> Result<Json> {
    const bool rewrite = a.boolean("rewriteJsonl");
    const bool dry_run = a.boolean("dryRun");
    return KOVRA_TRY(migrate_run(*app, rewrite, dry_run)).to_json();
  });
  table.set_handler("migrate_restore", [app](const Args& a) -> Result<Json> {
    return kovra_migrate_report::restore_json(KOVRA_TRY(migrate_restore(*app, a.text("dir"))));
  });
  table.set_handler("migration_recover", [app](const Args& a) -> Result<Json> {
    const auto target = migration::decode_target(a.value("target"));
    if (!target.ok()) {
      // A bad target is raised as an argument error, not returned as a failed result, so it is
      // reported as a fault of the call and the migration is never entered.
      throw commands::ArgumentError{
          commands::argument_text(a.command(), "target", commands::without_value(target.error().message()))};
    }
    return KOVRA_TRY(migration_recover(*app, *target)).to_json();
  });
}

}  // namespace kovra_desktop
