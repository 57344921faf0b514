// The two entry points through which the configure flow reaches the files of
// Gemini CLI, Antigravity, the Claude desktop app and WorkBuddy: the
// fingerprint of a client's current files (taken before the live check and
// compared again before writing), and the single guarded write that returns
// the undo record of what it wrote.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "agents/additional_clients/claude_desktop.h"
#include "agents/additional_clients/undo.h"
#include "core/error.h"

namespace kovra_agents::additional_clients {

inline constexpr std::string_view kUnknownClientMessage = "未知客户端。";
inline constexpr std::string_view kClientChangedMessage = "客户端配置已变化，请刷新后重试。";
inline constexpr std::string_view kClaudeChangedMessage = "Claude 配置在写入期间发生变化，请重试。";
// A client whose files this build cannot plan yet.
inline constexpr std::string_view kClientUnavailableMessage = "此平台暂不支持配置该客户端。";

// SHA-256 (lower-case hex, no prefix) of the client's small fingerprint
// document: "gemini", "antigravity", "claude_desktop" or "workbuddy".
Result<std::string> fingerprint(std::string_view client);

// Writes the client's planned files. `models` is used by the Claude desktop
// app only; `previous` (the record of an earlier connection) by Antigravity
// and WorkBuddy. A failed write rolls back what was already written.
Result<ConfigUndo> apply_with_receipt(std::string_view client, std::string_view relay_base_url,
                                      std::string_view api_key, std::string_view model,
                                      const std::vector<std::string>& models,
                                      const std::optional<std::string>& expected_fingerprint,
                                      const std::optional<ConfigUndo>& previous);

// Writes the four Claude desktop files, each only while it still holds its
// snapshot value, extending `receipt`; on any failure what was written is
// rolled back.
Result<void> write_desktop_files(const DesktopPaths& paths, const DesktopSnapshot& snapshot,
                                 const std::array<std::string, 4>& planned, ConfigUndo& receipt);

}  // namespace kovra_agents::additional_clients
