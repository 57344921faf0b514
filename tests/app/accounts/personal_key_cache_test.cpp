// The personal-key cache: entry names, keychain records, the memory limits
// and expiry, comparison and invalidation, with the file store and the
// keychain store.
#include <gtest/gtest.h>

#include <thread>

#include "app/accounts/personal_key_cache.h"
#include "core/digest.h"
#include "core/runtime/runtime.h"
#include "app/accounts/keys_support.h"

namespace {

using namespace std::chrono_literals;
using kovra_app::CredentialRef;
using kovra_core::ErrorCode;
using kovra_test::KeysFixture;
using kovra_test::StoreKind;

// Exercises the personal-key cache from the pure helpers up to the stored state. A reference is
// turned into a hashed entry name, a secret is kept in memory under that name and the login epoch,
// and with the keychain store a dated record is written to the vault as well. The tests move the
// fixture's epoch and manual clock to end entries, then look at the locked cell, the vault entry
// or the match result to see what is left.
CredentialRef ref(std::string source, std::string issuer, std::string subject,
                  std::optional<std::int64_t> id) {
  return CredentialRef{std::move(source), std::move(issuer), std::move(subject), id, std::nullopt};
}

// The digest covers the compact JSON array of issuer, subject and id; the source is checked but is
// not part of the hash. A wrong source combined with id 0 reports the missing id, which shows that
// the id check comes first.
TEST(PersonalKeyCacheName, HashesTheCompactTripleAndChecksTheIdFirst) {
  auto name = kovra_app::personal_key_cache_name(ref("user", "iss", "u1", 7));
  ASSERT_TRUE(name.ok());
  EXPECT_EQ(*name, "personal-key-cache-v1-" + kovra_core::digest::sha256_hex(R"(["iss","u1",7])"));
  // Untrimmed texts with the house escapes.
  EXPECT_EQ(*kovra_app::personal_key_cache_name(ref("user", "i\ts", " é", 1)),
            "personal-key-cache-v1-" + kovra_core::digest::sha256_hex("[\"i\\ts\",\" é\",1]"));

  // Issuer and subject must hold more than whitespace, yet accepted texts are hashed untrimmed, as
  // with the leading space above. The source is compared with case, so "User" is refused.
  struct Case {
    CredentialRef r;
    const char* message;
  } cases[] = {
      {ref("user", "iss", "u1", 0), "缺少密钥编号"},
      {ref("user", "iss", "u1", std::nullopt), "缺少密钥编号"},
      {ref("cli", "iss", "u1", 0), "缺少密钥编号"},
      {ref("cli", "iss", "u1", 5), "账户身份无效，请重新登录。"},
      {ref("User", "iss", "u1", 5), "账户身份无效，请重新登录。"},
      {ref("user", " ", "u1", 5), "账户身份无效，请重新登录。"},
      {ref("user", "iss", "\t", 5), "账户身份无效，请重新登录。"},
  };
  for (const auto& c : cases) {
    auto r = kovra_app::personal_key_cache_name(c.r);
    ASSERT_FALSE(r.ok()) << c.message;
    EXPECT_EQ(r.error().code(), ErrorCode::ConfigAmbiguous);
    EXPECT_EQ(r.error().message(), c.message);
  }
}

// A record lives 1800 seconds and the reader returns what is left: created_at + 1800 - now.
// Created at 998201 and read at 1000000 it has 1 second left; at 998200 it has 0 and is refused. A
// creation time even one second in the future is refused too.
TEST(PersonalKeyRecord, ReadsOnlyFreshVersionTwoRecords) {
  const std::int64_t now = 1'000'000;
  // Field order and extra fields do not matter, and a positional array is read as well. A missing
  // field, a blank secret, text after the object or the refresh marker gives no record.
  struct Case {
    std::string text;
    std::optional<std::uint64_t> remaining;
  } cases[] = {
      {R"({"version":2,"created_at":1000000,"secret":"sk-a"})", 1800},
      {R"({"version":2,"created_at":998201,"secret":"sk-a"})", 1},
      {R"({"version":2,"created_at":998200,"secret":"sk-a"})", std::nullopt},
      {R"({"version":2,"created_at":1000001,"secret":"sk-a"})", std::nullopt},
      {R"({"version":1,"created_at":1000000,"secret":"sk-a"})", std::nullopt},
      {R"({"version":2,"created_at":1000000,"secret":"   "})", std::nullopt},
      {R"({"secret":"sk-a","extra":true,"created_at":999000,"version":2})", 800},
      {R"([2,999999,"sk-a"])", 1799},
      {R"({"version":2,"secret":"sk-a"})", std::nullopt},
      {R"({"version":2,"created_at":1000000,"secret":"sk-a"} x)", std::nullopt},
      {"__KOVRA_PERSONAL_KEY_REFRESH_REQUIRED_V1__", std::nullopt},
  };
  for (const auto& c : cases) {
    auto r = kovra_app::parse_personal_key_record(c.text, now);
    ASSERT_EQ(r.has_value(), c.remaining.has_value()) << c.text;
    if (r) {
      EXPECT_EQ(r->first.view(), "sk-a");
      EXPECT_EQ(r->second, *c.remaining) << c.text;
    }
  }
  // The written form is compact with a fixed field order, which lets the keychain test below
  // compare the whole entry as a string.
  EXPECT_EQ(kovra_app::personal_key_record(5, "sk-\"x").view(),
            R"({"version":2,"created_at":5,"secret":"sk-\"x"})");
}

