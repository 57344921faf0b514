// The sign-in commands against the real OpenID Connect provider from npm:
// login through the browser's callback, superseded and failed attempts with
// one event each, cancellation, and sign-out with and without a session.
#include "desktop/sign_in_commands.h"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "auth/token.h"
#include "core/net/url.h"
#include "desktop/page_commands_support.h"
#include "support/child_process.h"

namespace {

namespace fs = std::filesystem;
using kovra_desktop::commands::Reply;
using kovra_test::PageJson;
using Json = kovra_desktop::commands::Json;

TEST(AuthorizationUrlTest, OnlyTheRoutesOwnEndpointIsOpened) {
  const std::string endpoint = "https://id.example.com/connect/authorize";
  struct Case {
    const char* url;
    bool allowed;
  };
  // Scheme, host, port and path must equal the endpoint's, while the query is free. Port 443
  // passes because it is the default for https. User information is refused even in front of the
  // right host.
  const Case cases[] = {
      {"https://id.example.com/connect/authorize?client_id=a&state=s", true},
      {"https://id.example.com:443/connect/authorize?x=1", true},
      {"http://id.example.com/connect/authorize?x=1", false},
      {"https://evil.example.com/connect/authorize?x=1", false},
      {"https://id.example.com/other?x=1", false},
      {"https://user@id.example.com/connect/authorize", false},
      {"file:///etc/passwd", false},
      {"javascript:alert(1)", false},
      {"not a url", false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(kovra_desktop::authorization_url_allowed(c.url, endpoint), c.allowed) << c.url;
  }
  // Plain http passes when the endpoint itself is http on loopback; the refused http case above
  // fails because its endpoint is https.
  EXPECT_TRUE(kovra_desktop::authorization_url_allowed(
      "http://127.0.0.1:4000/connect/authorize?x=1", "http://127.0.0.1:4000/connect/authorize"));
}

class SignInCommandsTest : public ::testing::Test, public kovra_test::PageCommandsFixture {
 protected:
  SignInCommandsTest() : PageCommandsFixture(false) {}

  // One provider process serves the whole suite. A fatal failure here leaves only this function,
  // so each test begins by checking provider_ before it uses it.
  static void SetUpTestSuite() {
    const fs::path peers = fs::path(KOVRA_SOURCE_DIR) / "tests" / "peers";
    if (!fs::exists(peers / "node_modules" / "oidc-provider" / "package.json")) {
      GTEST_FAIL() << "npm oidc-provider missing: run scripts/setup.sh";
    }
    provider_ = new kovra_test::ChildProcess({"node", (peers / "oidc_provider.mjs").string()});
    // The provider prints one JSON line once it is ready. Waiting for it both holds the tests back
    // until then and tells them the issuer.
    const std::optional<std::string> ready = provider_->read_line();
    ASSERT_TRUE(ready.has_value()) << "the provider did not start";
    provider_issuer_ = new std::string(Json::parse(*ready).at("issuer").get<std::string>());
  }
  static void TearDownTestSuite() {
    delete provider_;
    delete provider_issuer_;
    provider_ = nullptr;
  }
  // A test that stops early can leave a sign-in waiting, and the join would then never return, so
  // the login is invalidated first. app is empty when a test failed before starting it.
  void TearDown() override {
    if (app) app->invalidate_login();  // wakes any completion still waiting
    join();
  }

  // The application signed in to nobody, its issuer the provider.
  void start_on_provider() {
    // The settings are written to disk before start(), so the application comes up with the
    // provider as its issuer.
    auto s = kovra_core::settings::Settings::defaults();
    s.issuer = *provider_issuer_;
    s.client_id = "kovra-rs";
    ASSERT_TRUE(s.save().ok());
    kovra_desktop::PageCommandOptions options;
    // Background work runs on threads the test owns. That is what lets join() wait for the end of
    // a sign-in instead of guessing how long it takes.
    options.spawn = [this](std::function<void()> work) {
      std::lock_guard lock(threads_m_);
      threads_.emplace_back(std::move(work));
    };
    start({}, options);
    // The subscription is made before any command is called, so no event of a sign-in can be
    // missed.
    rx_.emplace(app->subscribe());
  }
  // The threads are taken out under the lock and joined outside it, since work that spawns more
  // work needs the same lock. The list is left empty, so TearDown may call this again after a test
  // already has.
  void join() {
    std::vector<std::thread> threads;
    {
      std::lock_guard lock(threads_m_);
      threads.swap(threads_);
    }
    for (auto& t : threads) t.join();
  }
  // Takes what has arrived so far and does not wait, so callers join first when they need the
  // final count. Events are consumed: a second call returns only newer ones.
  std::vector<std::string> events() {
    std::vector<std::string> out;
    for (;;) {
      auto got = rx_->try_recv();
      if (got.status != kovra_core::runtime::RecvStatus::Value) break;
      out.push_back(kovra_app::event_text(*got.value));
    }
    return out;
  }
  std::string last_opened() {
    std::lock_guard lock(services->m_);
    return services->opened.empty() ? "" : services->opened.back();
  }
  // The provider signs `account` in and sends the browser back.
  void approve(const std::string& url, const std::string& account = "alice") {
    // The exchange is strictly one line out and one line back, which keeps requests and answers
    // paired on the shared process.
    provider_->write_line(Json{{"cmd", "authorize"}, {"url", url}, {"account", account}}.dump());
    const std::optional<std::string> line = provider_->read_line();
    ASSERT_TRUE(line);
    const Json reply = Json::parse(*line);
    ASSERT_TRUE(reply.contains("location")) << reply.dump();
    // This request plays the browser's part and follows the provider's redirect to the
    // application's callback. A failed ASSERT in here ends only approve(), not the calling test.
    ASSERT_TRUE(kovra_core::http::Client()
                    .send(kovra_core::http::Request::get(reply.at("location").get<std::string>()))
                    .ok());
  }
  static std::string redirect_of(const std::string& url) {
    auto parsed = kovra_core::url::Url::parse(url);
    const std::string query = parsed->query().value_or("");
    // 13 is the length of "redirect_uri=". If the parameter is the last one, find() gives npos and
    // substr() cuts the oversized count at the end of the string.
    const auto at = query.find("redirect_uri=");
    std::string encoded = query.substr(at + 13, query.find('&', at) - at - 13);
    std::string out;
    for (std::size_t i = 0; i < encoded.size(); ++i) {
      if (encoded[i] == '%' && i + 2 < encoded.size()) {
        out += static_cast<char>(std::stoi(encoded.substr(i + 1, 2), nullptr, 16));
        i += 2;
      } else {
        out += encoded[i];
      }
    }
    return out;
  }

  static inline kovra_test::ChildProcess* provider_ = nullptr;
  static inline std::string* provider_issuer_ = nullptr;
  std::mutex threads_m_;
  std::vector<std::thread> threads_;
  std::optional<kovra_app::EventReceiver> rx_;
};

TEST_F(SignInCommandsTest, ASignInThroughTheBrowserTellsThePageOnce) {
  ASSERT_NE(provider_, nullptr);
  start_on_provider();
  ASSERT_EQ(call("login", PageJson{{"route", nullptr}}).value, Json(nullptr));
  const std::string url = last_opened();
  // rfind with position 0 matches only at the start, so this is a prefix test.
  ASSERT_EQ(url.rfind(*provider_issuer_ + "/connect/authorize?", 0), 0u) << url;
  approve(url);
  // The event is sent by the background completion, so it must have ended before the events are
  // counted.
  join();
  EXPECT_EQ(events(), std::vector<std::string>{R"({"kind":"auth_changed","signed_in":true})"});
  EXPECT_TRUE(app->signed_in());
  auto session = kovra_auth::session::parse_session(*vault_entry("oidc-session"));
  ASSERT_TRUE(session.ok());
  EXPECT_FALSE(session->account_route);
  // The refresh token is copied out while the session is still in the vault, because it is tried
  // again after sign-out.
  const std::string refresh(session->refresh_token.view());

  // Sign-out removes the session, tells the page and revokes the token.
  ASSERT_TRUE(app->discovery().ok());
  ASSERT_EQ(call("logout").value, Json(nullptr));
  EXPECT_EQ(events(), std::vector<std::string>{R"({"kind":"auth_changed","signed_in":false})"});
  kovra_core::http::Client client(kovra_auth::token::token_client_options());
  // A separate client presents the old token to the provider itself. Its refusal shows that the
  // token was revoked there and not merely deleted on this side.
  auto reuse = kovra_auth::token::refresh(client, *provider_issuer_ + "/connect/token", "kovra-rs",
                                          refresh, kovra_core::http_date::Clock::now());
  ASSERT_FALSE(reuse.ok());
  EXPECT_EQ(reuse.error().code(), kovra_core::ErrorCode::SessionRevoked);
}

TEST_F(SignInCommandsTest, TwoQuickSignInsEndInOneEvent) {
  ASSERT_NE(provider_, nullptr);
  start_on_provider();
  ASSERT_EQ(call("login").kind, Reply::Kind::Ok);
  const std::string first = last_opened();
  ASSERT_EQ(call("login").kind, Reply::Kind::Ok);
  const std::string second = last_opened();
  ASSERT_NE(first, second);
  // Only the second sign-in is completed. join() also waits for the first, so an extra event from
  // the superseded attempt would be in the list.
  approve(second);
  join();
  EXPECT_EQ(events(), std::vector<std::string>{R"({"kind":"auth_changed","signed_in":true})"});
}

// A callback with another state, as any local process could send, is
// refused and does not end the sign-in: the page hears nothing of it, and
// the user's cancel still ends it silently.
TEST_F(SignInCommandsTest, AForgedCallbackIsRefusedAndTheSignInGoesOn) {
  ASSERT_NE(provider_, nullptr);
  start_on_provider();
  ASSERT_EQ(call("login").kind, Reply::Kind::Ok);
  // The address is taken from the opened URL, which names the callback this sign-in is really
  // listening on; only the code and state are made up.
  const std::string callback = redirect_of(last_opened()) + "?code=forged&state=not-the-state";
  auto forged = kovra_core::http::Client().send(kovra_core::http::Request::get(callback));
  ASSERT_TRUE(forged.ok()) << forged.error().to_string();
  EXPECT_EQ(forged->status, 400);
  // Nothing signals that an event will not come, so the test gives a wrong one a short time to
  // arrive.
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  EXPECT_TRUE(events().empty());
  ASSERT_EQ(call("cancel_login").value, Json(nullptr));
  // There was no join before the cancel, because the sign-in was still waiting. This one returns
  // only if the cancel has released it.
  join();
  EXPECT_TRUE(events().empty());
  EXPECT_FALSE(app->signed_in());
}

TEST_F(SignInCommandsTest, ACancelledSignInEndsSilently) {
  ASSERT_NE(provider_, nullptr);
  start_on_provider();
  ASSERT_EQ(call("login").kind, Reply::Kind::Ok);
  ASSERT_EQ(call("cancel_login").value, Json(nullptr));
  join();
  EXPECT_TRUE(events().empty());
  EXPECT_FALSE(app->signed_in());
}

class SignedOutTest : public ::testing::Test, public kovra_test::PageCommandsFixture {
 protected:
  SignedOutTest() : PageCommandsFixture(false) {}
};

TEST_F(SignedOutTest, SignOutWhileSignedOutTellsThePageAndRevokesNothing) {
  start();
  auto rx = app->subscribe();
  // Discovery succeeds first, so the zero counts below cannot be put down to an unreachable
  // server.
  ASSERT_TRUE(app->discovery().ok());
  EXPECT_EQ(call("logout").value, Json(nullptr));
  auto got = rx.try_recv();
  // An ASSERT, since the next line dereferences the value.
  ASSERT_EQ(got.status, kovra_core::runtime::RecvStatus::Value);
  EXPECT_EQ(kovra_app::event_text(*got.value), R"({"kind":"auth_changed","signed_in":false})");
  EXPECT_EQ(revocations.load(), 0);
  EXPECT_EQ(server.count("/connect/revoke"), 0u);
}

}  // namespace
