#include "app/sign_in/official_auth.h"

#include <atomic>
#include <filesystem>
#include <mutex>

#include <gtest/gtest.h>

#include "core/digest.h"
#include "core/encoding.h"
#include "support/http_server.h"
#include "support/tokens.h"
#include "support/temp_dir.h"

namespace {

namespace fs = std::filesystem;
namespace oa = kovra_app::official_auth;
using Json = kovra_core::json::Json;
using kovra_core::ErrorCode;
using kovra_core::SecretString;
using kovra_test::HttpReply;
using kovra_test::HttpRequest;
using kovra_test::HttpServer;
using kovra_test::TempDir;

std::string jwt(const Json& claims) { return kovra_test::unsigned_jwt(claims); }

HttpReply json_reply(int status, const Json& body) { return kovra_test::json_object_reply(status, body); }

std::shared_ptr<const oa::Vault> open_vault(const TempDir& dir) {
  kovra_test::EnvGuard file("KOVRA_VAULT_FILE", (dir / "vault.json").string());
  return std::shared_ptr<const oa::Vault>(new oa::Vault(oa::Vault::open()));
}

// The two device-code services on one loopback server; each route answers
// with the reply its test scripts.
class DeviceFlowTest : public ::testing::Test {
 protected:
  DeviceFlowTest() {
    for (const char* path : {"/openai/usercode", "/openai/token", "/openai/oauth", "/gh/code",
                             "/gh/token", "/gh/user", "/gh/copilot"}) {
      const std::string p = path;
      const std::string method = p == "/gh/user" || p == "/gh/copilot" ? "GET" : "POST";
      server.on(method, p, [this, p](const HttpRequest& r) {
        std::function<HttpReply(const HttpRequest&)> f;
        {
          std::lock_guard lock(m);
          seen[p].push_back(r);
          f = routes[p];
        }
        return f ? f(r) : json_reply(500, Json::object());
      });
    }
    oa::Manager::Options options;
    options.settings.openai_client_id = "oa-client";
    options.settings.openai_device_code_url = server.url("/openai/usercode");
    options.settings.openai_device_token_url = server.url("/openai/token");
    options.settings.openai_token_url = server.url("/openai/oauth");
    options.settings.openai_redirect_uri = "https://auth.example/deviceauth/callback";
    options.settings.openai_verification_url = "https://auth.example/codex/device";
    options.settings.github_client_id = "gh-client";
    options.settings.github_device_code_url = server.url("/gh/code");
    options.settings.github_token_url = server.url("/gh/token");
    options.settings.github_verification_url = "https://gh.example/login/device";
    options.settings.github_user_url = server.url("/gh/user");
    options.settings.copilot_token_url = server.url("/gh/copilot");
    options.settings.copilot_api_domain = "copilot.example";
    options.http.timeout = std::chrono::milliseconds(1500);
    options.unix_now = [this] { return clock.load(); };
    manager = std::make_unique<oa::Manager>(options);
    vault = open_vault(dir);

    route("/gh/code", [](const HttpRequest&) {
      return json_reply(200, {{"device_code", "dc-1"},
                              {"user_code", "ABCD-1234"},
                              {"interval", 5},
                              {"expires_in", 900}});
    });
    route("/openai/usercode", [](const HttpRequest&) {
      return json_reply(200,
                        {{"device_auth_id", "da-1"}, {"user_code", "WXYZ"}, {"interval", "5"}});
    });
  }

  void route(const std::string& path, std::function<HttpReply(const HttpRequest&)> f) {
    std::lock_guard lock(m);
    routes[path] = std::move(f);
  }
  std::size_t hits(const std::string& path) {
    std::lock_guard lock(m);
    return seen[path].size();
  }
  HttpRequest last(const std::string& path) {
    std::lock_guard lock(m);
    return seen[path].back();
  }

