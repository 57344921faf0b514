// The checks a reference passes before its key is written into a tool: the
// metadata and fingerprint, the default credential, the probe resolution,
// a personal key's policy and the binding secret of a tool.
#include <gtest/gtest.h>

#include "app/accounts/credentials.h"
#include "app/accounts/user_keys.h"
#include "core/digest.h"
#include "app/accounts/keys_support.h"

namespace {

using kovra_app::CredentialRef;
using kovra_core::ErrorCode;
using kovra_test::KeysFixture;

template <class T>
void expect_error(const kovra_core::Result<T>& r, ErrorCode code, std::string_view message) {
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().code(), code) << r.error().to_string();
  EXPECT_EQ(r.error().message(), message);
}

void set_default(KeysFixture& f, std::optional<std::string> source, std::optional<std::string> subject,
                 std::optional<std::int64_t> id, std::optional<std::string> issuer = std::nullopt) {
  ASSERT_TRUE(f.vault->set("cli-key", "sk-default").ok());
  f.change_settings([&](kovra_core::settings::Settings& s) {
    s.cli_key_source = source;
    s.cli_key_subject = subject;
    s.cli_key_id = id;
    s.cli_key_issuer = issuer;
  });
}

TEST(DefaultCredentialRef, PresentsTheSettingsFieldsAsAReference) {
  KeysFixture f;
  expect_error(kovra_app::default_credential_ref(f.ctx), ErrorCode::ApiKeyInvalid, "尚未选择或导入密钥");

  // No source: a pasted key, valid without any session.
  set_default(f, std::nullopt, std::nullopt, std::nullopt);
  f.sign_out();
  auto pasted = kovra_app::default_credential_ref(f.ctx);
  ASSERT_TRUE(pasted.ok()) << pasted.error().to_string();
  EXPECT_EQ(*pasted, (CredentialRef{"external", f.issuer(), "", std::nullopt,
                                    kovra_core::digest::sha256_hex("sk-default")}));
  f.sign_in("u-1");

  struct Case {
    std::optional<std::string> source, subject;
    std::optional<std::int64_t> id;
    std::optional<std::string> issuer;
    ErrorCode code;
    std::string_view message;
  } refusals[] = {
      {"minted", "u-1", 3, std::nullopt, ErrorCode::ApiKeyInvalid, "本机默认凭据来源无效，请重新选择或导入密钥"},
      {"cli", "u-1", 3, "https://elsewhere.example", ErrorCode::SessionExpired,
       "默认凭据不属于当前站点，请重新选择或导入密钥"},
      {"user", "u-1", 0, std::nullopt, ErrorCode::SessionExpired, "默认凭据不属于当前登录账户，请重新选择密钥"},
      {"cli", "u-2", 3, std::nullopt, ErrorCode::SessionExpired, "默认凭据不属于当前登录账户，请重新选择密钥"},
      {"cli", std::nullopt, 3, std::nullopt, ErrorCode::SessionExpired, "默认凭据不属于当前登录账户，请重新选择密钥"},
  };
  for (const auto& c : refusals) {
    set_default(f, c.source, c.subject, c.id, c.issuer);
    expect_error(kovra_app::default_credential_ref(f.ctx), c.code, c.message);
  }

  set_default(f, "user", "u-1", 9, f.issuer());
  auto personal = kovra_app::default_credential_ref(f.ctx);
  ASSERT_TRUE(personal.ok());
  EXPECT_EQ(personal->source, "user");
  EXPECT_EQ(personal->id, 9);

  set_default(f, "cli", "u-1", 9);
  f.sign_out();
  expect_error(kovra_app::default_credential_ref(f.ctx), ErrorCode::AuthFailed, "请先登录账户");
  // A subject of spaces belongs to nobody.
  f.sign_in("  ");
  set_default(f, "cli", "  ", 9);
  expect_error(kovra_app::default_credential_ref(f.ctx), ErrorCode::SessionExpired,
               "默认凭据不属于当前登录账户，请重新选择密钥");
}

