// The application object's sign-in as its callers use it: the session
// manager made once from discovery (with the backup entry of a login route),
// the access token and a lost session, sign-out with its revocation,
// announcements read with the account's token, and a balance query.
#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <future>
#include <thread>

#include "app/state.h"
#include "auth/flow.h"
#include "auth/session.h"
#include "auth/token.h"
#include "core/site/build_settings.h"
#include "core/formats/json.h"
#include "core/net/url.h"
#include "support/child_process.h"
#include "support/http_server.h"
#include "support/temp_dir.h"

namespace {

namespace fs = std::filesystem;
namespace session = kovra_auth::session;
using kovra_app::state::App;
using kovra_app::state::AppOptions;
using kovra_core::ErrorCode;
using kovra_test::HttpReply;
using kovra_test::HttpRequest;
using Json = kovra_core::json::Json;

// The data text is pasted in as it stands, without quoting, so the caller must pass complete JSON
// such as an array or an object.
std::string envelope(const std::string& data) {
  return R"({"success":true,"message":"","data":)" + data + "}";
}

// The content type is set to JSON whatever the body holds. A test that needs another type replaces
// the headers on the returned reply.
HttpReply json_reply(std::string body, int status = 200) {
  HttpReply r;
  r.status = status;
  r.headers = {{"Content-Type", "application/json"}};
  r.body = std::move(body);
  return r;
}

// The issuer and the base of the endpoints are separate arguments, so a test can name one host as
// issuer and place the endpoints on another. That is how the mismatch cases below are built.
std::string discovery_json(const std::string& issuer, const std::string& endpoints) {
  return Json{{"issuer", issuer},
              {"authorization_endpoint", endpoints + "/connect/authorize"},
              {"token_endpoint", endpoints + "/connect/token"},
              {"jwks_uri", endpoints + "/connect/jwks.json"},
              {"revocation_endpoint", endpoints + "/connect/revoke"},
              {"scopes_supported", {"openid", "profile", "offline_access"}},
              {"code_challenge_methods_supported", {"S256"}}}
      .dump();
}

// Writes a session in the stored form that start-up reads. The default token "rt-1" is the one the
// token and revocation handlers look for in request bodies, so changing it here means changing
// those checks too.
std::string session_text(std::optional<std::string> route = std::nullopt,
                         std::string refresh = "rt-1") {
  session::Session s;
  s.refresh_token = kovra_core::SecretString(std::string_view(refresh));
  s.sub = "u-1";
  s.scopes = {"openid"};
  s.family_started_at = 1'700'000'000;
  s.username = "alice";
  s.account_route = std::move(route);
  return std::string(session::write_session(s).view());
}

// A data directory of its own, a file store, and the clocks the test moves.
class AppSignInTest : public ::testing::Test {
 protected:
  // Both variables are set before a test body runs, so settings and vault land in the temporary
  // directory. The initialisers read dir_, which therefore has to be declared ahead of the two
  // guards.
  AppSignInTest()
      : data_("KOVRA_DATA_DIR", dir_.path().string()),
        vault_file_("KOVRA_VAULT_FILE", (dir_ / "vault.json").string()) {}

  // Saves to disk, not into a running application, so it has to come before start() for the values
  // to be picked up.
  void prepare_settings(const std::string& issuer, const std::string& client_id = "desktop") {
    auto s = kovra_core::settings::Settings::defaults();
    s.issuer = issuer;
    s.client_id = client_id;
    ASSERT_TRUE(s.save().ok());
  }
  // Opens the vault afresh on each call and so works on the file that the application also uses. A
  // failed ASSERT here ends only this helper; the calling test runs on with the failure recorded.
  static void store(std::string_view name, const std::string& text) {
    ASSERT_TRUE(kovra_core::vault::Vault::open().set(name, text).ok());
  }
  // A read that fails counts as not stored, the same as a name that is absent.
  static bool stored(std::string_view name) {
    auto v = kovra_core::vault::Vault::open().get(name);
    return v.ok() && v->has_value();
  }
  // The options hold a pointer to clock_ and a callback that captures the fixture, so an App made
  // from them must not be used after the fixture is gone.
  AppOptions options() {
    AppOptions o;
    o.clock = &clock_;
    // Wall time and monotonic time are driven apart: now_ moves only when a test adds to it, and
    // clock_ only when a test advances it. Nothing here expires by real time passing.
    o.sign_in.session_time.unix_now = [this] { return now_.load(); };
    o.sign_in.session_time.monotonic = &clock_;
    // Revocations run before logout() returns, so the test can see them.
    o.sign_in.spawn_detached = [](std::function<void()> work) { work(); };
    return o;
  }
  // Returns null after recording the failure, which is why callers check the pointer with
  // ASSERT_TRUE before they use it.
  std::shared_ptr<App> start(AppOptions o) {
    auto app = App::create(std::move(o));
    EXPECT_TRUE(app.ok()) << app.error().to_string();
    return app.ok() ? *app : nullptr;
  }
  // The kinds of the events received so far, with "signed_in" where present.
  static std::vector<std::string> drain(kovra_app::EventReceiver& rx) {
    std::vector<std::string> out;
    for (;;) {
      auto got = rx.try_recv();
      // Stops at the first answer that is not a value. That is normally an empty channel, but a
      // lag report would end the list as well.
      if (got.status != kovra_core::runtime::RecvStatus::Value) break;
      out.push_back(kovra_app::event_text(*got.value));
    }
    return out;
  }

