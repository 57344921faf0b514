// The lock file that keeps the writers of one Codex home apart (history
// recovery, provider migration, chat repair, legacy repair): an exclusive
// flock taken without waiting. Each writer words its own refusal.
#pragma once

#include <filesystem>
#include <optional>

#include "core/error.h"
#include "core/fd.h"

namespace kovra_migrate {

inline constexpr const char* kRepairLockName = ".kovra-401-repair.lock";

// Opens `path` (created 0600 when missing, never truncated, never through a
// symbolic link) and locks it; the lock lasts as long as the returned
// descriptor. nullopt when another holder has the lock (a second open in
// this process counts as another holder). An I/O error when the file cannot
// be opened or is not a regular file.
kovra_core::Result<std::optional<kovra_core::Fd>> try_lock(const std::filesystem::path& path);

}  // namespace kovra_migrate
