#include "auth/session.h"

#include <chrono>
#include <limits>

#include "auth/token.h"
#include "core/digest.h"
#include "core/formats/json.h"
#include "core/net/http_date.h"
#include "core/store/secret_json.h"
#include "core/text.h"

namespace kovra_auth::session {

namespace json = kovra_core::json;
namespace sj = kovra_core::secret_json;
namespace http = kovra_core::http;
namespace runtime = kovra_core::runtime;
using kovra_core::ErrorCode;

namespace {

constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();

std::int64_t saturating_add(std::int64_t a, std::int64_t b) {
  if (b > 0 && a > kMax - b) return kMax;
  return a + b;
}

void append_u64(SecretString& out, std::uint64_t v) {
  char bytes[8];
  for (int i = 7; i >= 0; --i) {
    bytes[i] = static_cast<char>(v & 0xff);
    v >>= 8;
  }
  out.append(std::string_view(bytes, 8));
}

void append_part(SecretString& out, std::string_view part) {
  append_u64(out, part.size());
  out.append(part);
}

std::string digest_hex(const SecretString& material) {
  return kovra_core::digest::sha256_hex(material.view());
}

std::optional<std::string_view> view_of(const std::optional<SecretString>& s) {
  if (!s) return std::nullopt;
  return s->view();
}

std::optional<std::string_view> view_of(const std::optional<std::string>& s) {
  if (!s) return std::nullopt;
  return std::string_view(*s);
}

bool is_keychain(const Vault& vault) {
  return vault.backend() == Vault::Backend::Keychain;
}

}  // namespace

std::int64_t now() {
  return std::chrono::duration_cast<std::chrono::seconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

Session Session::clone() const {
  Session s;
  s.refresh_token = SecretString(refresh_token.view());
  if (id_token) s.id_token = SecretString(id_token->view());
  s.sub = sub;
  s.scopes = scopes;
  s.family_started_at = family_started_at;
  s.username = username;
  s.display_name = display_name;
  s.account_route = account_route;
  return s;
}

AccessToken AccessToken::clone() const {
  return AccessToken{SecretString(value.view()), session_hash, expires_at, refresh_at};
}

Result<Session> parse_session(std::string_view text) {
  Result<json::Doc> doc = json::parse(text);
  if (!doc.ok()) return std::move(doc).error();
  struct Plain {
    std::string refresh_token;
    std::optional<std::string> id_token;
    std::string sub;
    std::vector<std::string> scopes;
    std::int64_t family_started_at = 0;
    std::optional<std::string> username;
    std::optional<std::string> display_name;
    std::optional<std::string> account_route;
  };
  json::RecordReader r(doc->root(), "Session");
  Plain p;
  r.required("refresh_token", p.refresh_token);
  r.optional("id_token", p.id_token);
  r.required("sub", p.sub);
  r.required("scopes", p.scopes);
  r.required("family_started_at", p.family_started_at);
  r.optional("username", p.username);
  r.optional("display_name", p.display_name);
  r.optional("account_route", p.account_route);
  Result<Plain> read = r.finish(std::move(p));
  sj::wipe_strings(doc->value());
  if (!read.ok()) return std::move(read).error();
  Plain& v = read.value();
  Session s;
  s.refresh_token = SecretString(std::move(v.refresh_token));
  if (v.id_token) s.id_token = SecretString(std::move(*v.id_token));
  s.sub = std::move(v.sub);
  s.scopes = std::move(v.scopes);
  s.family_started_at = v.family_started_at;
  s.username = std::move(v.username);
  s.display_name = std::move(v.display_name);
  s.account_route = std::move(v.account_route);
  return s;
}

SecretString write_session(const Session& s) {
  json::Json scopes = json::Json::array();
  for (const std::string& scope : s.scopes) scopes.push_back(scope);
  return sj::ObjectWriter()
      .string("refresh_token", s.refresh_token.view())
      .optional_string("id_token", view_of(s.id_token))
      .string("sub", s.sub)
      .value("scopes", scopes)
      .integer("family_started_at", s.family_started_at)
      .optional_string("username", view_of(s.username))
      .optional_string("display_name", view_of(s.display_name))
      .optional_string("account_route", view_of(s.account_route))
      .finish();
}

std::optional<std::string> session_hash(const Session& session, std::string_view token_endpoint,
                                        std::string_view client_id) {
  if (token_endpoint.empty() || client_id.empty() || session.sub.empty() ||
      session.refresh_token.empty()) {
    return std::nullopt;
  }
  SecretString material;
  material.reserve(64 + token_endpoint.size() + client_id.size() + session.sub.size() +
                   session.refresh_token.size());
  append_part(material, token_endpoint);
  append_part(material, client_id);
  append_part(material, session.sub);
  append_part(material, session.refresh_token.view());
  append_u64(material, static_cast<std::uint64_t>(session.family_started_at));
  return digest_hex(material);
}

std::string refresh_identity(const Session& session, std::string_view client_id) {
  SecretString material;
  material.reserve(48 + session.sub.size() + session.refresh_token.size() + client_id.size());
  append_part(material, session.sub);
  append_part(material, session.refresh_token.view());
  append_part(material, client_id);
  append_u64(material, static_cast<std::uint64_t>(session.family_started_at));
  return digest_hex(material);
}

SecretString write_cached_access(const CachedAccess& record) {
  return sj::ObjectWriter()
      .string("session_hash", record.session_hash)
      .string("value", record.value.view())
      .integer("expires_at", record.expires_at)
      .integer("refresh_at", record.refresh_at)
      .integer("saved_at", record.saved_at)
      .finish();
}

std::optional<AccessToken> cached_access_decode(std::string_view text,
                                                const std::optional<std::string>& expected_hash,
                                                std::int64_t now) {
  Result<json::Doc> doc = json::parse(text);
  if (!doc.ok()) return std::nullopt;
  json::Json& root = doc->value();
  struct Plain {
    std::string session_hash;
    std::string value;
    std::int64_t expires_at = 0;
    std::int64_t refresh_at = 0;
    std::int64_t saved_at = 0;
  };
  std::optional<Plain> read;
  if (root.is_object() && root.size() == 5 && doc->root().duplicates().empty()) {
    json::RecordReader r(doc->root(), "CachedAccess");
    Plain p;
    r.required("session_hash", p.session_hash);
    r.required("value", p.value);
    r.required("expires_at", p.expires_at);
    r.required("refresh_at", p.refresh_at);
    r.required("saved_at", p.saved_at);
    Result<Plain> done = r.finish(std::move(p));
    if (done.ok()) read = std::move(done).value();
  }
  sj::wipe_strings(root);
  if (!read) return std::nullopt;
  SecretString value(std::move(read->value));
  const std::string_view trimmed = kovra_core::text::trim_ascii(value.view(), " \t\n\r");
  if (!expected_hash || *expected_hash != read->session_hash || trimmed.empty() ||
      now >= read->expires_at || read->expires_at < read->refresh_at || now < read->saved_at) {
    return std::nullopt;
  }
  return AccessToken{std::move(value), std::move(read->session_hash), read->expires_at,
                     read->refresh_at};
}

AccessToken make_access_token(SecretString value, std::int64_t lifetime, std::int64_t now,
                              std::optional<std::string> hash) {
  const std::int64_t life = lifetime < 0 ? 0 : lifetime;
  const std::int64_t four_fifths = life / 5 * 4 + (life % 5) * 4 / 5;
  return AccessToken{std::move(value), std::move(hash), saturating_add(now, life),
                     saturating_add(now, four_fifths)};
}

// ---- SessionManager ------------------------------------------------------

SessionManager::SessionManager(std::shared_ptr<const Vault> vault, std::string token_endpoint,
                               std::string client_id, http::Client client, TimeSource time)
    : vault_(std::move(vault)),
      client_id_(std::move(client_id)),
      client_(std::move(client)),
      time_(std::move(time)),
      token_endpoint_(std::move(token_endpoint)) {}

Result<std::shared_ptr<SessionManager>> SessionManager::create(std::shared_ptr<const Vault> vault,
                                                               std::string token_endpoint,
                                                               std::string client_id) {
  return create(std::move(vault), std::move(token_endpoint), std::move(client_id), Options{});
}

Result<std::shared_ptr<SessionManager>> SessionManager::create(std::shared_ptr<const Vault> vault,
                                                               std::string token_endpoint,
                                                               std::string client_id,
                                                               Options options) {
  Result<http::Client> client = token::token_client(
      options.client_options ? std::move(*options.client_options) : token::token_client_options());
  if (!client.ok()) return std::move(client).error();
  return std::make_shared<SessionManager>(std::move(vault), std::move(token_endpoint),
                                          std::move(client_id), std::move(client).value(),
                                          std::move(options.time));
}

std::string SessionManager::token_endpoint() const {
  return *token_endpoint_.lock();
}

Result<std::optional<Session>> SessionManager::load() const {
  Result<std::optional<SecretString>> text = vault_->get(kSessionEntry);
  if (!text.ok()) return std::move(text).error();
  if (!text->has_value()) return std::optional<Session>{};
  Result<Session> session = parse_session((*text)->view());
  if (!session.ok()) return std::optional<Session>{};
  return std::optional<Session>(std::move(session).value());
}

Result<void> SessionManager::save(const Session& session) const {
  const SecretString text = write_session(session);
  return vault_->set(kSessionEntry, text.view());
}

Result<void> SessionManager::clear() const {
  Result<void> removed = vault_->remove(kSessionEntry);
  if (!removed.ok()) return removed;
  (void)vault_->remove(kRefreshPendingEntry);
  if (is_keychain(*vault_)) (void)vault_->remove(kAccessCacheEntry);
  return {};
}

Result<void> SessionManager::clear_persisted_access(const Vault& vault) {
  if (!is_keychain(vault)) return {};
  return vault.remove(kAccessCacheEntry);
}

void SessionManager::persist_access(const Session& session, const AccessToken& token,
                                    std::string_view token_endpoint) const {
  if (!is_keychain(*vault_)) return;
  std::optional<std::string> hash = session_hash(session, token_endpoint, client_id_);
  if (!hash) return;
  const SecretString text =
      write_cached_access(CachedAccess{std::move(*hash), SecretString(token.value.view()),
                                       token.expires_at, token.refresh_at, time_.unix_now()});
  (void)vault_->set(kAccessCacheEntry, text.view());
}

Result<SecretString> SessionManager::access_token() {
  auto token = access_.lock();
  const std::string endpoint = *token_endpoint_.lock();

  Result<std::optional<Session>> loaded = load();
  if (!loaded.ok()) return std::move(loaded).error();
  if (!loaded->has_value()) return KovraError(ErrorCode::SessionExpired, "not signed in");
  const Session& session = **loaded;
  const std::optional<std::string> hash = session_hash(session, endpoint, client_id_);

  if (token->has_value() && (!hash || (*token)->session_hash != hash)) {
    token->reset();
    refresh_failure_.lock()->reset();
  }
  if (!token->has_value() && is_keychain(*vault_)) {
    Result<std::optional<SecretString>> cached = vault_->get(kAccessCacheEntry);
    if (cached.ok() && cached->has_value()) {
      *token = cached_access_decode((*cached)->view(), hash, time_.unix_now());
    }
  }
  auto unexpired = [&] { return token->has_value() && time_.unix_now() < (*token)->expires_at; };
  auto copy = [&] { return SecretString((*token)->value.view()); };

  {
    const std::int64_t t = time_.unix_now();
    if (token->has_value() && t < (*token)->refresh_at && t < (*token)->expires_at) return copy();
  }

  // A rate-limited refresh is not retried before its window has passed.
  std::optional<KovraError> backoff;
  {
    auto failure = refresh_failure_.lock();
    const runtime::TimePoint mono = time_.monotonic->now();
    if (failure->has_value() && (*failure)->first > mono) {
      const auto left =
          std::chrono::duration_cast<std::chrono::seconds>((*failure)->first - mono).count();
      backoff =
          (*failure)->second.with("retry_after_seconds", static_cast<std::uint64_t>(left) + 1);
    } else {
      failure->reset();
    }
  }
  if (backoff) {
    if (unexpired()) return copy();
    return std::move(*backoff);
  }

  const std::string identity = refresh_identity(session, client_id_);
  Result<std::optional<SecretString>> marker = vault_->get(kRefreshPendingEntry);
  if (!marker.ok()) return std::move(marker).error();
  if (marker->has_value() && (*marker)->view() == identity) {
    if (unexpired()) return copy();
    return KovraError(ErrorCode::TokenExchangeFailed, std::string(kUnresolvedRefreshMessage));
  }
  Result<void> marked = vault_->set(kRefreshPendingEntry, identity);
  if (!marked.ok()) return std::move(marked).error();

  // The marker is removed once the issuer has answered definitively; it
  // stays only when the outcome of the request is unknown.
  auto resolve_marker = [&] { (void)vault_->remove(kRefreshPendingEntry); };

  const std::int64_t sent_at = time_.unix_now();
  Result<token::TokenResponse> reply =
      token::refresh(client_, endpoint, client_id_, session.refresh_token.view(),
                     kovra_core::http_date::Clock::time_point(std::chrono::seconds(sent_at)));
  if (!reply.ok()) {
    KovraError error = std::move(reply).error();
    if (error.code() == ErrorCode::RateLimited) {
      std::uint64_t wait = 60;
      if (const auto* v = error.param("retry_after_seconds");
          v != nullptr && v->is_number_integer() &&
          (v->is_number_unsigned() || v->get<std::int64_t>() >= 0)) {
        wait = v->get<std::uint64_t>();
      }
      wait = kovra_core::http_date::honoured_wait(wait);
      *refresh_failure_.lock() =
          Failure{time_.monotonic->now() + std::chrono::seconds(wait), error};
      if (token::is_definitive_reply(error)) resolve_marker();
      if (unexpired()) return copy();
      return error;
    }
    if (error.code() == ErrorCode::SessionRevoked) {
      (void)clear();
      token->reset();
      refresh_failure_.lock()->reset();
      return error;
    }
    if (token::is_definitive_reply(error)) resolve_marker();
    return error;
  }

  token::TokenResponse& r = reply.value();
  Session next = session.clone();
  if (r.refresh_token) {
    if (r.refresh_token->empty()) {
      return KovraError(ErrorCode::TokenExchangeFailed, std::string(kEmptyRefreshTokenMessage));
    }
    const bool rotated = r.refresh_token->view() != session.refresh_token.view();
    next.refresh_token = std::move(*r.refresh_token);
    if (r.id_token) next.id_token = std::move(*r.id_token);
    Result<void> saved = save(next);
    if (!saved.ok()) return saved.error();
    if (rotated) {
      Result<void> removed = vault_->remove(kRefreshPendingEntry);
      if (!removed.ok()) return removed.error();
    } else {
      resolve_marker();
    }
  } else {
    // The issuer kept the refresh token: it is still good, so the attempt is
    // resolved as well.
    resolve_marker();
  }

  const std::int64_t t = time_.unix_now();
  AccessToken fresh = make_access_token(std::move(r.access_token), r.expires_in, t,
                                        session_hash(next, endpoint, client_id_));
  persist_access(next, fresh, endpoint);
  *token = std::move(fresh);
  return copy();
}

Result<void> SessionManager::commit_login_inner(Session session, SecretString access_token,
                                                std::int64_t lifetime,
                                                std::optional<std::string> token_endpoint) {
  auto token = access_.lock();
  Result<void> saved = save(session);
  if (!saved.ok()) return saved;
  (void)vault_->remove(kRefreshPendingEntry);
  std::string endpoint;
  {
    auto current = token_endpoint_.lock();
    if (token_endpoint) *current = std::move(*token_endpoint);
    endpoint = *current;
  }
  refresh_failure_.lock()->reset();
  AccessToken fresh = make_access_token(std::move(access_token), lifetime, time_.unix_now(),
                                        session_hash(session, endpoint, client_id_));
  persist_access(session, fresh, endpoint);
  *token = std::move(fresh);
  return {};
}

Result<void> SessionManager::commit_login_on_endpoint(Session session, SecretString access_token,
                                                      std::int64_t lifetime,
                                                      std::string token_endpoint) {
  return commit_login_inner(std::move(session), std::move(access_token), lifetime,
                            std::move(token_endpoint));
}

Result<std::optional<Session>> SessionManager::take_session() {
  auto token = access_.lock();
  Result<std::optional<Session>> session = load();
  if (!session.ok()) return session;
  Result<void> cleared = clear();
  if (!cleared.ok()) return cleared.error();
  refresh_failure_.lock()->reset();
  token->reset();
  return session;
}

}  // namespace kovra_auth::session