TEST(CredentialMetadata, PersonalKeyModelLimitsAndPolicy) {
  KeysFixture f;
  f.keys.add(7, "limited", "default", {{"model_limits_enabled", true}, {"model_limits", "m1, m2"}});
  f.keys.add(8, "open", "default", {{"model_limits", "m1"}});
  f.keys.add(9, "empty", "default", {{"unlimited_quota", false}, {"remain_quota", 0}});
  struct Case {
    std::int64_t id;
    std::string model;
    std::optional<ErrorCode> code;
  } cases[] = {
      {7, "m2", std::nullopt}, {7, "M2", ErrorCode::GroupOrModelUnavailable}, {7, "", std::nullopt},
      {8, "anything", std::nullopt}, {9, "", ErrorCode::ApiKeyInvalid},
  };
  for (const auto& c : cases) {
    auto r = kovra_app::credential_metadata(f.ctx, f.user_ref(c.id), c.model);
    if (!c.code) {
      ASSERT_TRUE(r.ok()) << r.error().to_string();
      EXPECT_EQ(r->size(), 64u);
    } else {
      ASSERT_FALSE(r.ok());
      EXPECT_EQ(r.error().code(), *c.code);
    }
  }
  // The fingerprint is the editable fingerprint of the key.
  auto key = kovra_app::get_user_key(f.ctx, 7);
  ASSERT_TRUE(key.ok());
  EXPECT_EQ(*kovra_app::credential_metadata(f.ctx, f.user_ref(7), ""), key->editable_fingerprint);

  // A probe of an exhausted key fails before anything is revealed.
  expect_error(kovra_app::resolve_probe_credential(f.ctx, f.user_ref(9)), ErrorCode::ApiKeyInvalid,
               "此密钥已停用、过期或额度耗尽");
  EXPECT_EQ(f.keys.reveals(), 0u);
}

TEST(CredentialMetadata, AccountAndSourceChecks) {
  KeysFixture f;
  auto other_issuer = f.user_ref(7);
  other_issuer.issuer = "https://elsewhere.example";
  expect_error(kovra_app::credential_metadata(f.ctx, other_issuer, ""), ErrorCode::ConfigAmbiguous,
               "账户来源已改变，请重新选择密钥");
  auto other_subject = f.user_ref(7);
  other_subject.subject = "u-2";
  expect_error(kovra_app::credential_metadata(f.ctx, other_subject, ""), ErrorCode::ConfigAmbiguous,
               "登录账户已改变，请重新选择密钥");
  auto no_id = f.user_ref(7);
  no_id.id.reset();
  expect_error(kovra_app::credential_metadata(f.ctx, no_id, ""), ErrorCode::ConfigAmbiguous, "缺少密钥编号");
  CredentialRef odd{"local_provider", f.issuer(), "", std::nullopt, "p1"};
  expect_error(kovra_app::credential_metadata(f.ctx, odd, ""), ErrorCode::ConfigAmbiguous, "不支持的密钥来源");
  f.sign_out();
  expect_error(kovra_app::credential_metadata(f.ctx, f.user_ref(7), ""), ErrorCode::AuthFailed, "请先登录账户");
  // A session subject of spaces is accepted on the "cli" road when the
  // reference holds the same spaces.
  f.sign_in("  ");
  auto minted = *kovra_app::retain_cli_credential(
      f.ctx, CredentialRef{"cli", f.issuer(), "  ", 4, std::nullopt}, "sk-m");
  auto r = kovra_app::credential_metadata(f.ctx, minted, "");
  ASSERT_TRUE(r.ok()) << r.error().to_string();
  EXPECT_EQ(*r, kovra_core::digest::sha256_hex("sk-m"));
}