// The cache holds 64 names. The clock stands still here, so the lifetime passed in decides the
// order of expiry: n0 with 1000 seconds ends first and n63 with 1063 ends last among the first
// batch.
TEST(PersonalKeyMemory, EvictsTheEarliestExpiryOnlyForANewName) {
  KeysFixture f;
  auto& ctx = f.ctx;
  const auto epoch = ctx.epoch();
  for (int i = 0; i < 64; ++i) {
    ASSERT_TRUE(kovra_app::cache_personal_key_in_memory(ctx, "n" + std::to_string(i), "s",
                                                        1000 + i, epoch)
                    .ok());
  }
  // Same name among 64: replaced, nothing evicted.
  ASSERT_TRUE(kovra_app::cache_personal_key_in_memory(ctx, "n5", "s2", 1800, epoch).ok());
  {
    // The inner scope releases the guard before the next cache call, which needs the same cell.
    auto g = ctx.personal_key_cache->lock();
    EXPECT_EQ((*g)->entries.size(), 64u);
    EXPECT_EQ((*g)->entries.at("n5").secret.view(), "s2");
  }
  // A 65th name: the earliest expiry ("n0") goes.
  ASSERT_TRUE(kovra_app::cache_personal_key_in_memory(ctx, "new", "s", 1800, epoch).ok());
  auto g = ctx.personal_key_cache->lock();
  EXPECT_EQ((*g)->entries.size(), 64u);
  EXPECT_FALSE((*g)->entries.contains("n0"));
  EXPECT_TRUE((*g)->entries.contains("n1"));
  EXPECT_TRUE((*g)->entries.contains("new"));
}

// The fixture starts at epoch 7. "a" is stored under 7 and "b" is refused under 6; after the bump,
// storing "c" under 8 also drops "a".
TEST(PersonalKeyMemory, RefusesAnEndedEpochAndDropsOtherEpochs) {
  KeysFixture f;
  auto& ctx = f.ctx;
  ASSERT_TRUE(kovra_app::cache_personal_key_in_memory(ctx, "a", "s", 1800, ctx.epoch()).ok());
  auto stale = kovra_app::cache_personal_key_in_memory(ctx, "b", "s", 1800, ctx.epoch() - 1);
  ASSERT_FALSE(stale.ok());
  EXPECT_EQ(stale.error().message(), "账户已变化，请重新选择密钥。");
  f.epoch->fetch_add(1);
  ASSERT_TRUE(kovra_app::cache_personal_key_in_memory(ctx, "c", "s", 1800, ctx.epoch()).ok());
  auto g = ctx.personal_key_cache->lock();
  EXPECT_FALSE((*g)->entries.contains("a"));
  EXPECT_TRUE((*g)->entries.contains("c"));
}

