#include "app/chat_repair.h"

#include "app/state.h"
#include "core/paths.h"
#include "migrate/chat_repair/engine.h"

namespace kovra_app::chat_repair {
namespace {

namespace engine = kovra_migrate::chat_repair;

// Steps 1 to 6 of every operation: the configuration lock for the whole
// call, the site identifier copied under a short read lock, the engine on
// the blocking pool.
template <class T, class F>
kovra_core::Result<T> locked(state::App& app, F&& work) {
  auto config = app.config_lock.lock();
  std::string site;
  {
    auto read = app.site.read();
    site = read->site_id;
  }
  auto task = kovra_core::runtime::run_blocking(
      [site = std::move(site), work = std::forward<F>(work)]() -> kovra_core::Result<T> {
        return work(kovra_core::paths::codex_home(), site);
      });
  return joined(task);
}

}  // namespace

kovra_core::KovraError unfinished() {
  return kovra_core::KovraError(kovra_core::ErrorCode::Internal, "聊天诊断任务未完成，请重新扫描。");
}

kovra_core::Result<ChatRepairView> scan(state::App& app) {
  return locked<ChatRepairView>(
      app, [](const std::filesystem::path& home, const std::string& site) { return engine::scan(home, site); });
}

kovra_core::Result<ChatRepairResult> run(state::App& app, const std::string& scan_token) {
  return locked<ChatRepairResult>(app, [token = scan_token](const std::filesystem::path& home, const std::string& site) {
    return engine::run(home, site, token);
  });
}

kovra_core::Result<ChatRepairResult> restore(state::App& app, const std::string& backup_id) {
  return locked<ChatRepairResult>(app, [id = backup_id](const std::filesystem::path& home, const std::string& site) {
    return engine::restore(home, site, id);
  });
}

}  // namespace kovra_app::chat_repair
