// The application object's sign-in: the one session manager, the issuer's
// discovery with the backup entry of a login route, sign-out, the access
// token, and the account work that rests on it (announcements); the balance
// queries of local providers.
#include <utility>

#include "app/sign_in/login_routes.h"
#include "app/state.h"
#include "core/site/build_settings.h"
#include "core/runtime/runtime.h"
#include "core/text.h"

namespace kovra_app::state {

namespace {

using kovra_api::discovery::Discovery;
using kovra_core::ErrorCode;
namespace an = ::kovra_app::announcements;

constexpr std::string_view kAuthorizePath = "/connect/authorize";

std::string without_trailing_slash(std::string_view s) {
  return std::string(kovra_core::text::trim_trailing_slashes(s));
}

// The account origin of a route: its authorization endpoint without
// "/connect/authorize".
Result<std::string> route_base(const std::string& issuer, const std::optional<std::string>& route) {
  const std::string endpoint = KOVRA_TRY(authorization_for_route(
      issuer, without_trailing_slash(issuer) + std::string(kAuthorizePath), route));
  if (!endpoint.ends_with(kAuthorizePath)) {
    return KovraError(ErrorCode::IssuerRejected, std::string(kRouteInvalidMessage));
  }
  return endpoint.substr(0, endpoint.size() - kAuthorizePath.size());
}

Result<Discovery> parse_discovery(std::string_view text) {
  return kovra_core::json::read_text<Discovery>(text);
}

}  // namespace

Result<Discovery> backup_discovery(const std::string& issuer,
                                   const std::optional<std::string>& route,
                                   std::optional<kovra_core::http::ClientOptions> options) {
  if (issuer != SiteConfig::builtin().issuer || is_main_route(route)) {
    return KovraError(ErrorCode::NetworkUnreachable, "主站授权服务暂不可用。");
  }
  const std::string base = KOVRA_TRY(route_base(issuer, route));
  const std::string body = KOVRA_TRY(backup_discovery_reply(base, std::move(options)));
  Result<Discovery> doc = parse_discovery(body);
  if (!doc.ok()) return KovraError(ErrorCode::IssuerRejected, "备用授权配置无效。");
  KOVRA_TRY(validate_backup_discovery(*doc, issuer));
  return doc;
}

Result<Discovery> App::discovery() {
  if (auto cached = *discovery_cache.read()) return *cached;
  const kovra_api::client::ApiClient client = *api.read();
  const kovra_core::url::Url issuer =
      KOVRA_TRY(kovra_api::discovery::validate_issuer(client.issuer()));
  const std::string body =
      KOVRA_TRY(discovery_reply(client.http(), kovra_api::discovery::well_known_url(issuer)));
  Result<Discovery> doc = parse_discovery(body);
  if (!doc.ok()) {
    return KovraError(ErrorCode::ApiError, "discovery parse: " + doc.error().message());
  }
  if (without_trailing_slash(doc->issuer) != client.issuer()) {
    return KovraError(ErrorCode::IssuerRejected,
                      "discovery issuer does not match the pinned issuer")
        .with("got", doc->issuer);
  }
  KOVRA_TRY(kovra_api::discovery::validate_endpoints(*doc, issuer));
  *discovery_cache.write() = *doc;
  return doc;
}

Result<Discovery> App::discovery_with_backup(const std::string& issuer,
                                             const std::optional<std::string>& route) {
  Result<Discovery> direct = discovery();
  if (direct.ok() || direct.error().code() != ErrorCode::NetworkUnreachable) return direct;
  Result<Discovery> backup = backup_discovery(issuer, route, sign_in_.backup_discovery_client);
  if (!backup.ok()) return direct;
  *discovery_cache.write() = *backup;
  return backup;
}

Result<SessionSlot::ManagerPtr> App::sessions() {
  return session_manager.get_or_create([this]() -> Result<SessionSlot::ManagerPtr> {
    std::optional<std::string> route;
    {
      auto entry = KOVRA_TRY(vault->get(kSessionEntry));
      if (entry) {
        auto parsed = kovra_auth::session::parse_session(entry->view());
        if (parsed.ok()) route = parsed->account_route;
      }
    }
    const std::string issuer = settings.read()->issuer;
    // A stored route the site no longer knows falls back to the main route.
    if (route && !route_base(issuer, route).ok()) route.reset();

    Discovery doc = KOVRA_TRY(discovery_with_backup(issuer, route));
    KOVRA_TRY(project_oauth_transport(doc, route));
    const std::string origin = KOVRA_TRY(route_base(issuer, route));
    {
      const kovra_api::client::ApiClient current = *api.read();
      kovra_api::client::ApiClient moved = KOVRA_TRY(current.with_account_origin(origin));
      *api.write() = std::move(moved);
    }
    const std::string client_id = settings.read()->client_id;
    kovra_auth::session::SessionManager::Options manager_options;
    manager_options.time = sign_in_.session_time;
    manager_options.client_options = sign_in_.token_client;
    return kovra_auth::session::SessionManager::create(vault, doc.token_endpoint, client_id,
                                                       std::move(manager_options));
  });
}

void App::invalidate_login() {
  login.invalidate([this] { personal_key_cache->clear(); });
}

Result<void> App::logout() {
  line_probes->cancel_active();
  auto held = config_lock.lock();
  return logout_locked();
}

Result<void> App::logout_locked() {
  invalidate_login();
  pending_configs.clear();
  SignOut s;
  s.sessions = &session_manager;
  s.vault = vault.get();
  s.auth_changed = [this](bool signed_in) { emit(AuthChanged{signed_in}); };
  s.revocation_endpoint = [this](const Session& taken) -> std::optional<std::string> {
    std::optional<Discovery> doc = *discovery_cache.read();
    if (!doc) return std::nullopt;
    if (!project_oauth_transport(*doc, taken.account_route).ok()) return std::nullopt;
    return doc->revocation_endpoint;
  };
  s.client_id = settings.read()->client_id;
  s.spawn = sign_in_.spawn_detached ? sign_in_.spawn_detached : [](std::function<void()> work) {
    kovra_core::runtime::spawn(
        [work = std::move(work)](const kovra_core::runtime::CancelToken&) { work(); });
  };
  s.client_options = sign_in_.token_client;
  return sign_out_session(s);
}

Result<kovra_core::SecretString> App::access_token() {
  return state::access_token([this] { return sessions(); },
                             [this](bool signed_in) { emit(AuthChanged{signed_in}); });
}

an::Sources App::announcement_sources() {
  an::Sources sources;
  sources.current_scope = [this]() -> Result<std::string> {
    const std::string site_id = site.read()->site_id;
    const std::string issuer = settings.read()->issuer;
    return an::scope_of_session(*vault, site_id, issuer);
  };
  sources.access_token = [this] { return access_token(); };
  sources.fetch = [this](std::string_view token) -> Result<std::vector<an::Announcement>> {
    const kovra_api::client::ApiClient client = *api.read();
    auto fetched = KOVRA_TRY(client.announcements(token));
    std::vector<an::Announcement> out;
    out.reserve(fetched.size());
    for (auto& a : fetched) {
      out.push_back(
          {std::move(a.id), std::move(a.title), std::move(a.content), std::move(a.published_at)});
    }
    return out;
  };
  sources.clock = clock_;
  return sources;
}

Result<an::AnnouncementView> App::read_announcements() {
  return an::get(announcements, announcement_sources());
}

Result<an::AnnouncementView> App::acknowledge_announcements(const std::string& scope,
                                                            const std::vector<std::string>& ids) {
  return an::acknowledge(announcements, announcement_sources(), scope, ids);
}

Result<provider_balance::Balance> App::query_provider_balance(std::string_view id,
                                                              std::string_view expected_revision) {
  std::optional<kovra_core::settings::LocalProvider> provider;
  {
    auto held = settings.read();
    if (auto it = held->local_providers.find(std::string(id)); it != held->local_providers.end())
      provider = it->second;
  }
  return provider_balance::query(provider, id, expected_revision, *vault, sign_in_.balance_client);
}

}  // namespace kovra_app::state
