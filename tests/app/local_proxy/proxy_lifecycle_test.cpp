// The manager over the real application object: preparation from the saved
// providers, official accounts and secure store; start, save, detach, the
// stopped guard; official accounts and the login epoch through the proxy.
#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <functional>
#include <thread>

#include "app/local_proxy/config.h"
#include "app/local_proxy/manager.h"
#include "core/encoding.h"
#include "core/net/http.h"
#include "core/store/memory_store.h"
#include "core/store/settings.h"
#include "support/fs_faults.h"
#include "support/http_server.h"
#include "support/tokens.h"
#include "support/temp_dir.h"

namespace kovra_app::local_proxy {
namespace {

namespace fs = std::filesystem;
namespace http = kovra_core::http;
namespace oa = kovra_app::official_auth;
using kovra_test::HttpReply;
using kovra_test::HttpRequest;
using kovra_test::HttpServer;

Result<void> ok() { return {}; }

std::string jwt(const Json& claims) { return kovra_test::unsigned_jwt(claims); }

class ProxyLifecycleTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(kovra_core::settings::Settings::defaults().save());
    auto created = state::App::create();
    ASSERT_TRUE(created) << created.error().to_string();
    app_ = *created;
    port_ = kovra_test::closed_port();
    upstream_.on("POST", "/v1/chat/completions", [this](const HttpRequest& r) {
      last_ = r;
      HttpReply reply;
      reply.status = reply_status_;
      reply.headers = {{"content-type", "application/json"}};
      reply.body =
          R"({"id":"c","object":"chat.completion","created":1,"model":"m","choices":[{"index":0,)"
          R"("message":{"role":"assistant","content":"Hi"},"finish_reason":"stop"}],)"
          R"("usage":{"prompt_tokens":1,"completion_tokens":2}})";
      return reply;
    });
  }

