// A stand-in for the Codex recovery check while the strict connection check
// is built elsewhere: the home is located for real, the connection check is
// never run, and the CA store is empty and never written.
#include <cstdlib>
#include <system_error>

#include "agents/codex_recovery/records.h"
#include "core/paths.h"

namespace kovra_agents::codex_recovery {

namespace fs = std::filesystem;
using kovra_core::ErrorCode;
using kovra_core::KovraError;

kovra_core::Result<fs::path> discover_home() {
  fs::path candidate;
  const char* env = std::getenv("CODEX_HOME");
  const std::string value = env != nullptr ? env : "";
  if (value.find_first_not_of(" \t\r\n\f\v") != std::string::npos) {
    candidate = value;
  } else {
    candidate = kovra_core::paths::home_dir() / ".codex";
  }
  std::error_code ec;
  if (!candidate.is_absolute() || !fs::is_directory(candidate, ec)) {
    return KovraError(ErrorCode::ConfigAmbiguous, "无法定位有效的 CODEX_HOME 目录，请检查当前用户环境配置。");
  }
  fs::path canonical = fs::canonical(candidate, ec);
  if (ec) return KovraError::io(ec);
  return canonical;
}

kovra_core::Result<void> require_current_home(const fs::path& home) {
  auto now = discover_home();
  if (!now.ok()) return now.error();
  if (*now != home) {
    return KovraError(ErrorCode::ConfigAmbiguous, "CODEX_HOME 指向已改变，请重新检测；未覆盖另一目录的数据。");
  }
  return kovra_core::ok();
}

kovra_core::Result<TlsRecoveryView> diagnose(const fs::path&) {
  return KovraError(ErrorCode::ConfigAmbiguous, "默认官方配置没有显式 API 地址，网络检查跳过。")
      .with("reason", "official_endpoint_unavailable");
}

kovra_core::Result<std::vector<TlsRecoveryBackup>> list_backups(const fs::path&) {
  return std::vector<TlsRecoveryBackup>{};
}

kovra_core::Result<void> restore_ca(const fs::path&, std::string_view) {
  return KovraError(ErrorCode::ConfigAmbiguous, "当前 CA 环境或文件已被其他操作修改，未覆盖。");
}

void mark_launched() {}

}  // namespace kovra_agents::codex_recovery
