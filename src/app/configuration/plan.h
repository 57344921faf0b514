// The exact texts a connection writes into a tool's files, the masked view
// of them the user may see, and the safe reads of files that belong to
// another program.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "agents/connect_spec.h"
#include "app/configuration/records.h"
#include "app/desktop_config/desktop_config_state.h"
#include "core/error.h"

namespace kovra_app::configuration {

// The placeholder planned instead of the key while previewing.
inline constexpr std::string_view kKeyPlaceholder = "[由系统安全存储解析]";
inline constexpr std::string_view kHiddenValue = "[已隐藏]";

struct PlannedFile {
  std::filesystem::path path;
  std::string content;
};

// "codex": config.toml and auth.json; "gemini": Gemini CLI's settings.json
// and .env; any other tool: Claude Code's settings.json and config.json.
std::vector<std::filesystem::path> target_paths(std::string_view tool);

// The whole file, none when absent. A link, folder or anything but a regular
// file at the path is refused with CONFIG_AMBIGUOUS
// "配置目标不是普通文件，已停止以保护现有数据".
Result<std::optional<std::string>> checked_read(const std::filesystem::path& path);

// SHA-256 hex of what checked_read returns; none when the file is absent.
Result<std::optional<std::string>> fingerprint(const std::filesystem::path& path);

// "<UTC microseconds>-<pid>-<counter>"; the counter starts at 0.
std::string operation_id();

kovra_agents::ConnectSpec make_spec(const kovra_app::desktop_config::ResolvedDesktopConfig& config,
                                    const ConfigRequest& request, std::string_view relay_base_url,
                                    std::string_view key);

// Codex's auth.json with a string OPENAI_API_KEY removed.
Result<std::string> auth_plan(const std::optional<std::string>& existing);

Result<std::vector<PlannedFile>> planned_files(std::string_view tool,
                                               const kovra_agents::ConnectSpec& spec);

// What the page may see of a file: never a secret.
std::string visible_plan(const std::filesystem::path& path, const std::optional<std::string>& content,
                         const kovra_agents::ConnectSpec& spec);

}  // namespace kovra_app::configuration
