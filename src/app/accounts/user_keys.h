// The user's personal keys and the default key for command-line tools, and
// the account overview (quota, usage over all keys, US dollars, band).
//
// Account operations follow one pattern: take the identity, obtain the
// access token, check the identity, copy the client, make the requests, and
// check the identity again after each request before its result is used.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "api/client.h"
#include "api/types.h"
#include "app/accounts/account.h"
#include "core/error.h"
#include "core/formats/json.h"
#include "core/store/settings_records.h"

namespace kovra_app {

using kovra_api::types::UserKey;
using kovra_core::settings::CredentialRef;

// ---- Keys ---------------------------------------------------------------------

kovra_core::Result<UserKey> get_user_key(const AccountContext& ctx, std::int64_t id);
// Masks the secret (when present) and fills editable_fingerprint.
kovra_core::Result<void> annotate_user_key(UserKey& key);
// SHA-256 of the compact update request (id … status).
kovra_core::Result<std::string> editable_fingerprint(const UserKey& key);
kovra_core::Result<void> ensure_expected_fingerprint(const UserKey& key,
                                                     const std::optional<std::string>& expected);
bool application_managed(const UserKey& key);
kovra_core::Result<void> ensure_personal_user_key(const UserKey& key);
// Application-managed, status, expiry, quota: in that order.
kovra_core::Result<void> ensure_usable_personal_key(const UserKey& key, std::int64_t now);
CredentialRef personal_key_reference(const AccountIdentity& identity, std::int64_t id);
kovra_core::Result<void> invalidate_cached_personal_key(const AccountContext& ctx,
                                                        const AccountIdentity& identity,
                                                        std::int64_t id);

// Makes the key the default for command-line tools ("cli-key" and the five
// settings fields), or clears it when every input is absent. A failed
// settings save puts the previous secret and fields back.
kovra_core::Result<void> persist_default_key(const AccountContext& ctx,
                                             std::optional<std::int64_t> id,
                                             std::optional<std::string_view> secret,
                                             std::optional<std::string> source,
                                             std::optional<AccountIdentity> identity);
// Clears the default key when it is exactly this key.
kovra_core::Result<void> clear_matching_default(const AccountContext& ctx, std::int64_t id,
                                                std::string_view source,
                                                const AccountIdentity& identity);

// ---- Account view -------------------------------------------------------------

struct AccountUsage {
  std::int64_t total_quota_used = 0;
  std::optional<std::int64_t> request_count;
  std::string scope = "api_keys";
  std::optional<std::uint64_t> key_count;

  bool operator==(const AccountUsage&) const = default;
};

struct AccountView {
  kovra_api::types::Quota quota;
  std::optional<AccountUsage> usage;
  double usd = 0;
  std::string band;
  std::int64_t quota_per_unit = 0;
  std::string fetched_at;
};

inline constexpr std::int64_t kMaxKeyPages = 1000;
inline constexpr std::int64_t kKeyPageSize = 100;

kovra_core::Result<AccountUsage> key_usage(const std::map<std::int64_t, std::int64_t>& used_by_key);
// Reads every key of the account, at most 1,000 pages of 100.
kovra_core::Result<AccountUsage> fetch_key_usage(const kovra_api::client::ApiClient& client,
                                                 std::string_view token);
// The account overview; publishes quota_updated.
kovra_core::Result<AccountView> fetch_account(const AccountContext& ctx);

}  // namespace kovra_app

template <>
struct kovra_core::json::Codec<kovra_app::AccountUsage> {
  static Json write(const kovra_app::AccountUsage& v);
};
template <>
struct kovra_core::json::Codec<kovra_app::AccountView> {
  static Json write(const kovra_app::AccountView& v);
};
