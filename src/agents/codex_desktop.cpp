#include "agents/codex_desktop.h"

namespace kovra_agents::codex_desktop {

nlohmann::ordered_json to_json(const DesktopInstallResult& result) {
  nlohmann::ordered_json out;
  out["installed"] = result.installed;
  out["source"] = result.source;
  out["manual_handoff"] = result.manual_handoff;
  out["store_opened"] = result.store_opened;
  return out;
}

Detection detect() { return Detection{}; }

kovra_core::Result<void> launch() {
  return kovra_core::KovraError(kovra_core::ErrorCode::CodexNotInstalled,
                                std::string(kNotOnThisSystem));
}

}  // namespace kovra_agents::codex_desktop
