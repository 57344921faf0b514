// Personal keys, the default key for command-line tools and the account view.
#include <gtest/gtest.h>

#include "app/accounts/user_keys.h"
#include "core/digest.h"
#include "app/accounts/keys_support.h"

namespace {

using kovra_api::types::UserKey;
using kovra_core::ErrorCode;
using kovra_test::HttpReply;
using kovra_test::json_reply;
using kovra_test::KeysFixture;

// Checks the personal-key operations around one usable sample key and a fake platform. The pure
// rules come first: whether a key may be used, and which fields its fingerprint covers. Then come
// reading a key, making it the default, and building the account view from the quota and the paged
// key list. The later tests change the session, fail a save or alter pages midway, to show what is
// restored, left out or refused when a step does not complete.
UserKey usable_key() {
  UserKey k;
  k.id = 42;
  k.name = "mine";
  k.status = 1;
  k.expired_time = -1;
  k.unlimited_quota = true;
  return k;
}

// Status is checked before expiry: a disabled key that has also expired is reported as disabled. A
// key counts as expired from the very second in expired_time, so now fails and now + 1 passes,
// while -1 means no expiry. Remaining quota matters only when the key is not unlimited.
TEST(UsablePersonalKey, ChecksInOrder) {
  // The lambdas below read this without capturing it, which works only while it is a const integer
  // with a constant initializer.
  const std::int64_t now = 1'700'000'000;
  struct Case {
    std::function<void(UserKey&)> edit;
    std::optional<ErrorCode> code;
    std::string_view message;
  } cases[] = {
      {[](UserKey&) {}, std::nullopt, ""},
      {[](UserKey& k) { k.expired_time = now; }, ErrorCode::ApiKeyInvalid, "所选密钥已过期"},
      {[](UserKey& k) { k.expired_time = now + 1; }, std::nullopt, ""},
      {[](UserKey& k) { k.status = 2; }, ErrorCode::ApiKeyInvalid, "所选密钥已停用或不可用"},
      {[](UserKey& k) { k.status = 2, k.expired_time = 1; }, ErrorCode::ApiKeyInvalid, "所选密钥已停用或不可用"},
      {[](UserKey& k) { k.remain_quota = 0; }, std::nullopt, ""},
      {[](UserKey& k) { k.unlimited_quota = false; }, ErrorCode::QuotaInsufficient, "所选密钥的剩余额度已用完"},
      {[](UserKey& k) { k.kind = "platform_application"; }, ErrorCode::ApiError, "应用托管密钥应通过专用应用密钥操作管理"},
      {[](UserKey& k) { k.application_id = 3; }, ErrorCode::ApiError, "应用托管密钥应通过专用应用密钥操作管理"},
  };
  for (const auto& c : cases) {
    // A fresh key for each case keeps one edit from leaking into the next.
    UserKey k = usable_key();
    c.edit(k);
    auto r = kovra_app::ensure_usable_personal_key(k, now);
    if (!c.code) {
      EXPECT_TRUE(r.ok()) << r.error().to_string();
    } else {
      ASSERT_FALSE(r.ok());
      EXPECT_EQ(r.error().code(), *c.code);
      EXPECT_EQ(r.error().message(), c.message);
    }
  }
}

// The fingerprint is the SHA-256 of these fields as compact JSON in this order, so moving or
// adding a field changes it for the same key. Usage and the key text are left out: a key that was
// merely spent from still matches what the user last saw.
TEST(EditableFingerprint, CoversTheEditableFieldsOnly) {
  UserKey k = usable_key();
  const std::string base = *kovra_app::editable_fingerprint(k);
  EXPECT_EQ(base, kovra_core::digest::sha256_hex(
                      R"({"id":42,"name":"mine","expired_time":-1,"remain_quota":0,"unlimited_quota":true,)"
                      R"("model_limits_enabled":false,"model_limits":"","allow_ips":null,"group":"",)"
                      R"("cross_group_retry":false,"status":1})"));
  UserKey renamed = k;
  renamed.name = "ours";
  EXPECT_NE(*kovra_app::editable_fingerprint(renamed), base);
  UserKey used = k;
  used.used_quota = 99;
  used.key = "sk-abcdefghijklmnop";
  EXPECT_EQ(*kovra_app::editable_fingerprint(used), base);

  // Annotating replaces the key text with its first six and last four characters and fills in the
  // fingerprint. Hiding the text cannot alter the fingerprint, because the text is not part of it.
  ASSERT_TRUE(kovra_app::annotate_user_key(used).ok());
  EXPECT_EQ(used.key, "sk-abc…mnop");
  EXPECT_EQ(used.editable_fingerprint, base);
  // Without key text there is nothing to mask; the key stays empty and the fingerprint is still
  // set.
  UserKey bare = k;
  ASSERT_TRUE(kovra_app::annotate_user_key(bare).ok());
  EXPECT_FALSE(bare.key);
  EXPECT_EQ(bare.editable_fingerprint, base);

  // Giving no expected fingerprint skips the comparison, so even the renamed key passes. With one
  // given, an edit made elsewhere is caught before it is overwritten.
  EXPECT_TRUE(kovra_app::ensure_expected_fingerprint(renamed, std::nullopt).ok());
  EXPECT_TRUE(kovra_app::ensure_expected_fingerprint(k, base).ok());
  auto edited = kovra_app::ensure_expected_fingerprint(renamed, base);
  ASSERT_FALSE(edited.ok());
  EXPECT_EQ(edited.error().message(), "密钥已被其他客户端修改，请刷新后重新确认");
}

TEST(GetUserKey, AnnotatesAndChecksTheAccountAfterTheRequest) {
  KeysFixture f;
  f.keys.add(42, "mine", "default", {{"key", "sk-abcdefghijklmnop"}});
  auto k = kovra_app::get_user_key(f.ctx, 42);
  ASSERT_TRUE(k.ok()) << k.error().to_string();
  EXPECT_EQ(k->key, "sk-abc…mnop");
  EXPECT_TRUE(k->editable_fingerprint);

  // The handler changes the signed-in account while the request is under way. The reply itself is
  // a good 200, so only an identity comparison made after the request can reject it; otherwise u-2
  // would be shown a key fetched for u-1.
  f.platform.on("GET", "/api/app-account/keys/43", [&](const kovra_test::HttpRequest&) {
    f.sign_in("u-2");
    return json_reply(200, kovra_test::envelope(R"({"id":43})"));
  });
  auto switched = kovra_app::get_user_key(f.ctx, 43);
  ASSERT_FALSE(switched.ok());
  EXPECT_EQ(switched.error().code(), ErrorCode::SessionExpired);
  EXPECT_EQ(switched.error().message(), "账户已变化，请重新打开当前操作");
}

// The secret goes to the vault and the settings get only its masked form, together with id,
// source, issuer and subject. Those four decide later whether a key is the default.
TEST(DefaultKey, PersistsAndClears) {
  KeysFixture f;
  const kovra_app::AccountIdentity identity{f.issuer(), "u-1"};
  ASSERT_TRUE(kovra_app::persist_default_key(f.ctx, 42, "sk-abcdefghijklmnop", "user", identity).ok());
  EXPECT_EQ(f.entry("cli-key"), "sk-abcdefghijklmnop");
  auto s = f.settings();
  EXPECT_EQ(s.cli_key_id, 42);
  EXPECT_EQ(s.cli_key_masked, "sk-abc…mnop");
  EXPECT_EQ(s.cli_key_source, "user");
  EXPECT_EQ(s.cli_key_issuer, f.issuer());
  EXPECT_EQ(s.cli_key_subject, "u-1");
  // Loading from disk must give the same settings, so the choice is saved and not just held in
  // memory.
  EXPECT_EQ(*kovra_core::settings::Settings::load(), s);

  // Another source of the same id is not this default.
  ASSERT_TRUE(kovra_app::clear_matching_default(f.ctx, 42, "cli", identity).ok());
  EXPECT_TRUE(f.entry("cli-key"));
  // An identity without a subject does not match the stored u-1. A mismatch still returns success,
  // which is why the entry has to be checked after each call.
  ASSERT_TRUE(kovra_app::clear_matching_default(f.ctx, 42, "user", {f.issuer(), std::nullopt}).ok());
  EXPECT_TRUE(f.entry("cli-key"));
  ASSERT_TRUE(kovra_app::clear_matching_default(f.ctx, 42, "user", identity).ok());
  EXPECT_FALSE(f.entry("cli-key"));
  s = f.settings();
  // Passes only if all five fields are empty, since one left over would make the whole condition
  // true.
  EXPECT_FALSE(s.cli_key_id || s.cli_key_masked || s.cli_key_source || s.cli_key_issuer ||
               s.cli_key_subject);
}

// The vault and the settings are two stores, so a failed save has to be undone in both. The first
// part lets the undo succeed and the second makes it fail, which gives a different error.
TEST(DefaultKey, AFailedSaveRestoresThePreviousChoice) {
  KeysFixture f;
  const kovra_app::AccountIdentity identity{f.issuer(), "u-1"};
  int saves = 0;
  f.ctx.save_settings = [&](const kovra_core::settings::Settings&) -> kovra_core::Result<void> {
    ++saves;
    // Only the first save fails, so the save made while restoring succeeds. That is why two saves
    // are counted and the original DiskFull is what the caller gets.
    if (saves == 1) return kovra_core::KovraError(ErrorCode::DiskFull, "disk full");
    return {};
  };
  // No previous key: the new one is deleted again.
  auto r = kovra_app::persist_default_key(f.ctx, 42, "sk-new-secret-1", "user", identity);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().code(), ErrorCode::DiskFull);
  EXPECT_FALSE(f.entry("cli-key"));
  EXPECT_FALSE(f.settings().cli_key_id);
  EXPECT_EQ(saves, 2);

