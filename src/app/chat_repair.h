// The chat-repair service of the application: the engine's diagnosis,
// repair and restore of the Codex home, serialised with every other
// configuration change by the configuration lock and run on the blocking
// pool. The page commands only decode their arguments and call these.
#pragma once

#include <exception>
#include <string>

#include "core/error.h"
#include "core/runtime/runtime.h"
#include "migrate/chat_repair/records.h"

namespace kovra_app::state {
class App;
}

namespace kovra_app::chat_repair {

using kovra_migrate::chat_repair::ChatRepairResult;
using kovra_migrate::chat_repair::ChatRepairView;

kovra_core::Result<ChatRepairView> scan(kovra_app::state::App& app);
kovra_core::Result<ChatRepairResult> run(kovra_app::state::App& app, const std::string& scan_token);
kovra_core::Result<ChatRepairResult> restore(kovra_app::state::App& app, const std::string& backup_id);

// The task's own result, or INTERNAL when it ended without one (a fault
// escaped it, or it was cancelled).
kovra_core::KovraError unfinished();
template <class T>
kovra_core::Result<T> joined(kovra_core::runtime::Task<kovra_core::Result<T>>& task) {
  try {
    return task.join();
  } catch (...) {
    return unfinished();
  }
}

}  // namespace kovra_app::chat_repair
