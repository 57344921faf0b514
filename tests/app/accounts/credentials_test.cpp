// Resolving a CredentialRef to its secret through every road, the reveal
// with its cooldowns, the retained tool credentials and the checks made
// before a reference is written into a tool.
#include <gtest/gtest.h>

#include <thread>

#include "app/accounts/credentials.h"
#include "app/accounts/personal_key_cache.h"
#include "core/digest.h"
#include "app/accounts/keys_support.h"

namespace {

using namespace std::chrono_literals;
using kovra_app::CredentialRef;
using kovra_core::ErrorCode;
using kovra_test::HttpReply;
using kovra_test::json_reply;
using kovra_test::KeysFixture;
using kovra_test::StoreKind;

std::string record(std::int64_t created_at, const std::string& secret) {
  return std::string(kovra_app::personal_key_record(created_at, secret).view());
}

void expect_error(const kovra_core::Result<kovra_core::SecretString>& r, ErrorCode code,
                  std::string_view message) {
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().code(), code) << r.error().to_string();
  EXPECT_EQ(r.error().message(), message);
}

// ---- Personal keys ------------------------------------------------------------

TEST(ResolvePersonal, RevealsOnceThenAnswersFromMemory) {
  KeysFixture f;
  f.keys.add(7, "mine");
  const auto r = f.user_ref(7);
  auto first = kovra_app::resolve_secret(f.ctx, r);
  ASSERT_TRUE(first.ok()) << first.error().to_string();
  EXPECT_EQ(first->view(), "sk-secret-7");
  const auto reveal = f.platform.last();
  EXPECT_EQ(reveal.method, "POST");
  EXPECT_EQ(reveal.path, "/api/app-account/keys/7/key");
  EXPECT_EQ(reveal.header("Authorization"), "Bearer " + std::string(kovra_test::kToken));
  EXPECT_TRUE(reveal.body.empty());

  auto second = kovra_app::resolve_secret(f.ctx, r);
  ASSERT_TRUE(second.ok());
  EXPECT_EQ(second->view(), "sk-secret-7");
  EXPECT_EQ(f.keys.reveals(), 1u);
  EXPECT_EQ(f.token_calls, 1);
  // With the file store no record was read or written.
  EXPECT_FALSE(f.entry(*kovra_app::personal_key_cache_name(r)));
}

TEST(ResolvePersonal, KeychainRecordIsUsedUntilItsLastSecond) {
  KeysFixture f(StoreKind::Keychain);
  f.keys.add(7, "mine");
  const auto r = f.user_ref(7);
  const std::string name = *kovra_app::personal_key_cache_name(r);

  f.store->items[name] = record(KeysFixture::kWallNow - 1799, "sk-from-record");
  auto fresh = kovra_app::resolve_secret(f.ctx, r);
  ASSERT_TRUE(fresh.ok()) << fresh.error().to_string();
  EXPECT_EQ(fresh->view(), "sk-from-record");
  EXPECT_EQ(f.keys.reveals(), 0u);
  // The memory entry ends with the record, one second later.
  f.clock.advance(1s);
  f.store->items[name] = record(KeysFixture::kWallNow - 1800, "sk-from-record");
  auto stale = kovra_app::resolve_secret(f.ctx, r);
  ASSERT_TRUE(stale.ok()) << stale.error().to_string();
  EXPECT_EQ(stale->view(), "sk-secret-7");
  EXPECT_EQ(f.keys.reveals(), 1u);
  EXPECT_GE(f.store->position("remove " + name), 0);
  EXPECT_EQ(f.entry(name), record(KeysFixture::kWallNow, "sk-secret-7"));
}

TEST(ResolvePersonal, AMemoryHitTouchesNeitherTheKeychainNorThePlatform) {
  KeysFixture f(StoreKind::Keychain);
  f.keys.add(7, "mine");
  const auto r = f.user_ref(7);
  ASSERT_TRUE(kovra_app::resolve_secret(f.ctx, r).ok());
  f.store->log.clear();
  auto again = kovra_app::resolve_secret(f.ctx, r);
  ASSERT_TRUE(again.ok());
  EXPECT_EQ(again->view(), "sk-secret-7");
  for (const auto& op : f.store->log) EXPECT_EQ(op.find("personal-key-cache-v1-"), std::string::npos) << op;
  EXPECT_EQ(f.keys.reveals(), 1u);
}

