// The signed-in session and its tokens.
//
// Secure-store entries:
// - "oidc-session": the Session as compact JSON;
// - "oidc-access-cache-v1": the access token of the current session, kept
//   across restarts only when the store is the system keychain (never in the
//   file store);
// - "oidc-refresh-pending-v1": the refresh identity of a refresh request that
//   was sent and whose outcome is not known yet. While it names the current
//   refresh token, that token is not sent again: the issuer may already have
//   rotated it.
//
// SessionManager serialises everything that reads, refreshes or stores the
// token behind one lock (the token lock), so that concurrent callers cause
// at most one refresh request; sign-out takes the same lock.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/error.h"
#include "core/net/http.h"
#include "core/runtime/runtime_clock.h"
#include "core/runtime/runtime_sync.h"
#include "core/store/secret.h"
#include "core/store/vault.h"

namespace kovra_auth::session {

using kovra_core::KovraError;
using kovra_core::Result;
using kovra_core::SecretString;
using kovra_core::vault::Vault;

inline constexpr std::string_view kSessionEntry = "oidc-session";
inline constexpr std::string_view kAccessCacheEntry = "oidc-access-cache-v1";
inline constexpr std::string_view kRefreshPendingEntry = "oidc-refresh-pending-v1";

inline constexpr std::string_view kUnresolvedRefreshMessage =
    "上次登录刷新结果不确定，请重新登录。";
inline constexpr std::string_view kEmptyRefreshTokenMessage = "刷新响应中的令牌无效，请重新登录。";

// The current UTC time in whole seconds since the Unix epoch.
std::int64_t now();

struct Session {
  SecretString refresh_token;
  std::optional<SecretString> id_token;
  std::string sub;
  std::vector<std::string> scopes;
  std::int64_t family_started_at = 0;
  std::optional<std::string> username;
  std::optional<std::string> display_name;
  // The login route the session was created on; none means the main route.
  std::optional<std::string> account_route;

  Session clone() const;
};

// Reads a stored session (object, or array of the members in order); a
// repeated key, a missing required member or a wrong type fails.
Result<Session> parse_session(std::string_view text);
// Compact JSON, keys in declaration order, absent members as null.
SecretString write_session(const Session& session);

struct AccessToken {
  SecretString value;
  std::optional<std::string> session_hash;
  std::int64_t expires_at = 0;
  std::int64_t refresh_at = 0;

  AccessToken clone() const;
};

// The session fingerprint: SHA-256 over the length-prefixed token endpoint,
// client identifier, subject and refresh token, then family_started_at as
// 64-bit big-endian; none when any of the four texts is empty.
std::optional<std::string> session_hash(const Session& session, std::string_view token_endpoint,
                                        std::string_view client_id);
// Names one refresh attempt of one refresh token: SHA-256 over the
// length-prefixed subject, refresh token and client identifier, then
// family_started_at.
std::string refresh_identity(const Session& session, std::string_view client_id);

// The record of "oidc-access-cache-v1".
struct CachedAccess {
  std::string session_hash;
  SecretString value;
  std::int64_t expires_at = 0;
  std::int64_t refresh_at = 0;
  std::int64_t saved_at = 0;
};
SecretString write_cached_access(const CachedAccess& record);
// Accepts a cached record only when it has exactly its five keys, belongs to
// `expected_hash`, holds a non-blank value, is unexpired at `now`, has
// refresh_at <= expires_at and was not saved in the future.
std::optional<AccessToken> cached_access_decode(std::string_view text,
                                                const std::optional<std::string>& expected_hash,
                                                std::int64_t now);

// The token built from a token reply: expires_at = now + lifetime and
// refresh_at = now + 4/5 of it (negative lifetimes count as 0, both sums
// saturate).
AccessToken make_access_token(SecretString value, std::int64_t lifetime, std::int64_t now,
                              std::optional<std::string> session_hash);

// Where the manager reads time: wall-clock Unix seconds for token lifetimes,
// and a monotonic clock for the back-off after a rate-limited refresh.
struct TimeSource {
  std::function<std::int64_t()> unix_now = [] { return now(); };
  const kovra_core::runtime::Clock* monotonic = &kovra_core::runtime::Clock::system();
};

class SessionManager {
 public:
  struct Options {
    TimeSource time;
    // The token client's options; token::token_client_options() when unset.
    std::optional<kovra_core::http::ClientOptions> client_options;
  };

  // Builds the token client; INTERNAL when that fails.
  static Result<std::shared_ptr<SessionManager>> create(std::shared_ptr<const Vault> vault,
                                                        std::string token_endpoint,
                                                        std::string client_id);
  static Result<std::shared_ptr<SessionManager>> create(std::shared_ptr<const Vault> vault,
                                                        std::string token_endpoint,
                                                        std::string client_id, Options options);

  const std::string& client_id() const { return client_id_; }
  std::string token_endpoint() const;
  const Vault& vault() const { return *vault_; }

  // The stored session; none when the entry is missing or does not parse.
  Result<std::optional<Session>> load() const;
  Result<void> save(const Session& session) const;
  // Deletes "oidc-session" (a failure is returned), then the refresh marker
  // and, on the keychain, the access cache (their failures are ignored).
  Result<void> clear() const;
  // On the keychain deletes "oidc-access-cache-v1"; nothing with the file store.
  static Result<void> clear_persisted_access(const Vault& vault);
  // Writes the cached-access record (keychain only); failures are ignored.
  void persist_access(const Session& session, const AccessToken& token,
                      std::string_view token_endpoint) const;

  // A token valid now for the stored session, refreshing it when it is due.
  // See the file comment for the locking.
  Result<SecretString> access_token();

  // Commits a completed browser sign-in under the token lock: saves the
  // session (its failure is returned), deletes the refresh marker, takes the
  // new token endpoint when one is given, clears the remembered refresh
  // failure and keeps the new access token (in memory and, on the keychain,
  // in the cache).
  Result<void> commit_login_inner(Session session, SecretString access_token, std::int64_t lifetime,
                                  std::optional<std::string> token_endpoint);
  // The commit as the sign-in command calls it, with the token endpoint the
  // flow used.
  Result<void> commit_login_on_endpoint(Session session, SecretString access_token,
                                        std::int64_t lifetime, std::string token_endpoint);

  // Sign-out's removal, under the token lock (so a running refresh ends
  // first): loads the session, clears the three entries, forgets the token
  // and the remembered refresh failure; gives the session that was stored.
  Result<std::optional<Session>> take_session();

  SessionManager(std::shared_ptr<const Vault> vault, std::string token_endpoint,
                 std::string client_id, kovra_core::http::Client client, TimeSource time);

 private:
  using Failure = std::pair<kovra_core::runtime::TimePoint, KovraError>;

  std::shared_ptr<const Vault> vault_;
  const std::string client_id_;
  kovra_core::http::Client client_;
  TimeSource time_;
  mutable kovra_core::runtime::Mutex<std::string> token_endpoint_;
  kovra_core::runtime::Mutex<std::optional<AccessToken>> access_;
  kovra_core::runtime::Mutex<std::optional<Failure>> refresh_failure_;
};

}  // namespace kovra_auth::session