  // A previous key is written back.
  f.ctx.save_settings = nullptr;
  ASSERT_TRUE(kovra_app::persist_default_key(f.ctx, 7, "sk-old-secret-1", "cli", identity).ok());
  saves = 0;
  f.ctx.save_settings = [&](const kovra_core::settings::Settings&) -> kovra_core::Result<void> {
    ++saves;
    return kovra_core::KovraError(ErrorCode::DiskFull, "disk full");
  };
  // Now the save made while restoring fails as well, and the error says that the restore is
  // incomplete. The old secret and the settings in memory are back all the same; only the save did
  // not go through.
  r = kovra_app::persist_default_key(f.ctx, 42, "sk-new-secret-1", "user", identity);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().code(), ErrorCode::ConfigAmbiguous);
  EXPECT_EQ(r.error().message(), "默认密钥保存失败，恢复原选择也未完成。请在诊断中心检查凭据存储。");
  EXPECT_EQ(f.entry("cli-key"), "sk-old-secret-1");
  EXPECT_EQ(f.settings().cli_key_id, 7);
  EXPECT_EQ(f.settings().cli_key_source, "cli");
}

// items is pasted in as raw JSON. The page size always reads 100, however few items are given, so
// the cases below depend on total and the ids.
std::string page(std::int64_t p, std::int64_t total, const std::string& items) {
  return kovra_test::envelope(R"({"page":)" + std::to_string(p) + R"(,"page_size":100,"total":)" +
                              std::to_string(total) + R"(,"items":[)" + items + "]}");
}

