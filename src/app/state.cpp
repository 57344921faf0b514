#include "app/state.h"

#include <utility>

#include "app/desktop_config/desktop_config_refresh.h"
#include "app/sign_in/login_routes.h"
#include "auth/session.h"
#include "core/site/config_projection.h"
#include "core/paths.h"

namespace kovra_app::state {

namespace {

using kovra_core::ErrorCode;
namespace rt = kovra_core::runtime;

constexpr std::string_view kAuthorizePath = "/connect/authorize";

class NoLineProbes final : public LineProbeControl {
 public:
  void cancel_active() override {}
};

// The route kept with the stored session; every problem means the main route.
std::optional<std::string> stored_route(const Vault& vault) {
  auto entry = vault.get(kSessionEntry);
  if (!entry.ok() || !*entry) return std::nullopt;
  auto session = kovra_auth::session::parse_session((*entry)->view());
  if (!session.ok()) return std::nullopt;
  return session->account_route;
}

std::string default_authorization_endpoint(std::string_view issuer) {
  while (!issuer.empty() && issuer.back() == '/') issuer.remove_suffix(1);
  return std::string(issuer) + std::string(kAuthorizePath);
}

constexpr std::string_view kDamagedStoreProblem =
    "凭据存储文件已损坏（可能被截断），其中的登录状态和密钥无法读取。";

// The record of a secure-store file moved aside, or of one that could not
// be; none when the file is fine.
std::optional<kovra_core::json::Json> set_aside_damaged_store(const Vault& store) {
  auto aside = store.set_aside_unreadable_file();
  if (aside.ok() && !*aside) return std::nullopt;
  kovra_core::json::Json out = kovra_core::json::Json::object();
  out["kind"] = "secure_store";
  out["tool"] = nullptr;
  out["path"] = store.file_path().string();
  out["problem"] = std::string(kDamagedStoreProblem);
  if (aside.ok()) {
    out["kept_at"] = (*aside)->string();
    out["advice"] = "原文件已原样移到 " + (*aside)->string() +
                    "，没有被覆盖；应用已改用新的空凭据存储。请重新登录，并重新接入需要密钥的工具。";
  } else {
    out["kept_at"] = nullptr;
    out["advice"] = "原文件未能移开（" + aside.error().message() +
                    "），应用不会覆盖它，登录和保存密钥会失败；请把它移到别处后重新启动应用。";
  }
  return out;
}

}  // namespace

struct App::Parts {
  SiteConfig site;
  Settings settings;
  std::shared_ptr<Vault> vault;
  kovra_api::client::ApiClient api;
  dc::DesktopConfigState desktop_config;
  dc::DesktopConfigStatus status;
  EventSender events;
  std::shared_ptr<LineProbeControl> line_probes;
  std::filesystem::path data_dir;
  std::optional<kovra_core::json::Json> damaged_store;
  std::function<kovra_core::json::Json()> damaged_records;
  const rt::Clock* clock;
  kovra_api::desktop_config::DesktopConfigClientOptions desktop_config_client;
  SignInOptions sign_in;
};

std::string app_version() {
  return KOVRA_VERSION;
}

bool needs_site_client_id(std::string_view client_id) {
  const auto first = client_id.find_first_not_of(" \t\n\v\f\r");
  if (first == std::string_view::npos) return true;
  return client_id.find("REPLACE") != std::string_view::npos;
}

App::App(Parts parts)
    : site(std::move(parts.site)),
      settings(std::move(parts.settings)),
      vault(std::move(parts.vault)),
      api(std::move(parts.api)),
      login_epoch(std::make_shared<std::atomic<std::uint64_t>>(0)),
      login(login_epoch),
      desktop_config(std::move(parts.desktop_config)),
      announcements(::kovra_app::announcements::AnnouncementState(
          parts.data_dir / std::string(kAnnouncementsFolder))),
      desktop_config_status(std::move(parts.status)),
      events(std::move(parts.events)),
      line_probes(std::move(parts.line_probes)),
      official_accounts(parts.sign_in.official),
      data_dir_(std::move(parts.data_dir)),
      damaged_store_(std::move(parts.damaged_store)),
      damaged_records_(std::move(parts.damaged_records)),
      clock_(parts.clock),
      desktop_config_client_(std::move(parts.desktop_config_client)),
      sign_in_(std::move(parts.sign_in)) {}

Result<std::shared_ptr<App>> App::create(AppOptions options) {
  // 1. The built-in site description.
  SiteConfig site = SiteConfig::builtin();
  KOVRA_TRY(site.validate_runtime());

  // A secure-store file that cannot be read goes aside as it is before
  // anything uses the store: the store starts empty and works, and nothing
  // writes over the damaged file.
  std::optional<kovra_core::json::Json> damaged_store = set_aside_damaged_store(Vault::open());

  // 2. A resource restore left half done, with a store opened for it alone.
  const std::filesystem::path data_dir = kovra_core::paths::app_data_dir();
  if (options.restore_recovery) {
    const Vault recovery_vault = Vault::open();
    KOVRA_TRY(options.restore_recovery(data_dir, recovery_vault));
  }
  if (options.tool_write_recovery) {
    const Vault recovery_vault = Vault::open();
    KOVRA_TRY(options.tool_write_recovery(data_dir, recovery_vault));
  }

  // 3. An interrupted transaction on the settings file. Without a resolver no
  // client file is known, so a journal naming one cannot be settled.
  local_transaction::Resolver resolver = options.settings_resolver;
  if (!resolver) {
    resolver = [](std::string_view client) -> Result<std::filesystem::path> {
      return KovraError(ErrorCode::ConfigAmbiguous,
                        std::string(local_transaction::kUnknownTargetMessage))
          .with("client", std::string(client));
    };
  }
  KOVRA_TRY(local_transaction::recover(kovra_core::paths::settings_path(), resolver));

  // 4. The settings; a placeholder client identifier is repaired in memory
  // by the loader and the file is left as it is.
  Settings loaded = KOVRA_TRY(Settings::load());

  // 5. The store the application keeps.
  auto vault = std::shared_ptr<Vault>(new Vault(Vault::open()));

  // 6 to 9. The account origin of the stored session's login route.
  const std::optional<std::string> route = stored_route(*vault);
  std::string endpoint;
  if (auto routed = authorization_for_route(loaded.issuer,
                                            default_authorization_endpoint(loaded.issuer), route);
      routed.ok()) {
    endpoint = std::move(*routed);
  } else {
    // A stored route that no longer belongs to the site falls back quietly.
    endpoint = default_authorization_endpoint(loaded.issuer);
  }
  if (endpoint.size() < kAuthorizePath.size() || !endpoint.ends_with(kAuthorizePath)) {
    return KovraError(ErrorCode::IssuerRejected, std::string(kRouteInvalidMessage));
  }
  const std::string account_origin = endpoint.substr(0, endpoint.size() - kAuthorizePath.size());

  // 10. The account API client.
  kovra_api::client::ApiClient base = KOVRA_TRY(kovra_api::client::ApiClient::create(
      loaded.issuer, loaded.relay_base_url, options.api_client));
  kovra_api::client::ApiClient api = KOVRA_TRY(base.with_account_origin(account_origin));

  // 11 to 14. The published configuration: cache, projection, first status.
  const std::string backend_url = KOVRA_TRY(kovra_api::desktop_config::endpoint(loaded.issuer));
  dc::DesktopConfigState state = dc::DesktopConfigState::load_with_compatibility(
      backend_url, data_dir / std::string(kDesktopConfigFolder), site,
      [](std::string_view issuer) { return kovra_api::desktop_config::endpoint(issuer); });
  if (options.wall_clock != nullptr) state.wall_clock = options.wall_clock;
  if (auto first = state.status(); first.current) {
    kovra_core::desktop_config::project_desktop_config(site, *first.current);
  }
  dc::DesktopConfigStatus status = state.status();

  // 15. The event channel; its first receiver goes at once, so events sent
  // before the shell subscribes are dropped.
  auto [sender, receiver] = EventChannel::channel(kEventCapacity);
  { EventReceiver dropped = std::move(receiver); }

  Parts parts{
      .site = std::move(site),
      .settings = std::move(loaded),
      .vault = std::move(vault),
      .api = std::move(api),
      .desktop_config = std::move(state),
      .status = std::move(status),
      .events = std::move(sender),
      .line_probes =
          options.line_probes ? std::move(options.line_probes) : std::make_shared<NoLineProbes>(),
      .data_dir = data_dir,
      .damaged_store = std::move(damaged_store),
      .damaged_records = std::move(options.damaged_records),
      .clock = options.clock != nullptr ? options.clock : &rt::Clock::system(),
      .desktop_config_client = std::move(options.desktop_config_client),
      .sign_in = std::move(options.sign_in),
  };
  return std::shared_ptr<App>(new App(std::move(parts)));
}

void App::emit(AppEvent event) const {
  (void)events.send(std::move(event));
}

std::optional<kovra_core::SecretString> App::cli_key() const {
  auto entry = vault->get(kCliKeyEntry);
  if (!entry.ok() || !*entry) return std::nullopt;
  return std::move(**entry);
}

bool App::signed_in() const {
  auto entry = vault->get(kSessionEntry);
  return entry.ok() && entry->has_value();
}

Result<void> App::store_cli_key(std::string_view secret) const {
  return vault->set(kCliKeyEntry, secret);
}

Result<void> App::forget_cli_key() const {
  return vault->remove(kCliKeyEntry);
}

Result<void> App::ensure_current_login(std::uint64_t generation) const {
  if (login_epoch->load(std::memory_order_seq_cst) == generation) return {};
  return KovraError(ErrorCode::SessionExpired, std::string(kLoginReplacedMessage));
}

Result<Settings> App::update_settings(const std::function<void(Settings&)>& change) {
  auto held = settings.write();
  change(*held);
  KOVRA_TRY(held->save());
  return Settings(*held);
}

Result<dc::ResolvedDesktopConfig> App::current_desktop_config() {
  const std::string issuer = settings.read()->issuer;
  const std::string endpoint = KOVRA_TRY(kovra_api::desktop_config::endpoint(issuer));
  auto state = desktop_config.lock();
  return state->current(endpoint);
}

Result<dc::ResolvedDesktopConfig> App::refresh_desktop_config(bool force) {
  auto held = config_lock.lock();
  return refresh_desktop_config_locked(force);
}

Result<dc::ResolvedDesktopConfig> App::refresh_desktop_config_locked(bool force) {
  const std::string issuer = settings.read()->issuer;
  auto client =
      kovra_api::desktop_config::DesktopConfigClient::create(issuer, desktop_config_client_);
  if (!client.ok()) return std::move(client).error();

  Result<dc::ResolvedDesktopConfig> result = [&] {
    auto state = desktop_config.lock();
    auto outcome = dc::refresh(*state, *client, force, *clock_);
    // Published for the page on every outcome, throttled or failed too.
    *desktop_config_status.write() = state->status();
    return outcome;
  }();

  if (result.ok()) {
    auto held = site.write();
    const auto lines_before = held->lines;
    kovra_core::desktop_config::project_desktop_config(*held, result->published);
    if (held->lines != lines_before) line_probes->cancel_active();
  }
  return result;
}

}  // namespace kovra_app::state
