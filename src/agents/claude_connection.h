// Fingerprints of the part of Claude Code's settings.json and config.json
// that decides where Claude Code sends its requests and how it
// authenticates, and the check that the two files still carry a binding
// (relay base URL and key). Model choices and unrelated settings do not
// count. Stored in users' files, so the inputs and texts never change within
// one version prefix:
//   "claude-settings-v1:" + sha256 hex of the canonical JSON of the settings
//                           subset (the four override members and the
//                           watched env variables)
//   "claude-config-v1:"   + sha256 hex of the canonical JSON of the login
//                           value of config.json (primaryApiKey, or null)
//   "claude-connection-v1:" + sha256 hex of ["<settings>","<config>"]
// Pure: unreadable input gives no fingerprint or no match.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace kovra_agents::claude_connection {

inline constexpr std::string_view kSettingsPrefix = "claude-settings-v1:";
inline constexpr std::string_view kConfigPrefix = "claude-config-v1:";
inline constexpr std::string_view kConnectionPrefix = "claude-connection-v1:";

std::optional<std::string> settings_hash(std::string_view settings);
// nullopt `config`: the file does not exist.
std::optional<std::string> config_hash(std::optional<std::string_view> config);
std::optional<std::string> fingerprint(std::string_view settings,
                                       std::optional<std::string_view> config);

// Whether settings.json routes Claude Code to `relay_base_url` with exactly
// `key` as its token, nothing could take over from that route, and
// config.json holds no login of its own.
bool connection_matches_binding(std::string_view settings, std::optional<std::string_view> config,
                                std::string_view relay_base_url, std::string_view key);

}  // namespace kovra_agents::claude_connection