TEST(CredentialMetadata, PastedKeyRetainedOrEqualToTheDefault) {
  KeysFixture f;
  set_default(f, "external", std::nullopt, std::nullopt, f.issuer());
  auto current = *kovra_app::default_credential_ref(f.ctx);
  EXPECT_EQ(*kovra_app::credential_metadata(f.ctx, current, ""), *current.local_handle);

  auto retained = *kovra_app::retain_cli_credential(
      f.ctx, CredentialRef{"external", f.issuer(), "", std::nullopt, std::nullopt}, "sk-pasted");
  // The user replaces the default key.
  ASSERT_TRUE(f.vault->set("cli-key", "sk-newer").ok());
  EXPECT_EQ(*kovra_app::credential_metadata(f.ctx, retained, ""), *retained.local_handle);
  expect_error(kovra_app::credential_metadata(f.ctx, current, ""), ErrorCode::ConfigAmbiguous,
               "默认凭据已改变，请重新选择并预览");
}

TEST(PersonalPolicy, UsabilityInOrder) {
  const std::int64_t now = 1'700'000'000;
  kovra_api::types::UserKey base;
  base.id = 1;
  base.status = 1;
  base.expired_time = 0;
  base.unlimited_quota = false;
  base.remain_quota = 1;
  struct Case {
    std::function<void(kovra_api::types::UserKey&)> edit;
    std::string_view message;  // empty: usable
  } cases[] = {
      {[](auto&) {}, ""},
      {[](auto& k) { k.remain_quota = 0; }, "此密钥已停用、过期或额度耗尽"},
      {[&](auto& k) { k.expired_time = now; }, "此密钥已停用、过期或额度耗尽"},
      {[&](auto& k) { k.expired_time = now + 1; }, ""},
      {[](auto& k) { k.expired_time = -1; }, ""},
      {[](auto& k) { k.status = 2; }, "此密钥已停用、过期或额度耗尽"},
      {[](auto& k) { k.kind = "platform_application"; }, "应用管理密钥应通过其专用操作使用"},
      {[](auto& k) { k.application_binding_id = 4; }, "应用管理密钥应通过其专用操作使用"},
  };
  for (const auto& c : cases) {
    auto key = base;
    c.edit(key);
    auto r = kovra_app::personal_policy(key, now);
    if (c.message.empty()) {
      ASSERT_TRUE(r.ok()) << r.error().to_string();
      EXPECT_EQ(*r, *kovra_app::editable_fingerprint(key));
    } else {
      ASSERT_FALSE(r.ok());
      EXPECT_EQ(r.error().message(), c.message);
    }
  }
}

TEST(ToolSecret, ReadsOnlyBindingSecretEntries) {
  KeysFixture f;
  expect_error(kovra_app::tool_secret(f.ctx, std::nullopt), ErrorCode::ConfigAmbiguous,
               "旧版配置缺少独立凭据记录，请先为此工具确认配置");
  kovra_core::settings::AppliedBinding binding;
  binding.vault_handle = "tool-credential-codex-op1";
  expect_error(kovra_app::tool_secret(f.ctx, binding), ErrorCode::ApiKeyInvalid,
               "此工具保存的凭据已丢失，请重新配置");
  ASSERT_TRUE(f.vault->set("tool-credential-codex-op1", "sk-tool").ok());
  EXPECT_EQ(kovra_app::tool_secret(f.ctx, binding)->view(), "sk-tool");
  ASSERT_TRUE(f.vault->set("tool-credential-local-op2", "sk-local").ok());
  binding.vault_handle = "tool-credential-local-op2";
  EXPECT_EQ(kovra_app::tool_secret(f.ctx, binding)->view(), "sk-local");

  // A settings file naming another entry does not get it.
  ASSERT_TRUE(f.vault->set("cli-key", "sk-default").ok());
  for (const char* handle : {"cli-key", "oidc-session", "Tool-credential-x"}) {
    binding.vault_handle = handle;
    expect_error(kovra_app::tool_secret(f.ctx, binding), ErrorCode::ApiKeyInvalid,
                 "此工具保存的凭据已丢失，请重新配置");
  }
}

TEST(SelectedCredential, RequiresAChoice) {
  expect_error(kovra_app::selected_credential_ref(std::nullopt), ErrorCode::ConfigAmbiguous,
               "自动密钥尚未准备完成，请重新配置");
  CredentialRef r{"user", "i", "s", 1, std::nullopt};
  EXPECT_EQ(*kovra_app::selected_credential_ref(r), r);
}

}  // namespace
