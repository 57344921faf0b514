// Starting a connected tool from the agents page. Claude Code opens in a new
// terminal window in the user's home folder: the terminal (x-terminal-emulator,
// else the one $TERMINAL names) runs a fixed script with the folder and the
// program as its positional arguments,
//
//   <terminal> -e /bin/sh -c 'cd -- "$1" && exec "$2"' kovra-launch <home> <program>
//
// so neither path is ever read as shell text. The Codex desktop app does
// not exist on this system; its launch is refused.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "agents/detection.h"
#include "agents/process.h"
#include "core/error.h"

namespace kovra_app::state {
class App;
}

namespace kovra_app::launcher {

using kovra_core::KovraError;
using kovra_core::Result;

inline constexpr std::string_view kLaunchScript = "cd -- \"$1\" && exec \"$2\"";
// $0 of the script.
inline constexpr std::string_view kScriptName = "kovra-launch";

enum class Tool { Codex, Claude };

// "codex" or "claude", exactly; otherwise CONFIG_AMBIGUOUS
// "仅支持启动 Codex App 或 Claude Code".
Result<Tool> parse_tool(std::string_view id);

// CONFIG_AMBIGUOUS with `message`.
KovraError failure(std::string message);

// The executable a detection names, when it is installed with a non-empty
// version and its path is an absolute regular file (links followed).
Result<std::filesystem::path> checked_executable(const kovra_agents::Detection& detection);

// x-terminal-emulator on PATH, else $TERMINAL (an absolute program or a name
// on PATH); none when neither is there.
std::optional<std::filesystem::path> find_terminal();

// The terminal's command (not started): the fixed script with
// `working_dir` and `executable` as arguments, started in `working_dir`
// with our environment set on the child.
kovra_agents::process::Command terminal_command(const std::filesystem::path& terminal,
                                                const std::filesystem::path& executable,
                                                const std::filesystem::path& working_dir);

// Parses `tool_id` before any lock, takes the configuration lock, checks the
// tool's connection, then starts it (see the file comment). Claude Code:
// CONFIG_AMBIGUOUS "Claude Code 检测未完成", the checked_executable refusals,
// "找不到用户主目录，无法确定工具的启动位置", IO "无法打开工具终端：{}";
// INTERNAL "工具启动任务未完成：{}" when the start task fails.
Result<void> launch(state::App& app, std::string_view tool_id);

}  // namespace kovra_app::launcher
