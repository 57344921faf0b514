// The one application object of the process: built once at start-up, before
// any window exists, and shared by reference count with every page command
// and background task. Each part of its state has a lock of its own; the
// configuration lock, when needed, is always the first one taken, and at most
// one field lock is held at a time except where an operation says otherwise.
#pragma once

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "api/client.h"
#include "api/desktop_config.h"
#include "api/discovery.h"
#include "app/announcements.h"
#include "app/config_lock.h"
#include "app/desktop_config/desktop_config_state.h"
#include "app/events.h"
#include "app/transactions/local_transaction.h"
#include "app/sign_in/official_auth.h"
#include "app/parked_previews.h"
#include "app/accounts/personal_key_cache.h"
#include "app/provider_balance.h"
#include "app/sign_in/sign_in.h"
#include "core/error.h"
#include "core/formats/json.h"
#include "core/runtime/runtime_clock.h"
#include "core/runtime/runtime_sync.h"
#include "core/store/settings.h"
#include "core/site/site.h"
#include "core/store/vault.h"

namespace kovra_app::state {

using kovra_core::KovraError;
using kovra_core::Result;
using kovra_core::settings::Settings;
using kovra_core::site::SiteConfig;
using kovra_core::vault::Vault;
namespace dc = kovra_app::desktop_config;

inline constexpr std::string_view kSessionEntry = "oidc-session";
inline constexpr std::string_view kCliKeyEntry = "cli-key";
inline constexpr std::string_view kDesktopConfigFolder = "desktop-config";
inline constexpr std::string_view kAnnouncementsFolder = "announcements";

// Settles a resource restore that an earlier run left half done, with the
// data directory and a store opened for it alone.
using RestoreRecovery =
    std::function<Result<void>(const std::filesystem::path& data_dir, const Vault& vault)>;

// The part of the line-probe manager the application object drives itself.
class LineProbeControl {
 public:
  virtual ~LineProbeControl() = default;
  // Sets the active run's cancellation flag; nothing when no run is active.
  virtual void cancel_active() = 0;
};

// What the sign-in, the balance queries and the official accounts take from
// outside; tests add trust anchors and clocks here.
struct SignInOptions {
  // The token client's options; the token client's defaults when unset.
  std::optional<kovra_core::http::ClientOptions> token_client;
  // Options of the backup discovery entry's own client (its limits apply on top).
  std::optional<kovra_core::http::ClientOptions> backup_discovery_client;
  kovra_auth::session::TimeSource session_time;
  // Runs a revocation detached; the process-wide runtime's spawn when unset.
  std::function<void(std::function<void()>)> spawn_detached;
  // Options of the balance queries' client (no redirects and 20 s on top).
  kovra_core::http::ClientOptions balance_client;
  official_auth::Manager::Options official;
};

// What start-up takes from its neighbours. Each default is the behaviour of
// a neighbour with nothing to do: no restore to recover, no client file a
// settings journal could name, no line-probe run to cancel.
struct AppOptions {
  RestoreRecovery restore_recovery;
  // Rolls back a tool write that a crash interrupted, before the settings
  // are read; its failure stops start-up.
  RestoreRecovery tool_write_recovery;
  // Resolves the client files named in the settings file's journal.
  local_transaction::Resolver settings_resolver;
  std::shared_ptr<LineProbeControl> line_probes;
  kovra_api::client::ApiClientOptions api_client;
  kovra_api::desktop_config::DesktopConfigClientOptions desktop_config_client;
  // The records of interrupted work that start-up found damaged and kept as
  // they are, read afresh for every snapshot (a JSON array of the records
  // Snapshot::damaged_records lists); none when null.
  std::function<kovra_core::json::Json()> damaged_records;
  // Monotonic clock of the refresh's waiting times; the system's when null.
  const kovra_core::runtime::Clock* clock = nullptr;
  // Wall clock of "checked_at" and "fetched_at"; the system's when null.
  dc::DesktopConfigState::WallClock wall_clock = nullptr;
  SignInOptions sign_in;
};

class App;

// The page's whole view of the application; only ever written.
struct Snapshot {
  std::string version;
  Settings settings;
  bool signed_in = false;
  std::optional<std::string> username;
  std::optional<std::string> account_subject;
  std::optional<std::string> display_name;
  std::string vault_backend;
  bool has_cli_key = false;
  bool key_minting_available = false;
  bool user_key_read_available = false;
  bool user_key_write_available = false;
  SiteConfig site;
  dc::DesktopConfigStatus desktop_config;
  // Stored records found damaged and kept as they are, each {"kind"
  // ("secure_store", "recovery_point"), "tool", "path", "problem",
  // "advice", ...}: what the page shows until they are dealt with.
  kovra_core::json::Json damaged_records = kovra_core::json::Json::array();
};

// The issuer's discovery document fetched through the host of a login route,
// for when the issuer's own host cannot be reached: only for the built-in
// issuer and an alternate route, and only a document that names the issuer's
// own endpoints. `options` lets tests add trust anchors.
Result<kovra_api::discovery::Discovery> backup_discovery(
    const std::string& issuer, const std::optional<std::string>& route,
    std::optional<kovra_core::http::ClientOptions> options = std::nullopt);

// The application's version, a constant of the build.
std::string app_version();

// Whether a stored client identifier is a placeholder: blank after trimming,
// or holding "REPLACE" anywhere.
bool needs_site_client_id(std::string_view client_id);

class App {
 public:
  // Start-up: settles interrupted work of an earlier run, loads the
  // settings (without writing them), chooses the account origin from the
  // stored session's login route and loads the published-configuration
  // cache. Any failure stops start-up with that error.
  static Result<std::shared_ptr<App>> create(AppOptions options = {});

