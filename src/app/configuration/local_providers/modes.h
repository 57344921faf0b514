// Connection modes of Codex ("codex") and Claude Code ("claude"): "direct"
// writes one saved provider into the tool's files, "route" points the tool
// at the local proxy, which serves a queue of one to six saved providers.
//
// A change is planned (nothing written), previewed with its secrets hidden,
// and applied in one local transaction over the tool's files, the model
// catalog, the proxy's config.json and settings.json, while the proxy is
// started, handed the new routes or stopped to match. The first application
// captures a recovery point; restoration puts the tool back as it was then.
//
// Every refusal is CONFIG_AMBIGUOUS with a fixed message. Fingerprints are
// lowercase SHA-256 hex of compact JSON; the page echoes the view's
// fingerprints and a stale one is refused before anything is written.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/configuration/records.h"
#include "app/local_proxy/manager.h"
#include "app/transactions/local_transaction.h"
#include "core/backup.h"
#include "core/error.h"
#include "core/formats/json.h"
#include "core/formats/json_fields.h"
#include "core/store/settings.h"

namespace kovra_app {
struct AccountContext;
}

namespace kovra_app::configuration::local_providers::modes {

using kovra_core::KovraError;
using kovra_core::Result;
using kovra_core::json::Json;
using kovra_core::settings::ConnectionMode;
using kovra_core::settings::Settings;
using local_transaction::FileChange;
using ProxyConfig = kovra_app::local_proxy::Config;

inline constexpr std::string_view kPreviewWarning = "此操作仅配置连接，不发起付费对话；客户端可能需要重启。";
inline constexpr std::string_view kCredentialPrefix = "tool-credential-mode-";
inline constexpr std::string_view kHidden = "[已隐藏]";
inline constexpr std::string_view kUnpreviewable = "[无法安全预览此配置，请在本机备份中检查]";
inline constexpr std::string_view kModeManaged =
    "此客户端正在由接入模式管理，请先在接入配置中恢复原始配置，再执行此操作。";
// The name the proxy commands give the proxy's own provider records.
inline constexpr std::string_view kProxyProviderPrefix = "Kovra 本地代理 /";

// The mode the page asks for.
struct Request {
  std::string client;
  std::string mode;
  std::string default_provider;
  std::vector<std::string> members;
  std::string expected_config;
  std::string expected_state;
  bool accept_conflicts = false;

  bool operator==(const Request&) const = default;
};

// How one client is connected now, as the page shows it.
struct View {
  std::string client;
  std::string mode;
  std::string status;  // "active", "stopped", "changed", "pending" or "saved"
  std::optional<std::string> default_provider;
  std::vector<std::string> members;
  std::string config_fingerprint;
  std::string state_fingerprint;
  bool running = false;
  // A restoration that replaced files changed outside only: the folder
  // holding them as they were, and the sentence that tells the user where.
  std::optional<std::string> kept_copy;
  std::optional<std::string> message;

  bool operator==(const View&) const = default;
};

struct Preview {
  std::vector<ConfigFilePreview> files;
  std::vector<Json> models;
  std::vector<std::string> warnings;
};

// Everything a mode change writes, computed without writing.
struct ModePlan {
  Settings settings;
  std::vector<FileChange> changes;
  std::vector<Json> models;
  std::string secret;  // key material: never logged, hidden in previews
  std::string vault_handle;
  ProxyConfig config;