  HttpServer server;
  std::mutex m;
  std::map<std::string, std::function<HttpReply(const HttpRequest&)>> routes;
  std::map<std::string, std::vector<HttpRequest>> seen;
  std::atomic<std::int64_t> clock{1'800'000'000};
  std::unique_ptr<oa::Manager> manager;
  TempDir dir;
  std::shared_ptr<const oa::Vault> vault;
};

// The outside services' hosts are build settings whose defaults are their
// public names; the client identifiers stay placeholders of the build.
TEST(OfficialServiceSettings, DefaultToThePublicHosts) {
  const oa::ServiceSettings& s = oa::service_settings();
  EXPECT_EQ(s.openai_device_code_url, "https://auth.openai.com/api/accounts/deviceauth/usercode");
  EXPECT_EQ(s.openai_token_url, "https://auth.openai.com/oauth/token");
  EXPECT_EQ(s.openai_verification_url, "https://auth.openai.com/codex/device");
  EXPECT_EQ(s.chatgpt_api_base, "https://chatgpt.com/backend-api/codex");
  EXPECT_EQ(s.github_device_code_url, "https://github.com/login/device/code");
  EXPECT_EQ(s.github_token_url, "https://github.com/login/oauth/access_token");
  EXPECT_EQ(s.github_user_url, "https://api.github.com/user");
  EXPECT_EQ(s.copilot_token_url, "https://api.github.com/copilot_internal/v2/token");
  EXPECT_EQ(s.copilot_api_domain, "githubcopilot.com");
  EXPECT_EQ(s.copilot_api_base, "https://api.githubcopilot.com");
}

TEST_F(DeviceFlowTest, StartAsksTheRightServiceAndBoundsTheTimes) {
  EXPECT_EQ(manager->start("openai").error().message(), "不支持的官方授权类型。");

  auto gh = manager->start("copilot");
  ASSERT_TRUE(gh.ok()) << gh.error().to_string();
  EXPECT_EQ(last("/gh/code").body, "client_id=gh-client&scope=read%3Auser");
  EXPECT_EQ(last("/gh/code").header("accept"), "application/json");
  EXPECT_EQ(gh->handle.size(), 32u);
  EXPECT_EQ(gh->handle.find_first_of("+/="), std::string::npos);
  EXPECT_EQ(gh->user_code, "ABCD-1234");
  EXPECT_EQ(gh->verification_url, "https://gh.example/login/device");
  EXPECT_EQ(gh->expires_at, clock + 900);
  EXPECT_EQ(
      gh->to_json().dump(),
      Json::parse(R"({"handle":")" + gh->handle +
                  R"(","kind":"copilot","user_code":"ABCD-1234","verification_url":)"
                  R"("https://gh.example/login/device","interval":5,"expires_at":1800000900})")
          .dump());

  auto oai = manager->start("codex");
  ASSERT_TRUE(oai.ok()) << oai.error().to_string();
  EXPECT_EQ(Json::parse(last("/openai/usercode").body), Json({{"client_id", "oa-client"}}));
  EXPECT_EQ(oai->interval, 5);

  struct Case {
    Json reply;
    std::int64_t interval;
    std::int64_t lifetime;
  };
  const Case cases[] = {
      {{{"device_code", "d"}, {"user_code", "u"}}, 5, 900},
      {{{"device_code", "d"}, {"user_code", "u"}, {"interval", 1}, {"expires_in", 10}}, 5, 30},
      {{{"device_code", "d"}, {"user_code", "u"}, {"interval", 100}, {"expires_in", 5000}},
       60,
       1800},
      {{{"device_code", "d"}, {"user_code", "u"}, {"interval", "7"}, {"expires_in", "600"}},
       7,
       600},
  };
  for (const Case& c : cases) {
    route("/gh/code", [&](const HttpRequest&) { return json_reply(200, c.reply); });
    oa::Manager::Options options;
    options.settings.github_device_code_url = server.url("/gh/code");
    options.unix_now = [this] { return clock.load(); };
    oa::Manager fresh(options);
    auto d = fresh.start("copilot");
    ASSERT_TRUE(d.ok()) << c.reply.dump();
    EXPECT_EQ(d->interval, c.interval) << c.reply.dump();
    EXPECT_EQ(d->expires_at - clock, c.lifetime) << c.reply.dump();
  }

