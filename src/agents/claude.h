// The Claude Code adapter: connects Claude Code to a relay line by writing
// the base URL, token and model into the `env` object of its settings.json
// (every other setting kept), sets `primaryApiKey` to "any" in its
// config.json when that member is missing, records what it replaced in the
// manifest and undoes the connection exactly. Settings that would override
// the gateway (a key helper, a forced login, a cloud provider) are refused
// without changing anything. Synchronous file work: run it on the blocking
// pool.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "agents/connect_spec.h"
#include "agents/manifest.h"
#include "core/error.h"
#include "core/formats/json.h"

namespace kovra_agents::claude {

using kovra_core::Result;
using kovra_core::json::Json;

inline constexpr std::string_view kSettingsStrategy = "json env merge";
// config.json that is not JSON: refused before anything is written.
inline constexpr std::string_view kConfigUnreadableMessage = "Claude 配置文件无法解析";

struct Plan {
  std::string text;   // the new settings.json, pretty-printed, with a final newline
  Json prior_values;  // each managed variable's earlier value, null when absent
};

// Plans against the text of settings.json (nullopt: no file). Pure.
Result<Plan> plan(const std::optional<std::string>& current, const ConnectSpec& spec);

// {"ANTHROPIC_BASE_URL", "ANTHROPIC_AUTH_TOKEN", "ANTHROPIC_MODEL"}.
Json env_block(const ConnectSpec& spec);

// Writes settings.json and, when needed, config.json, with backups, and
// records both in `manifest`, saving it after each file.
Result<void> apply(const ConnectSpec& spec, manifest::Manifest& manifest);

// Puts the recorded prior values back into settings.json and drops the
// "claude_settings" entry. config.json stays as it is.
Result<void> disconnect(manifest::Manifest& manifest);

}  // namespace kovra_agents::claude
