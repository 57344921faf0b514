// What the account and key operations need of the application, passed in
// explicitly so that each operation runs (and is tested) without a whole
// application object; and the identity of the signed-in account that every
// account operation takes first and checks again after each request.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "api/client.h"
#include "app/events.h"
#include "auth/session.h"
#include "core/error.h"
#include "core/runtime/runtime.h"
#include "core/runtime/runtime_clock.h"
#include "core/runtime/runtime_sync.h"
#include "core/store/secret.h"
#include "core/store/settings.h"
#include "core/store/vault.h"

namespace kovra_app {

class PersonalKeyCacheCell;

struct AccountContext {
  kovra_core::runtime::RwLock<kovra_core::settings::Settings>* settings = nullptr;
  std::shared_ptr<const kovra_core::vault::Vault> vault;
  kovra_core::runtime::RwLock<kovra_api::client::ApiClient>* api = nullptr;
  // A valid access token of the signed-in account; fails when nobody is
  // signed in or the refresh failed.
  std::function<kovra_core::Result<kovra_core::SecretString>()> access_token;
  std::shared_ptr<std::atomic<std::uint64_t>> login_epoch;
  std::shared_ptr<PersonalKeyCacheCell> personal_key_cache;
  // Monotonic time of cache expiries and reveal cooldowns.
  const kovra_core::runtime::Clock* clock = &kovra_core::runtime::Clock::system();
  // Wall time of keychain records, key expiries and the account view.
  std::function<std::chrono::system_clock::time_point()> wall_now = [] {
    return std::chrono::system_clock::now();
  };
  std::function<void(AppEvent)> emit = [](AppEvent) {};
  // Runs the expiry tasks of the personal-key memory cache; none when null
  // (expired entries then leave at the next lookup or insertion).
  kovra_core::runtime::Runtime* runtime = nullptr;
  // Writes the settings file; Settings::save when unset.
  std::function<kovra_core::Result<void>(const kovra_core::settings::Settings&)> save_settings;

  std::int64_t unix_now() const;
  kovra_core::Result<void> save(const kovra_core::settings::Settings& s) const;
  bool keychain() const { return vault->backend() == kovra_core::vault::Vault::Backend::Keychain; }
  // The "cli-key" secret, or nothing when absent or unreadable.
  std::optional<kovra_core::SecretString> cli_key() const;
  std::uint64_t epoch() const { return login_epoch->load(std::memory_order_seq_cst); }
};

inline constexpr std::string_view kSessionEntryName = "oidc-session";
inline constexpr std::string_view kCliKeyEntryName = "cli-key";
inline constexpr std::string_view kAccountChangedMessage = "账户已变化，请重新打开当前操作";

// The stored sign-in session; a store error, an absent entry and a text that
// is not a session all give nothing.
std::optional<kovra_auth::session::Session> current_session(const AccountContext& ctx);

struct AccountIdentity {
  std::string issuer;
  std::optional<std::string> subject;

  bool operator==(const AccountIdentity&) const = default;
};

// The settings' issuer and the stored session's subject. A store read
// failure is returned; a missing or unreadable session gives no subject.
kovra_core::Result<AccountIdentity> account_identity(const AccountContext& ctx);
// SESSION_EXPIRED "账户已变化，请重新打开当前操作" unless the identity is
// still `expected`.
kovra_core::Result<void> ensure_account_identity(const AccountContext& ctx,
                                                 const AccountIdentity& expected);

// A copy of the account API client, taken under a short read lock.
kovra_api::client::ApiClient api_client(const AccountContext& ctx);

}  // namespace kovra_app
