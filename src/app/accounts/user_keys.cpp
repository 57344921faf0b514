/*
 * Loads and checks personal keys, maintains the default command-line key, and builds the account
 * view from the quota and the summed key usage. Requests for a key or the account view read the
 * identity first and verify it again before and after the call, so an answer is not credited to an
 * account that signed in meanwhile. The default key is split between a vault entry for the secret
 * and settings fields that describe it; persist_default_key changes both under one settings lock
 * and tries to restore both when saving fails. Usage counts only when the page walk is complete,
 * and fetch_account shows none otherwise.
 */
#include "app/accounts/user_keys.h"

#include <limits>
#include <set>

#include "app/accounts/personal_key_cache.h"
#include "core/digest.h"
#include "core/low_balance.h"
#include "core/redact.h"
#include "core/rfc3339.h"
#include "core/runtime/runtime.h"

namespace kovra_app {

namespace {

using kovra_core::ErrorCode;
using kovra_core::KovraError;
using kovra_core::Result;
using kovra_core::SecretString;
namespace json = kovra_core::json;

KovraError err(ErrorCode code, std::string_view message) {
  return KovraError(code, std::string(message));
}

constexpr std::string_view kPagingIncomplete = "密钥列表分页不完整，暂不能确认累计用量";
constexpr std::string_view kListChanged = "密钥列表在同步期间发生变化，请稍后刷新用量";
constexpr std::string_view kManagedKey = "应用托管密钥应通过专用应用密钥操作管理";

}  // namespace

// ---- Keys ---------------------------------------------------------------------

Result<UserKey> get_user_key(const AccountContext& ctx, std::int64_t id) {
  const AccountIdentity identity = KOVRA_TRY(account_identity(ctx));
  const SecretString token = KOVRA_TRY(ctx.access_token());
  // Fetching the token can take time; this makes sure it is not used for an identity that has
  // since been replaced.
  KOVRA_TRY(ensure_account_identity(ctx, identity));
  const kovra_api::client::ApiClient client = api_client(ctx);
  UserKey key = KOVRA_TRY(client.get_user_key(token.view(), id));
  KOVRA_TRY(ensure_account_identity(ctx, identity));
  // Comes last so that the returned key holds only the masked text and carries its fingerprint.
  KOVRA_TRY(annotate_user_key(key));
  return key;
}

Result<std::string> editable_fingerprint(const UserKey& key) {
  // Only what update_request carries is hashed, so a change elsewhere in the key leaves the
  // fingerprint as it was.
  const std::string text = KOVRA_TRY(json::to_compact(json::write(key.update_request())));
  return kovra_core::digest::sha256_hex(text);
}

Result<void> annotate_user_key(UserKey& key) {
  if (key.key) {
    std::string masked = kovra_core::redact::prefix_suffix(*key.key);
    // The masked text is built first because it reads the full key, which is then wiped in place;
    // assignment alone could leave the old characters in freed memory.
    kovra_core::wipe(*key.key);
    key.key = std::move(masked);
  }
  key.editable_fingerprint = KOVRA_TRY(editable_fingerprint(key));
  return {};
}

Result<void> ensure_expected_fingerprint(const UserKey& key,
                                         const std::optional<std::string>& expected) {
  // Without an expected value the comparison is skipped and the key passes.
  if (!expected) return {};
  const std::string actual = KOVRA_TRY(editable_fingerprint(key));
  if (actual != *expected) {
    return err(ErrorCode::ConfigAmbiguous, "密钥已被其他客户端修改，请刷新后重新确认");
  }
  return {};
}

bool application_managed(const UserKey& key) {
  // One of the three marks is enough to make the key managed.
  return key.application_id != 0 || key.application_binding_id != 0 ||
         key.kind == "platform_application";
}

Result<void> ensure_personal_user_key(const UserKey& key) {
  if (application_managed(key)) return err(ErrorCode::ApiError, kManagedKey);
  return {};
}

// The first failing test decides the error: managed, then disabled, then expired, then used up.
Result<void> ensure_usable_personal_key(const UserKey& key, std::int64_t now) {
  KOVRA_TRY(ensure_personal_user_key(key));
  if (key.status != 1) return err(ErrorCode::ApiKeyInvalid, "所选密钥已停用或不可用");
  // A value of -1 means no expiry. The expiry second itself is already too late: with expired_time
  // 1000, now 999 passes and now 1000 is refused.
  if (key.expired_time != -1 && now >= key.expired_time) {
    return err(ErrorCode::ApiKeyInvalid, "所选密钥已过期");
  }
  if (!key.unlimited_quota && key.remain_quota <= 0) {
    return err(ErrorCode::QuotaInsufficient, "所选密钥的剩余额度已用完");
  }
  return {};
}

CredentialRef personal_key_reference(const AccountIdentity& identity, std::int64_t id) {
  CredentialRef ref;
  ref.source = "user";
  ref.issuer = identity.issuer;
  // An absent subject becomes an empty one, which personal_key_cache_name refuses as blank.
  ref.subject = identity.subject.value_or(std::string());
  ref.id = id;
  return ref;
}

Result<void> invalidate_cached_personal_key(const AccountContext& ctx,
                                            const AccountIdentity& identity, std::int64_t id) {
  return invalidate_personal_key_cache(ctx, personal_key_reference(identity, id));
}

Result<void> persist_default_key(const AccountContext& ctx, std::optional<std::int64_t> id,
                                 std::optional<std::string_view> secret,
                                 std::optional<std::string> source,
                                 std::optional<AccountIdentity> identity) {
  // Held to the end, so others who take the settings lock do not see the new secret paired with
  // the old description.
  auto held = ctx.settings->write();
  const kovra_core::settings::Settings kept = *held;

  // The old secret is read before anything changes, for the way back. A failure here or in the
  // vault step below returns with the settings untouched.
  std::optional<SecretString> previous = KOVRA_TRY(ctx.vault->get(kCliKeyEntryName));
  if (secret) {
    KOVRA_TRY(ctx.vault->set(kCliKeyEntryName, *secret));
  } else {
    KOVRA_TRY(ctx.vault->remove(kCliKeyEntryName));
  }

  held->cli_key_id = id;
  // Settings receive only the masked form; the secret itself stays in the vault.
  held->cli_key_masked =
      secret ? std::optional<std::string>(kovra_core::redact::prefix_suffix(*secret)) : std::nullopt;
  held->cli_key_source = std::move(source);
  held->cli_key_issuer = identity ? std::optional<std::string>(identity->issuer) : std::nullopt;
  held->cli_key_subject = identity ? identity->subject : std::nullopt;

  auto saved = ctx.save(*held);
  if (saved.ok()) return {};

  *held = kept;
  // No earlier entry means the restored state is an absent one, so the new entry is removed.
  const Result<void> restored_key = previous ? ctx.vault->set(kCliKeyEntryName, previous->view())
                                             : ctx.vault->remove(kCliKeyEntryName);
  // Attempted even when the key could not be restored, so that as much as possible returns to the
  // old state.
  const Result<void> restored_settings = ctx.save(*held);
  // The first save error is returned only when both halves are back; otherwise the caller learns
  // that key and settings may disagree.
  if (restored_key.ok() && restored_settings.ok()) return saved;
  return err(ErrorCode::ConfigAmbiguous,
             "默认密钥保存失败，恢复原选择也未完成。请在诊断中心检查凭据存储。");
}

Result<void> clear_matching_default(const AccountContext& ctx, std::int64_t id,
                                    std::string_view source, const AccountIdentity& identity) {
  bool matches = false;
  {
    // The read lock ends with this block because persist_default_key takes the write lock on the
    // same settings. Issuer and subject must match too, since the same id may belong to another
    // account.
    auto s = ctx.settings->read();
    matches = s->cli_key_id == id && s->cli_key_source == source &&
              s->cli_key_issuer == identity.issuer && s->cli_key_subject == identity.subject;
  }
  if (!matches) return {};
  return persist_default_key(ctx, std::nullopt, std::nullopt, std::nullopt, std::nullopt);
}

// ---- Account view -------------------------------------------------------------

Result<AccountUsage> key_usage(const std::map<std::int64_t, std::int64_t>& used_by_key) {
  std::int64_t sum = 0;
  for (const auto& [id, used] : used_by_key) {
    // Tested before adding, so the sum cannot overflow: at a sum of 5 below the maximum, 5 is
    // accepted and 6 refused. The negative test comes first and keeps the subtraction in range.
    if (used < 0 || sum > std::numeric_limits<std::int64_t>::max() - used) {
      return err(ErrorCode::ApiError, "平台返回的密钥用量数值无效");
    }
    sum += used;
  }
  AccountUsage usage;
  usage.total_quota_used = sum;
  usage.key_count = used_by_key.size();
  return usage;
}

Result<AccountUsage> fetch_key_usage(const kovra_api::client::ApiClient& client,
                                     std::string_view token) {
  std::map<std::int64_t, std::int64_t> used;
  std::int64_t total = 0;
  for (std::int64_t page = 1;; ++page) {
    if (page > kMaxKeyPages) return err(ErrorCode::ApiError, kPagingIncomplete);
    const kovra_api::types::UserKeyPage p =
        KOVRA_TRY(client.list_user_keys(token, page, kKeyPageSize));
    // The first page fixes the total; a later page with another total means the list changed
    // during the walk.
    if (page == 1) {
      total = p.total;
      if (total < 0) return err(ErrorCode::ApiError, kListChanged);
    } else if (p.total != total) {
      return err(ErrorCode::ApiError, kListChanged);
    }
    for (const UserKey& item : p.items) {
      // A repeated id suggests that keys moved between pages, so the sum could miss one or count
      // one twice.
      if (item.id < 1 || used.contains(item.id)) return err(ErrorCode::ApiError, kPagingIncomplete);
      used.emplace(item.id, item.used_quota);
    }
    const auto recorded = static_cast<std::int64_t>(used.size());
    // Complete once as many distinct ids are recorded as the total says: with total 120, pages of
    // 50, 50 and 20 end after the third. A total of 0 with an empty first page gives a usage of 0.
    if (recorded == total) return key_usage(used);
    // An empty page before the total is reached, or more ids than announced, cannot become
    // complete.
    if (p.items.empty() || total < recorded || page == std::numeric_limits<std::int64_t>::max()) {
      return err(ErrorCode::ApiError, kPagingIncomplete);
    }
  }
}

Result<AccountView> fetch_account(const AccountContext& ctx) {
  const AccountIdentity identity = KOVRA_TRY(account_identity(ctx));
  const SecretString token = KOVRA_TRY(ctx.access_token());
  KOVRA_TRY(ensure_account_identity(ctx, identity));
  const kovra_api::client::ApiClient client = api_client(ctx);

  // The key usage runs beside the quota request, on the blocking pool; its
  // failure only empties the view's usage.
  std::optional<AccountUsage> usage;
  // The task uses client, token and usage by reference, so it must be joined before they go out of
  // scope.
  auto usage_task = kovra_core::runtime::run_blocking([&] {
    auto r = fetch_key_usage(client, token.view());
    if (r.ok()) usage = std::move(r).value();
  });
  Result<kovra_api::types::Quota> quota = client.quota(token.view());
  usage_task.join();
  // Tested only after the join; returning earlier would leave the task working on dead locals.
  if (!quota.ok()) return std::move(quota).error();
  KOVRA_TRY(ensure_account_identity(ctx, identity));

  AccountView view;
  {
    auto held = ctx.settings->write();
    // A missing, zero or negative unit from the platform keeps the stored one. The result of the
    // save is ignored: the new unit still applies in memory and to this view.
    if (quota->quota_per_unit && *quota->quota_per_unit > 0 &&
        *quota->quota_per_unit != held->quota_per_unit) {
      held->quota_per_unit = *quota->quota_per_unit;
      (void)ctx.save(*held);
    }
    view.band = std::string(kovra_core::settings::band_name(kovra_core::settings::balance_band(
        quota->unlimited, quota->quota, held->notify.threshold_raw_units)));
    view.quota_per_unit = held->quota_per_unit;
    // Avoids dividing by zero or a negative unit. A quota of 1500 at 500 per unit gives 3.0.
    view.usd = held->quota_per_unit >= 1
                   ? static_cast<double>(quota->quota) / static_cast<double>(held->quota_per_unit)
                   : 0.0;
    view.quota = *quota;
    view.usage = std::move(usage);
    view.fetched_at = kovra_core::rfc3339::format_utc(
        std::chrono::time_point_cast<std::chrono::nanoseconds>(ctx.wall_now()));
  }
  // Sent after the settings lock is released, so a listener that reads the settings does not wait
  // on this call.
  ctx.emit(QuotaUpdated{view.quota.quota, view.quota.unlimited, view.band, view.usd});
  return view;
}

}  // namespace kovra_app

using kovra_core::json::Json;

Json kovra_core::json::Codec<kovra_app::AccountUsage>::write(const kovra_app::AccountUsage& v) {
  // key_usage sets only the sum and the key count, so request_count and scope go out with their
  // defaults for a usage built there.
  return object({{"total_quota_used", json::write(v.total_quota_used)},
                 {"request_count", json::write(v.request_count)},
                 {"scope", json::write(v.scope)},
                 {"key_count", json::write(v.key_count)}});
}

Json kovra_core::json::Codec<kovra_app::AccountView>::write(const kovra_app::AccountView& v) {
  // The outer quota_per_unit is the settings value that usd was computed with; it can differ from
  // the one inside quota when the platform sent no positive unit.
  return object({{"quota", json::write(v.quota)},
                 {"usage", json::write(v.usage)},
                 {"usd", json::write(v.usd)},
                 {"band", json::write(v.band)},
                 {"quota_per_unit", json::write(v.quota_per_unit)},
                 {"fetched_at", json::write(v.fetched_at)}});
}
