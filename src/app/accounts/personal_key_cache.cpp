/*
 * Keeps revealed key secrets under a hashed name in a memory map and, where the keychain is in
 * use, in a record there, and asks the platform for a secret on request. A store writes the
 * keychain record first and the memory entry second, and takes the record back if the memory step
 * fails. Memory entries carry the login epoch they were made under, and one from another epoch
 * counts as absent. Reveal cooldowns sit behind the same mutex but are keyed by issuer, so a
 * rate-limited reveal makes the next one for that issuer fail before a request is sent.
 */
#include "app/accounts/personal_key_cache.h"

#include <algorithm>
#include <limits>

#include "api/errors.h"
#include "core/digest.h"
#include "core/formats/json.h"
#include "core/net/http_date.h"
#include "core/store/secret_json.h"
#include "core/text.h"

namespace kovra_app {

namespace {

using kovra_core::ErrorCode;
using kovra_core::KovraError;
using kovra_core::Result;
using kovra_core::SecretString;
namespace json = kovra_core::json;
namespace rt = kovra_core::runtime;

KovraError ambiguous(std::string_view message) {
  return KovraError(ErrorCode::ConfigAmbiguous, std::string(message));
}

// The three members of a keychain record.
struct PersonalKeyRecord {
  // Must stay equal to the number personal_key_record writes; parse_personal_key_record refuses
  // any other.
  std::uint8_t version = 0;
  // Unix seconds, as given by ctx.unix_now() when the record is stored.
  std::int64_t created_at = 0;
  std::string secret;
};

// Removes the entry after its expiry unless a newer one took its place.
void schedule_expiry(const AccountContext& ctx, const std::string& name, rt::TimePoint expires_at,
                     std::uint64_t epoch) {
  // Without a runtime no timer runs. The entry then stays in the map until a prune or an eviction,
  // which is why readers test expires_at themselves.
  if (ctx.runtime == nullptr) return;
  // The weak pointer lets the cache be destroyed while the task still sleeps. The clock is
  // captured as a bare pointer and has to outlive the task.
  std::weak_ptr<PersonalKeyCacheCell> weak = ctx.personal_key_cache;
  const rt::Clock* clock = ctx.clock;
  (void)ctx.runtime->spawn([weak, name, expires_at, epoch, clock](const rt::CancelToken& cancel) {
    if (!clock->sleep_until(expires_at, &cancel)) return;
    auto cell = weak.lock();
    if (!cell) return;
    auto guard = cell->lock();
    if (!guard.ok()) return;
    auto& entries = (**guard).entries;
    auto it = entries.find(name);
    // Expiry and epoch together identify the entry this timer was started for. If a key is stored
    // at second 0 and again at second 600, the first timer wakes at 1800, finds an expiry of 2400
    // and leaves the entry to the second timer.
    if (it != entries.end() && it->second.expires_at == expires_at && it->second.epoch == epoch &&
        clock->now() >= expires_at) {
      entries.erase(it);
    }
  });
}

}  // namespace

}  // namespace kovra_app

template <>
struct kovra_core::json::Codec<kovra_app::PersonalKeyRecord> {
  static Result<kovra_app::PersonalKeyRecord> read(const Node& n) {
    RecordReader r(n, "PersonalKeyRecord");
    kovra_app::PersonalKeyRecord v;
    r.required("version", v.version);
    r.required("created_at", v.created_at);
    r.required("secret", v.secret);
    return r.finish(std::move(v));
  }
};