TEST(ResolvePersonal, KeychainMarkerIsDeletedAndBlankEntryOverwritten) {
  struct Case {
    std::string stored;
    bool deleted;
  } cases[] = {{"__KOVRA_PERSONAL_KEY_REFRESH_REQUIRED_V1__", true},
               {"not a record", true},
               {record(KeysFixture::kWallNow, "  "), true},
               {"   ", false}};
  for (const auto& c : cases) {
    KeysFixture f(StoreKind::Keychain);
    f.keys.add(7, "mine");
    const auto r = f.user_ref(7);
    const std::string name = *kovra_app::personal_key_cache_name(r);
    f.store->items[name] = c.stored;
    auto got = kovra_app::resolve_secret(f.ctx, r);
    ASSERT_TRUE(got.ok()) << c.stored;
    EXPECT_EQ(got->view(), "sk-secret-7");
    EXPECT_EQ(f.store->position("remove " + name) >= 0, c.deleted) << c.stored;
    EXPECT_EQ(f.entry(name), record(KeysFixture::kWallNow, "sk-secret-7"));
  }
}

TEST(ResolvePersonal, RefusesAReferenceOfAnotherAccount) {
  KeysFixture f;
  f.keys.add(7, "mine");
  struct Case {
    std::function<void(KeysFixture&)> change;
    std::function<void(CredentialRef&)> edit;
    std::string_view message;
  } cases[] = {
      {[](KeysFixture& k) { k.sign_in("u-2"); }, [](CredentialRef&) {}, "账户已变化，请重新选择密钥。"},
      {[](KeysFixture& k) { k.sign_out(); }, [](CredentialRef&) {}, "账户已变化，请重新选择密钥。"},
      {[](KeysFixture& k) { k.sign_in(""); }, [](CredentialRef& r) { r.subject = ""; },
       "账户已变化，请重新选择密钥。"},
      {[](KeysFixture&) {}, [](CredentialRef& r) { r.issuer += "/"; }, "账户已变化，请重新选择密钥。"},
      {[](KeysFixture&) {}, [](CredentialRef& r) { r.id = 0; }, "缺少密钥编号"},
  };
  for (const auto& c : cases) {
    f.sign_in("u-1");
    c.change(f);
    auto r = f.user_ref(7);
    c.edit(r);
    expect_error(kovra_app::resolve_secret(f.ctx, r), ErrorCode::ConfigAmbiguous, c.message);
  }
  EXPECT_EQ(f.keys.reveals(), 0u);
}

TEST(ResolvePersonal, SignOutDuringTheRevealDiscardsItsAnswer) {
  KeysFixture f(StoreKind::Keychain);
  f.keys.add(7, "mine");
  f.keys.during_reveal = [&] { f.epoch->fetch_add(1); };
  const auto r = f.user_ref(7);
  expect_error(kovra_app::resolve_secret(f.ctx, r), ErrorCode::ConfigAmbiguous,
               "账户已变化，请重新选择密钥。");
  EXPECT_TRUE(f.store->names_with("personal-key-cache-v1-").empty());
  auto g = f.ctx.personal_key_cache->lock();
  EXPECT_TRUE((*g)->entries.empty());
}

TEST(ResolvePersonal, TwoConcurrentResolutionsMakeOneReveal) {
  KeysFixture f;
  f.keys.add(7, "mine");
  f.keys.reveal_reply = [](std::int64_t) -> std::optional<HttpReply> {
    HttpReply r = json_reply(200, kovra_test::envelope(R"({"key":"sk-slow"})"));
    r.delay = 200ms;
    return r;
  };
  const auto r = f.user_ref(7);
  std::optional<kovra_core::Result<kovra_core::SecretString>> a, b;
  std::thread ta([&] { a.emplace(kovra_app::resolve_secret(f.ctx, r)); });
  std::thread tb([&] { b.emplace(kovra_app::resolve_secret(f.ctx, r)); });
  ta.join();
  tb.join();
  ASSERT_TRUE(a->ok() && b->ok());
  EXPECT_EQ((*a)->view(), "sk-slow");
  EXPECT_EQ((*b)->view(), "sk-slow");
  EXPECT_EQ(f.keys.reveals(), 1u);
}

