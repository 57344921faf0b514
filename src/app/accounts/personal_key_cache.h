// Revealed personal-key secrets kept for 30 minutes: in memory for the
// running process and, when the secure store is the system keychain, as a
// record in the keychain so that a restart within the 30 minutes needs no
// new reveal. With the file-backed store no record is ever read or written.
//
// Two locks, always in this order: the process-wide personal-key lock
// (held for a whole resolution, reveal or key change, across requests) and
// the memory cache's own mutex (held only for one short step).
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "app/accounts/account.h"
#include "core/error.h"
#include "core/runtime/runtime_clock.h"
#include "core/runtime/runtime_sync.h"
#include "core/store/secret.h"
#include "core/store/settings_records.h"

namespace kovra_app {

using kovra_core::settings::CredentialRef;

inline constexpr std::string_view kPersonalKeyCachePrefix = "personal-key-cache-v1-";
inline constexpr std::string_view kPersonalKeyRefreshMarker =
    "__KOVRA_PERSONAL_KEY_REFRESH_REQUIRED_V1__";
inline constexpr std::int64_t kPersonalKeyLifetimeSeconds = 1800;
inline constexpr std::size_t kPersonalKeyCacheCapacity = 64;
inline constexpr std::size_t kRevealCooldownCapacity = 16;

inline constexpr std::string_view kCacheUnavailableMessage = "本地密钥缓存不可用。";
inline constexpr std::string_view kKeyAccountChangedMessage = "账户已变化，请重新选择密钥。";
inline constexpr std::string_view kMissingKeyIdMessage = "缺少密钥编号";
inline constexpr std::string_view kInvalidIdentityMessage = "账户身份无效，请重新登录。";

struct PersonalKeyMemoryEntry {
  kovra_core::SecretString secret;
  kovra_core::runtime::TimePoint expires_at;
  std::uint64_t epoch = 0;
};

struct PersonalKeyMemoryCache {
  std::map<std::string, PersonalKeyMemoryEntry> entries;
  // Issuer -> end of its reveal cooldown.
  std::map<std::string, kovra_core::runtime::TimePoint> reveal_cooldowns;

  // Forgets every secret (wiped); cooldowns stay.
  void clear() { entries.clear(); }
  // Drops (and wipes) entries of another epoch or whose expiry has come.
  void prune(std::uint64_t epoch, kovra_core::runtime::TimePoint now);
};

// The cache behind its blocking mutex. A holder that lets an exception
// escape leaves the cell unusable: every later lock fails with
// CONFIG_AMBIGUOUS "本地密钥缓存不可用。".
class PersonalKeyCacheCell {
 public:
  class Guard {
   public:
    Guard(Guard&&) = default;
    ~Guard();
    PersonalKeyMemoryCache& operator*() const { return cell_->cache_; }
    PersonalKeyMemoryCache* operator->() const { return &cell_->cache_; }

   private:
    friend class PersonalKeyCacheCell;
    Guard(PersonalKeyCacheCell* cell, std::unique_lock<std::mutex> lock)
        : cell_(cell), lock_(std::move(lock)), exceptions_(std::uncaught_exceptions()) {}
    PersonalKeyCacheCell* cell_;
    std::unique_lock<std::mutex> lock_;
    int exceptions_;
  };

  kovra_core::Result<Guard> lock();
  // PersonalKeyMemoryCache::clear, for the sign-in invalidation; does
  // nothing when the cell is unusable.
  void clear();
  bool usable() const;

 private:
  mutable std::mutex m_;
  bool poisoned_ = false;
  PersonalKeyMemoryCache cache_;
};

// The process-wide personal-key lock, created on first use, never destroyed.
kovra_core::runtime::Mutex<>& personal_key_cache_lock();

// "personal-key-cache-v1-" + sha256 of ["issuer","subject",id].
// CONFIG_AMBIGUOUS "缺少密钥编号" without a positive id (tested first);
// "账户身份无效，请重新登录。" for another source or a blank issuer or subject.
kovra_core::Result<std::string> personal_key_cache_name(const CredentialRef& ref);

// The keychain record {"version":2,"created_at":…,"secret":…} (or the
// same three values as an array): the secret and its remaining seconds
// (1..1800), or nothing for anything else, another version, a blank secret,
// a record from the future or one 1800 s old or more.
std::optional<std::pair<kovra_core::SecretString, std::uint64_t>> parse_personal_key_record(
    std::string_view text, std::int64_t now);
// The compact record text.
kovra_core::SecretString personal_key_record(std::int64_t created_at, std::string_view secret);

kovra_core::Result<void> cache_personal_key_in_memory(const AccountContext& ctx,
                                                      const std::string& name,
                                                      std::string_view secret,
                                                      std::uint64_t lifetime_seconds,
                                                      std::uint64_t epoch);
// The caller holds personal_key_cache_lock().
kovra_core::Result<void> store_personal_key_cache_at(const AccountContext& ctx,
                                                     const CredentialRef& ref,
                                                     std::string_view secret, std::uint64_t epoch);
kovra_core::Result<void> store_personal_key_cache(const AccountContext& ctx,
                                                  const CredentialRef& ref,
                                                  std::string_view secret);
// Whether memory holds exactly this secret for the key under the current
// epoch and unexpired; compared in constant time; prunes nothing.
kovra_core::Result<bool> personal_key_cache_matches(const AccountContext& ctx,
                                                    const CredentialRef& ref,
                                                    std::string_view secret);
// Forgets the memory entry and, with the keychain, writes the refresh marker.
kovra_core::Result<void> invalidate_personal_key_cache(const AccountContext& ctx,
                                                       const CredentialRef& ref);

// ---- Reveal with cooldown -------------------------------------------------

inline constexpr std::string_view kRevealOperation = "personal_key_reveal";
inline constexpr std::string_view kRevealCooldownMessage =
    "personal key read temporarily rate limited";
inline constexpr std::string_view kEmptyRevealMessage = "the server returned an empty API key";

// The refusal while a cooldown of `issuer` runs, or nothing; fails only
// when the cache is unusable.
kovra_core::Result<std::optional<kovra_core::KovraError>> reveal_cooldown_error(
    const AccountContext& ctx, const std::string& issuer);

// POST /api/app-account/keys/<id>/key. The caller holds
// personal_key_cache_lock(). A RATE_LIMITED answer starts a cooldown for the
// reference's issuer (Retry-After, 1..86400 s; 60 s without one).
kovra_core::Result<kovra_core::SecretString> reveal_personal_key_locked(
    const AccountContext& ctx, const CredentialRef& ref, std::string_view access_token);

}  // namespace kovra_app
