// The chat-repair engine: the read-only diagnosis the user sees, the guarded
// repair of what it planned, and the one-step restore of a repair's backup.
// Synchronous and blocking; callers run them on a worker thread.
#pragma once

#include <filesystem>
#include <functional>
#include <string_view>

#include "core/error.h"
#include "migrate/chat_repair/records.h"

namespace kovra_migrate::chat_repair {

using HomeCheck = std::function<kovra_core::Result<void>()>;

// The diagnosis, its token, the running Codex processes and the site's
// backups (newest first, at most 100). Changes nothing.
kovra_core::Result<ChatRepairView> scan(const std::filesystem::path& home, std::string_view site);

// Nothing while Codex does not run; otherwise CODEX_RUNNING with the
// processes.
kovra_core::Result<void> stopped();

kovra_core::Result<ChatRepairResult> run_with_home_check(const std::filesystem::path& home, std::string_view site,
                                                         std::string_view scan_token, const HomeCheck& check);
kovra_core::Result<ChatRepairResult> run(const std::filesystem::path& home, std::string_view site,
                                         std::string_view scan_token);

kovra_core::Result<ChatRepairResult> restore_with_home_check(const std::filesystem::path& home, std::string_view site,
                                                             std::string_view backup_id, const HomeCheck& check);
kovra_core::Result<ChatRepairResult> restore(const std::filesystem::path& home, std::string_view site,
                                             std::string_view backup_id);

}  // namespace kovra_migrate::chat_repair
