// Whether a connected tool's files on disk still carry the connection the
// application last applied and recorded: fingerprints of current or planned
// contents, the eligibility of a saved binding, and the drift of each tool.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "agents/manifest.h"
#include "core/error.h"
#include "core/formats/json.h"
#include "core/formats/json_fields.h"
#include "core/store/settings_records.h"
#include "core/store/vault.h"

namespace kovra_app::state {
class App;
}

namespace kovra_app::connection_state {

using kovra_core::KovraError;
using kovra_core::Result;
using kovra_core::settings::AgentState;
using kovra_core::settings::AppliedBinding;

struct ConfigPaths {
  std::filesystem::path first;   // required: config.toml or settings.json
  std::filesystem::path second;  // optional: auth.json or config.json
};

// The agents view's drift flags, sent as {"codex": …, "claude": …}.
struct ConfigurationDrift {
  bool codex = false;
  bool claude = false;

  bool operator==(const ConfigurationDrift&) const = default;
};

// CONFIG_AMBIGUOUS "当前线路或认证信息与已保存记录不一致，请在工具配置中确认".
KovraError failure();

// "codex"; "claude" or "claude_code". Any other tool: failure().
Result<ConfigPaths> config_paths(std::string_view tool);

// The whole content of a regular file, none when nothing is there. A link
// or folder at the path (not followed): failure().
Result<std::optional<std::string>> read_file(const std::filesystem::path& path);

std::optional<std::string> fingerprint_bytes(std::string_view tool, std::string_view first,
                                             std::optional<std::string_view> second);
Result<std::string> fingerprint(std::string_view tool);

// The state when it holds a binding eligible for comparison, otherwise
// CONFIG_AMBIGUOUS "请先保存此工具的连接配置".
Result<AgentState> saved_binding(std::string_view tool, const std::optional<AgentState>& state);

Result<bool> matches_files(std::string_view tool, const AppliedBinding& binding,
                           std::optional<std::string_view> secret, const ConfigPaths& paths);
Result<bool> matches_with_vault(std::string_view tool, const AppliedBinding& binding,
                                const ConfigPaths& paths, const kovra_core::vault::Vault& vault,
                                std::string_view vault_handle);
Result<bool> changed_for(std::string_view tool, const std::optional<AgentState>& state,
                         const kovra_agents::manifest::Manifest& manifest,
                         const kovra_core::vault::Vault& vault);

// Succeeds when the tool's files match its saved binding. Copies the state
// under the settings read lock; the reads happen without any lock, on the
// calling thread (run it on a blocking worker).
Result<void> verify_current(const kovra_app::state::App& app, std::string_view tool);

}  // namespace kovra_app::connection_state

KOVRA_TABLE_CODEC(kovra_app::connection_state::ConfigurationDrift);