  // Members are destroyed in reverse order, so the environment guards go first and the directory
  // they point into goes last.
  kovra_test::TempDir dir_;
  kovra_test::EnvGuard data_;
  kovra_test::EnvGuard vault_file_;
  kovra_core::runtime::ManualClock clock_;
  // Atomic because the time callback may run on the threads that the concurrent tests start, while
  // the test body changes the value.
  std::atomic<std::int64_t> now_{1'800'000'000};
};

// ---- Discovery, the manager and the token against a stand-in issuer -------

class LoopbackIssuerTest : public AppSignInTest {
 protected:
  LoopbackIssuerTest() {
    // The port is known only once the server exists, so the issuer is taken from it here and then
    // saved as the settings' issuer. Every test of this fixture therefore starts with settings
    // that point at its own server.
    issuer_ = server_.url("/");
    issuer_.pop_back();  // "http://127.0.0.1:PORT"
    prepare_settings(issuer_);
  }
  // Only the issuer named inside the document varies; the endpoints stay on this server. The
  // string is captured by value because the handler outlives the call.
  void serve_discovery(std::string issuer_field) {
    server_.on("GET", "/.well-known/openid-configuration",
               [this, issuer_field](const HttpRequest&) {
                 return json_reply(discovery_json(issuer_field, issuer_));
               });
  }