// Usage is summed over pages until the number of distinct ids reaches total: 5 + 6 + 7 = 18 for
// three keys on two pages. A partial sum is never returned; a repeated id, an empty page before
// total, a changed total or a negative usage turns the whole result into an error.
TEST(AccountView, KeyUsageOverEveryPage) {
  struct Case {
    std::function<std::optional<HttpReply>(std::int64_t, std::int64_t)> pages;
    std::optional<std::int64_t> total_used;  // nullopt: fails
    std::string_view message;
  } cases[] = {
      {[](std::int64_t p, std::int64_t) -> std::optional<HttpReply> {
         return json_reply(200, page(p, 0, ""));
       },
       0, ""},
      {[](std::int64_t p, std::int64_t) -> std::optional<HttpReply> {
         if (p == 1) return json_reply(200, page(1, 3, R"({"id":1,"used_quota":5},{"id":2,"used_quota":6})"));
         return json_reply(200, page(p, 3, R"({"id":3,"used_quota":7})"));
       },
       18, ""},
      // Total 3, but one id comes twice.
      {[](std::int64_t p, std::int64_t) -> std::optional<HttpReply> {
         if (p == 1) return json_reply(200, page(1, 3, R"({"id":1},{"id":2})"));
         return json_reply(200, page(p, 3, R"({"id":2})"));
       },
       std::nullopt, "密钥列表分页不完整，暂不能确认累计用量"},
      {[](std::int64_t p, std::int64_t) -> std::optional<HttpReply> {
         return json_reply(200, page(p, 1, R"({"id":1,"used_quota":-1})"));
       },
       std::nullopt, "平台返回的密钥用量数值无效"},
      {[](std::int64_t p, std::int64_t) -> std::optional<HttpReply> {
         // Page 1 reports a total of 5 and page 2 reports 6, which means that the list changed
         // while it was being read.
         return json_reply(200, page(p, p == 1 ? 5 : 6, R"({"id":)" + std::to_string(p) + "}"));
       },
       std::nullopt, "密钥列表在同步期间发生变化，请稍后刷新用量"},
      {[](std::int64_t p, std::int64_t) -> std::optional<HttpReply> {
         return json_reply(200, page(p, 5, ""));
       },
       std::nullopt, "密钥列表分页不完整，暂不能确认累计用量"},
  };
  for (const auto& c : cases) {
    KeysFixture f;
    f.keys.page_reply = c.pages;
    auto usage = kovra_app::fetch_key_usage(f.platform.client(), kovra_test::kToken);
    if (c.total_used) {
      ASSERT_TRUE(usage.ok()) << usage.error().to_string();
      EXPECT_EQ(usage->total_quota_used, *c.total_used);
    } else {
      ASSERT_FALSE(usage.ok());
      EXPECT_EQ(usage.error().code(), ErrorCode::ApiError);
      EXPECT_EQ(usage.error().message(), c.message);
    }
  }
}

