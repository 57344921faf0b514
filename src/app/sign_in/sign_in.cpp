/*
 * Guards the platform sign-in against stale steps, keeps one session manager and fetches the
 * issuer's discovery document. A step registers a wake token and then checks its generation;
 * invalidate moves the generation first and cancels the tokens afterwards, so the step either sees
 * the new number or is woken. Signing out goes through the manager if one exists, otherwise
 * through the vault, and starts the revocation last. Both discovery fetches return the raw body
 * and turn failures into error codes.
 */
#include "app/sign_in/sign_in.h"

#include <algorithm>
#include <charconv>

#include "auth/token.h"

namespace kovra_app::state {

namespace http = kovra_core::http;
using kovra_core::ErrorCode;

namespace {

constexpr std::size_t kMaxBackupBytes = 65'536;

// An error that carries no transport failure gives an empty optional, which equals none of these
// values, so discovery_reply reports it as API_ERROR.
bool unreachable(const KovraError& e) {
  const std::optional<http::Failure> f = http::failure_of(e);
  return f == http::Failure::Resolve || f == http::Failure::Connect ||
         f == http::Failure::Timeout || f == http::Failure::Tls || f == http::Failure::Connection;
}

}  // namespace

void LoginGate::invalidate(const std::function<void()>& clear_personal_keys) {
  // Must come first: a token registered after the swap below misses the cancel, but its owner then
  // finds the new generation in ensure_current.
  epoch_->fetch_add(1, std::memory_order_seq_cst);
  if (clear_personal_keys) clear_personal_keys();
  std::vector<kovra_core::runtime::CancelToken> waiting;
  // The guard is a temporary that ends with this statement, so the tokens are cancelled with the
  // list unlocked.
  waiting.swap(*waiters_.lock());
  for (const auto& token : waiting) token.cancel();
  // Dropped outside the lock: dropping a flow closes its listener.
  std::optional<Pending> dropped;
  dropped.swap(*pending_.lock());
}

Result<void> LoginGate::ensure_current(std::uint64_t generation) const {
  if (epoch_->load(std::memory_order_seq_cst) != generation) {
    return KovraError(ErrorCode::SessionExpired, std::string(kLoginReplacedMessage));
  }
  return {};
}

kovra_core::runtime::CancelToken LoginGate::wake_token() {
  kovra_core::runtime::CancelToken token;
  auto waiters = waiters_.lock();
  // Tokens of steps that have ended are let go on the way.
  std::erase_if(*waiters, [](const auto& t) { return t.is_cancelled(); });
  waiters->push_back(token);
  return token;
}

void LoginGate::store(Pending pending) {
  // After the swap this local holds the previous sign-in, which is destroyed on return, when the
  // lock has already been released.
  std::optional<Pending> replaced(std::move(pending));
  replaced.swap(*pending_.lock());
}

std::optional<LoginGate::Pending> LoginGate::take() {
  std::optional<Pending> out;
  // Leaves the slot empty, so of two callers only one gets the pending sign-in.
  out.swap(*pending_.lock());
  return out;
}

Result<SessionSlot::ManagerPtr> SessionSlot::get_or_create(
    const std::function<Result<ManagerPtr>()>& create) {
  if (ManagerPtr existing = get()) return existing;
  auto init = init_.lock();
  if (ManagerPtr existing = get()) return existing;
  // Runs under init_ but without the manager_ lock, so get() still answers during a slow create.
  Result<ManagerPtr> made = create();
  if (!made.ok()) return made;
  *manager_.write() = *made;
  return made;
}

Result<kovra_core::SecretString> access_token(
    const std::function<Result<SessionSlot::ManagerPtr>()>& sessions,
    const std::function<void(bool)>& auth_changed) {
  Result<SessionSlot::ManagerPtr> manager = sessions();
  if (!manager.ok()) return std::move(manager).error();
  Result<kovra_core::SecretString> token = (*manager)->access_token();
  // Other error codes go back to the caller without the event, since they do not mean that the
  // session is lost.
  if (!token.ok() && (token.error().code() == ErrorCode::SessionRevoked ||
                      token.error().code() == ErrorCode::SessionExpired)) {
    if (auth_changed) auth_changed(false);
  }
  return token;
}

Result<void> sign_out_session(const SignOut& s) {
  std::optional<Session> taken;
  {
    // Held to the end of the block: get_or_create needs the write lock to install a manager, so
    // none can appear between this look and the vault removal.
    auto manager = s.sessions->read();
    if (*manager) {
      Result<std::optional<Session>> r = (*manager)->take_session();
      if (!r.ok()) return std::move(r).error();
      taken = std::move(r).value();
    } else {
      Result<std::optional<kovra_core::SecretString>> text =
          s.vault->get(kovra_auth::session::kSessionEntry);
      if (!text.ok()) return std::move(text).error();
      if (text->has_value()) {
        // Text that does not parse is still removed below; there is just no refresh token to
        // revoke.
        Result<Session> parsed = kovra_auth::session::parse_session((*text)->view());
        if (parsed.ok()) taken = std::move(parsed).value();
      }
      Result<void> removed = s.vault->remove(kovra_auth::session::kSessionEntry);
      if (!removed.ok()) return removed;
      (void)SessionManager::clear_persisted_access(*s.vault);
    }
  }
  if (s.auth_changed) s.auth_changed(false);
  if (!taken) return {};
  const std::optional<std::string> endpoint =
      s.revocation_endpoint ? s.revocation_endpoint(*taken) : std::nullopt;
  if (!endpoint || !s.spawn) return {};
  // std::function needs a copyable callable; copies of the lambda share this one token instead of
  // duplicating it.
  auto refresh = std::make_shared<kovra_core::SecretString>(std::move(taken->refresh_token));
  s.spawn([endpoint = *endpoint, client_id = s.client_id, refresh, options = s.client_options] {
    // Whatever happens is dropped: the session is already gone here.
    (void)kovra_auth::token::revoke(endpoint, client_id, refresh->view(), options);
  });
  return {};
}

Result<std::string> discovery_reply(const http::Client& client, const std::string& well_known_url) {
  int status = 0;
  std::string content_type;
  std::string body;
  bool head = false;
  Result<http::StreamResult> r = client.stream(
      http::Request::get(well_known_url),
      [&](const http::ResponseHead& h) {
        head = true;
        status = h.status;
        if (status == 502 || status == 503 || status == 504) return false;
        if (const auto type = h.headers.get("content-type")) {
          const bool printable = std::all_of(type->begin(), type->end(), [](char c) {
            const auto u = static_cast<unsigned char>(c);
            return u == '\t' || (u >= 0x20 && u <= 0x7e);
          });
          if (printable) content_type = std::string(*type);
        }
        return true;
      },
      [&](std::string_view chunk) {
        body.append(chunk);
        return true;
      });
  // Comes before the look at r, because the head callback stopped the transfer on purpose and r
  // may hold an error for that.
  if (head && (status == 502 || status == 503 || status == 504)) {
    return KovraError(ErrorCode::NetworkUnreachable,
                      "discovery endpoint unavailable (HTTP " + std::to_string(status) + ")");
  }
  if (!r.ok()) {
    return KovraError(unreachable(r.error()) ? ErrorCode::NetworkUnreachable : ErrorCode::ApiError,
                      r.error().message());
  }
  if (status == 404 && body.empty()) {
    return KovraError(ErrorCode::OidcDisabled, "PLATFORM_OIDC_ENABLED is false on this deployment");
  }
  if (content_type.find("text/html") != std::string::npos || (!body.empty() && body[0] == '<')) {
    return KovraError(ErrorCode::CaptivePortalSuspected, "discovery returned HTML");
  }
  return body;
}

Result<std::string> backup_discovery_reply(const std::string& route_base,
                                           std::optional<http::ClientOptions> options) {
  http::ClientOptions o = options ? std::move(*options) : http::ClientOptions{};
  o.user_agent.clear();
  o.default_headers.clear();
  o.connect_timeout = std::chrono::seconds(5);
  o.timeout = std::chrono::seconds(8);
  o.follow_redirects = false;
  // The 64 KiB rule is this function's own (by the declared length, then
  // while reading); the client's larger cap must not pre-empt its messages.
  o.max_body_bytes = http::kDefaultMaxBodyBytes;
  std::optional<http::Client> client;
  try {
    client.emplace(std::move(o));
  } catch (const std::exception&) {
    return KovraError(ErrorCode::NetworkUnreachable, "备用登录入口不可用。");
  }
  bool head = false;
  bool refused = false;
  bool too_large = false;
  std::string body;
  Result<http::StreamResult> r = client->stream(
      http::Request::get(route_base + "/.well-known/openid-configuration"),
      [&](const http::ResponseHead& h) {
        head = true;
        if (h.status < 200 || h.status > 299) {
          refused = true;
          return false;
        }
        if (const auto length = h.headers.get("content-length")) {
          std::uint64_t declared = 0;
          const auto [end, ec] =
              std::from_chars(length->data(), length->data() + length->size(), declared);
          // The whole header must be a number: 65536 passes, 65537 is refused here, and a
          // malformed or overflowing value is ignored, which leaves the limit to the body
          // callback.
          if (ec == std::errc() && end == length->data() + length->size() &&
              declared > kMaxBackupBytes) {
            refused = true;
            return false;
          }
        }
        return true;
      },
      [&](std::string_view chunk) {
        // Checked before appending, so body never exceeds the limit: with 65,000 bytes held, a
        // chunk of 537 would make 65,537 and stops the read.
        if (body.size() + chunk.size() > kMaxBackupBytes) {
          too_large = true;
          return false;
        }
        body.append(chunk);
        return true;
      });
  // The flags are read before r, since a callback that returned false may leave an error in r,
  // which would then be reported as an interrupted read.
  if (!head) return KovraError(ErrorCode::NetworkUnreachable, "备用登录入口不可用。");
  if (refused) return KovraError(ErrorCode::IssuerRejected, "备用登录入口的授权配置不可用。");
  if (too_large) return KovraError(ErrorCode::IssuerRejected, "备用授权配置过大。");
  if (!r.ok()) return KovraError(ErrorCode::NetworkUnreachable, "备用登录入口读取中断。");
  return body;
}

}  // namespace kovra_app::state
