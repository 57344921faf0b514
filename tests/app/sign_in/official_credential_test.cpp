// The upstream credential of an official account, against fake OpenAI and
// GitHub token endpoints on 127.0.0.1.
#include <atomic>
#include <mutex>

#include <gtest/gtest.h>

#include "app/sign_in/official_auth.h"
#include "core/encoding.h"
#include "support/http_server.h"
#include "support/tokens.h"
#include "support/temp_dir.h"

namespace {

namespace oa = kovra_app::official_auth;
using Json = kovra_core::json::Json;
using kovra_core::SecretString;
using kovra_test::HttpReply;
using kovra_test::HttpRequest;

std::string jwt(const Json& claims) { return kovra_test::unsigned_jwt(claims); }

HttpReply json_reply(int status, const Json& body) { return kovra_test::json_object_reply(status, body); }

constexpr std::int64_t kNow = 1'800'000'000;

class OfficialCredentialTest : public ::testing::Test {
 protected:
  OfficialCredentialTest() {
    for (const char* path : {"/oauth/token", "/copilot_internal/v2/token"}) {
      const std::string p = path;
      server.on(p == "/oauth/token" ? "POST" : "GET", p, [this, p](const HttpRequest& r) {
        std::function<HttpReply(const HttpRequest&)> f;
        {
          std::lock_guard lock(m);
          seen[p].push_back(r);
          f = routes[p];
        }
        return f ? f(r) : json_reply(500, Json::object());
      });
    }
    options.settings.openai_client_id = "oa-client";
    options.settings.openai_token_url = server.url("/oauth/token");
    options.settings.chatgpt_api_base = "https://chat.example/backend-api/codex";
    options.settings.copilot_token_url = server.url("/copilot_internal/v2/token");
    options.settings.copilot_api_domain = "copilot.example";
    options.settings.copilot_api_base = "https://api.copilot.example";
    options.http.timeout = std::chrono::milliseconds(2000);
    options.unix_now = [] { return kNow; };
    kovra_test::EnvGuard file("KOVRA_VAULT_FILE", (dir / "vault.json").string());
    vault.reset(new oa::Vault(oa::Vault::open()));
  }

  void route(const std::string& path, std::function<HttpReply(const HttpRequest&)> f) {
    std::lock_guard lock(m);
    routes[path] = std::move(f);
  }
  std::vector<HttpRequest> requests(const std::string& path) {
    std::lock_guard lock(m);
    return seen[path];
  }

  static Json tokens(const std::string& access, const std::string& refresh, const std::string& sub = "s-1") {
    return {{"access_token", access},
            {"refresh_token", refresh},
            {"id_token", jwt({{"sub", sub}, {"chatgpt_account_id", "ws-1"}, {"email", "a@b.c"}})},
            {"expires_in", 3600}};
  }

  // A ChatGPT membership whose access token expires `in` seconds from now.
  std::string store_codex(std::int64_t in, const std::string& access = "old-access") {
    auto account = oa::from_codex(tokens(access, "old-refresh"), kNow);
    EXPECT_TRUE(account);
    account->expires = kNow + in;
    account->model = "gpt-5-codex";
    const std::string id = account->id;
    std::map<std::string, oa::Account> all;
    all.emplace(id, std::move(account).value());
    EXPECT_TRUE(oa::save(*vault, all));
    return id;
  }

  std::string store_copilot(std::optional<std::int64_t> cache_expires) {
    oa::Account a;
    a.id = "official-copilot-7";
    a.kind = "copilot";
    a.label = "octo";
    a.access = SecretString(std::string_view("gh-token"));
    if (cache_expires) a.copilot = oa::Copilot{SecretString(std::string_view("cached")), "https://api.copilot.example", *cache_expires};
    std::map<std::string, oa::Account> all;
    all.emplace(a.id, std::move(a));
    EXPECT_TRUE(oa::save(*vault, all));
    return "official-copilot-7";
  }

