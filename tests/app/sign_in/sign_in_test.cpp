#include "app/sign_in/sign_in.h"

#include <future>
#include <set>
#include <thread>

#include <gtest/gtest.h>

#include "auth/token.h"
#include "support/http_server.h"
#include "support/temp_dir.h"

namespace {

namespace state = kovra_app::state;
namespace session = kovra_auth::session;
namespace http = kovra_core::http;
using kovra_core::ErrorCode;
using kovra_core::SecretString;
using kovra_test::HttpReply;
using kovra_test::HttpRequest;
using kovra_test::HttpServer;
using kovra_test::TempDir;

std::shared_ptr<const session::Vault> file_vault(const TempDir& dir) {
  kovra_test::EnvGuard file("KOVRA_VAULT_FILE", (dir / "vault.json").string());
  return std::shared_ptr<const session::Vault>(new session::Vault(session::Vault::open()));
}

session::Session make_session(std::string refresh) {
  session::Session s;
  s.refresh_token = SecretString(std::string_view(refresh));
  s.sub = "u";
  s.family_started_at = 1;
  return s;
}

TEST(LoginGateTest, InvalidationEndsWaitingAndPendingSignIns) {
  auto epoch = std::make_shared<std::atomic<std::uint64_t>>(7);
  state::LoginGate gate(epoch);
  const std::uint64_t generation = gate.current();
  EXPECT_TRUE(gate.ensure_current(generation).ok());

  auto waiting =
      kovra_auth::flow::AuthFlow::start({"i", "c", "http://127.0.0.1:1/a", "t", "j", {}});
  auto pending =
      kovra_auth::flow::AuthFlow::start({"i", "c", "http://127.0.0.1:1/a", "t", "j", {}});
  ASSERT_TRUE(waiting.ok() && pending.ok());
  const std::uint16_t pending_port = pending->port();
  gate.store({generation, std::move(pending).value(), std::string("hk")});

  kovra_core::runtime::CancelToken wake = gate.wake_token();
  auto finished = std::async(std::launch::async, [&] {
    return std::move(waiting).value().finish(http::Client(), {std::chrono::seconds(30), &wake});
  });
  int cleared = 0;
  gate.invalidate([&] { ++cleared; });
  auto result = finished.get();
  ASSERT_FALSE(result.ok());
  EXPECT_EQ(result.error().code(), ErrorCode::SessionExpired);
  EXPECT_EQ(result.error().message(), "login was cancelled or replaced");
  EXPECT_EQ(cleared, 1);
  EXPECT_EQ(epoch->load(), 8u);
  EXPECT_FALSE(gate.take().has_value());
  auto stale = gate.ensure_current(generation);
  ASSERT_FALSE(stale.ok());
  EXPECT_EQ(stale.error().message(), "login was cancelled or replaced");
  // The dropped flow's listener is gone.
  auto probe = http::Client().send(
      http::Request::get("http://127.0.0.1:" + std::to_string(pending_port) + "/oauth/callback"));
  EXPECT_FALSE(probe.ok());
  // Nothing pending still moves the generation on.
  gate.invalidate(nullptr);
  EXPECT_EQ(gate.current(), 9u);
}

TEST(SessionSlotTest, ConcurrentFirstCallersShareOneManager) {
  TempDir dir;
  auto vault = file_vault(dir);
  state::SessionSlot slot;
  std::atomic<int> made{0};
  std::atomic<bool> fail{true};
  auto create = [&]() -> kovra_core::Result<state::SessionSlot::ManagerPtr> {
    ++made;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    if (fail) return kovra_core::KovraError(ErrorCode::NetworkUnreachable, "discovery down");
    return session::SessionManager::create(vault, "http://127.0.0.1:1/connect/token", "c");
  };
  EXPECT_FALSE(slot.get_or_create(create).ok());
  EXPECT_EQ(slot.get(), nullptr);
  fail = false;
  made = 0;
  std::vector<std::future<state::SessionSlot::ManagerPtr>> callers;
  for (int i = 0; i < 8; ++i) {
    callers.push_back(
        std::async(std::launch::async, [&] { return slot.get_or_create(create).value(); }));
  }
  std::set<session::SessionManager*> seen;
  for (auto& c : callers) seen.insert(c.get().get());
  EXPECT_EQ(made, 1);
  EXPECT_EQ(seen.size(), 1u);
}

// A token endpoint and a revocation endpoint on loopback.
struct Issuer {
  HttpServer server;
  std::mutex m;
  std::vector<std::string> revoked;
  std::promise<void> revoke_seen;
  std::chrono::milliseconds refresh_delay{0};