  kovra_test::HttpServer server_;
  std::string issuer_;
};

// Every refusal has to leave both the discovery cache and the session manager empty. One App
// serves all the cases, so a refusal that was remembered would show up as the wrong error in the
// next case.
TEST_F(LoopbackIssuerTest, DiscoveryRepliesThatAreRefused) {
  struct Case {
    const char* name;
    HttpReply reply;
    ErrorCode code;
    std::string message;
  };
  // The first reply claims to be JSON but has an HTML body; the second declares HTML in its type,
  // with a charset after it and a blank before the tag. Both must be taken for a captive portal,
  // not for a malformed document.
  HttpReply html = json_reply("<html>login</html>");
  HttpReply html_type = json_reply(" <html>");
  html_type.headers = {{"Content-Type", "text/html; charset=utf-8"}};
  const std::vector<Case> cases = {
      {"503", json_reply("", 503), ErrorCode::NetworkUnreachable,
       "discovery endpoint unavailable (HTTP 503)"},
      {"empty 404", json_reply("", 404), ErrorCode::OidcDisabled,
       "PLATFORM_OIDC_ENABLED is false on this deployment"},
      {"html body", html, ErrorCode::CaptivePortalSuspected, "discovery returned HTML"},
      {"html type", html_type, ErrorCode::CaptivePortalSuspected, "discovery returned HTML"},
      {"other issuer", json_reply(discovery_json("https://elsewhere.example", "https://x")),
       ErrorCode::IssuerRejected, "discovery issuer does not match the pinned issuer"},
      // Tokens would travel in the clear to a host that is not this machine.
      {"plain http endpoints", json_reply(discovery_json(issuer_, "http://idp.example")),
       ErrorCode::IssuerRejected, "discovery token_endpoint must be https"},
  };
  auto app = start(options());
  ASSERT_TRUE(app);
  for (const Case& c : cases) {
    // Registering the same path again replaces the previous reply, and each case depends on that.
    // The reply is copied into the handler.
    server_.on("GET", "/.well-known/openid-configuration",
               [reply = c.reply](const HttpRequest&) { return reply; });
    auto got = app->sessions();
    ASSERT_FALSE(got.ok()) << c.name;
    EXPECT_EQ(got.error().code(), c.code) << c.name;
    EXPECT_EQ(got.error().message(), c.message) << c.name;
    EXPECT_FALSE(app->discovery_cache.read()->has_value()) << c.name;
    EXPECT_EQ(app->session_manager.get(), nullptr) << c.name;
  }
  // The main route has no backup entry: the issuer's error stands.
  server_.on("GET", "/.well-known/openid-configuration",
             [](const HttpRequest&) { return json_reply("", 502); });
  // The issuer asked for here is the loopback server and not the built-in one, so naming the route
  // "hk" does not bring in another entry and the 502 comes back unchanged.
  EXPECT_EQ(app->discovery_with_backup(issuer_, "hk").error().message(),
            "discovery endpoint unavailable (HTTP 502)");
}

// Follows one App from its first caller to cached announcements and counts the requests on the
// way. The counts are the point: concurrent callers must share work, not repeat it.
TEST_F(LoopbackIssuerTest, OneManagerFromOneDiscoveryThenTheTokenIsRefreshedOnce) {
  // An issuer written with a trailing "/" in its document is still the issuer.
  serve_discovery(issuer_ + "/");
  std::atomic<int> refreshes{0};
  // The checks inside the handler prove that the refresh token came from the stored session. The
  // reply hands out "rt-2", so a second refresh would fail the check for "rt-1" as well as the
  // count.
  server_.on("POST", "/connect/token", [&](const HttpRequest& r) {
    ++refreshes;
    EXPECT_NE(r.body.find("grant_type=refresh_token"), std::string::npos);
    EXPECT_NE(r.body.find("refresh_token=rt-1"), std::string::npos);
    return json_reply(
        R"({"access_token":"at-1","token_type":"Bearer","expires_in":3600,"refresh_token":"rt-2"})");
  });
  server_.on("GET", "/api/app-account/announcements", [](const HttpRequest& r) {
    // Any token other than the refreshed one gets a 401, so a list that arrives proves the
    // account's current access token was sent.
    if (r.header("authorization") != "Bearer at-1") return json_reply("", 401);
    return json_reply(envelope(R"([{"id":"A","title":"a","content":"x"},
                                   {"id":"B","title":"b","content":"x"},
                                   {"id":"C","title":"c","content":"x"}])"));
  });
  store("oidc-session", session_text());
  auto app = start(options());
  ASSERT_TRUE(app);

  // Concurrent first callers share one manager made from one discovery.
  std::vector<std::future<kovra_core::Result<std::shared_ptr<session::SessionManager>>>> calls;
  // std::launch::async gives each call its own thread; with the default policy the calls could be
  // deferred and run one after the other in get().
  for (int i = 0; i < 8; ++i) {
    calls.push_back(std::async(std::launch::async, [&] { return app->sessions(); }));
  }
  std::shared_ptr<session::SessionManager> first;
  for (auto& c : calls) {
    auto m = c.get();
    ASSERT_TRUE(m.ok()) << m.error().to_string();
    if (!first) first = *m;
    // Compares addresses, not contents: all eight callers must hold the very same manager. Two
    // managers could each spend the same refresh token.
    EXPECT_EQ(m->get(), first.get());
  }
  EXPECT_EQ(server_.count("/.well-known/openid-configuration"), 1u);
  // The endpoint is built on the issuer without the trailing "/", which shows that the document's
  // spelling was accepted and did not leak into the address.
  EXPECT_EQ(first->token_endpoint(), issuer_ + "/connect/token");

  // 16 callers with no token in memory: one refresh request.
  std::vector<std::future<kovra_core::Result<kovra_core::SecretString>>> tokens;
  for (int i = 0; i < 16; ++i) {
    tokens.push_back(std::async(std::launch::async, [&] { return app->access_token(); }));
  }
  for (auto& t : tokens) {
    auto v = t.get();
    ASSERT_TRUE(v.ok()) << v.error().to_string();
    EXPECT_EQ(v->view(), "at-1");
  }
  // The provider replaces the refresh token on use, so 16 callers sending "rt-1" separately would
  // leave all but one with a spent token. One refresh has to serve them all.
  EXPECT_EQ(refreshes.load(), 1);

  // Announcements read with that token: the first read of a new account
  // leaves only the first one unread; acknowledging it clears the list.
  auto view = app->read_announcements();
  ASSERT_TRUE(view.ok()) << view.error().to_string();
  // The server lists A, B and C, yet only A is unread: on an account's first read the rest of the
  // list counts as already seen.
  EXPECT_EQ(view->unread_ids, std::vector<std::string>{"A"});
  // The scope handed back is the one the view was read under. A different scope is refused below,
  // so an acknowledgement made for one account cannot be booked on another.
  auto acked = app->acknowledge_announcements(view->scope, {"A"});
  ASSERT_TRUE(acked.ok()) << acked.error().to_string();
  EXPECT_TRUE(acked->unread_ids.empty());
  EXPECT_EQ(app->acknowledge_announcements("other-scope", {"A"}).error().message(),
            "账户已变化，请重新读取公告");
  // Within 30 s the list comes from memory.
  ASSERT_TRUE(app->read_announcements().ok());
  // The single request covers the first read, the acknowledgement and the second read. The manual
  // clock is never advanced in this test, so the 30 s cannot run out.
  EXPECT_EQ(server_.count("/api/app-account/announcements"), 1u);
}

// An invalid_grant answer is final: the stored session is removed together with the refresh
// marker, and the page receives exactly one sign-out event.
TEST_F(LoopbackIssuerTest, ARefusedRefreshSignsOutAndTellsThePage) {
  serve_discovery(issuer_);
  server_.on("POST", "/connect/token", [](const HttpRequest&) {
    return json_reply(R"({"error":"invalid_grant","error_description":"used"})", 400);
  });
  store("oidc-session", session_text());
  auto app = start(options());
  ASSERT_TRUE(app);
  // Subscribed before the token is asked for, because a receiver sees only what is sent after it
  // was opened.
  auto rx = app->subscribe();
  auto token = app->access_token();
  ASSERT_FALSE(token.ok());
  // Either code is accepted here; the test fixes the effects of the refusal and not which of the
  // two names it gets.
  EXPECT_TRUE(token.error().code() == ErrorCode::SessionRevoked ||
              token.error().code() == ErrorCode::SessionExpired)
      << token.error().to_string();
  EXPECT_FALSE(stored("oidc-session"));
  EXPECT_FALSE(stored("oidc-refresh-pending-v1"));
  EXPECT_EQ(drain(rx), std::vector<std::string>{R"({"kind":"auth_changed","signed_in":false})"});
  // With the session gone the read is turned away with the sign-in message.
  EXPECT_EQ(app->read_announcements().error().message(), "请先登录账户");
}

// Two sign-outs on one App, neither with a session manager. They differ in whether a discovery
// document is cached, since that document is where the revocation address comes from.
TEST_F(LoopbackIssuerTest, SignOutWithoutAManagerRevokesOnlyWithACachedDocument) {
  serve_discovery(issuer_);
  std::atomic<int> revoked{0};
  server_.on("POST", "/connect/revoke", [&](const HttpRequest& r) {
    ++revoked;
    // The whole body is compared, so the field order and the absence of further fields are fixed
    // along with the client id and the token.
    EXPECT_EQ(r.body, "client_id=desktop&token=rt-1");
    return json_reply("{}");
  });
  store("oidc-session", session_text());
  store("oidc-refresh-pending-v1", "marker");
  auto app = start(options());
  ASSERT_TRUE(app);
  auto rx = app->subscribe();
  const std::uint64_t generation = app->login.current();
  {
    // The entry is put in directly, with an expiry 30 minutes ahead and the current generation, so
    // that only the sign-out can be the reason it disappears. The block gives the lock back before
    // logout, which empties this same cache.
    auto cache = app->personal_key_cache->lock();
    ASSERT_TRUE(cache.ok());
    (*cache)->entries["k"] = {kovra_core::SecretString(std::string_view("sk-held")),
                              clock_.now() + std::chrono::minutes(30), generation};
  }

  // Nothing cached: no revocation, and the refresh marker stays on this path.
  ASSERT_TRUE(app->logout().ok());
  // Sign-out moves the generation on by one, so work begun under the earlier number can be told
  // apart as stale.
  EXPECT_EQ(app->login.current(), generation + 1);
  EXPECT_TRUE((*app->personal_key_cache->lock())->entries.empty());
  EXPECT_FALSE(stored("oidc-session"));
  EXPECT_TRUE(stored("oidc-refresh-pending-v1"));
  EXPECT_EQ(revoked.load(), 0);
  EXPECT_EQ(drain(rx), std::vector<std::string>{R"({"kind":"auth_changed","signed_in":false})"});

  // With the document cached the refresh token is revoked.
  store("oidc-session", session_text());
  // Calling discovery() by itself fills the cache without making a manager, which keeps the second
  // sign-out on the same path as the first.
  ASSERT_TRUE(app->discovery().ok());
  ASSERT_TRUE(app->logout().ok());
  EXPECT_EQ(revoked.load(), 1);
  // The one request is the explicit discovery above. Neither sign-out fetched the document for
  // itself.
  EXPECT_EQ(server_.count("/.well-known/openid-configuration"), 1u);
}

// ---- The backup entry of a login route --------------------------------------

TEST_F(AppSignInTest, UnreachableIssuerFallsBackToTheRoutesEntry) {
  namespace bs = kovra_core::build_settings;
  // No settings are prepared here, so the App runs with the default ones. The backup entry is open
  // only to the built-in issuer, which rules out a loopback address as issuer in this test.
  const std::string issuer = kovra_core::site::SiteConfig::builtin().issuer;
  const std::string issuer_host = std::string(kovra_core::url::Url::parse(issuer)->host());
  const std::string route_origin = std::string(*bs::login_route_origin("hk"));
  const std::string route_host = std::string(kovra_core::url::Url::parse(route_origin)->host());

  // The clients connect to loopback ports but still ask for the real host names over TLS, so the
  // certificate has to name both hosts, and ca.pem is what makes the clients accept it.
  const kovra_test::TlsIdentity identity =
      kovra_test::make_test_identity({issuer_host, route_host});
  kovra_test::write_file(dir_ / "ca.pem", identity.cert_pem);
  kovra_test::HttpServer main_host(identity);
  kovra_test::HttpServer route(identity);
  main_host.on("GET", "/.well-known/openid-configuration",
               [](const HttpRequest&) { return json_reply("", 503); });
  // A switch and not a second handler, so the same App can go from a failed attempt to a
  // successful one.
  std::atomic<bool> route_answers{false};
  route.on("GET", "/.well-known/openid-configuration", [&](const HttpRequest&) {
    if (!route_answers) return json_reply("", 500);
    return json_reply(discovery_json(issuer, issuer));
  });

  // The route recorded in the stored session is what selects the backup entry; without it the
  // route's server would not be tried.
  store("oidc-session", session_text("hk"));
  AppOptions o = options();
  auto trust = [&](kovra_core::http::ClientOptions& http) {
    http.ca_file = (dir_ / "ca.pem").string();
    http.connect_to = {{issuer_host, 443, "127.0.0.1", main_host.port()},
                       {route_host, 443, "127.0.0.1", route.port()}};
  };
  // The issuer is read with the API client's options and the route's entry with options of its
  // own. Both need the redirection, or one of the two requests would go to the real host.
  trust(o.api_client.http);
  kovra_core::http::ClientOptions backup;
  trust(backup);
  o.sign_in.backup_discovery_client = backup;
  auto app = start(std::move(o));
  ASSERT_TRUE(app);

  // Both fail: the issuer's error is the one reported.
  auto failed = app->sessions();
  ASSERT_FALSE(failed.ok());
  EXPECT_EQ(failed.error().code(), ErrorCode::NetworkUnreachable);
  EXPECT_EQ(failed.error().message(), "discovery endpoint unavailable (HTTP 503)");
  // A failed attempt must not leave a manager behind, otherwise the retry below would never ask
  // for discovery again.
  EXPECT_EQ(app->session_manager.get(), nullptr);

  // The route's entry answers: its document is cached and the manager's
  // token endpoint is on the route's host.
  route_answers = true;
  auto manager = app->sessions();
  ASSERT_TRUE(manager.ok()) << manager.error().to_string();
  EXPECT_EQ((*manager)->token_endpoint(), route_origin + "/connect/token");
  ASSERT_TRUE(app->discovery_cache.read()->has_value());
  // The cache keeps the document as the issuer wrote it, with the issuer's token endpoint. Only
  // the manager gets the address moved to the route's host, so the two values differ on purpose.
  EXPECT_EQ((*app->discovery_cache.read())->token_endpoint, issuer + "/connect/token");
  EXPECT_EQ(app->api.read()->account_base(), route_origin);
  // Two requests for two calls of sessions(): the main host is asked first each time, even after
  // the route has been needed once.
  EXPECT_EQ(main_host.count("/.well-known/openid-configuration"), 2u);
}

// Calls backup_discovery directly, without an App, to fix which issuers and routes may use it and
// which documents it takes.
TEST_F(AppSignInTest, TheBackupEntryServesOnlyTheBuiltInIssuersOwnDocument) {
  namespace bs = kovra_core::build_settings;
  using kovra_app::state::backup_discovery;
  const std::string issuer = kovra_core::site::SiteConfig::builtin().issuer;
  const std::string route_origin = std::string(*bs::login_route_origin("hk"));
  const std::string route_host = std::string(kovra_core::url::Url::parse(route_origin)->host());
  const kovra_test::TlsIdentity identity = kovra_test::make_test_identity({route_host});
  kovra_test::write_file(dir_ / "ca.pem", identity.cert_pem);
  kovra_test::HttpServer route(identity);
  std::string body;
  // The handler reads body by reference, so assigning to body changes the next reply. The calls
  // below return only after their request is over, so the text is not changed while it is being
  // served.
  route.on("GET", "/.well-known/openid-configuration",
           [&](const HttpRequest&) { return json_reply(body); });
  kovra_core::http::ClientOptions o;
  o.ca_file = (dir_ / "ca.pem").string();
  o.connect_to = {{route_host, 443, "127.0.0.1", route.port()}};

  // Refused before any request: an issuer written with "/", the main route.
  for (const auto& [who, via] : std::vector<std::pair<std::string, std::optional<std::string>>>{
           {issuer + "/", "hk"}, {issuer, std::nullopt}, {issuer, "main"}}) {
    // A refusal alone could also come from a failed connection; the request count of 0 after the
    // loop shows that the server was not asked.
    EXPECT_EQ(backup_discovery(who, via, o).error().message(), "主站授权服务暂不可用。");
  }
  EXPECT_EQ(route.count("/.well-known/openid-configuration"), 0u);

  struct Case {
    std::string body;
    std::string message;
  };
  // The second document names the right issuer but puts its endpoints on the route's own host. It
  // is refused all the same: the entry may only pass on the main site's document, not one that
  // moves the endpoints.
  const std::vector<Case> cases = {
      {"not json", "备用授权配置无效。"},
      {discovery_json(issuer, route_origin), "备用登录入口的授权配置与主站不一致。"},
  };
  for (const Case& c : cases) {
    body = c.body;
    auto got = backup_discovery(issuer, "hk", o);
    ASSERT_FALSE(got.ok()) << c.body;
    EXPECT_EQ(got.error().code(), ErrorCode::IssuerRejected) << c.body;
    EXPECT_EQ(got.error().message(), c.message) << c.body;
  }
  body = discovery_json(issuer, issuer);
  auto doc = backup_discovery(issuer, "hk", o);
  ASSERT_TRUE(doc.ok()) << doc.error().to_string();
  EXPECT_EQ(doc->token_endpoint, issuer + "/connect/token");  // unprojected
}

// The stored route does not belong to the configured issuer. Sign-in still has to work, with the
// token endpoint and the account address both on the issuer itself.
TEST_F(AppSignInTest, ARouteOfAnotherSiteFallsBackToTheMainRoute) {
  kovra_test::HttpServer server;
  std::string issuer = server.url("/");
  issuer.pop_back();
  prepare_settings(issuer);
  server.on("GET", "/.well-known/openid-configuration",
            [&](const HttpRequest&) { return json_reply(discovery_json(issuer, issuer)); });
  store("oidc-session", session_text("HK"));
  auto app = start(options());
  ASSERT_TRUE(app);
  auto manager = app->sessions();
  ASSERT_TRUE(manager.ok()) << manager.error().to_string();
  EXPECT_EQ((*manager)->token_endpoint(), issuer + "/connect/token");
  EXPECT_EQ(app->api.read()->account_base(), issuer);
}

// ---- The browser sign-in against a real OpenID Connect provider ------------

class AppOidcProviderTest : public AppSignInTest {
 protected:
  // The provider is one child process shared by the suite. If its package is missing, GTEST_FAIL
  // leaves this function with provider_ still null, which the test checks before anything else.
  static void SetUpTestSuite() {
    const fs::path peers = fs::path(KOVRA_SOURCE_DIR) / "tests" / "peers";
    if (!fs::exists(peers / "node_modules" / "oidc-provider" / "package.json")) {
      GTEST_FAIL() << "npm oidc-provider missing: run scripts/setup.sh";
    }
    provider_ = new kovra_test::ChildProcess({"node", (peers / "oidc_provider.mjs").string()});
    // Blocks until the provider prints its first line, a JSON object holding its issuer. The
    // address is not known before that, and the line also shows that the provider is up.
    const std::optional<std::string> ready = provider_->read_line();
    ASSERT_TRUE(ready.has_value()) << "the provider did not start";
    issuer_ = new std::string(Json::parse(*ready).at("issuer").get<std::string>());
  }
  static void TearDownTestSuite() {
    delete provider_;
    delete issuer_;
    provider_ = nullptr;
  }
  // One line out, one line back, so calls must not overlap. Without a "location" the raw reply is
  // returned, and the caller's check on the address prefix then prints the reason.
  static std::string authorize(const std::string& url, const std::string& account) {
    provider_->write_line(Json{{"cmd", "authorize"}, {"url", url}, {"account", account}}.dump());
    const std::optional<std::string> line = provider_->read_line();
    if (!line) return "no answer";
    const Json reply = Json::parse(*line);
    return reply.contains("location") ? reply.at("location").get<std::string>() : reply.dump();
  }

