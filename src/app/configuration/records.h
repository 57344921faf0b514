// The records of connecting a tool to a relay line in two steps: the page's
// request, the masked preview it is shown, the plan parked in memory until
// the user confirms it, and the outcome of writing each tool.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/parked_previews.h"
#include "core/site/desktop_config.h"
#include "core/error.h"
#include "core/formats/json.h"
#include "core/formats/json_fields.h"
#include "core/store/settings_records.h"

namespace kovra_app::configuration {

using kovra_core::KovraError;
using kovra_core::Result;
using Json = kovra_core::json::Json;

// The preview command's argument, read strictly from the page.
struct ConfigRequest {
  std::optional<kovra_core::settings::CodexMultiAgent> codex_multi_agent;
  bool codex_cli_only = false;
  std::vector<std::string> target_tools;
  kovra_core::settings::CredentialRef credential_ref;
  std::string model;
  std::optional<kovra_core::settings::ClaudeModels> claude_models;
  std::optional<std::string> relay_line_id;
  bool make_default = false;
  bool full_access = false;

  bool operator==(const ConfigRequest&) const = default;
};

// The one-step run's argument.
struct ConfigRunRequest {
  std::optional<kovra_core::settings::CodexMultiAgent> codex_multi_agent;
  bool codex_cli_only = false;
  std::vector<std::string> target_tools;
  std::optional<kovra_core::settings::CredentialRef> credential_ref;
  std::optional<std::string> model;
  std::optional<std::string> preferred_model;
  std::optional<std::string> relay_line_id;
  std::optional<kovra_core::settings::ClaudeModels> claude_models;
  bool make_default = false;
  bool full_access = false;
  std::optional<kovra_core::settings::AppliedBinding> expected_binding;

  bool operator==(const ConfigRunRequest&) const = default;
};

struct ConfigFilePreview {
  std::string path;
  std::string before;
  std::string after;
  bool creates_file = false;

  bool operator==(const ConfigFilePreview&) const = default;
};

struct ConfigTargetPreview {
  std::string agent;
  std::vector<ConfigFilePreview> files;

  bool operator==(const ConfigTargetPreview&) const = default;
};

struct ConfigPreview {
  kovra_core::desktop_config::DesktopConfigVersion desktop_config;
  std::string preview_id;
  std::vector<ConfigTargetPreview> targets;
  kovra_core::settings::CredentialRef credential_ref;
  std::string model;
  std::string relay_base_url;
  std::string expires_at;
  std::vector<std::string> warnings;

  bool operator==(const ConfigPreview&) const = default;
};

// One tool a line switch will move, as the page is shown it.
struct LineSwitchTarget {
  std::string agent;
  std::optional<std::string> model;
  std::optional<kovra_core::settings::CredentialRef> credential_ref;
  std::optional<std::string> relay_base_url;

  bool operator==(const LineSwitchTarget&) const = default;
};

// What a line switch proposes, with the scope the switch must find again
// before it writes anything. Absent values are written as null.
struct LineSwitchPreview {
  kovra_core::desktop_config::DesktopConfigVersion desktop_config;
  std::string line_id;
  std::string relay_base_url;
  std::string scope_fingerprint;
  std::vector<LineSwitchTarget> targets;
  // Connected tools a platform line cannot be carried into (tool
  // identifiers, in settings-key order): left as they are by the switch.
  std::vector<std::string> skipped;

  bool operator==(const LineSwitchPreview&) const = default;
};

// The outcome of one tool. Every key is written, absent values as null.
struct ConfigTargetResult {
  std::optional<kovra_core::desktop_config::DesktopConfigVersion> applied_config;
  std::string agent;
  std::string status = "failed";  // "success" or "failed"
  bool configuration_written = false;
  bool verified = false;
  std::string rollback = "not_needed";  // "not_needed", "restored", "failed"
  std::optional<std::string> backup_id;
  std::optional<KovraError> error;
  std::optional<std::string> diagnostics_report;

  Json to_json() const;
};

struct ConfigApplyResult {
  std::string operation_id;
  std::vector<ConfigTargetResult> targets;
  bool default_updated = false;
  // A line switch's connected tools that it left alone (see
  // LineSwitchPreview::skipped); written only when there are any.
  std::vector<std::string> skipped;