  Manager::Options options() {
    Manager::Options o;
    o.http.use_system_proxy = false;
    o.credentials.settings.chatgpt_api_base = chatgpt_.url("/backend-api/codex");
    o.credentials.settings.copilot_api_domain = "copilot.example";
    o.credentials.settings.copilot_api_base = "https://api.copilot.example";
    o.credentials.unix_now = [] { return std::int64_t{1'800'000'000}; };
    return o;
  }

  // A saved provider for opencode on the fake upstream, with its key.
  void add_provider(const std::string& id, bool with_key = true,
                    std::optional<kovra_core::settings::PlatformBinding> platform = std::nullopt) {
    LocalProvider p;
    p.id = id;
    p.agent = "opencode";
    p.name = id;
    p.api_format = "openai_chat";
    p.base_url = upstream_.url("/v1");
    p.model = "m-" + id;
    p.vault_handle = "local-provider-key-" + id;
    p.platform = std::move(platform);
    ASSERT_TRUE(app_->update_settings([&](kovra_core::settings::Settings& s) { s.local_providers[id] = p; }));
    if (with_key) {
      ASSERT_TRUE(app_->vault->set(p.vault_handle, "sk-" + id));
    }
  }

  Config routes(std::map<std::string, std::vector<std::string>> r) {
    Config c;
    c.port = port_;
    c.routes = std::move(r);
    return c;
  }

  http::Response post(const std::string& path, const std::string& body, const std::string& token) {
    http::ClientOptions o;
    o.use_system_proxy = false;
    http::Client client(o);
    auto req = http::Request::post("http://127.0.0.1:" + std::to_string(port_) + path, body);
    req.headers.add("authorization", "Bearer " + token);
    auto res = client.send(req);
    EXPECT_TRUE(res) << res.error().message();
    return res ? *res : http::Response{};
  }

  std::string token() { return std::string((*app_->vault->get(kAccessTokenEntry))->view()); }

  static std::string message(const http::Response& res) {
    auto v = Json::parse(res.body, nullptr, false);
    return v.is_object() ? v["error"].value("message", "") : res.body;
  }

  kovra_test::TempDir dir_;
  kovra_test::EnvGuard codex_{"CODEX_HOME", (dir_ / "codex").string()};
  kovra_test::EnvGuard data_{"KOVRA_DATA_DIR", (dir_ / "data").string()};
  kovra_test::EnvGuard vault_file_{"KOVRA_VAULT_FILE", (dir_ / "vault.json").string()};
  std::shared_ptr<state::App> app_;
  HttpServer upstream_;
  HttpServer chatgpt_;
  HttpRequest last_;
  int reply_status_ = 200;
  std::uint16_t port_ = 0;
};

TEST_F(ProxyLifecycleTest, PreparesFromSavedProvidersAndTheStore) {
  Manager manager(options());
  add_provider("a");
  add_provider("nokey", false);

  auto empty = manager.prepare(*app_, routes({}));
  ASSERT_FALSE(empty);
  EXPECT_EQ(empty.error().message(), "请先保存至少一条客户端路由。");
  auto missing = manager.prepare(*app_, routes({{"opencode", {"a", "nokey"}}}));
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message(), "路由服务商的密钥缺失。");
  auto gone = manager.prepare(*app_, routes({{"opencode", {"zz"}}}));
  ASSERT_FALSE(gone);
  EXPECT_EQ(gone.error().message(), "路由服务商已被移除，请重新选择。");

  // The access token is made once and kept.
  auto first = manager.prepare(*app_, routes({{"opencode", {"a"}}}));
  ASSERT_TRUE(first) << first.error().message();
  const std::string made = (*first)->token;
  EXPECT_EQ(made.size(), 64u);
  EXPECT_EQ(made.find_first_not_of("0123456789abcdef"), std::string::npos);
  EXPECT_EQ((*first)->upstreams.at("a").secret, "sk-a");
  EXPECT_EQ((*first)->vault, app_->vault);
  auto second = manager.prepare(*app_, routes({{"opencode", {"a"}}}));
  EXPECT_EQ((*second)->token, made);
  ASSERT_TRUE(app_->vault->remove(kAccessTokenEntry));
  auto third = manager.prepare(*app_, routes({{"opencode", {"a"}}}));
  EXPECT_NE((*third)->token, made);
  EXPECT_EQ((*third)->token.size(), 64u);

  // An official account needs no key; one whose id a saved provider has
  // clashes.
  auto account = oa::from_codex({{"access_token", "t"},
                                 {"refresh_token", "r"},
                                 {"id_token", jwt({{"sub", "s"}, {"chatgpt_account_id", "w"}})}});
  ASSERT_TRUE(account);
  const std::string official = account->id;
  ASSERT_TRUE(oa::store_account(*app_->vault, std::move(account).value()));
  auto with_official = manager.prepare(*app_, routes({{"codex", {official}}}));
  ASSERT_TRUE(with_official) << with_official.error().message();
  EXPECT_TRUE((*with_official)->upstreams.at(official).official);
  EXPECT_EQ((*with_official)->upstreams.at(official).secret, "");
  add_provider(official);
  auto clash = route_profiles(*app_);
  ASSERT_FALSE(clash);
  EXPECT_EQ(clash.error().message(), "官方账户与本地服务商标识冲突。");
}

TEST_F(ProxyLifecycleTest, StartsSavesAndDetaches) {
  Manager manager(options());
  add_provider("a");
  add_provider("b");
  const fs::path file = local_proxy::path();

  // No stored configuration: the default has no routes, nothing starts.
  ASSERT_TRUE(manager.start(*app_));
  EXPECT_FALSE(manager.running());

  auto removed = manager.save(*app_, routes({{"opencode", {"gone"}}}));
  ASSERT_FALSE(removed);
  EXPECT_EQ(removed.error().message(), "路由服务商已被移除，请重新选择。");
  EXPECT_FALSE(fs::exists(file));

  Config both = routes({{"opencode", {"a"}}, {"gemini", {"b"}}});
  ASSERT_TRUE(manager.save(*app_, both));
  ASSERT_TRUE(manager.start(*app_));
  EXPECT_TRUE(manager.running());
  EXPECT_EQ(post("/opencode/v1/chat/completions", R"({"messages":[]})", token()).status, 200);

  // Saving while live is refused and leaves the file as it was.
  const std::string before = kovra_test::read_file(file);
  auto live = manager.save(*app_, routes({{"opencode", {"b"}}}));
  ASSERT_FALSE(live);
  EXPECT_EQ(live.error().message(), "请先停止代理，再修改路由或定价。");
  EXPECT_EQ(kovra_test::read_file(file), before);

  // Starting again swaps in fresh breakers.
  reply_status_ = 500;
  EXPECT_EQ(post("/opencode/v1/chat/completions", R"({"messages":[]})", token()).status, 500);
  EXPECT_EQ(manager.status()->circuits.at("a").consecutive_failures, 1u);
  ASSERT_TRUE(manager.start(*app_));
  EXPECT_EQ(manager.status()->circuits.at("a").consecutive_failures, 0u);
  EXPECT_EQ(post("/opencode/v1/chat/completions", R"({"messages":[]})", token()).status, 500);

  // Detaching one client keeps the others' breakers; a stale expectation
  // changes nothing.
  Config rest = routes({{"opencode", {"a"}}});
  auto stale = manager.detach_client("opencode", rest, ok);
  ASSERT_FALSE(stale);
  EXPECT_EQ(stale.error().message(), "其他客户端的代理配置已变化，请先检查后重试。");
  bool committed = false;
  ASSERT_TRUE(manager.detach_client("gemini", rest, [&] {
    committed = true;
    return ok();
  }));
  EXPECT_TRUE(committed);
  auto status = manager.status();
  ASSERT_TRUE(status);
  EXPECT_EQ(status->config.routes.size(), 1u);
  ASSERT_EQ(status->circuits.size(), 1u);
  EXPECT_EQ(status->circuits.at("a").consecutive_failures, 1u);

  // A failing commit step detaches nothing; the last client stops the proxy.
  auto failed = manager.detach_client("opencode", routes({}), [] {
    return Result<void>(KovraError(kovra_core::ErrorCode::Io, "disk"));
  });
  ASSERT_FALSE(failed);
  EXPECT_TRUE(manager.running());
  ASSERT_TRUE(manager.detach_client("opencode", routes({}), ok));
  EXPECT_FALSE(manager.running());
  // Stopped: only the step runs.
  committed = false;
  ASSERT_TRUE(manager.detach_client("opencode", routes({}), [&] {
    committed = true;
    return ok();
  }));
  EXPECT_TRUE(committed);
}

// A program that holds the proxy's port is sent the token by the tools
// routed there: the token is made anew when the port is found taken (once
// until the proxy listens again) and whenever the port changes, and the
// proxy refuses the old one.
TEST_F(ProxyLifecycleTest, TheTokenIsMadeAnewWhenThePortIsTakenOrChanged) {
  Manager manager(options());
  add_provider("a");
  const std::string path = "/opencode/v1/chat/completions";
  const std::string body = R"({"messages":[]})";
  ASSERT_TRUE(manager.save(*app_, routes({{"opencode", {"a"}}})));
  ASSERT_TRUE(manager.start(*app_));
  std::vector<std::string> sent{token()};
  EXPECT_EQ(post(path, body, sent.back()).status, 200);
  manager.stop();
  const struct {
    const char* what;
    std::function<void()> finds;  // that the port is taken
  } takings[] = {
      {"a start", [&] {
         auto refused = manager.start(*app_);
         ASSERT_FALSE(refused);
         EXPECT_EQ(refused.error().message(), "代理端口被占用或无法监听，请修改端口。");
       }},
      {"the status", [&] {
         auto status = manager.status(*app_);
         ASSERT_TRUE(status) << status.error().message();
         EXPECT_TRUE(status->port_taken);
       }},
  };
  for (const auto& t : takings) {
    SCOPED_TRACE(t.what);
    // Another program listens on the port now.
    kovra_test::PortHolder other(port_);
    ASSERT_TRUE(other.listening());
    t.finds();
    const auto made = token();
    EXPECT_NE(made, sent.back());
    // Not again while no tool has been sent it.
    t.finds();
    ASSERT_TRUE(manager.status(*app_));
    EXPECT_EQ(token(), made);
    other.release();
    ASSERT_TRUE(manager.start(*app_));
    for (const auto& old : sent) EXPECT_EQ(post(path, body, old).status, 401);
    EXPECT_EQ(post(path, body, made).status, 200);
    sent.push_back(made);
    manager.stop();
  }

  // Saved again on its port: the token stays. On another port: a new one.
  ASSERT_TRUE(manager.save(*app_, routes({{"opencode", {"a"}}})));
  EXPECT_EQ(token(), sent.back());
  port_ = kovra_test::closed_port();
  ASSERT_TRUE(manager.save(*app_, routes({{"opencode", {"a"}}})));
  EXPECT_NE(token(), sent.back());
  ASSERT_TRUE(manager.start(*app_));
  for (const auto& old : sent) EXPECT_EQ(post(path, body, old).status, 401);
  EXPECT_EQ(post(path, body, token()).status, 200);
}

// A move whose new token the secure store refuses (a locked keyring) or whose
// configuration cannot be written (a full disk) fails, and the proxy stays
// on its port with a token it takes.
TEST_F(ProxyLifecycleTest, AMoveThatCannotStoreItsTokenOrItsPortKeepsThePort) {
  using kovra_test::MemoryStore;
  kovra_test::EnvGuard no_file("KOVRA_VAULT_FILE", std::nullopt);
  auto store = std::make_shared<MemoryStore>();
  bool refuse_token = false;
  store->fault = [&](MemoryStore::Op op, std::string_view name) -> std::optional<MemoryStore::Fault> {
    if (!refuse_token || op != MemoryStore::Op::Set || name != kAccessTokenEntry) return std::nullopt;
    return MemoryStore::Fault{KovraError(kovra_core::ErrorCode::VaultUnavailable, "item store refused the write")};
  };
  kovra_core::vault::register_keychain([store] { return store; });
  struct Unregister {
    ~Unregister() { kovra_core::vault::register_keychain(nullptr); }
  } unregister;
  auto created = state::App::create();
  ASSERT_TRUE(created) << created.error().to_string();
  app_ = *created;
  ASSERT_EQ(app_->vault->backend(), kovra_core::vault::Vault::Backend::Keychain);
  add_provider("a");

  kovra_test::FailRenameTo full_disk("/config.json", false, ENOSPC);
  kovra_core::atomic::ScopedFsOps disk(full_disk);
  const struct {
    const char* fault;
    bool* arm;
    bool token_kept;
  } cases[] = {{"the store refuses the token", &refuse_token, true},
               {"the disk is full at config.json", &full_disk.armed, false}};
  Manager manager(options());
  for (const auto& c : cases) {
    SCOPED_TRACE(c.fault);
    port_ = kovra_test::closed_port();
    ASSERT_TRUE(manager.save(*app_, routes({{"opencode", {"a"}}})));
    const std::uint16_t port = port_;
    const std::string kept = token();

    port_ = kovra_test::closed_port();
    *c.arm = true;
    auto refused = manager.save(*app_, routes({{"opencode", {"a"}}}));
    *c.arm = false;
    ASSERT_FALSE(refused);
    EXPECT_EQ(config(manager.config_file())->port, port);
    if (c.token_kept) {
      EXPECT_EQ(token(), kept);
    }

    port_ = port;
    ASSERT_TRUE(manager.start(*app_));
    EXPECT_EQ(post("/opencode/v1/chat/completions", R"({"messages":[]})", token()).status, 200);
    manager.stop();
  }
}

// The official-account commands change the store while the proxy is held
// stopped: a start waits until their save is done.
TEST_F(ProxyLifecycleTest, StoppedGuardHoldsTheProxyUntilTheStepEnds) {
  Manager manager(options());
  add_provider("a");
  ASSERT_TRUE(manager.ensure_stopped());
  auto runtime = manager.prepare(*app_, routes({{"opencode", {"a"}}}));
  ASSERT_TRUE(runtime);

  std::atomic<bool> step_done{false};
  std::atomic<bool> calling{false};
  std::optional<bool> started_after_step;
  std::thread starter;
  ASSERT_TRUE(manager.while_stopped([&] {
    starter = std::thread([&] {
      calling = true;
      (void)manager.commit_mode(*runtime, [&] {
        started_after_step = step_done.load();
        return ok();
      });
    });
    while (!calling) std::this_thread::yield();
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    step_done = true;
    return ok();
  }));
  starter.join();
  EXPECT_EQ(started_after_step, true);
  EXPECT_TRUE(manager.running());

  auto refused = manager.while_stopped([] { return ok(); });
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(), "请先停止代理，再修改官方账户或模型。");
  EXPECT_EQ(manager.ensure_stopped().error().message(), "请先停止代理，再修改官方账户或模型。");
}