  static inline kovra_test::ChildProcess* provider_ = nullptr;
  static inline std::string* issuer_ = nullptr;
};

TEST_F(AppOidcProviderTest, SignInRefreshAndSignOutWithRevocation) {
  ASSERT_NE(provider_, nullptr);
  prepare_settings(*issuer_, "kovra-rs");
  auto app = start(options());
  ASSERT_TRUE(app);
  auto rx = app->subscribe();

  // The sign-in as the sign-in command drives it, over the App's discovery
  // and session manager.
  auto manager = app->sessions();
  ASSERT_TRUE(manager.ok()) << manager.error().to_string();
  auto doc = app->discovery();
  ASSERT_TRUE(doc.ok());
  // The endpoints and the supported scopes come from the App's own discovery document, so the flow
  // and the manager work against the same provider.
  auto flow = kovra_auth::flow::AuthFlow::start(
      {*issuer_, "kovra-rs", doc->authorization_endpoint, doc->token_endpoint, doc->jwks_uri,
       kovra_auth::flow::sign_in_scopes(doc->scopes_supported)});
  ASSERT_TRUE(flow.ok()) << flow.error().to_string();
  // Copied out before the flow is moved into the thread below; afterwards the flow object here may
  // no longer be asked for it.
  const std::string url = flow->authorization_url();
  // finish() waits for the browser's callback, and this test has to play the browser, so the wait
  // runs on another thread, with 20 seconds as its limit. The lambda is mutable because finish()
  // consumes the flow.
  auto finished = std::async(std::launch::async, [f = std::move(*flow)]() mutable {
    kovra_core::http::Client client(kovra_auth::token::token_client_options());
    return std::move(f).finish(client, {std::chrono::seconds(20)});
  });
  const std::string callback = authorize(url, "alice");
  ASSERT_EQ(callback.rfind("http://127.0.0.1:", 0), 0u) << callback;
  // Fetching the callback address is what a browser does after the redirect. It delivers the
  // provider's answer to the waiting flow and lets finish() go on.
  ASSERT_TRUE(kovra_core::http::Client().send(kovra_core::http::Request::get(callback)).ok());
  auto outcome = finished.get();
  ASSERT_TRUE(outcome.ok()) << outcome.error().to_string();
  // Taken as a plain string first, because the commit below moves the token out of the outcome.
  const std::string first_token(outcome->access_token.view());
  ASSERT_TRUE((*manager)
                  ->commit_login_on_endpoint(std::move(outcome->session),
                                             std::move(outcome->access_token), outcome->expires_in,
                                             doc->token_endpoint)
                  .ok());
  EXPECT_TRUE(stored("oidc-session"));
  EXPECT_FALSE(stored("oidc-access-cache-v1"));  // never in the file store
  EXPECT_TRUE(app->snapshot().signed_in);

  auto token = app->access_token();
  ASSERT_TRUE(token.ok());
  // The token just committed is served again: no refresh happens while it is still fresh.
  EXPECT_EQ(token->view(), first_token);

  // Past the refresh time the provider rotates the refresh token.
  const std::string before = std::string((*(*manager)->load())->refresh_token.view());
  // Only the wall clock jumps, by seven days, and the monotonic clock stands still. That is enough
  // to make the held token count as due for refresh.
  now_ += 7 * 24 * 3600;
  auto refreshed = app->access_token();
  ASSERT_TRUE(refreshed.ok()) << refreshed.error().to_string();
  EXPECT_NE(refreshed->view(), first_token);
  const std::string rotated = std::string((*(*manager)->load())->refresh_token.view());
  // The provider replaced the refresh token, and the new one must have been written to the
  // session. If the old one stayed stored, the next refresh would present a spent token.
  EXPECT_NE(rotated, before);

  // Sign-out removes the session and revokes the current refresh token.
  ASSERT_TRUE(app->logout().ok());
  EXPECT_FALSE(stored("oidc-session"));
  EXPECT_FALSE(stored("oidc-refresh-pending-v1"));
  EXPECT_FALSE(app->snapshot().signed_in);
  // The receiver was opened before the sign-in, so a single event here also shows that neither the
  // commit nor the refresh sent one.
  EXPECT_EQ(drain(rx), std::vector<std::string>{R"({"kind":"auth_changed","signed_in":false})"});
  kovra_core::http::Client client(kovra_auth::token::token_client_options());
  // Asks the provider directly, past the App, with the last stored refresh token. Local removal
  // alone would let this refresh succeed; the error shows that the revocation reached the
  // provider.
  auto reuse = kovra_auth::token::refresh(client, doc->token_endpoint, "kovra-rs", rotated,
                                          kovra_core::http_date::Clock::now());
  ASSERT_FALSE(reuse.ok());
  EXPECT_EQ(reuse.error().code(), ErrorCode::SessionRevoked) << reuse.error().to_string();
  // Signed out, the token is refused and the page is not told twice.
  EXPECT_FALSE(app->access_token().ok());
}

// ---- A balance query through the application's settings --------------------

TEST_F(AppSignInTest, BalanceQueryReadsTheProviderFromTheSettings) {
  namespace bs = kovra_core::build_settings;
  std::string host;
  // The host is looked up in the built-in list by kind instead of being written out, so the test
  // follows that list. An empty result stops the test before a certificate is made for no name.
  for (const bs::BalanceHost& h : bs::balance_hosts()) {
    if (std::string_view(h.kind) == "deepseek") host = std::string(h.host);
  }
  ASSERT_FALSE(host.empty());
  const kovra_test::TlsIdentity identity = kovra_test::make_test_identity({host});
  kovra_test::write_file(dir_ / "ca.pem", identity.cert_pem);
  kovra_test::HttpServer server(identity);
  server.on("GET", "/user/balance", [](const HttpRequest& r) {
    // Only the key stored in the vault is answered, so a good result proves that the key was
    // fetched through the provider's vault_handle.
    if (r.header("authorization") != "Bearer sk-balance") return json_reply("", 401);
    return json_reply(R"({"balance_infos":[{"currency":"CNY","total_balance":"7.5"}]})");
  });
  store("local-provider-key-op1", "sk-balance");
  auto s = kovra_core::settings::Settings::defaults();
  kovra_core::settings::LocalProvider p;
  p.id = "p1";
  p.revision = "rev-1";
  p.base_url = "https://" + host + "/v1";
  p.vault_handle = "local-provider-key-op1";
  // The map key repeats the provider's id, and the query names that id together with the revision
  // "rev-1". The vault entry was stored under the same handle that the provider carries.
  s.local_providers.emplace("p1", p);
  ASSERT_TRUE(s.save().ok());

  AppOptions o = options();
  // Balance queries have client options of their own, so the certificate and the redirection are
  // set here and not on the API client.
  o.sign_in.balance_client.ca_file = (dir_ / "ca.pem").string();
  o.sign_in.balance_client.connect_to = {{host, 443, "127.0.0.1", server.port()}};
  auto app = start(std::move(o));
  ASSERT_TRUE(app);
  auto b = app->query_provider_balance("p1", "rev-1");
  ASSERT_TRUE(b.ok()) << b.error().to_string();
  // The server sends the balance as the text "7.5", and the result holds the number 7.5. The
  // comparison is with a number, so text passed through unchanged would fail.
  EXPECT_EQ(b->to_json().at("result").at("data").at(0).at("remaining"), 7.5);
  EXPECT_EQ(app->query_provider_balance("gone", "rev-1").error().message(), "服务商已移除。");
}

}  // namespace