TEST(ResolvePersonal, TokenFailureIsReturnedUnchanged) {
  KeysFixture f;
  f.keys.add(7, "mine");
  f.token_error = kovra_core::KovraError(ErrorCode::SessionExpired, "signed out");
  expect_error(kovra_app::resolve_secret(f.ctx, f.user_ref(7)), ErrorCode::SessionExpired,
               "signed out");
}

// ---- Reveal and cooldowns -----------------------------------------------------

HttpReply rate_limited(std::optional<std::string> retry_after) {
  std::vector<std::pair<std::string, std::string>> headers;
  if (retry_after) headers.emplace_back("Retry-After", *retry_after);
  return json_reply(429, kovra_test::failed_envelope("too many requests"), headers);
}

TEST(Reveal, RateLimitStartsACooldownThatCountsDown) {
  KeysFixture f;
  f.keys.add(7, "mine");
  f.keys.add(8, "other");
  f.keys.reveal_reply = [](std::int64_t) -> std::optional<HttpReply> {
    return rate_limited("120");
  };
  auto first = kovra_app::resolve_secret(f.ctx, f.user_ref(7));
  ASSERT_FALSE(first.ok());
  EXPECT_EQ(first.error().code(), ErrorCode::RateLimited);
  EXPECT_EQ(first.error().params()["operation"], "personal_key_reveal");
  EXPECT_EQ(first.error().params()["retry_after_seconds"], 120);

  f.clock.advance(10500ms);
  // Another key of the same issuer, and an id of 0: the cooldown answers
  // without a request.
  for (std::optional<std::int64_t> id : {std::optional<std::int64_t>(8), std::optional<std::int64_t>(0)}) {
    auto r = f.user_ref(8);
    r.id = id;
    auto refused = kovra_app::reveal_personal_key_locked(f.ctx, r, kovra_test::kToken);
    ASSERT_FALSE(refused.ok());
    EXPECT_EQ(refused.error().code(), ErrorCode::RateLimited);
    EXPECT_EQ(refused.error().message(), "personal key read temporarily rate limited");
    EXPECT_EQ(refused.error().params(),
              (kovra_core::json::Json{{"operation", "personal_key_reveal"}, {"retry_after_seconds", 110}}));
  }
  EXPECT_EQ(f.keys.reveals(), 1u);

  // A sign-out keeps the cooldown; another issuer is not affected.
  f.ctx.personal_key_cache->clear();
  EXPECT_TRUE(kovra_app::reveal_cooldown_error(f.ctx, f.issuer())->has_value());
  EXPECT_FALSE(kovra_app::reveal_cooldown_error(f.ctx, "https://other.example")->has_value());
  f.clock.advance(110s);
  EXPECT_FALSE(kovra_app::reveal_cooldown_error(f.ctx, f.issuer())->has_value());
}

TEST(Reveal, CooldownLengthIsBounded) {
  struct Case {
    std::optional<std::string> header;
    std::uint64_t seconds;
  } cases[] = {{"0", 1}, {"100000", 86400}, {std::nullopt, 60}, {"soon", 60}};
  for (const auto& c : cases) {
    KeysFixture f;
    f.keys.add(7, "mine");
    f.keys.reveal_reply = [&](std::int64_t) -> std::optional<HttpReply> {
      return rate_limited(c.header);
    };
    auto r = kovra_app::reveal_personal_key_locked(f.ctx, f.user_ref(7), kovra_test::kToken);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().params()["retry_after_seconds"], c.seconds) << c.header.value_or("none");
    EXPECT_EQ(r.error().params()["operation"], "personal_key_reveal");
  }
}

TEST(Reveal, SixteenIssuersAtMost) {
  KeysFixture f;
  for (int i = 0; i < 16; ++i) {
    auto g = f.ctx.personal_key_cache->lock();
    (*g)->reveal_cooldowns["iss-" + std::to_string(i)] = f.clock.now() + std::chrono::seconds(100 + i);
  }
  f.keys.add(7, "mine");
  f.keys.reveal_reply = [](std::int64_t) -> std::optional<HttpReply> { return rate_limited("30"); };
  ASSERT_FALSE(kovra_app::reveal_personal_key_locked(f.ctx, f.user_ref(7), kovra_test::kToken).ok());
  auto g = f.ctx.personal_key_cache->lock();
  EXPECT_EQ((*g)->reveal_cooldowns.size(), 16u);
  EXPECT_FALSE((*g)->reveal_cooldowns.contains("iss-0"));
  EXPECT_TRUE((*g)->reveal_cooldowns.contains(f.issuer()));
}