TEST_F(ProxyLifecycleTest, PlatformBoundProvidersStopWhenTheLoginMoves) {
  Manager::Options o = options();
  std::vector<std::string> checked;
  o.check_binding = [&](state::App&, const LocalProvider& p) -> Result<void> {
    checked.push_back(p.id);
    if (p.id == "moved") return KovraError(kovra_core::ErrorCode::ConfigAmbiguous, "线路已变更。");
    return {};
  };
  Manager manager(o);
  kovra_core::settings::PlatformBinding binding;
  binding.line_id = "l1";
  add_provider("bound", true, binding);
  add_provider("moved", true, binding);
  add_provider("plain");
  auto refused = manager.prepare(*app_, routes({{"opencode", {"moved"}}}));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(), "线路已变更。");

  ASSERT_TRUE(manager.activate(*app_, routes({{"opencode", {"bound"}}, {"claude", {"plain"}}})));
  EXPECT_EQ(checked, (std::vector<std::string>{"moved", "bound"}));
  EXPECT_EQ(post("/opencode/v1/chat/completions", R"({"messages":[]})", token()).status, 200);
  app_->login_epoch->fetch_add(1);
  auto after = post("/opencode/v1/chat/completions", R"({"messages":[]})", token());
  EXPECT_EQ(after.status, 401);
  EXPECT_EQ(message(after), "平台账户授权已变化，请重新应用接入配置。");
  // Providers without a binding are not affected.
  auto claude = post("/claude/v1/messages",
                     R"({"model":"x","max_tokens":5,"messages":[{"role":"user","content":"hi"}]})", token());
  EXPECT_EQ(claude.status, 200) << claude.body;
  manager.stop();
}