// Each page brings one new id towards a total of a million, so neither a repeat nor an empty page
// ends the reading. The limit does, after 1000 requests, and the 1000 ids found are reported as an
// incomplete list rather than as a sum.
TEST(AccountView, NeverReadsMoreThanAThousandPages) {
  KeysFixture f;
  f.keys.page_reply = [](std::int64_t p, std::int64_t) -> std::optional<HttpReply> {
    return json_reply(200, page(p, 1'000'000, R"({"id":)" + std::to_string(p) + "}"));
  };
  auto usage = kovra_app::fetch_key_usage(f.platform.client(), kovra_test::kToken);
  ASSERT_FALSE(usage.ok());
  EXPECT_EQ(usage.error().message(), "密钥列表分页不完整，暂不能确认累计用量");
  EXPECT_EQ(f.keys.list_requests(), 1000u);
}

TEST(AccountView, FetchAccountBuildsTheViewAndTellsThePage) {
  KeysFixture f;
  f.change_settings([](auto& s) {
    // Starting from 0 shows that the 5000 in the platform's reply is taken over, both in the view
    // and in the saved settings.
    s.quota_per_unit = 0;
    s.notify.threshold_raw_units = 1000;
  });
  f.platform.reply("GET", "/api/app-account/quota",
                   json_reply(200, kovra_test::envelope(R"({"quota":2500,"unlimited":false,"quota_per_unit":5000})")));
  f.keys.add(1, "a", "default", {{"used_quota", 10}});
  f.keys.add(2, "b", "default", {{"used_quota", 32}});
  auto view = kovra_app::fetch_account(f.ctx);
  ASSERT_TRUE(view.ok()) << view.error().to_string();
  EXPECT_EQ(view->band, "healthy");
  // The amount is quota divided by quota_per_unit: 2500 / 5000 = 0.5. The quota also lies above
  // the threshold of 1000 set earlier, which gives the healthy band.
  EXPECT_DOUBLE_EQ(view->usd, 0.5);
  EXPECT_EQ(view->quota_per_unit, 5000);
  EXPECT_EQ(kovra_core::settings::Settings::load()->quota_per_unit, 5000);
  const auto text = kovra_core::json::write(*view).dump();
  // Absent values are written as null, not dropped. The usage of 42 is 10 + 32 from the two keys,
  // and fetched_at comes from the fixture's wall clock.
  EXPECT_EQ(text,
            R"({"quota":{"quota":2500,"unlimited":false,"application_quota":null,"quota_per_unit":5000},)"
            R"("usage":{"total_quota_used":42,"request_count":null,"scope":"api_keys","key_count":2},)"
            R"("usd":0.5,"band":"healthy","quota_per_unit":5000,"fetched_at":"2027-01-15T08:00:00+00:00"})");
  ASSERT_EQ(f.events.size(), 1u);
  const auto& q = std::get<kovra_app::QuotaUpdated>(f.events[0]);
  EXPECT_EQ(q.quota, 2500);
  EXPECT_EQ(q.band, "healthy");
}

// Usage is optional in the view: its failure leaves the quota part valid. It is written as null
// rather than 0, so unknown usage cannot be mistaken for none. An account change is different and
// fails the whole fetch.
TEST(AccountView, UsageFailureLeavesUsageNullAndAccountSwitchFails) {
  KeysFixture f;
  f.platform.reply("GET", "/api/app-account/quota",
                   json_reply(200, kovra_test::envelope(R"({"quota":0,"unlimited":false})")));
  f.keys.page_reply = [](std::int64_t p, std::int64_t) -> std::optional<HttpReply> {
    if (p == 1) return json_reply(200, page(1, 3, R"({"id":1},{"id":2})"));
    return json_reply(200, page(p, 3, R"({"id":2})"));
  };
  auto view = kovra_app::fetch_account(f.ctx);
  ASSERT_TRUE(view.ok()) << view.error().to_string();
  EXPECT_FALSE(view->usage);
  EXPECT_EQ(view->band, "zero");
  EXPECT_EQ(view->usd, 0.0);
  EXPECT_EQ(kovra_core::json::write(*view)["usage"], nullptr);

  // Drops what the successful fetch emitted, so the final check shows that a fetch for a changed
  // account announces no quota.
  f.events.clear();
  f.platform.on("GET", "/api/app-account/quota", [&](const kovra_test::HttpRequest&) {
    // The switch happens inside the quota request, after the fetch has begun for u-1.
    f.sign_in("u-2");
    return json_reply(200, kovra_test::envelope(R"({"quota":0,"unlimited":false})"));
  });
  auto switched = kovra_app::fetch_account(f.ctx);
  ASSERT_FALSE(switched.ok());
  EXPECT_EQ(switched.error().code(), ErrorCode::SessionExpired);
  EXPECT_TRUE(f.events.empty());
}

}  // namespace