  ModePlan() = default;
  ModePlan(const ModePlan&) = delete;
  ModePlan& operator=(const ModePlan&) = delete;
  ModePlan(ModePlan&&) = default;
  ModePlan& operator=(ModePlan&&) = default;
  ~ModePlan();
};

// Test seams. `step` is asked before each write step of an application,
// restoration or official switch ("capture", "vault", "commit",
// "cleanup"); an error there fails the operation at that step.
// `codex_running` replaces the process-table scan.
struct Seams {
  std::function<Result<void>(std::string_view step)> step;
  std::function<std::vector<std::string>()> codex_running;
  // The account context of platform-bound providers' checks; the
  // application's own when unset.
  const AccountContext* account = nullptr;
};

// ---- files, fingerprints and texts ---------------------------------------

// backups/connection-modes.
std::filesystem::path recovery_root();

// A restoration that replaces files changed since the mode wrote them (the
// user's edits) keeps them in its own recovery point, marked by this note
// ({"client": ...}). Such a point
// is no other operation's to clean up: only a newer restoration of the same
// client removes it, once more than kReplacedKept of them are kept, as the
// rolling copies beside a file are kept.
inline constexpr std::string_view kReplacedName = "replaced.json";
inline constexpr std::size_t kReplacedKept = 10;
// Whether `folder` is such a point (an unreadable note counts).
bool keeps_replaced(const std::filesystem::path& folder);
// The points of `client` (of every client when empty), oldest first.
std::vector<std::filesystem::path> replaced_copies(std::string_view client = {});
// Marks the point just captured in `folder` as the copy of the files a
// restoration of `client` is about to replace. Written before anything is
// replaced, so that no clean-up, not even one after a crash, takes it.
Result<void> mark_replaced(const std::filesystem::path& folder, std::string_view client);
// Only the newest kReplacedKept of `client`'s points stay; failures leave a
// folder behind.
void prune_replaced(std::string_view client);
// The sentence that tells the user where the point in `folder` keeps the
// copies of `targets` among `captured`.
std::string replaced_note(const std::filesystem::path& folder,
                          const std::vector<kovra_core::backup::BackupRecord>& captured,
                          const std::vector<std::filesystem::path>& targets);
// connection-catalogs/<client>.json in the application data directory.
std::filesystem::path catalog(std::string_view client);
// The client's managed files: its two configuration files, and for Codex
// the catalog file.
std::vector<std::filesystem::path> mode_paths(std::string_view client);
// Transaction target name to path: "codex_primary", "codex_aux",
// "claude_primary", "claude_aux", "codex_catalog", "proxy". Also the
// resolver of the settings file's transaction journal at start-up.
Result<std::filesystem::path> resolve(std::string_view target);
// A client file as UTF-8 text; none when absent; "配置不是 UTF-8。".
Result<std::optional<std::string>> read_text(const std::filesystem::path& path);

Result<std::string> mode_files(std::string_view client);
Result<std::string> state_hash(const Settings& settings, const ProxyConfig& config);
Result<std::string> proxy_hash(const ProxyConfig& config, std::string_view client);

// Pretty JSON with secret-looking members masked; never fails.
std::string redact_config(std::string_view text);
std::vector<ConfigFilePreview> file_previews(const std::vector<FileChange>& changes,
                                             std::string_view secret);
// The proxy's local access token, made on first use.
Result<std::string> proxy_token(state::App& app);
// Name of an aggregate model in the proxy's stacks.
std::string alias(std::string_view client, std::string_view provider, std::string_view model);
// The provider record through which a client other than Codex and Claude
// Code (Gemini CLI, OpenCode) reaches the proxy: its name, and its base URL
// on `port` for the API format the client is served in ("/v1" after the
// client's path for the OpenAI formats).
std::string proxy_provider_name(std::string_view client);
std::string proxy_provider_base(std::uint16_t port, std::string_view client, std::string_view format);

// The sorted names of running Codex processes, from the process table.
std::vector<std::string> codex_running();

// ---- guards ----------------------------------------------------------------

// kModeManaged while a mode record exists for `client`.
Result<void> ensure_unmanaged(const state::App& app, std::string_view client);
// Whether what the recorded mode wrote has since been changed outside.
bool mode_connection_changed(const state::App& app, std::string_view client,
                             const ConnectionMode& record, std::string_view fingerprint);

// ---- operations --------------------------------------------------------------

// The caller holds the configuration lock.
Result<ModePlan> plan(state::App& app, const Request& request, const Seams& seams = {});
// Takes the configuration lock; writes nothing (a first access token aside).
Result<Preview> preview(state::App& app, const Request& request, const Seams& seams = {});
// Takes the configuration lock; returns the client's view.
Result<View> apply(state::App& app, local_proxy::Manager& proxy, const Request& request,
                   const Seams& seams = {});
Result<View> restore_mode(state::App& app, local_proxy::Manager& proxy, const Request& request,
                          const Seams& seams = {});
// Takes no configuration lock and reads no usage database. A routed client
// whose files carry an access token made before the current one is
// "pending" while the proxy is live: it must be applied again.
Result<View> view(state::App& app, const local_proxy::Manager& proxy, std::string_view client);

// Whether the credential last written into the client's files under a mode
// is other than the proxy's access token, which was made anew since (its
// port was found taken, or changed). Only meaningful for a routed client.
bool token_superseded(const state::App& app, const Settings& settings, std::string_view client);
// While the proxy is live (so its port is the proxy's own): every client in
// route mode whose token was superseded is applied again as it stands, with
// its backups and recovery point, on the proxy's port when a save has moved
// it since; one whose files or route were changed outside is left as it is
// and its view says "changed". A failed application leaves the client as it
// was, and its view "pending". Then the proxy's provider records of Gemini
// CLI and OpenCode (by name and by an address of the proxy's form) that
// carry another token or port are saved again with the current ones, and a
// client switched to such a record whose files are unchanged since is
// switched to it again. The caller holds the configuration lock.
void reapply_superseded_locked(state::App& app, local_proxy::Manager& proxy, const Seams& seams = {});
// Takes the configuration lock: the proxy started from its stored
// configuration (as local_proxy::Manager::start), then the routed clients
// brought to the current token.
Result<void> start_proxy(state::App& app, local_proxy::Manager& proxy);

// Codex back to its official login: `planned_config` becomes config.toml,
// Codex's mode record and proxy route go, its agent state says it is no
// longer managed. The caller holds the configuration lock.
Result<void> switch_official_locked_with_check(const std::string& planned_config,
                                               const std::optional<std::string>& expected_config,
                                               const std::optional<std::string>& expected_auth,
                                               state::App& app, local_proxy::Manager& proxy,
                                               const Seams& seams = {});

}  // namespace kovra_app::configuration::local_providers::modes

KOVRA_TABLE_CODEC(kovra_app::configuration::local_providers::modes::Request);
KOVRA_TABLE_CODEC(kovra_app::configuration::local_providers::modes::View);

template <>
struct kovra_core::json::Codec<kovra_app::configuration::local_providers::modes::Preview> {
  static Json write(const kovra_app::configuration::local_providers::modes::Preview& v);
};