TEST_F(ProxyLifecycleTest, ChatGptMembershipThroughTheProxy) {
  HttpRequest seen;
  chatgpt_.on("POST", "/backend-api/codex/responses", [&](const HttpRequest& r) {
    seen = r;
    HttpReply reply;
    reply.headers = {{"content-type", "text/event-stream"}};
    reply.body =
        "data: {\"type\":\"response.completed\",\"response\":{\"id\":\"r1\",\"usage\":{\"input_tokens\":3,"
        "\"output_tokens\":4}}}\n\n";
    return reply;
  });
  Manager manager(options());
  auto account = oa::from_codex({{"access_token", "chat-token"},
                                 {"refresh_token", "r"},
                                 {"expires_in", 3600},
                                 {"id_token", jwt({{"sub", "s"}, {"chatgpt_account_id", "ws-9"}})}},
                                1'800'000'000);
  ASSERT_TRUE(account);
  const std::string id = account->id;
  ASSERT_TRUE(oa::store_account(*app_->vault, std::move(account).value()));
  ASSERT_TRUE(manager.activate(*app_, routes({{"codex", {id}}})));

  auto res = post("/codex/v1/responses", R"({"model":"x","stream":true,"input":"hi"})", token());
  ASSERT_EQ(res.status, 200) << res.body;
  EXPECT_NE(res.body.find("response.completed"), std::string::npos);
  EXPECT_EQ(seen.header("authorization"), "Bearer chat-token");
  EXPECT_EQ(seen.header("chatgpt-account-id"), "ws-9");
  EXPECT_EQ(seen.header("originator"), "codex_cli_rs");
  EXPECT_EQ(seen.header("version"), "0.159.0");
  EXPECT_EQ(seen.header("user-agent"), "codex_cli_rs/0.159.0");
  const auto body = Json::parse(seen.body);
  EXPECT_EQ(body["store"], false);
  EXPECT_EQ(body["instructions"], "");

  auto plain = post("/codex/v1/responses", R"({"model":"x","input":"hi"})", token());
  EXPECT_EQ(plain.status, 400);
  EXPECT_EQ(message(plain),
            "ChatGPT 会员目前仅支持原生 Responses 流式端点，请选择 Codex 原生请求或其他 API 服务商。");
  // The account removed meanwhile: the credential step answers.
  ASSERT_TRUE(oa::save(*app_->vault, {}));
  auto removed = post("/codex/v1/responses", R"({"model":"x","stream":true,"input":"hi"})", token());
  EXPECT_EQ(removed.status, 502);
  EXPECT_EQ(message(removed), "官方账户已移除，请重新授权。");
  manager.stop();
}

}  // namespace
}  // namespace kovra_app::local_proxy