// The first entry is stored at 0 s and ends at 1800 s; the second is stored at 600 s under the
// same name and ends at 2400 s. The wake-up at 1800 s must therefore tell its own entry from a
// later one and not remove by name alone.
TEST(PersonalKeyMemory, AnOlderExpiryTaskLeavesANewerEntry) {
  KeysFixture f;
  // Declared after f, so it is destroyed first, while the clock and context used by its tasks
  // still exist.
  kovra_core::runtime::Runtime runtime;
  f.ctx.runtime = &runtime;
  const auto r = f.user_ref(3);
  ASSERT_TRUE(kovra_app::store_personal_key_cache(f.ctx, r, "sk-first").ok());
  // Time may move only once the task is waiting on the clock. If it were advanced earlier, the
  // task could begin its wait at the later time and wake too late for the steps below.
  ASSERT_TRUE(f.clock.wait_for_waiters(1));
  f.clock.advance(600s);
  ASSERT_TRUE(kovra_app::store_personal_key_cache(f.ctx, r, "sk-second").ok());
  ASSERT_TRUE(f.clock.wait_for_waiters(2));
  // The first task wakes at 1800 s and finds the newer entry.
  f.clock.advance(1200s);
  ASSERT_TRUE(f.clock.wait_for_waiters(1));
  EXPECT_TRUE(*kovra_app::personal_key_cache_matches(f.ctx, r, "sk-second"));
  // The second one removes its own entry at its expiry.
  f.clock.advance(600s);
  bool gone = false;
  // The removal happens on another thread, so this polls in real time, for roughly ten seconds at
  // most. The guard is released before each sleep to let the task take the lock.
  for (int i = 0; i < 1000 && !gone; ++i) {
    {
      auto g = f.ctx.personal_key_cache->lock();
      gone = (*g)->entries.empty();
    }
    if (!gone) std::this_thread::sleep_for(10ms);
  }
  EXPECT_TRUE(gone);
}

// A mismatch is a successful result holding false, not an error. The near misses are a changed
// last character, one extra character after an equal prefix, and the right secret under another
// id.
TEST(PersonalKeyMemory, MatchesComparesTheWholeSecretUnderTheCurrentEpoch) {
  KeysFixture f;
  const auto r = f.user_ref(3);
  ASSERT_TRUE(kovra_app::store_personal_key_cache(f.ctx, r, "sk-abcdef").ok());
  EXPECT_TRUE(*kovra_app::personal_key_cache_matches(f.ctx, r, "sk-abcdef"));
  EXPECT_FALSE(*kovra_app::personal_key_cache_matches(f.ctx, r, "sk-abcdeg"));
  EXPECT_FALSE(*kovra_app::personal_key_cache_matches(f.ctx, r, "sk-abcdeff"));
  EXPECT_FALSE(*kovra_app::personal_key_cache_matches(f.ctx, f.user_ref(4), "sk-abcdef"));
  // After a sign-out, before any pruning.
  f.epoch->fetch_add(1);
  EXPECT_FALSE(*kovra_app::personal_key_cache_matches(f.ctx, r, "sk-abcdef"));
}

// With the file store, neither storing nor invalidating leaves a vault entry, so there is no
// refresh marker either; the memory entry alone answers the match.
TEST(PersonalKeyStore, FileStoreKeepsSecretsInMemoryOnly) {
  KeysFixture f(StoreKind::File);
  const auto r = f.user_ref(3);
  const std::string name = *kovra_app::personal_key_cache_name(r);
  ASSERT_TRUE(kovra_app::store_personal_key_cache(f.ctx, r, "sk-abc").ok());
  EXPECT_FALSE(f.entry(name));
  ASSERT_TRUE(kovra_app::invalidate_personal_key_cache(f.ctx, r).ok());
  EXPECT_FALSE(f.entry(name));
  EXPECT_FALSE(*kovra_app::personal_key_cache_matches(f.ctx, r, "sk-abc"));
}