TEST(Reveal, RepliesOtherThanASecret) {
  struct Case {
    HttpReply reply;
    ErrorCode code;
    std::string message;
    std::string secret;
  } cases[] = {
      {json_reply(404, kovra_test::failed_envelope("not found")), ErrorCode::ScopeReconsentRequired,
       "user key management is not available on this deployment yet", ""},
      {json_reply(200, kovra_test::envelope(R"({"key":"   "})")), ErrorCode::ApiError,
       "the server returned an empty API key", ""},
      {json_reply(200, kovra_test::envelope(R"({"key":"  abc123  "})")), ErrorCode::Internal, "",
       "sk-abc123"},
      {json_reply(200, kovra_test::envelope(R"({"key":" sk-xyz "})")), ErrorCode::Internal, "",
       "sk-xyz"},
  };
  for (const auto& c : cases) {
    KeysFixture f;
    f.keys.add(7, "mine");
    f.keys.reveal_reply = [&](std::int64_t) -> std::optional<HttpReply> { return c.reply; };
    auto r = kovra_app::reveal_personal_key_locked(f.ctx, f.user_ref(7), kovra_test::kToken);
    if (!c.secret.empty()) {
      ASSERT_TRUE(r.ok()) << r.error().to_string();
      EXPECT_EQ(r->view(), c.secret);
      continue;
    }
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().code(), c.code);
    EXPECT_EQ(r.error().message(), c.message);
    EXPECT_FALSE(kovra_app::reveal_cooldown_error(f.ctx, f.issuer())->has_value());
  }
}

// ---- Minted, pasted and other keys --------------------------------------------

CredentialRef cli_ref(const KeysFixture& f, std::string source, std::optional<std::string> handle) {
  return CredentialRef{std::move(source), f.issuer(), "u-1", 11, std::move(handle)};
}

TEST(RetainedCredential, StoresUnderTheReferenceAndReadsBack) {
  KeysFixture f;
  auto ref = cli_ref(f, "cli", std::string(64, 'a'));
  auto retained = kovra_app::retain_cli_credential(f.ctx, ref, "sk-minted");
  ASSERT_TRUE(retained.ok());
  EXPECT_EQ(retained->local_handle, kovra_core::digest::sha256_hex("sk-minted"));
  const std::string compact =
      R"({"source":"cli","issuer":")" + f.issuer() + R"(","subject":"u-1","id":11,"local_handle":")" +
      *retained->local_handle + R"("})";
  const std::string name = "selected-credential-" + kovra_core::digest::sha256_hex(compact);
  EXPECT_EQ(f.entry(name), R"({"reference":)" + compact + R"(,"secret":"sk-minted"})");

  auto secret = kovra_app::retained_cli_secret(f.ctx, *retained);
  ASSERT_TRUE(secret.ok() && secret->has_value());
  EXPECT_EQ((*secret)->view(), "sk-minted");
  auto via = kovra_app::resolve_secret(f.ctx, *retained);
  ASSERT_TRUE(via.ok());
  EXPECT_EQ(via->view(), "sk-minted");

  // Another id names another entry: nothing is found under it.
  auto moved = *retained;
  moved.id = 12;
  EXPECT_FALSE(kovra_app::retained_cli_secret(f.ctx, moved)->has_value());
}