  struct Failure {
    HttpReply reply;
    std::string message;
  };
  const Failure failures[] = {
      {json_reply(503, Json::object()), "设备授权启动失败（HTTP 503）。"},
      {json_reply(200, {{"device_code", "d"}}), "设备授权未返回用户码。"},
      {json_reply(200, {{"user_code", "u"}}), "设备授权未返回流程标识。"},
      {json_reply(200, {{"user_code", "u"}, {"device_code", 5}}), "设备授权未返回流程标识。"},
  };
  for (const Failure& f : failures) {
    route("/gh/code", [&](const HttpRequest&) { return f.reply; });
    auto d = manager->start("copilot");
    ASSERT_FALSE(d.ok());
    EXPECT_EQ(d.error().code(), ErrorCode::ConfigAmbiguous);
    EXPECT_EQ(d.error().message(), f.message);
  }
  oa::Manager::Options unreachable;
  unreachable.settings.github_device_code_url =
      "http://127.0.0.1:" + std::to_string(kovra_test::closed_port()) + "/gh/code";
  EXPECT_EQ(oa::Manager(unreachable).start("copilot").error().message(),
            "设备授权启动请求失败，请检查网络。");
}

TEST_F(DeviceFlowTest, AtMostFourPendingFlows) {
  std::vector<std::string> handles;
  for (int i = 0; i < 4; ++i) {
    auto d = manager->start(i % 2 == 0 ? "copilot" : "codex");
    ASSERT_TRUE(d.ok());
    handles.push_back(d->handle);
  }
  auto fifth = manager->start("copilot");
  ASSERT_FALSE(fifth.ok());
  EXPECT_EQ(fifth.error().message(), "设备授权流程过多，请取消旧流程后重试。");
  manager->cancel(handles[0]);
  manager->cancel("never-issued");
  EXPECT_TRUE(manager->start("copilot").ok());
  // Expired flows make room by themselves.
  clock += 900;
  EXPECT_TRUE(manager->start("copilot").ok());
  EXPECT_EQ(manager->pending(), 1u);
  EXPECT_EQ(manager->poll(*vault, handles[0]).error().message(), "授权流程已取消，请重新开始。");
}

TEST_F(DeviceFlowTest, GitHubFlowWaitsSlowsDownAndStoresTheAccount) {
  auto d = manager->start("copilot");
  ASSERT_TRUE(d.ok());
  // Before the first poll time the service is not asked.
  auto early = manager->poll(*vault, d->handle);
  ASSERT_TRUE(early.ok());
  EXPECT_FALSE(early->account);
  EXPECT_EQ(hits("/gh/token"), 0u);

  route("/gh/token", [](const HttpRequest&) {
    return json_reply(200, {{"error", "authorization_pending"}});
  });
  clock += 5;
  auto pending = manager->poll(*vault, d->handle);
  ASSERT_TRUE(pending.ok()) << pending.error().to_string();
  EXPECT_EQ(pending->interval, 5);
  EXPECT_EQ(last("/gh/token").body,
            "client_id=gh-client&device_code=dc-1&grant_type=urn%3Aietf%3Aparams%3Aoauth%3A"
            "grant-type%3Adevice_code");

  route("/gh/token", [](const HttpRequest&) { return json_reply(400, {{"error", "slow_down"}}); });
  clock += 5;
  auto slow = manager->poll(*vault, d->handle);
  ASSERT_TRUE(slow.ok());
  EXPECT_EQ(slow->interval, 10);
  clock += 5;  // not yet: the next poll time moved 10 s on
  EXPECT_TRUE(manager->poll(*vault, d->handle).ok());
  EXPECT_EQ(hits("/gh/token"), 2u);

  route("/gh/token", [](const HttpRequest&) {
    return json_reply(200, {{"access_token", "gho-secret"}, {"token_type", "bearer"}});
  });
  route("/gh/user", [](const HttpRequest&) {
    return json_reply(200, {{"id", 4242}, {"login", "octo"}});
  });
  route("/gh/copilot", [](const HttpRequest& r) {
    if (r.header("authorization") != "token gho-secret") return json_reply(401, Json::object());
    return json_reply(200, {{"token", "cop-secret"},
                            {"expires_at", 1'800'001'000},
                            {"endpoints", {{"api", "https://api.business.copilot.example/"}}}});
  });
  clock += 5;
  auto done = manager->poll(*vault, d->handle);
  ASSERT_TRUE(done.ok()) << done.error().to_string();
  ASSERT_TRUE(done->account);
  EXPECT_EQ(done->account->id, "official-copilot-4242");
  EXPECT_EQ(done->account->label, "octo");
  EXPECT_EQ(done->to_json().dump().find("secret"), std::string::npos);
  EXPECT_EQ(manager->poll(*vault, d->handle).error().message(), "授权流程已取消，请重新开始。");

  auto stored = oa::load(*vault);
  ASSERT_TRUE(stored.ok()) << stored.error().to_string();
  const oa::Account& a = stored->at("official-copilot-4242");
  EXPECT_EQ(a.access.view(), "gho-secret");
  ASSERT_TRUE(a.copilot);
  EXPECT_EQ(a.copilot->token.view(), "cop-secret");
  EXPECT_EQ(a.copilot->endpoint, "https://api.business.copilot.example");
  EXPECT_EQ(a.copilot->expires, 1'800'001'000);
}

TEST_F(DeviceFlowTest, GitHubRefusals) {
  struct Case {
    const char* name;
    HttpReply token;
    HttpReply copilot;
    std::string message;
  };
  const HttpReply granted = json_reply(200, {{"access_token", "gho"}});
  const HttpReply good_copilot =
      json_reply(200, {{"token", "t"}, {"endpoints", {{"api", "https://api.copilot.example"}}}});
  const Case cases[] = {
      {"denied", json_reply(400, {{"error", "access_denied"}}), good_copilot,
       "GitHub 授权被拒绝或已过期，请重新开始。"},
      {"expired token", json_reply(200, {{"error", "expired_token"}}), good_copilot,
       "GitHub 授权被拒绝或已过期，请重新开始。"},
      {"no subscription", granted, json_reply(403, Json::object()),
       "Copilot 订阅验证失败（HTTP 403），请检查账户订阅。"},
      {"no token", granted,
       json_reply(200, {{"endpoints", {{"api", "https://api.copilot.example"}}}}),
       "Copilot 响应缺少访问令牌。"},
      {"plain http", granted,
       json_reply(200, {{"token", "t"}, {"endpoints", {{"api", "http://api.copilot.example"}}}}),
       "Copilot API 地址无效。"},
      {"foreign host", granted,
       json_reply(200, {{"token", "t"}, {"endpoints", {{"api", "https://evilcopilot.example"}}}}),
       "Copilot 返回了不受支持的 API 地址。"},
  };
  route("/gh/user", [](const HttpRequest&) { return json_reply(200, {{"id", 1}}); });
  for (const Case& c : cases) {
    route("/gh/token", [&](const HttpRequest&) { return c.token; });
    route("/gh/copilot", [&](const HttpRequest&) { return c.copilot; });
    auto d = manager->start("copilot");
    ASSERT_TRUE(d.ok());
    clock += 5;
    auto p = manager->poll(*vault, d->handle);
    ASSERT_FALSE(p.ok()) << c.name;
    EXPECT_EQ(p.error().message(), c.message) << c.name;
    EXPECT_EQ(p.error().code(), ErrorCode::ConfigAmbiguous) << c.name;
  }
  route("/gh/token", [&](const HttpRequest&) { return granted; });
  route("/gh/user", [](const HttpRequest&) { return json_reply(200, {{"login", "x"}}); });
  auto d = manager->start("copilot");
  clock += 5;
  EXPECT_EQ(manager->poll(*vault, d->handle).error().message(), "GitHub 身份编号缺失。");
  auto stored = oa::load(*vault);
  ASSERT_TRUE(stored.ok());
  EXPECT_TRUE(stored->empty());
}

TEST_F(DeviceFlowTest, OpenAIFlowExchangesTheCodeOnce) {
  auto d = manager->start("codex");
  ASSERT_TRUE(d.ok());
  route("/openai/token", [](const HttpRequest&) { return json_reply(403, Json::object()); });
  clock += 5;
  EXPECT_FALSE(manager->poll(*vault, d->handle)->account);
  EXPECT_EQ(Json::parse(last("/openai/token").body),
            Json({{"device_auth_id", "da-1"}, {"user_code", "WXYZ"}}));
  route("/openai/token", [](const HttpRequest&) { return json_reply(429, Json::object()); });
  clock += 5;
  EXPECT_EQ(manager->poll(*vault, d->handle)->interval, 10);

  route("/openai/token", [](const HttpRequest&) {
    return json_reply(200, {{"authorization_code", "code-1"}, {"code_verifier", "ver-1"}});
  });
  const Json claims = {{"sub", "auth0|u1"},
                       {"email", "ann@example.com"},
                       {"https://api.openai.com/auth", {{"chatgpt_account_id", "ws-1"}}}};
  route("/openai/oauth", [&](const HttpRequest&) {
    return json_reply(200, {{"access_token", "at"},
                            {"refresh_token", "rt"},
                            {"id_token", jwt(claims)},
                            {"expires_in", 3600}});
  });
  clock += 10;
  auto done = manager->poll(*vault, d->handle);
  ASSERT_TRUE(done.ok()) << done.error().to_string();
  ASSERT_TRUE(done->account);
  EXPECT_EQ(done->account->id, "official-codex-" + kovra_core::digest::sha256_hex("auth0|u1:ws-1"));
  EXPECT_EQ(done->account->label, "ann@example.com");
  EXPECT_EQ(done->account->workspace, "ws-1");
  EXPECT_FALSE(done->account->imported);
  EXPECT_EQ(last("/openai/oauth").body,
            "grant_type=authorization_code&client_id=oa-client&code=code-1&code_verifier=ver-1&"
            "redirect_uri=https%3A%2F%2Fauth.example%2Fdeviceauth%2Fcallback");
  auto stored = oa::load(*vault);
  ASSERT_TRUE(stored.ok());
  EXPECT_EQ(stored->begin()->second.expires, clock + 3600);
}

TEST_F(DeviceFlowTest, AnExchangeOfUnknownOutcomeIsNeverReplayed) {
  route("/openai/token", [](const HttpRequest&) {
    return json_reply(200, {{"authorization_code", "code-1"}, {"code_verifier", "ver-1"}});
  });
  route("/openai/oauth", [](const HttpRequest&) {
    HttpReply r = json_reply(200, Json::object());
    r.delay = std::chrono::milliseconds(3000);  // past the client's time limit
    return r;
  });
  auto d = manager->start("codex");
  clock += 5;
  auto lost = manager->poll(*vault, d->handle);
  ASSERT_FALSE(lost.ok());
  EXPECT_EQ(lost.error().message(), "官方授权换取令牌请求失败，请重新授权。");
  for (int i = 0; i < 2; ++i) {
    clock += 60;
    auto again = manager->poll(*vault, d->handle);
    ASSERT_FALSE(again.ok());
    EXPECT_EQ(again.error().message(),
              "令牌换取结果未确认，请取消后重新授权；不会重放一次性授权码。");
  }
  EXPECT_EQ(hits("/openai/token"), 1u);
  EXPECT_EQ(hits("/openai/oauth"), 1u);

  // A refused exchange is a known outcome: the flow ends.
  route("/openai/oauth", [](const HttpRequest&) { return json_reply(400, Json::object()); });
  auto second = manager->start("codex");
  clock += 5;
  EXPECT_EQ(manager->poll(*vault, second->handle).error().message(),
            "官方授权换取令牌失败（HTTP 400），请重新授权。");
  EXPECT_EQ(manager->poll(*vault, second->handle).error().message(),
            "授权流程已取消，请重新开始。");

  // And a flow past its lifetime is dropped when polled.
  auto third = manager->start("copilot");
  clock += 901;
  EXPECT_EQ(manager->poll(*vault, third->handle).error().message(), "设备授权已过期，请重新开始。");
  EXPECT_EQ(manager->poll(*vault, third->handle).error().message(), "授权流程已取消，请重新开始。");
}

// ---- The store ---------------------------------------------------------------

oa::Account account(std::string id, std::string model = "") {
  oa::Account a;
  a.id = std::move(id);
  a.kind = "copilot";
  a.label = "l";
  a.access = SecretString(std::string_view("tok\"en"));
  a.model = std::move(model);
  a.updated = 1'700'000'000;
  return a;
}

TEST(OfficialStoreTest, RoundTripLimitAndDamage) {
  TempDir dir;
  auto vault = open_vault(dir);
  EXPECT_TRUE(oa::load(*vault)->empty());
  oa::Account first = account("official-copilot-1");
  first.copilot = oa::Copilot{SecretString(std::string_view("c")), "https://api.x", 5};
  first.refresh = SecretString(std::string_view("r"));
  ASSERT_TRUE(oa::store_account(*vault, std::move(first)).ok());
  // The chosen model survives a new sign-in of the same identity.
  std::map<std::string, oa::Account> all = std::move(oa::load(*vault)).value();
  all.at("official-copilot-1").model = "gpt-x";
  ASSERT_TRUE(oa::save(*vault, all).ok());
  auto again = oa::store_account(*vault, account("official-copilot-1", "ignored"));
  ASSERT_TRUE(again.ok());
  EXPECT_EQ(again->model, "gpt-x");
  auto loaded = oa::load(*vault);
  ASSERT_TRUE(loaded.ok());
  EXPECT_EQ(loaded->at("official-copilot-1").access.view(), "tok\"en");
  EXPECT_EQ(loaded->at("official-copilot-1").model, "gpt-x");

  for (int i = 2; i <= 30; ++i) {
    ASSERT_TRUE(oa::store_account(*vault, account("official-copilot-" + std::to_string(i))).ok());
  }
  auto full = oa::store_account(*vault, account("official-copilot-31"));
  ASSERT_FALSE(full.ok());
  EXPECT_EQ(full.error().message(), "最多保存 30 个官方账户。");
  EXPECT_TRUE(oa::store_account(*vault, account("official-copilot-7")).ok());
  auto views = oa::list(*vault);
  ASSERT_TRUE(views.ok());
  ASSERT_EQ(views->size(), 30u);
  EXPECT_EQ(views->front().id, "official-copilot-1");
  EXPECT_EQ(views->front().updated, "2023-11-14T22:13:20+00:00");

  for (const char* damaged :
       {"{", R"({"a":{"id":"b","kind":"copilot","label":"l","access":"t","expires":0}})",
        R"({"a":{"id":"a","kind":"copilot","label":"l","expires":0}})", "[]"}) {
    ASSERT_TRUE(vault->set(oa::kStoreEntry, damaged).ok());
    auto r = oa::load(*vault);
    ASSERT_FALSE(r.ok()) << damaged;
    EXPECT_EQ(r.error().message(), "官方账户 Vault 记录损坏，已保留现场。");
    EXPECT_EQ((*vault->get(oa::kStoreEntry))->view(), damaged);
  }
  std::string many = "{";
  for (int i = 0; i < 31; ++i) {
    if (i > 0) many += ",";
    many += R"("a)" + std::to_string(i) + R"(":{"id":"a)" + std::to_string(i) +
            R"(","kind":"copilot","label":"l","access":"t","expires":0})";
  }
  many += "}";
  ASSERT_TRUE(vault->set(oa::kStoreEntry, many).ok());
  EXPECT_EQ(oa::load(*vault).error().message(), "官方账户数量超限。");
}