  App(const App&) = delete;
  App& operator=(const App&) = delete;

  // Sends an event to the subscribed receivers; dropped when there is none.
  void emit(AppEvent event) const;
  EventReceiver subscribe() const { return events.subscribe(); }

  std::optional<kovra_core::SecretString> cli_key() const;
  // Whether "oidc-session" exists (its content is not checked).
  bool signed_in() const;
  Result<void> store_cli_key(std::string_view secret) const;
  Result<void> forget_cli_key() const;
  // SESSION_EXPIRED "login was cancelled or replaced" once the login epoch
  // has moved past `generation`.
  Result<void> ensure_current_login(std::uint64_t generation) const;
  // Runs `change` on the held document and saves it under the write lock;
  // on a failed save the change stays in memory and the file is unchanged.
  Result<Settings> update_settings(const std::function<void(Settings&)>& change);

  // Never waits for the desktop-configuration mutex; never fails.
  Snapshot snapshot() const;
  // The provider identifier under which Codex's configuration carries the
  // site's relay.
  Result<std::string> configured_codex_provider_id() const;
  // The published configuration work may rely on, for the current issuer.
  Result<dc::ResolvedDesktopConfig> current_desktop_config();

  // Takes the configuration lock, then refresh_desktop_config_locked().
  Result<dc::ResolvedDesktopConfig> refresh_desktop_config(bool force);
  // The caller holds config_lock.
  Result<dc::ResolvedDesktopConfig> refresh_desktop_config_locked(bool force);

  // The sign-in (app_sign_in.cpp). The one session manager, made on first
  // use from the stored session's route and the issuer's discovery.
  Result<SessionSlot::ManagerPtr> sessions();
  // The pinned issuer's discovery document, fetched once and cached.
  Result<kovra_api::discovery::Discovery> discovery();
  // discovery(), and when the issuer is unreachable the backup entry of
  // `route` (cached on success); the issuer's error when both fail.
  Result<kovra_api::discovery::Discovery> discovery_with_backup(
      const std::string& issuer, const std::optional<std::string>& route);
  void invalidate_login();
  Result<void> logout();
  // The part of sign-out after the probe cancellation and the lock: the
  // caller holds config_lock.
  Result<void> logout_locked();
  Result<kovra_core::SecretString> access_token();
  Result<::kovra_app::announcements::AnnouncementView> read_announcements();
  Result<::kovra_app::announcements::AnnouncementView> acknowledge_announcements(
      const std::string& scope, const std::vector<std::string>& ids);
  Result<provider_balance::Balance> query_provider_balance(std::string_view id,
                                                           std::string_view expected_revision);

  const std::filesystem::path& data_dir() const { return data_dir_; }

  // Fields; each under its own lock.
  kovra_core::runtime::RwLock<SiteConfig> site;
  kovra_core::runtime::RwLock<Settings> settings;
  const std::shared_ptr<Vault> vault;
  kovra_core::runtime::RwLock<kovra_api::client::ApiClient> api;
  kovra_core::runtime::RwLock<std::optional<kovra_api::discovery::Discovery>> discovery_cache;
  // The session manager, made on first use, with its initialisation lock.
  SessionSlot session_manager;
  const std::shared_ptr<std::atomic<std::uint64_t>> login_epoch;
  // The pending browser sign-in and the wake-up of waiting sign-ins, over
  // login_epoch.
  LoginGate login;
  // Serialises every configure, preview, apply and re-apply, the
  // published-configuration refresh and sign-out; guards no data.
  ConfigLock config_lock;
  // Configuration previews waiting for the user's confirmation; emptied by
  // logout.
  ParkedPreviews pending_configs;
  mutable kovra_core::runtime::Mutex<dc::DesktopConfigState> desktop_config;
  kovra_core::runtime::Mutex<::kovra_app::announcements::AnnouncementState> announcements;
  // The status last published from desktop_config, readable while that
  // mutex is held across a request.
  kovra_core::runtime::RwLock<dc::DesktopConfigStatus> desktop_config_status;
  const EventSender events;
  const std::shared_ptr<LineProbeControl> line_probes;
  // Device sign-ins to official accounts in progress.
  official_auth::Manager official_accounts;
  // Revealed personal-key secrets and reveal cooldowns; emptied of secrets
  // (not of cooldowns) by every sign-in invalidation.
  const std::shared_ptr<::kovra_app::PersonalKeyCacheCell> personal_key_cache =
      std::make_shared<::kovra_app::PersonalKeyCacheCell>();

 private:
  struct Parts;
  explicit App(Parts parts);

  std::filesystem::path data_dir_;
  // The secure-store file start-up found damaged, as the page's record.
  std::optional<kovra_core::json::Json> damaged_store_;
  std::function<kovra_core::json::Json()> damaged_records_;
  const kovra_core::runtime::Clock* clock_;
  kovra_api::desktop_config::DesktopConfigClientOptions desktop_config_client_;
  SignInOptions sign_in_;
  ::kovra_app::announcements::Sources announcement_sources();
};

}  // namespace kovra_app::state

namespace kovra_core::json {
template <>
struct Codec<kovra_app::state::Snapshot> {
  static Json write(const kovra_app::state::Snapshot& v);
};
}  // namespace kovra_core::json