  Json to_json() const;
};

// A preview waiting for the user's confirmation; memory only. The desktop
// configuration is kept whole so that apply can compare all of it.
template <class DesktopConfig>
struct PendingConfigOf {
  ConfigRequest request;
  DesktopConfig desktop_config;
  std::string relay_base_url;
  std::string credential_policy;
  // Path → SHA-256 hex of the current content, none when the file is absent;
  // the manifest file included.
  std::map<std::string, std::optional<std::string>> fingerprints;
  std::int64_t expires_at = 0;  // Unix seconds
};

inline constexpr std::int64_t kPreviewLifetimeSeconds = 300;
inline constexpr std::size_t kMaxPendingPreviews = 8;

// The table of parked previews, keyed by preview id, behind its own lock.
template <class Pending>
class PendingTable final : public kovra_app::state::ParkedTable {
 public:
  // Drops every entry whose expiry is not later than `now` (an entry that
  // expires this very second is gone); if 8 or more live entries remain the
  // table is cleared; then parks `pending` under `id`.
  void insert(std::string id, Pending pending, std::int64_t now) {
    std::lock_guard lock(mutex_);
    std::erase_if(entries_, [now](const auto& e) { return e.second.expires_at <= now; });
    if (entries_.size() >= kMaxPendingPreviews) entries_.clear();
    entries_.insert_or_assign(std::move(id), std::move(pending));
  }

  // Takes the entry out whatever its state; a second take of the same id
  // finds nothing.
  std::optional<Pending> take(const std::string& id) {
    std::lock_guard lock(mutex_);
    auto it = entries_.find(id);
    if (it == entries_.end()) return std::nullopt;
    Pending out = std::move(it->second);
    entries_.erase(it);
    return out;
  }

  std::size_t size() const override {
    std::lock_guard lock(mutex_);
    return entries_.size();
  }

  void clear() override {
    std::lock_guard lock(mutex_);
    entries_.clear();
  }

 private:
  mutable std::mutex mutex_;
  std::map<std::string, Pending> entries_;
};

// The two tools the engine connects: "codex" and "claude". Anything else:
// CONFIG_AMBIGUOUS "此工具尚不支持配置".
Result<void> validate_agent(std::string_view tool);

// Multi-agent settings apply to Codex only and need a thread count above 0.
Result<void> validate_multi_agent(const std::vector<std::string>& targets,
                                  const std::optional<kovra_core::settings::CodexMultiAgent>& multi);

// SHA-256 hex of the compact array [line id, base URL, agents, files,
// desktop config or null], both maps ordered by key.
Result<std::string> scope_fingerprint(
    std::string_view line_id, std::string_view relay_base_url,
    const std::map<std::string, kovra_core::settings::AgentState>& agents,
    const std::map<std::string, std::optional<std::string>>& files,
    const std::optional<kovra_core::desktop_config::DesktopConfigVersion>& desktop_config);

// Equal and not empty, or CONFIG_AMBIGUOUS
// "连接的工具、凭据或配置已改变，请重新预览线路切换".
Result<void> ensure_confirmed_scope(std::string_view expected, std::string_view actual);

// An identifier that becomes part of a path (an operation or a tool id):
// refused when empty or when it holds "/", "\\" or "..".
Result<void> ensure_path_safe_id(std::string_view id);

// The preview's expiry as RFC 3339 with a "+00:00" offset.
std::string expiry_text(std::int64_t unix_seconds, std::uint32_t nanos);
// The current time in that form.
std::string now_text();

}  // namespace kovra_app::configuration

KOVRA_TABLE_CODEC(kovra_app::configuration::ConfigRequest);
KOVRA_TABLE_CODEC(kovra_app::configuration::ConfigRunRequest);
KOVRA_TABLE_CODEC(kovra_app::configuration::ConfigFilePreview);
KOVRA_TABLE_CODEC(kovra_app::configuration::ConfigTargetPreview);
KOVRA_TABLE_CODEC(kovra_app::configuration::ConfigPreview);
KOVRA_TABLE_CODEC(kovra_app::configuration::LineSwitchTarget);
KOVRA_TABLE_CODEC(kovra_app::configuration::LineSwitchPreview);