namespace kovra_app {

void PersonalKeyMemoryCache::prune(std::uint64_t epoch, rt::TimePoint now) {
  // An entry whose expiry equals now is already dead, the same boundary personal_key_cache_matches
  // uses. The caller holds the cell's mutex.
  std::erase_if(entries,
                [&](const auto& e) { return e.second.epoch != epoch || e.second.expires_at <= now; });
}

PersonalKeyCacheCell::Guard::~Guard() {
  // A moved-from guard no longer owns the lock, so only the last holder decides. The exception
  // count is compared with the one at construction, so a guard both made and ended during an
  // unwinding already in progress does not poison the cell. The flag is set before lock_ is
  // released, because members are destroyed after this body.
  if (lock_.owns_lock() && std::uncaught_exceptions() > exceptions_) cell_->poisoned_ = true;
}

Result<PersonalKeyCacheCell::Guard> PersonalKeyCacheCell::lock() {
  std::unique_lock lock(m_);
  if (poisoned_) return ambiguous(kCacheUnavailableMessage);
  return Guard(this, std::move(lock));
}

void PersonalKeyCacheCell::clear() {
  std::lock_guard lock(m_);
  if (!poisoned_) cache_.clear();
}

bool PersonalKeyCacheCell::usable() const {
  std::lock_guard lock(m_);
  return !poisoned_;
}

rt::Mutex<>& personal_key_cache_lock() {
  // Allocated on the heap and never freed, so code still running during static destruction can
  // take the lock.
  static rt::Mutex<>* lock = new rt::Mutex<>();
  return *lock;
}

Result<std::string> personal_key_cache_name(const CredentialRef& ref) {
  if (!ref.id || *ref.id <= 0) return ambiguous(kMissingKeyIdMessage);
  if (ref.source != "user" || kovra_core::text::is_blank(ref.issuer) ||
      kovra_core::text::is_blank(ref.subject)) {
    return ambiguous(kInvalidIdentityMessage);
  }
  // A JSON array keeps the boundaries between the parts: issuer "a" with subject "bc" and issuer
  // "ab" with subject "c" give different texts and so different names.
  const json::Json array = json::Json::array({ref.issuer, ref.subject, *ref.id});
  const std::string text = KOVRA_TRY(json::to_compact(array));
  return std::string(kPersonalKeyCachePrefix) + kovra_core::digest::sha256_hex(text);
}

std::optional<std::pair<SecretString, std::uint64_t>> parse_personal_key_record(
    std::string_view text, std::int64_t now) {
  auto doc = json::parse(text);
  // The refresh marker written by invalidate_personal_key_cache is not JSON, so it ends here and
  // counts as no record.
  if (!doc.ok()) return std::nullopt;
  auto record = json::read<PersonalKeyRecord>(doc->root());
  // Clears the secret left in the parsed tree. It comes before the test of record so that a record
  // that failed to read is wiped too.
  kovra_core::secret_json::wipe_strings(doc->value());
  if (!record.ok()) return std::nullopt;
  SecretString secret(std::move(record->secret));
  if (record->version != 2 || kovra_core::text::is_blank(secret.view())) return std::nullopt;
  if (record->created_at > now) return std::nullopt;
  // created_at <= now, so the difference cannot overflow below zero.
  const std::uint64_t age =
      static_cast<std::uint64_t>(now) - static_cast<std::uint64_t>(record->created_at);
  // With created_at 1000, a call at 1600 gives age 600 and 1200 seconds left; at 2800 the age is
  // 1800 and nothing is returned. The remainder is therefore at least 1.
  if (age >= static_cast<std::uint64_t>(kPersonalKeyLifetimeSeconds)) return std::nullopt;
  return std::make_pair(std::move(secret),
                        static_cast<std::uint64_t>(kPersonalKeyLifetimeSeconds) - age);
}

SecretString personal_key_record(std::int64_t created_at, std::string_view secret) {
  kovra_core::secret_json::ObjectWriter w;
  // The member names must match those PersonalKeyRecord's codec reads. The text contains the
  // secret, hence the SecretString result.
  w.integer("version", 2).integer("created_at", created_at).string("secret", secret);
  return w.finish();
}

Result<void> cache_personal_key_in_memory(const AccountContext& ctx, const std::string& name,
                                          std::string_view secret, std::uint64_t lifetime_seconds,
                                          std::uint64_t epoch) {
  rt::TimePoint expires_at;
  {
    auto guard = KOVRA_TRY(ctx.personal_key_cache->lock());
    // Tested with the mutex held, because the account may have changed since the caller's own
    // check.
    if (epoch != ctx.epoch()) return ambiguous(kKeyAccountChangedMessage);
    const rt::TimePoint now = ctx.clock->now();
    // Pruning before the capacity test keeps dead entries from pushing out a live one.
    guard->prune(epoch, now);
    auto& entries = guard->entries;
    // Replacing an existing name does not grow the map, so it evicts nothing. A new name arriving
    // at 64 live entries removes the one nearest its expiry, and the size stays 64.
    if (entries.size() >= kPersonalKeyCacheCapacity && !entries.contains(name)) {
      auto oldest = entries.begin();
      for (auto it = entries.begin(); it != entries.end(); ++it) {
        if (it->second.expires_at < oldest->second.expires_at) oldest = it;
      }
      entries.erase(oldest);
    }
    expires_at = now + std::chrono::seconds(lifetime_seconds);
    entries.insert_or_assign(name, PersonalKeyMemoryEntry{SecretString(secret), expires_at, epoch});
  }
  // Runs after the guard is released, since the timer task takes the same mutex. expires_at is
  // declared outside the block because the timer needs the exact value stored.
  schedule_expiry(ctx, name, expires_at, epoch);
  return {};
}

Result<void> store_personal_key_cache_at(const AccountContext& ctx, const CredentialRef& ref,
                                         std::string_view secret, std::uint64_t epoch) {
  const std::string name = KOVRA_TRY(personal_key_cache_name(ref));
  // Refuses a stale epoch before the keychain is touched; the memory step tests it again, as it
  // can change during the vault write.
  if (epoch != ctx.epoch()) return ambiguous(kKeyAccountChangedMessage);
  // Read once, so the write and its undoing below agree on whether a record exists.
  const bool keychain = ctx.keychain();
  if (keychain) {
    const SecretString record = personal_key_record(ctx.unix_now(), secret);
    KOVRA_TRY(ctx.vault->set(name, record.view()));
  }
  auto cached = cache_personal_key_in_memory(
      ctx, name, secret, static_cast<std::uint64_t>(kPersonalKeyLifetimeSeconds), epoch);
  if (!cached.ok()) {
    // A record left behind would outlive a store that reported failure. If the removal fails as
    // well, its error is returned instead of the memory one.
    if (keychain) KOVRA_TRY(ctx.vault->remove(name));
    return cached;
  }
  return {};
}

Result<void> store_personal_key_cache(const AccountContext& ctx, const CredentialRef& ref,
                                      std::string_view secret) {
  return store_personal_key_cache_at(ctx, ref, secret, ctx.epoch());
}

Result<bool> personal_key_cache_matches(const AccountContext& ctx, const CredentialRef& ref,
                                        std::string_view secret) {
  const std::string name = KOVRA_TRY(personal_key_cache_name(ref));
  const std::uint64_t epoch = ctx.epoch();
  auto guard = KOVRA_TRY(ctx.personal_key_cache->lock());
  auto it = guard->entries.find(name);
  if (it == guard->entries.end()) return false;
  // Nothing is pruned here, so a dead entry may still be in the map and has to be refused
  // explicitly.
  if (it->second.epoch != epoch || it->second.expires_at <= ctx.clock->now()) return false;
  return kovra_core::digest::constant_time_equal(it->second.secret.view(), secret);
}

Result<void> invalidate_personal_key_cache(const AccountContext& ctx, const CredentialRef& ref) {
  const std::string name = KOVRA_TRY(personal_key_cache_name(ref));
  {
    auto guard = KOVRA_TRY(ctx.personal_key_cache->lock());
    guard->entries.erase(name);
  }
  // The memory entry is already gone if this write fails. The marker overwrites the old record, so
  // its secret can no longer be read back under this name.
  if (ctx.keychain()) KOVRA_TRY(ctx.vault->set(name, kPersonalKeyRefreshMarker));
  return {};
}

// ---- Reveal -----------------------------------------------------------------

Result<std::optional<KovraError>> reveal_cooldown_error(const AccountContext& ctx,
                                                        const std::string& issuer) {
  auto guard = KOVRA_TRY(ctx.personal_key_cache->lock());
  const rt::TimePoint now = ctx.clock->now();
  // Drops the ended cooldowns of all issuers, so one found below ends strictly later than now.
  std::erase_if(guard->reveal_cooldowns, [&](const auto& c) { return c.second <= now; });
  auto it = guard->reveal_cooldowns.find(issuer);
  if (it == guard->reveal_cooldowns.end()) return std::optional<KovraError>{};
  const auto whole =
      std::chrono::duration_cast<std::chrono::seconds>(it->second - now).count();
  std::uint64_t seconds = static_cast<std::uint64_t>(whole);
  // The cast cuts off the fraction, so one second is added to keep a caller from retrying too
  // early: 12.3 s left is reported as 13, and exactly 12 s also as 13.
  if (seconds != std::numeric_limits<std::uint64_t>::max()) ++seconds;
  return std::optional<KovraError>(
      KovraError(ErrorCode::RateLimited, std::string(kRevealCooldownMessage))
          .with("operation", std::string(kRevealOperation))
          .with("retry_after_seconds", seconds));
}

namespace {

// A missing, negative or non-integer value gives 60 seconds; other numbers pass through
// honoured_wait.
std::uint64_t cooldown_seconds(const KovraError& error) {
  const json::Json* p = error.param("retry_after_seconds");
  if (p == nullptr) return 60;
  if (p->is_number_unsigned()) {
    return kovra_core::http_date::honoured_wait(p->get<std::uint64_t>());
  }
  if (p->is_number_integer() && p->get<std::int64_t>() >= 0) {
    return kovra_core::http_date::honoured_wait(static_cast<std::uint64_t>(p->get<std::int64_t>()));
  }
  return 60;
}

}  // namespace

Result<SecretString> reveal_personal_key_locked(const AccountContext& ctx, const CredentialRef& ref,
                                                std::string_view access_token) {
  if (auto refusal = KOVRA_TRY(reveal_cooldown_error(ctx, ref.issuer))) return *refusal;

  // The lambda limits how long the client is held: it is released before the cooldown bookkeeping
  // below.
  Result<kovra_api::client::RevealedUserKey> reply = [&]() -> Result<
                                                             kovra_api::client::RevealedUserKey> {
    // Held until the request has ended, so that a replacement of the client
    // waits for the reveal.
    auto api = ctx.api->read();
    // Tested after the cooldown, so a reference without an id still gets the rate-limit refusal
    // while one runs.
    if (!ref.id || *ref.id <= 0) return ambiguous(kMissingKeyIdMessage);
    const std::string path = KOVRA_TRY(kovra_api::client::user_key_path(*ref.id)) + "/key";
    auto data = api->request_json<kovra_api::client::RevealedUserKey>("POST", path, access_token);
    if (data.ok()) return data;
    // request_json has sanitised the error with the token and taken
    // Retry-After for a RATE_LIMITED one.
    KovraError error = kovra_api::client::user_key_feature_error(std::move(data).error());
    if (error.code() == ErrorCode::RateLimited) {
      error.set("operation", json::Json(std::string(kRevealOperation)));
    }
    return error;
  }();

  if (!reply.ok()) {
    KovraError error = std::move(reply).error();
    if (error.code() != ErrorCode::RateLimited) return error;
    const std::uint64_t length = cooldown_seconds(error);
    {
      auto guard = ctx.personal_key_cache->lock();
      if (!guard.ok()) return std::move(guard).error();
      auto& cooldowns = (*guard)->reveal_cooldowns;
      // At 16 issuers a new one displaces the cooldown that ends first; that issuer may then be
      // asked again early.
      if (cooldowns.size() >= kRevealCooldownCapacity && !cooldowns.contains(ref.issuer)) {
        auto first = cooldowns.begin();
        for (auto it = cooldowns.begin(); it != cooldowns.end(); ++it) {
          if (it->second < first->second) first = it;
        }
        cooldowns.erase(first);
      }
      cooldowns.insert_or_assign(ref.issuer, ctx.clock->now() + std::chrono::seconds(length));
    }
    error.set("operation", json::Json(std::string(kRevealOperation)));
    // Reports the wait that was really stored. Without a usable value both are 60, and 10.5 s
    // later reveal_cooldown_error answers 50.
    error.set("retry_after_seconds", json::Json(length));
    return error;
  }

  SecretString raw(std::move(reply->key));
  // A view into raw, trimmed without copying the secret; raw must live until normalize_api_key has
  // returned.
  std::string_view key = raw.view();
  const auto space = [](char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f';
  };
  while (!key.empty() && space(key.front())) key.remove_prefix(1);
  while (!key.empty() && space(key.back())) key.remove_suffix(1);
  if (key.empty()) return KovraError(ErrorCode::ApiError, std::string(kEmptyRevealMessage));
  std::string normalized = kovra_api::client::normalize_api_key(key);
  return SecretString(std::move(normalized));
}

}  // namespace kovra_app