  kovra_test::HttpServer server;
  std::mutex m;
  std::map<std::string, std::function<HttpReply(const HttpRequest&)>> routes;
  std::map<std::string, std::vector<HttpRequest>> seen;
  kovra_test::TempDir dir;
  std::unique_ptr<oa::Vault> vault;
  oa::CredentialOptions options;
};

TEST_F(OfficialCredentialTest, CopilotTokenIsCachedAndItsBaseChecked) {
  // Due at exactly 60 s: renewed; at 61 s: reused.
  const std::string id = store_copilot(kNow + 60);
  route("/copilot_internal/v2/token", [](const HttpRequest&) {
    return json_reply(200, {{"token", "fresh"}, {"endpoints", {{"api", "https://api.copilot.example/"}}}});
  });
  auto c = oa::credential(*vault, id, options);
  ASSERT_TRUE(c) << c.error().message();
  EXPECT_EQ(c->token.view(), "fresh");
  EXPECT_EQ(c->base_url, "https://api.copilot.example");
  EXPECT_FALSE(c->account_id);
  const auto sent = requests("/copilot_internal/v2/token");
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].header("authorization"), "token gh-token");
  EXPECT_EQ(sent[0].header("editor-version"), "vscode/1.110.1");
  EXPECT_EQ(sent[0].header("editor-plugin-version"), "copilot-chat/0.38.2");
  EXPECT_EQ(sent[0].header("user-agent"), "GitHubCopilotChat/0.38.2");
  EXPECT_EQ(sent[0].header("x-github-api-version"), "2025-10-01");
  // No "expires_at": ten minutes; saved with the account.
  auto stored = oa::load(*vault);
  ASSERT_TRUE(stored);
  EXPECT_EQ(stored->at(id).copilot->expires, kNow + 600);
  EXPECT_EQ(stored->at(id).copilot->token.view(), "fresh");

  store_copilot(kNow + 61);
  auto reused = oa::credential(*vault, id, options);
  ASSERT_TRUE(reused);
  EXPECT_EQ(reused->token.view(), "cached");
  EXPECT_EQ(requests("/copilot_internal/v2/token").size(), 1u);

  struct Case {
    Json reply;
    int status;
    std::string message;
  } cases[] = {
      {{{"token", "t"}, {"endpoints", {{"api", "http://api.copilot.example"}}}}, 200,
       "Copilot 返回了不受支持的 API 地址。"},
      {{{"token", "t"}, {"endpoints", {{"api", "https://api.copilot.example:8443"}}}}, 200,
       "Copilot 返回了不受支持的 API 地址。"},
      {{{"token", "t"}, {"endpoints", {{"api", "https://api.copilot.example.evil.test"}}}}, 200,
       "Copilot 返回了不受支持的 API 地址。"},
      {{{"token", "t"}, {"endpoints", {{"api", "https://u:p@api.copilot.example"}}}}, 200,
       "Copilot 返回了不受支持的 API 地址。"},
      {{{"token", "t"}, {"endpoints", {{"api", "https://api.copilot.example/?q"}}}}, 200,
       "Copilot 返回了不受支持的 API 地址。"},
      {{{"token", "t"}, {"endpoints", {{"api", "not a url"}}}}, 200, "Copilot API 地址无效。"},
      {{{"endpoints", {{"api", "https://api.copilot.example"}}}}, 200, "Copilot 响应缺少访问令牌。"},
      {Json::object(), 403, "Copilot 订阅验证失败（HTTP 403），请检查账户订阅。"},
  };
  for (const auto& k : cases) {
    store_copilot(std::nullopt);
    route("/copilot_internal/v2/token", [&](const HttpRequest&) { return json_reply(k.status, k.reply); });
    auto r = oa::credential(*vault, id, options);
    ASSERT_FALSE(r) << k.reply.dump();
    EXPECT_EQ(r.error().message(), k.message);
    // Nothing is saved by a failed call.
    EXPECT_FALSE(oa::load(*vault)->at(id).copilot);
  }
  // A base on a subdomain of the domain, with its expiry.
  route("/copilot_internal/v2/token", [](const HttpRequest&) {
    return json_reply(200, {{"token", "t2"}, {"expires_at", kNow + 1000}, {"endpoints", {{"api", "https://x.copilot.example:443"}}}});
  });
  auto sub = oa::credential(*vault, id, options);
  ASSERT_TRUE(sub) << sub.error().message();
  EXPECT_EQ(sub->base_url, "https://x.copilot.example");
  EXPECT_EQ(oa::load(*vault)->at(id).copilot->expires, kNow + 1000);

  auto gone = oa::credential(*vault, "official-copilot-none", options);
  ASSERT_FALSE(gone);
  EXPECT_EQ(gone.error().message(), "官方账户已移除，请重新授权。");
}

TEST_F(OfficialCredentialTest, ChatGptTokenIsRefreshedWhenDue) {
  const std::string fresh_id = store_codex(61);
  auto usable = oa::credential(*vault, fresh_id, options);
  ASSERT_TRUE(usable) << usable.error().message();
  EXPECT_EQ(usable->token.view(), "old-access");
  EXPECT_EQ(usable->base_url, "https://chat.example/backend-api/codex");
  EXPECT_EQ(usable->account_id, "ws-1");
  EXPECT_TRUE(requests("/oauth/token").empty());

  // Due: refreshed; the reply leaves out the refresh token, which is kept.
  const std::string id = store_codex(60);
  route("/oauth/token", [](const HttpRequest&) {
    Json t = tokens("new-access", "unused");
    t.erase("refresh_token");
    return json_reply(200, t);
  });
  auto c = oa::credential(*vault, id, options);
  ASSERT_TRUE(c) << c.error().message();
  EXPECT_EQ(c->token.view(), "new-access");
  const auto sent = requests("/oauth/token");
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].body, "grant_type=refresh_token&client_id=oa-client&refresh_token=old-refresh");
  auto stored = oa::load(*vault);
  ASSERT_TRUE(stored);
  EXPECT_EQ(stored->at(id).access.view(), "new-access");
  EXPECT_EQ(stored->at(id).refresh->view(), "old-refresh");
  EXPECT_EQ(stored->at(id).model, "gpt-5-codex");

  struct Case {
    int status;
    Json reply;
    std::string message;
  } cases[] = {
      {400, Json::object(), "官方账户刷新失败，请重新授权。"},
      {200, tokens("x", "y", "someone-else"), "刷新后官方身份不匹配，请重新授权。"},
  };
  for (const auto& k : cases) {
    store_codex(0);
    route("/oauth/token", [&](const HttpRequest&) { return json_reply(k.status, k.reply); });
    auto r = oa::credential(*vault, id, options);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), k.message);
    EXPECT_EQ(oa::load(*vault)->at(id).access.view(), "old-access");
  }
  // No refresh token at all.
  auto account = oa::from_codex(tokens("a", "r"), kNow);
  account->refresh.reset();
  account->expires = kNow;
  std::map<std::string, oa::Account> all;
  all.emplace(account->id, std::move(account).value());
  ASSERT_TRUE(oa::save(*vault, all));
  auto none = oa::credential(*vault, id, options);
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().message(), "官方账户缺少刷新令牌，请重新授权。");
}