TEST(RetainedCredential, RecordsThatDoNotFitAreRefused) {
  KeysFixture f;
  auto ref = *kovra_app::retain_cli_credential(f.ctx, cli_ref(f, "external", std::nullopt), "sk-p");
  const std::string name = *kovra_app::retained_credential_name(ref);
  const std::string compact = *kovra_app::credential_ref_compact(ref);

  ASSERT_TRUE(f.vault->set(name, R"({"reference":)" + compact + R"(,"secret":"sk-q"})").ok());
  auto altered = kovra_app::resolve_secret(f.ctx, ref);
  expect_error(altered, ErrorCode::ConfigAmbiguous, "本地应用凭据已改变，请重新配置");

  ASSERT_TRUE(f.vault->set(name, "garbage").ok());
  expect_error(kovra_app::resolve_secret(f.ctx, ref), ErrorCode::ConfigAmbiguous,
               "本地应用凭据记录无效，请重新配置");

  // The upper-case handle names another entry, whose hash cannot match.
  auto upper = ref;
  for (char& c : *upper.local_handle) c = static_cast<char>(std::toupper(c));
  auto upper_stored = upper;
  ASSERT_TRUE(f.vault
                  ->set(*kovra_app::retained_credential_name(upper),
                        R"({"reference":)" + *kovra_app::credential_ref_compact(upper_stored) +
                            R"(,"secret":"sk-p"})")
                  .ok());
  expect_error(kovra_app::resolve_secret(f.ctx, upper), ErrorCode::ConfigAmbiguous,
               "本地应用凭据已改变，请重新配置");
}

TEST(RetainedCredential, AcquiredEntryIsReadAsASecondPlace) {
  KeysFixture f;
  auto ref = cli_ref(f, "cli", kovra_core::digest::sha256_hex("sk-acq"));
  ASSERT_TRUE(f.vault
                  ->set("acquired-cli-" + *ref.local_handle,
                        "[" + *kovra_app::credential_ref_compact(ref) + R"(,"sk-acq"])")
                  .ok());
  auto r = kovra_app::resolve_secret(f.ctx, ref);
  ASSERT_TRUE(r.ok()) << r.error().to_string();
  EXPECT_EQ(r->view(), "sk-acq");
}

TEST(DefaultKeyRoad, OnlyTheNamedKeyComesFromCliKey) {
  KeysFixture f;
  EXPECT_TRUE(f.vault->set("cli-key", "sk-default").ok());
  const std::string handle = kovra_core::digest::sha256_hex("sk-default");
  struct Case {
    CredentialRef ref;
    std::string_view outcome;  // the secret, or the refusal's message
  } cases[] = {
      // No retained record, and the default key is the one named.
      {cli_ref(f, "cli", handle), "sk-default"},
      {cli_ref(f, "external", handle), "sk-default"},
      // No handle: nothing names a particular key.
      {cli_ref(f, "cli", std::nullopt), "sk-default"},
      // The default key is another key than the one named.
      {cli_ref(f, "cli", kovra_core::digest::sha256_hex("sk-older")), "默认凭据已改变，请重新选择并预览"},
      {cli_ref(f, "external", std::string(63, 'a')), "默认凭据已改变，请重新选择并预览"},
      {cli_ref(f, "cli", std::string(63, 'a') + "g"), "默认凭据已改变，请重新选择并预览"},
      // Other sources go to the default key only, never to the cache.
      {CredentialRef{"User", f.issuer(), "u-1", 7, std::nullopt}, "sk-default"},
      {CredentialRef{"", f.issuer(), "u-1", 7, std::nullopt}, "sk-default"},
  };
  for (const auto& c : cases) {
    auto r = kovra_app::resolve_secret(f.ctx, c.ref);
    if (c.outcome.starts_with("sk-")) {
      ASSERT_TRUE(r.ok()) << r.error().to_string();
      EXPECT_EQ(r->view(), c.outcome);
    } else {
      expect_error(r, ErrorCode::ConfigAmbiguous, c.outcome);
    }
  }
  EXPECT_EQ(f.keys.reveals(), 0u);

  ASSERT_TRUE(f.vault->remove("cli-key").ok());
  expect_error(kovra_app::resolve_secret(f.ctx, cli_ref(f, "cli", handle)), ErrorCode::ApiKeyInvalid,
               "本地凭据已丢失，请重新选择");
  expect_error(kovra_app::resolve_secret(f.ctx, CredentialRef{"x", "", "", {}, {}}),
               ErrorCode::ApiKeyInvalid, "本地凭据已丢失，请重新选择");
}

TEST(CurrentSession, UnreadableSessionIsNothing) {
  KeysFixture f;
  ASSERT_TRUE(f.vault->set("oidc-session", "not a session").ok());
  EXPECT_FALSE(kovra_app::current_session(f.ctx));
  auto identity = kovra_app::account_identity(f.ctx);
  ASSERT_TRUE(identity.ok());
  EXPECT_FALSE(identity->subject);
}

}  // namespace
