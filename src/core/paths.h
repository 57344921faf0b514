// Where things live: the user's home, the application's data directory and
// the configuration and data locations of the connected tools. Every function
// reads the environment afresh (nothing is cached) and creates nothing.
//
// A variable counts as set only when it exists and is not empty. Environment
// values are used as raw path bytes.
#pragma once

#include <filesystem>
#include <optional>
#include <string_view>

#include "core/error.h"

namespace kovra_core::paths {

// Folder of the application's data under the per-user data directory
// ($XDG_DATA_HOME or ~/.local/share).
inline constexpr std::string_view kAppDataFolder = "kovra-desktop";

// Message when OPENCODE_CONFIG is relative.
inline constexpr std::string_view kOpencodeConfigRelativeMessage =
    "OPENCODE_CONFIG 是相对路径，请改为绝对路径后管理 OpenCode 配置。";

// $HOME, else the home directory of the user's passwd entry, else ".".
std::filesystem::path home_dir();
// The home directory when one is known and absolute; nullopt rather than ".",
// for callers that must not look for files under the working directory.
std::optional<std::filesystem::path> absolute_home_dir();
// $KOVRA_DATA_DIR (unchanged, also when relative); else the per-user data
// directory joined with kAppDataFolder; else home_dir()/.kovra/data when no
// home directory is known at all.
std::filesystem::path app_data_dir();
std::filesystem::path settings_path();  // app_data_dir()/settings.json
std::filesystem::path manifest_path();  // app_data_dir()/manifest.json
std::filesystem::path backups_dir();    // app_data_dir()/backups

std::filesystem::path kovra_bin_dir();      // home_dir()/.kovra/bin
std::filesystem::path kovra_runtime_dir();  // home_dir()/.kovra/runtime

// $CODEX_HOME (unchanged, also when relative), else home_dir()/.codex.
std::filesystem::path codex_home();
std::filesystem::path codex_config_path();  // codex_home()/config.toml
std::filesystem::path codex_auth_path();    // codex_home()/auth.json

// $CLAUDE_CONFIG_DIR (unchanged, also when relative), else home_dir()/.claude.
std::filesystem::path claude_dir();
std::filesystem::path claude_settings_path();  // claude_dir()/settings.json

// ($GEMINI_CLI_HOME or home_dir())/.gemini: the variable names the folder
// that holds ".gemini".
std::filesystem::path gemini_dir();

// ($XDG_CONFIG_HOME when absolute, else home_dir()/.config)/opencode.
std::filesystem::path opencode_dir();
// ($XDG_DATA_HOME when absolute, else home_dir()/.local/share)/opencode.
std::filesystem::path opencode_data_dir();
// $OPENCODE_DB when absolute; opencode_data_dir() joined with it when
// relative; opencode_data_dir()/opencode.db when unset.
std::filesystem::path opencode_db_path();

// The OpenCode configuration file: $OPENCODE_CONFIG when absolute (whether or
// not it exists; relative is CONFIG_AMBIGUOUS); else whichever of
// "opencode.jsonc" and "opencode.json" in opencode_dir() exists, in that order
// and without following links (a broken link counts); else the ".json" path.
// A look-up that fails other than with "not found" is an IO error.
Result<std::filesystem::path> opencode_config_path();

}  // namespace kovra_core::paths
