// Connecting Gemini CLI, WorkBuddy, Antigravity or the Claude desktop app to a
// relay line: the key is chosen, the candidate lines are tried one after the
// other with one real request in the client's own protocol until one passes,
// the client's files are written with an exact undo record kept in the
// secure store, and the binding is recorded in the settings. When that
// bookkeeping fails, the settings, the stored key, the files and the undo
// record are put back as they were.
//
// The undo record and the key hold secrets: neither reaches a log, an error
// message or the page, and their buffers are wiped when released.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "agents/additional_clients/undo.h"
#include "api/client.h"
#include "api/types.h"
#include "app/additional_clients/records.h"
#include "app/desktop_config/desktop_config_state.h"
#include "core/error.h"
#include "core/net/http.h"
#include "core/site/site.h"
#include "core/store/settings.h"

namespace kovra_app::state {
class App;
}

namespace kovra_app::additional_clients {

using kovra_agents::additional_clients::ConfigUndo;
using kovra_core::Result;

inline constexpr std::string_view kOriginalEntryPrefix = "additional-original-";
inline constexpr std::string_view kToolCredentialPrefix = "tool-credential-";

inline constexpr std::string_view kMissingKeyIdMessage = "缺少密钥编号。";
inline constexpr std::string_view kLineGoneMessage = "所选线路已不存在。";
inline constexpr std::string_view kNoLineMessage = "没有可用线路。";
inline constexpr std::string_view kKeyChangedMessage = "凭据在验证期间发生变化，请重新配置。";
inline constexpr std::string_view kFilesChangedMessage = "验证期间客户端配置已变化，请刷新后重试。";
inline constexpr std::string_view kUnrestoredRecordMessage =
    "发现未完成的桌面客户端配置恢复记录，请先检查客户端配置。";
inline constexpr std::string_view kRecordInvalidMessage = "原始客户端配置记录无效。";
inline constexpr std::string_view kWriteUnfinishedMessage = "客户端配置任务未完成。";
inline constexpr std::string_view kClientUnavailableMessage = "此平台暂不支持配置该客户端。";

// WorkBuddy's configuration target as inspected: its "models.json" and the
// write that checks the folder and file are still the inspected ones.
struct WorkbuddyTarget {
  std::filesystem::path path;
  std::function<Result<ConfigUndo>(std::string_view base_url, std::string_view key,
                                   std::string_view model, const std::optional<ConfigUndo>& previous)>
      apply_with_previous;
};

// The desktop clients' own file services: fingerprints, guarded writes that
// answer for their own partial writes and return the undo record, the
// WorkBuddy target, Antigravity's checks and the Claude desktop model rules.
// A member left unset refuses with kClientUnavailableMessage (the rules:
// accept nothing, catalogue empty).
struct ClientFiles {
  // SHA-256 based fingerprint of the client's files; none when there is
  // nothing to fingerprint.
  std::function<Result<std::optional<std::string>>(std::string_view client)> fingerprint;
  std::function<Result<ConfigUndo>(
      std::string_view client, std::string_view base_url, std::string_view key,
      std::string_view model, const std::vector<std::string>& models,
      const std::optional<std::string>& expected_fingerprint,
      const std::optional<ConfigUndo>& previous)>
      apply_with_receipt;
  std::function<Result<std::optional<WorkbuddyTarget>>()> workbuddy_inspect;
  std::function<Result<std::optional<std::string>>()> workbuddy_target_fingerprint;
  // Antigravity: the relay base normalised for its gateway, and the refusal
  // when its environment or a policy would override the gateway.
  std::function<Result<std::string>(std::string_view base_url)> antigravity_validate_relay;
  std::function<Result<void>()> antigravity_ensure_no_conflicts;
  std::function<bool(std::string_view model)> desktop_model_supported;
  std::function<std::vector<std::string>(std::string_view model,
                                         const std::vector<std::string>& models)>
      claude_model_catalog;
};

// The real file services of the four desktop clients.
ClientFiles desktop_client_files();

struct Services {
  ClientFiles files;
  // The Claude desktop app's probe: one streamed Anthropic Messages request
  // with the account API client. Unset: refused like an unavailable client.
  std::function<Result<void>(const kovra_api::client::ApiClient& api, std::string_view base_url,
                             std::string_view key, std::string_view model)>
      claude_messages;
  // Options of the Gemini and WorkBuddy probes' own clients (tests trust
  // their CA here); redirects and time limits are fixed by the probes.
  kovra_core::http::ClientOptions probe_client;
  // UTC microseconds since the Unix epoch. Unset: the system clock.
  std::function<std::int64_t()> now_micros;
  // Writes the settings file. Unset: Settings::save.
  std::function<Result<void>(const kovra_core::settings::Settings&)> save_settings;
  // Told the secure-store entry of the key a configuration is about to store
  // there, before it is stored; its failure fails the configuration.
  std::function<Result<void>(std::string_view key_entry)> before_key_stored;
};

// The services the application was started with; set once at start-up.
void install_services(Services services);
Services installed_services();

// What one passing line gave.
struct Verified {
  std::string relay_base_url;
  std::string model;
  std::vector<std::string> models;
};

using DesktopConfigSource =
    std::function<Result<kovra_app::desktop_config::ResolvedDesktopConfig>()>;

// One line: the key's models on it (limited by the key record), the model the
// client will use, and one probe in the client's protocol. Errors of each
// step pass through unchanged.
Result<Verified> verify_line(std::string_view client, const std::optional<std::string>& requested_model,
                             const kovra_core::site::LineConfig& line,
                             const kovra_api::client::ApiClient& api, std::string_view key,
                             const kovra_api::types::UserKey* key_record,
                             const std::map<std::string, kovra_core::settings::AgentState>& agents,
                             const DesktopConfigSource& desktop_config, const Services& services);

// The lines to try, in order: the requested one alone, else every line with
// those on the preferred base URL first (Gemini CLI: the base of its own
// binding; the others: the settings' relay base).
Result<std::vector<kovra_core::site::LineConfig>> candidate_lines(
    const std::vector<kovra_core::site::LineConfig>& lines,
    const std::optional<std::string>& relay_line_id, std::string_view client,
    const kovra_core::settings::Settings& settings);

// Failures that no other line can mend: a revoked or expired session, rate
// or quota limits, a refused key.
bool ends_line_search(const kovra_core::KovraError& error);

// Tries the lines in order until one passes. Key, session, rate and quota
// failures stop at once; other failures move on, and after the last line the
// last failure is returned.
Result<Verified> first_passing_line(
    const std::vector<kovra_core::site::LineConfig>& lines,
    const std::function<Result<Verified>(const kovra_core::site::LineConfig&)>& verify);

// The local provider a binding names instead of the platform key.
struct LocalProviderIdentity {
  std::string id;
  std::string revision;
};

// The caller holds the application's configuration lock. The page command
// passes neither an expected fingerprint nor a local provider.
Result<ConfigureResult> configure_locked_tracked(
    state::App& app, const ConfigureRequest& request,
    const std::optional<std::string>& expected_fingerprint = std::nullopt,
    const std::optional<LocalProviderIdentity>& local_provider = std::nullopt);
Result<ConfigureResult> configure_locked_tracked(
    const Services& services, state::App& app, const ConfigureRequest& request,
    const std::optional<std::string>& expected_fingerprint = std::nullopt,
    const std::optional<LocalProviderIdentity>& local_provider = std::nullopt);

}  // namespace kovra_app::additional_clients