TEST(OfficialStoreTest, ProfilesForTheProxy) {
  oa::AccountView codex{"official-codex-1", "codex", "ann", "ws", "t", "gpt-5", true};
  oa::AccountView copilot{"official-copilot-2", "copilot", "octo", std::nullopt, "t", "", false};
  oa::ServiceSettings s;
  s.chatgpt_api_base = "https://chat.example/api";
  s.copilot_api_base = "https://api.copilot.example";
  auto p = oa::profiles({codex, copilot}, s);
  ASSERT_EQ(p.size(), 2u);
  const auto& c = p.at("official-codex-1");
  EXPECT_EQ(c.agent, "codex");
  EXPECT_EQ(c.name, "ChatGPT 会员 · ann");
  EXPECT_EQ(c.api_format, "openai_responses");
  EXPECT_EQ(c.base_url, "https://chat.example/api");
  EXPECT_EQ(c.model, "gpt-5");
  EXPECT_EQ(c.masked_key, "官方账户授权");
  EXPECT_TRUE(c.vault_handle.empty());
  EXPECT_FALSE(c.platform.has_value());
  const auto& g = p.at("official-copilot-2");
  EXPECT_EQ(g.agent, "opencode");
  EXPECT_EQ(g.name, "GitHub Copilot · octo");
  EXPECT_EQ(g.api_format, "openai_chat");
}