// Invalidation overwrites the keychain record with a marker instead of deleting it. The marker
// does not parse as a record, so the old secret cannot be read back from it. The record's
// created_at comes from the fixture's wall clock.
TEST(PersonalKeyStore, KeychainRecordAndRefreshMarker) {
  KeysFixture f(StoreKind::Keychain);
  const auto r = f.user_ref(3);
  const std::string name = *kovra_app::personal_key_cache_name(r);
  ASSERT_TRUE(kovra_app::store_personal_key_cache(f.ctx, r, "sk-abc").ok());
  EXPECT_EQ(f.entry(name), R"({"version":2,"created_at":1800000000,"secret":"sk-abc"})");
  ASSERT_TRUE(kovra_app::invalidate_personal_key_cache(f.ctx, r).ok());
  EXPECT_EQ(f.entry(name), "__KOVRA_PERSONAL_KEY_REFRESH_REQUIRED_V1__");
  EXPECT_FALSE(*kovra_app::personal_key_cache_matches(f.ctx, r, "sk-abc"));

  // A failed record write caches nothing.
  f.store->fault = [](kovra_test::MemoryStore::Op op, std::string_view n)
      -> std::optional<kovra_test::MemoryStore::Fault> {
    // Only writes to cache entries fail; reads, removals and the session entry keep working. The
    // store's error code must reach the caller unchanged.
    if (op == kovra_test::MemoryStore::Op::Set && n.starts_with("personal-key-cache-v1-")) {
      return kovra_test::MemoryStore::Fault{
          kovra_core::KovraError(ErrorCode::VaultUnavailable, "locked"), false};
    }
    return std::nullopt;
  };
  auto failed = kovra_app::store_personal_key_cache(f.ctx, r, "sk-new");
  ASSERT_FALSE(failed.ok());
  EXPECT_EQ(failed.error().code(), ErrorCode::VaultUnavailable);
  EXPECT_FALSE(*kovra_app::personal_key_cache_matches(f.ctx, r, "sk-new"));
}

// The passed epoch must equal the current one: 8 is refused while the counter is at 7, so a newer
// number does not pass either. The backing store is inspected directly to show that no record was
// written before the refusal.
TEST(PersonalKeyStore, StoringUnderAnEndedEpochWritesNothing) {
  KeysFixture f(StoreKind::Keychain);
  const auto r = f.user_ref(3);
  auto stale = kovra_app::store_personal_key_cache_at(f.ctx, r, "sk-abc", f.ctx.epoch() + 1);
  ASSERT_FALSE(stale.ok());
  EXPECT_EQ(stale.error().message(), "账户已变化，请重新选择密钥。");
  EXPECT_TRUE(f.store->names_with("personal-key-cache-v1-").empty());
}

// An exception that leaves a scope holding the guard marks the cell unusable for good in this
// test, since its state may be half changed. The ordinary releases before it do not.
TEST(PersonalKeyCell, AHolderThatThrowsLeavesTheCacheUnusable) {
  KeysFixture f;
  ASSERT_TRUE(kovra_app::store_personal_key_cache(f.ctx, f.user_ref(3), "sk-abc").ok());
  {
    auto g = f.ctx.personal_key_cache->lock();
    (*g)->reveal_cooldowns["iss"] = f.clock.now() + 60s;
  }
  // Clearing forgets secrets and keeps cooldowns.
  f.ctx.personal_key_cache->clear();
  {
    auto g = f.ctx.personal_key_cache->lock();
    EXPECT_TRUE((*g)->entries.empty());
    EXPECT_EQ((*g)->reveal_cooldowns.size(), 1u);
  }
  try {
    // The guard must be alive at the throw: its destruction during unwinding is what the cell
    // reacts to.
    auto g = f.ctx.personal_key_cache->lock();
    throw std::runtime_error("holder failed");
  } catch (const std::runtime_error&) {
  }
  // Both calls run, in this order, before the loop body sees the first result.
  for (auto r : {kovra_app::store_personal_key_cache(f.ctx, f.user_ref(3), "sk-abc"),
                 kovra_app::invalidate_personal_key_cache(f.ctx, f.user_ref(3))}) {
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().code(), ErrorCode::ConfigAmbiguous);
    EXPECT_EQ(r.error().message(), "本地密钥缓存不可用。");
  }
  // A cooldown for this issuer was recorded above, but the unusable cell is reported instead of
  // the cooldown.
  auto cooldown = kovra_app::reveal_cooldown_error(f.ctx, "iss");
  ASSERT_FALSE(cooldown.ok());
  EXPECT_EQ(cooldown.error().message(), "本地密钥缓存不可用。");
}

}  // namespace
