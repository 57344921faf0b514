// The Codex desktop app. It exists for other systems only: on this one
// detection answers "not installed" without looking anywhere, and a launch
// is refused with a message that says why. Callers that show the app ask
// `applicable()` rather than reading a message.
#pragma once

#include <string_view>

#include "agents/detection.h"
#include "core/error.h"
#include "core/formats/json.h"

namespace kovra_agents::codex_desktop {

// The refusal of a launch on this system (CODEX_NOT_INSTALLED).
inline constexpr std::string_view kNotOnThisSystem =
    "Codex App 没有 Linux 版本；请在终端中使用 Codex 命令行工具";

// What an install run reports about the desktop app.
struct DesktopInstallResult {
  bool installed = false;
  std::string source;
  bool manual_handoff = false;
  bool store_opened = false;

  bool operator==(const DesktopInstallResult&) const = default;
};

// {"installed", "source", "manual_handoff", "store_opened"}, all written.
nlohmann::ordered_json to_json(const DesktopInstallResult& result);

// Whether the desktop app exists for this system: false here.
constexpr bool applicable() { return false; }

// Not installed: no path, no version, no evidence, no warnings. Never fails.
Detection detect();

// CODEX_NOT_INSTALLED kNotOnThisSystem; nothing is started.
kovra_core::Result<void> launch();

}  // namespace kovra_agents::codex_desktop