  Issuer() {
    server.on("POST", "/connect/token", [this](const HttpRequest&) {
      HttpReply r;
      r.delay = refresh_delay;
      r.body =
          R"({"access_token":"at-2","token_type":"Bearer","expires_in":3600,"refresh_token":"rt-2"})";
      return r;
    });
    server.on("POST", "/connect/revoke", [this](const HttpRequest& r) {
      std::lock_guard lock(m);
      revoked.push_back(r.body);
      revoke_seen.set_value();
      return HttpReply{};
    });
  }
};

TEST(SignOutTest, WaitsForARunningRefreshThenRevokes) {
  TempDir dir;
  auto vault = file_vault(dir);
  Issuer issuer;
  issuer.refresh_delay = std::chrono::milliseconds(300);
  state::SessionSlot slot;
  std::atomic<std::int64_t> now{1'000};
  session::SessionManager::Options options;
  options.time.unix_now = [&] { return now.load(); };
  auto manager = slot.get_or_create([&] {
    return session::SessionManager::create(vault, issuer.server.url("/connect/token"), "client",
                                           options);
  });
  ASSERT_TRUE(manager.ok());
  ASSERT_TRUE((*manager)
                  ->commit_login_inner(make_session("rt-1"), SecretString(std::string_view("at-1")),
                                       10, std::nullopt)
                  .ok());
  now += 20;
  auto refreshing = std::async(std::launch::async, [&] { return (*manager)->access_token(); });
  std::this_thread::sleep_for(std::chrono::milliseconds(100));

  std::vector<bool> events;
  std::vector<std::string> revocation_routes;
  state::SignOut s;
  s.sessions = &slot;
  s.vault = vault.get();
  s.auth_changed = [&](bool signed_in) {
    // The stored session is gone before the page hears of it.
    EXPECT_FALSE(vault->get(session::kSessionEntry)->has_value());
    events.push_back(signed_in);
  };
  s.revocation_endpoint = [&](const session::Session& taken) -> std::optional<std::string> {
    revocation_routes.push_back(taken.account_route.value_or("main"));
    return issuer.server.url("/connect/revoke");
  };
  s.client_id = "client";
  std::vector<std::thread> spawned;
  s.spawn = [&](std::function<void()> task) { spawned.emplace_back(std::move(task)); };
  ASSERT_TRUE(state::sign_out_session(s).ok());
  EXPECT_TRUE(refreshing.get().ok());
  ASSERT_EQ(issuer.revoke_seen.get_future().wait_for(std::chrono::seconds(10)),
            std::future_status::ready);
  for (auto& t : spawned) t.join();
  EXPECT_EQ(events, std::vector<bool>{false});
  EXPECT_EQ(revocation_routes, std::vector<std::string>{"main"});
  // The refresh token that the refresh had just stored is the one revoked.
  EXPECT_EQ(issuer.revoked, std::vector<std::string>{"client_id=client&token=rt-2"});
  for (auto entry : {session::kSessionEntry, session::kRefreshPendingEntry}) {
    EXPECT_FALSE(vault->get(entry)->has_value()) << entry;
  }
  auto after = state::access_token([&] { return manager; }, [&](bool b) { events.push_back(b); });
  ASSERT_FALSE(after.ok());
  EXPECT_EQ(after.error().code(), ErrorCode::SessionExpired);
  EXPECT_EQ(events, (std::vector<bool>{false, false}));
}

TEST(SignOutTest, WithoutAManagerAndWithoutADocument) {
  TempDir dir;
  auto vault = file_vault(dir);
  ASSERT_TRUE(
      vault->set(session::kSessionEntry, session::write_session(make_session("rt")).view()).ok());
  ASSERT_TRUE(vault->set(session::kRefreshPendingEntry, "marker").ok());
  state::SessionSlot slot;
  int events = 0;
  int spawned = 0;
  state::SignOut s;
  s.sessions = &slot;
  s.vault = vault.get();
  s.auth_changed = [&](bool) { ++events; };
  s.revocation_endpoint = [](const session::Session&) { return std::nullopt; };
  s.spawn = [&](std::function<void()>) { ++spawned; };
  ASSERT_TRUE(state::sign_out_session(s).ok());
  EXPECT_EQ(events, 1);
  EXPECT_EQ(spawned, 0);
  EXPECT_FALSE(vault->get(session::kSessionEntry)->has_value());
  // This path leaves the marker: only a manager clears it.
  EXPECT_TRUE(vault->get(session::kRefreshPendingEntry)->has_value());
  // Signed out already: still an event, nothing to revoke.
  ASSERT_TRUE(state::sign_out_session(s).ok());
  EXPECT_EQ(events, 2);
}

HttpReply reply(int status, std::string body, std::string type = "application/json") {
  HttpReply r;
  r.status = status;
  r.body = std::move(body);
  r.headers = {{"Content-Type", type}};
  return r;
}

TEST(DiscoveryReplyTest, ChecksBeforeParsing) {
  HttpServer server;
  struct Case {
    HttpReply reply;
    std::optional<ErrorCode> code;  // none: the body is handed on
    std::string message;
  };
  const Case cases[] = {
      {reply(200, R"({"issuer":"x"})"), std::nullopt, ""},
      {reply(503, "down"), ErrorCode::NetworkUnreachable,
       "discovery endpoint unavailable (HTTP 503)"},
      {reply(502, ""), ErrorCode::NetworkUnreachable, "discovery endpoint unavailable (HTTP 502)"},
      {reply(404, ""), ErrorCode::OidcDisabled,
       "PLATFORM_OIDC_ENABLED is false on this deployment"},
      {reply(404, "{}"), std::nullopt, ""},
      {reply(200, "{}", "text/html; charset=utf-8"), ErrorCode::CaptivePortalSuspected,
       "discovery returned HTML"},
      {reply(200, "<html>"), ErrorCode::CaptivePortalSuspected, "discovery returned HTML"},
      {reply(200, " <html>"), std::nullopt, ""},
      {reply(401, "{}", "TEXT/HTML"), std::nullopt, ""},
  };
  http::Client client;
  for (const Case& c : cases) {
    server.on("GET", "/.well-known/openid-configuration",
              [&](const HttpRequest&) { return c.reply; });
    auto r = state::discovery_reply(client, server.url("/.well-known/openid-configuration"));
    if (!c.code) {
      ASSERT_TRUE(r.ok()) << c.reply.body;
      EXPECT_EQ(*r, c.reply.body);
    } else {
      ASSERT_FALSE(r.ok()) << c.reply.body;
      EXPECT_EQ(r.error().code(), *c.code);
      EXPECT_EQ(r.error().message(), c.message);
    }
  }
  auto down = state::discovery_reply(
      client, "http://127.0.0.1:" + std::to_string(kovra_test::closed_port()) + "/x");
  EXPECT_EQ(down.error().code(), ErrorCode::NetworkUnreachable);
}

TEST(DiscoveryReplyTest, BackupEntryIsBounded) {
  HttpServer server;
  const std::string base = "http://127.0.0.1:" + std::to_string(server.port());
  auto with = [&](HttpReply r) {
    server.on("GET", "/.well-known/openid-configuration", [r](const HttpRequest&) { return r; });
    return state::backup_discovery_reply(base);
  };
  EXPECT_TRUE(with(reply(200, std::string(65'536, ' '))).ok());
  auto declared = with(reply(200, std::string(65'537, ' ')));
  EXPECT_EQ(declared.error().code(), ErrorCode::IssuerRejected);
  EXPECT_EQ(declared.error().message(), "备用登录入口的授权配置不可用。");
  HttpReply streamed;
  streamed.chunks = {{std::chrono::milliseconds(0), std::string(40'000, ' ')},
                     {std::chrono::milliseconds(0), std::string(30'000, ' ')}};
  EXPECT_EQ(with(streamed).error().message(), "备用授权配置过大。");
  EXPECT_EQ(with(reply(500, "{}")).error().message(), "备用登录入口的授权配置不可用。");
  auto down = state::backup_discovery_reply("http://127.0.0.1:" +
                                            std::to_string(kovra_test::closed_port()));
  EXPECT_EQ(down.error().code(), ErrorCode::NetworkUnreachable);
  EXPECT_EQ(down.error().message(), "备用登录入口不可用。");
  // No User-Agent of its own.
  server.on("GET", "/.well-known/openid-configuration", [](const HttpRequest& r) {
    return reply(200, r.header("user-agent").value_or("none"));
  });
  EXPECT_EQ(*state::backup_discovery_reply(base), "none");
}

}  // namespace
