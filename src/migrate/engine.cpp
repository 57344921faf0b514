/*
 * Ties the stages of a migration together. A preview builds a plan and its token without a lock;
 * the checked run rebuilds the plan under the home's lock and applies it only when the tokens
 * match. A restore reduces the chosen folder to a backup id and then takes the same lock.
 */
#include "migrate/engine.h"

#include "core/encoding.h"
#include "core/paths.h"
#include "migrate/running.h"

namespace kovra_migrate {

namespace fs = std::filesystem;
using kovra_core::ErrorCode;
using kovra_core::KovraError;
using kovra_core::Result;

namespace {

KovraError restore_refused(std::string message) {
  return KovraError(ErrorCode::ConfigRestoreFailed, std::move(message));
}

// canonical follows symbolic links and fails on a path that does not exist, so a missing folder is
// refused here.
Result<fs::path> resolved(const fs::path& path) {
  std::error_code ec;
  fs::path out = fs::canonical(path, ec);
  if (ec) return KovraError::io(ec);
  return out;
}

}  // namespace

namespace transaction {

Result<MigratePreview> preview(const MigrateOptions& options) {
  const plan::Plan built = KOVRA_TRY(plan::build(options));
  MigratePreview out;
  out.token = KOVRA_TRY(plan::token(built));
  out.report = count(built);
  out.running = codex_running();
  out.backups = KOVRA_TRY(persistence::list(built.home));
  out.home = built.home;
  out.target = built.target;
  out.rewrite_jsonl = built.rewrite_jsonl;
  return out;
}

Result<MigrateReport> run_checked(const MigrateOptions& options, const std::string& token) {
  if (options.dry_run) {
    return KovraError(ErrorCode::ConfigAmbiguous, "预览模式不会执行迁移，请确认后再提交迁移。");
  }
  KOVRA_TRY(guard());
  const fs::path home = KOVRA_TRY(resolved(options.codex_home));
  // `held` lives until the function returns, so the rebuild, the token comparison and the apply
  // all fall within its lifetime.
  const kovra_core::Fd held = KOVRA_TRY(plan::lock(home));
  // Taking the lock lies between the two calls, so the earlier answer may be out of date; apply is
  // handed the guard too.
  KOVRA_TRY(guard());
  const plan::Plan built = KOVRA_TRY(plan::build(options));
  if (KOVRA_TRY(plan::token(built)) != token) {
    return KovraError(ErrorCode::ConfigAmbiguous, "聊天记录或迁移选项在预览后发生变化，请重新预览再迁移。");
  }
  return persistence::apply(built, guard);
}

Result<RestoreReport> restore_checked(const fs::path& home, const std::string& id) {
  KOVRA_TRY(guard());
  const fs::path canonical_home = KOVRA_TRY(resolved(home));
  const kovra_core::Fd held = KOVRA_TRY(plan::lock(canonical_home));
  return persistence::restore(canonical_home, id, guard);
}

}  // namespace transaction

Result<MigrateReport> run(const MigrateOptions& options) {
  const MigratePreview preview = KOVRA_TRY(transaction::preview(options));
  // A dry run must return here, because run_checked refuses one.
  if (options.dry_run) return preview.report;
  return transaction::run_checked(options, preview.token);
}

Result<RestoreReport> restore_in(const fs::path& home, const fs::path& dir) {
  const fs::path canonical_home = KOVRA_TRY(resolved(home));
  const fs::path own = canonical_home / transaction::persistence::kBackupRoot / transaction::plan::kEdition;
  const fs::path folder = KOVRA_TRY(resolved(dir));
  auto o = own.begin();
  auto f = folder.begin();
  // Whole path components are compared, so a sibling folder whose name merely begins like the last
  // one does not match. `folder` is resolved, so a link that leads elsewhere is judged by its
  // destination.
  for (; o != own.end(); ++o, ++f) {
    if (f == folder.end() || *o != *f) {
      return restore_refused("请选择当前助手创建的新版迁移备份；旧版备份不会自动恢复。");
    }
  }
  // Exactly one component must remain: below /h/b/e, the folder /h/b/e/x gives the id x, while
  // /h/b/e itself and /h/b/e/x/y are refused.
  if (f == folder.end() || std::next(f) != folder.end()) return restore_refused("迁移备份路径无效。");
  const std::string id = f->native();
  if (!kovra_core::encoding::is_valid_utf8(id)) return restore_refused("迁移备份编号无效。");
  return transaction::restore_checked(canonical_home, id);
}

Result<RestoreReport> restore(const fs::path& dir) { return restore_in(kovra_core::paths::codex_home(), dir); }

}  // namespace kovra_migrate