TEST_F(OfficialCredentialTest, ImportedAccountFollowsCodexLogin) {
  const std::string id = store_codex(0);
  auto all = oa::load(*vault);
  all->at(id).imported = true;
  ASSERT_TRUE(oa::save(*vault, *all));
  std::string codex_access = "cli-access";
  std::int64_t codex_expires = kNow + 3600;
  std::string codex_sub = "s-1";
  options.read_codex = [&]() -> kovra_core::Result<oa::Account> {
    auto a = oa::from_codex(tokens(codex_access, "cli-refresh", codex_sub), kNow);
    if (a) {
      a->imported = true;
      a->expires = codex_expires;
    }
    return a;
  };
  auto c = oa::credential(*vault, id, options);
  ASSERT_TRUE(c) << c.error().message();
  EXPECT_EQ(c->token.view(), "cli-access");
  EXPECT_TRUE(requests("/oauth/token").empty());
  EXPECT_EQ(oa::load(*vault)->at(id).access.view(), "cli-access");
  EXPECT_EQ(oa::load(*vault)->at(id).model, "gpt-5-codex");

  codex_expires = kNow + 60;
  auto expired = oa::credential(*vault, id, options);
  ASSERT_FALSE(expired);
  EXPECT_EQ(expired.error().message(),
            "导入的 Codex 凭据已过期，请先在 Codex CLI 登录刷新，或使用独立设备授权。Kovra 不轮换 CLI 的令牌。");
  codex_sub = "s-2";
  codex_expires = kNow + 3600;
  auto switched = oa::credential(*vault, id, options);
  ASSERT_FALSE(switched);
  EXPECT_EQ(switched.error().message(), "Codex CLI 已切换账户，请重新导入或使用独立设备授权。");
  EXPECT_TRUE(requests("/oauth/token").empty());
}

// The token service rotates refresh tokens: once it has answered, the old
// refresh token is dead. A refreshed account whose save fails is kept and
// used, and saved by the next call instead of refreshing again.
TEST_F(OfficialCredentialTest, RefreshedTokenSurvivesAFailedSave) {
  const std::string id = store_codex(0);
  std::atomic<int> refreshes{0};
  route("/oauth/token", [&](const HttpRequest& r) {
    if (r.body.find("refresh_token=old-refresh") == std::string::npos) return json_reply(401, Json::object());
    ++refreshes;
    return json_reply(200, tokens("new-access", "new-refresh"));
  });
  bool fail_save = true;
  options.save = [&](const oa::Vault& v, const std::map<std::string, oa::Account>& accounts) -> kovra_core::Result<void> {
    if (fail_save) return kovra_core::KovraError(kovra_core::ErrorCode::Io, "keyring locked");
    return oa::save(v, accounts);
  };
  auto first = oa::credential(*vault, id, options);
  ASSERT_TRUE(first) << first.error().message();
  EXPECT_EQ(first->token.view(), "new-access");
  EXPECT_EQ(oa::load(*vault)->at(id).access.view(), "old-access");

  auto second = oa::credential(*vault, id, options);
  ASSERT_TRUE(second) << second.error().message();
  EXPECT_EQ(second->token.view(), "new-access");
  EXPECT_EQ(refreshes.load(), 1);

  fail_save = false;
  auto third = oa::credential(*vault, id, options);
  ASSERT_TRUE(third) << third.error().message();
  EXPECT_EQ(refreshes.load(), 1);
  auto stored = oa::load(*vault);
  EXPECT_EQ(stored->at(id).access.view(), "new-access");
  EXPECT_EQ(stored->at(id).refresh->view(), "new-refresh");
  EXPECT_EQ(stored->at(id).model, "gpt-5-codex");

  // A save failure with nothing renewed is the call's failure.
  fail_save = true;
  auto plain = oa::credential(*vault, id, options);
  ASSERT_FALSE(plain);
  EXPECT_EQ(plain.error().message(), "keyring locked");
}

}  // namespace