// ---- Codex's login file ------------------------------------------------------

TEST(ReadCodexTest, ImportsOnlyAPlainChatGptLogin) {
  TempDir dir;
  const fs::path home = dir / "codex";
  fs::create_directories(home);
  kovra_test::EnvGuard codex_home("CODEX_HOME", home.string());
  const Json claims = {{"sub", "s-1"},
                       {"name", std::string(200, 'n')},
                       {"chatgpt_account_id", "w"},
                       {"exp", 1'900'000'000}};
  const Json tokens = {{"access_token", "a"}, {"refresh_token", "r"}, {"id_token", jwt(claims)}};
  auto write = [&](const Json& doc) { kovra_test::write_file(home / "auth.json", doc.dump()); };

  write({{"auth_mode", "chatgpt"}, {"OPENAI_API_KEY", nullptr}, {"tokens", tokens}});
  auto ok = oa::read_codex();
  ASSERT_TRUE(ok.ok()) << ok.error().to_string();
  EXPECT_TRUE(ok->imported);
  EXPECT_EQ(ok->id, "official-codex-" + kovra_core::digest::sha256_hex("s-1:w"));
  EXPECT_EQ(kovra_core::encoding::code_points(ok->label), 180u);
  EXPECT_EQ(ok->expires, 1'900'000'000);
  EXPECT_EQ(ok->refresh->view(), "r");

  struct Case {
    const char* name;
    Json doc;
    std::string message;
  };
  Json no_sub = claims;
  no_sub.erase("sub");
  const Case cases[] = {
      {"api key",
       {{"OPENAI_API_KEY", "sk-x"}, {"tokens", tokens}},
       "当前 Codex 不是明确的 ChatGPT 会员登录。"},
      {"api key mode",
       {{"auth_mode", "apikey"}, {"tokens", tokens}},
       "当前 Codex 不是明确的 ChatGPT 会员登录。"},
      {"no tokens", {{"auth_mode", "chatgpt"}}, "当前文件未包含会员登录凭据。"},
      {"no access",
       {{"tokens", {{"refresh_token", "r"}, {"id_token", "x"}}}},
       "官方授权缺少访问令牌。"},
      {"no refresh",
       {{"tokens", {{"access_token", "a"}, {"id_token", "x"}}}},
       "官方授权缺少刷新令牌。"},
      {"no identity",
       {{"tokens", {{"access_token", "a"}, {"refresh_token", "r"}}}},
       "官方授权缺少身份信息。"},
      {"no subject",
       {{"tokens", {{"access_token", "a"}, {"refresh_token", "r"}, {"id_token", jwt(no_sub)}}}},
       "官方身份缺少 subject。"},
  };
  for (const Case& c : cases) {
    write(c.doc);
    auto r = oa::read_codex();
    ASSERT_FALSE(r.ok()) << c.name;
    EXPECT_EQ(r.error().message(), c.message) << c.name;
  }
  kovra_test::write_file(home / "auth.json", "{not json");
  EXPECT_EQ(oa::read_codex().error().message(), "Codex 认证文件格式无效。");
  kovra_test::write_file(home / "auth.json", std::string((1u << 20) + 1, ' '));
  EXPECT_EQ(oa::read_codex().error().message(), "Codex 认证文件超过大小限制。");

  // Links anywhere on the path, and things that are not regular files.
  write({{"tokens", tokens}});
  const fs::path linked_home = dir / "linked";
  fs::create_directory_symlink(home, linked_home);
  {
    kovra_test::EnvGuard via_link("CODEX_HOME", linked_home.string());
    EXPECT_EQ(oa::read_codex().error().message(), "Codex 认证路径含符号链接，请使用设备授权。");
  }
  const fs::path other = dir / "other";
  fs::create_directories(other);
  fs::create_symlink(home / "auth.json", other / "auth.json");
  {
    kovra_test::EnvGuard file_link("CODEX_HOME", other.string());
    EXPECT_EQ(oa::read_codex().error().message(), "Codex 认证路径含符号链接，请使用设备授权。");
  }
  const fs::path folder = dir / "folder";
  fs::create_directories(folder / "auth.json");
  {
    kovra_test::EnvGuard not_file("CODEX_HOME", folder.string());
    EXPECT_EQ(oa::read_codex().error().message(), "Codex 认证文件不是受限大小的普通文件。");
  }
}

}  // namespace
