// Where the four coding tools keep their files, as the resource libraries and
// the session browser must find them: the same folders the tools themselves
// read. A folder named by a tool's variable must be an absolute path; a
// relative one would depend on the application's working directory, which
// the tool does not share, so it is refused with CONFIG_AMBIGUOUS naming the
// variable (as OPENCODE_CONFIG is, core/paths.h).
//
// Every function reads the environment afresh and touches no file.
#pragma once

#include <filesystem>
#include <string_view>

#include "core/error.h"

namespace kovra_app::tool_roots {

using kovra_core::Result;

inline constexpr std::string_view kCodexHomeRelativeMessage =
    "CODEX_HOME 是相对路径，请改为绝对路径后管理 Codex 配置。";
inline constexpr std::string_view kClaudeConfigDirRelativeMessage =
    "CLAUDE_CONFIG_DIR 是相对路径，请改为绝对路径后管理 Claude Code 配置。";
inline constexpr std::string_view kClaudeConfigDirEmptyMessage =
    "CLAUDE_CONFIG_DIR 为空，请改为绝对路径或取消设置后管理 Claude Code 配置。";
inline constexpr std::string_view kGeminiCliHomeRelativeMessage =
    "GEMINI_CLI_HOME 是相对路径，请改为绝对路径后管理 Gemini CLI 配置。";

// $CODEX_HOME when set and not empty (must be absolute), else ~/.codex.
Result<std::filesystem::path> codex_home();
// $CLAUDE_CONFIG_DIR when set (must be absolute; Claude Code does not fall
// back when it is set but empty, so neither do we), else ~/.claude.
Result<std::filesystem::path> claude_dir();
// The file in which Claude Code keeps its user-level settings and MCP
// servers: ".claude.json" in $CLAUDE_CONFIG_DIR when that is set, else
// ~/.claude.json. Refused as claude_dir() is.
Result<std::filesystem::path> claude_file();
// ($GEMINI_CLI_HOME when set and not empty, must be absolute; else the home
// directory)/.gemini.
Result<std::filesystem::path> gemini_dir();
// ($XDG_CONFIG_HOME when absolute, else ~/.config)/opencode; never refused.
std::filesystem::path opencode_dir();

}  // namespace kovra_app::tool_roots
