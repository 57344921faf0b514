// The browser sign-in end to end against a real OpenID Connect provider
// (npm oidc-provider, tests/peers/oidc_provider.mjs) on 127.0.0.1, with the
// browser's part played by a script that follows the provider's redirects.
#include <filesystem>
#include <future>

#include <gtest/gtest.h>

#include "auth/auth_support.h"
#include "auth/flow.h"
#include "auth/id_token.h"
#include "auth/session.h"
#include "auth/token.h"
#include "core/encoding.h"
#include "core/formats/json.h"
#include "core/net/url.h"
#include "support/child_process.h"
#include "support/http_server.h"

namespace {

namespace fs = std::filesystem;
namespace flow = kovra_auth::flow;
namespace session = kovra_auth::session;
namespace token = kovra_auth::token;
namespace http = kovra_core::http;
using Json = kovra_core::json::Json;
using kovra_core::ErrorCode;
using kovra_core::SecretString;

// One provider process serves the whole suite, and its address and discovery document are shared
// through static members. The temporary directory and the vault are new for each test. The
// provider is steered by lines of JSON: one command is written, one reply is read.
class OidcProviderTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    const fs::path peers = fs::path(KOVRA_SOURCE_DIR) / "tests" / "peers";
    // GTEST_FAIL returns from this function at once, so provider stays null, and SetUp then fails
    // each test with a clear cause instead of a null access.
    if (!fs::exists(peers / "node_modules" / "oidc-provider" / "package.json")) {
      GTEST_FAIL() << "npm oidc-provider missing: run scripts/setup.sh";
    }
    provider = new kovra_test::ChildProcess({"node", (peers / "oidc_provider.mjs").string()});
    // Blocks until the provider announces itself. Its first line carries the issuer's address, so
    // nothing here depends on a fixed port.
    const std::optional<std::string> ready = provider->read_line();
    ASSERT_TRUE(ready.has_value()) << "the provider did not start";
    issuer = new std::string(Json::parse(*ready).at("issuer").get<std::string>());
    // The endpoints and scopes used by the tests come from this document, so they follow whatever
    // the provider publishes.
    auto doc =
        http::Client().send(http::Request::get(*issuer + "/.well-known/openid-configuration"));
    ASSERT_TRUE(doc.ok());
    discovery = new Json(Json::parse(doc->body));
  }
  static void TearDownTestSuite() {
    // Deleting null does nothing, so this also holds after a setup that stopped early.
    delete provider;
    delete issuer;
    delete discovery;
    provider = nullptr;
  }

  void SetUp() override {
    // A fatal failure in SetUp makes the framework skip the test's body, which would otherwise use
    // the provider.
    ASSERT_NE(provider, nullptr);
    vault = kovra_test::file_vault(dir);
  }

  static std::string endpoint(const char* name) { return discovery->at(name).get<std::string>(); }

  // The values are matched to the fields by position, so their order has to follow FlowConfig. The
  // scopes are chosen from those the provider says it supports.
  flow::FlowConfig config(const std::string& client_id) {
    return {
        *issuer,
        client_id,
        endpoint("authorization_endpoint"),
        endpoint("token_endpoint"),
        endpoint("jwks_uri"),
        flow::sign_in_scopes(discovery->at("scopes_supported").get<std::vector<std::string>>())};
  }

  // The browser's trip through the provider: the callback URL it is sent to.
  static std::string authorize(const std::string& url, const std::string& account) {
    // Replies carry no mark of the command they belong to; pairing rests on one write followed by
    // one read, so two calls must not overlap.
    provider->write_line(Json{{"cmd", "authorize"}, {"url", url}, {"account", account}}.dump());
    const std::optional<std::string> line = provider->read_line();
    // Failures come back as plain text in place of a URL. The prefix check in sign_in then fails
    // and prints that text.
    if (!line) return "no answer";
    const Json reply = Json::parse(*line);
    if (!reply.contains("location")) return "error: " + reply.dump();
    return reply.at("location").get<std::string>();
  }

  // page_status is what the browser saw on the callback page, or -1 if no response came. It is
  // kept apart from outcome because the two ends can fail separately.
  struct Run {
    kovra_core::Result<flow::LoginOutcome> outcome;
    int page_status;
  };
  // Starts the flow's wait, sends the browser through the provider, then to
  // the callback (changed by `edit` first), and collects both ends.
  Run sign_in(flow::AuthFlow flow, const std::string& account,
              const std::function<std::string(std::string)>& edit = nullptr,
              std::optional<http::ClientOptions> options = std::nullopt) {
    // Read before the flow is moved into the lambda below; afterwards this object no longer holds
    // it.
    const std::string url = flow.authorization_url();
    // finish waits for the callback, which this thread has yet to send, so it needs a thread of
    // its own. It also consumes the flow, hence the move into the capture and the mutable lambda.
    auto finished = std::async(std::launch::async, [flow = std::move(flow), options]() mutable {
      http::Client client(options ? *options : token::token_client_options());
      return std::move(flow).finish(client, {std::chrono::seconds(20)});
    });
    std::string callback = authorize(url, account);
    // rfind with position 0 can match only at the very start, which makes this a prefix test.
    EXPECT_EQ(callback.rfind("http://127.0.0.1:", 0), 0u) << callback;
    // Runs while the flow is already waiting, so an edit may send requests of its own to the
    // listener before the real callback goes out.
    if (edit) callback = edit(callback);
    auto page = http::Client().send(http::Request::get(callback));
    // The page has been received before the outcome is collected; the other way round, get would
    // wait for a callback that nobody had sent.
    return Run{finished.get(), page.ok() ? page->status : -1};
  }

  // Plain pointers, so that the objects are created and destroyed by the suite's setup and
  // teardown and not at program start and exit.
  static inline kovra_test::ChildProcess* provider = nullptr;
  static inline std::string* issuer = nullptr;
  static inline Json* discovery = nullptr;
  kovra_test::TempDir dir;
  std::shared_ptr<const session::Vault> vault;
};

TEST_F(OidcProviderTest, SignInStoresTheSessionAndRefreshesWithRotation) {
  // Both clients use the same vault. The first pass ends by checking that the session entry is
  // gone, so the second starts without one.
  for (const char* client_id : {"kovra-rs", "kovra-es"}) {
    SCOPED_TRACE(client_id);
    auto started = flow::AuthFlow::start(config(client_id));
    ASSERT_TRUE(started.ok()) << started.error().to_string();
    // The port and the token endpoint are read now because started is moved away in the call to
    // sign_in.
    const std::uint16_t port = started->port();
    EXPECT_NE(started->authorization_url().find("code_challenge_method=S256"), std::string::npos);
    const std::string token_endpoint = started->token_endpoint();
    Run run = sign_in(std::move(started).value(), "alice");
    ASSERT_TRUE(run.outcome.ok()) << run.outcome.error().to_string();
    EXPECT_EQ(run.page_status, 200);
    flow::LoginOutcome& outcome = run.outcome.value();
    EXPECT_EQ(outcome.session.sub, "alice");
    EXPECT_EQ(outcome.session.username, "alice");
    EXPECT_EQ(outcome.session.display_name, "Test alice");
    EXPECT_FALSE(outcome.session.account_route.has_value());
    EXPECT_GT(outcome.expires_in, 0);
    // Nothing listens on the port any more.
    http::Client probe;
    // The provider is still running, but this port belonged to the flow's listener, so the request
    // must fail to connect.
    auto after = probe.send(http::Request::get("http://127.0.0.1:" + std::to_string(port) + "/"));
    EXPECT_FALSE(after.ok());

    kovra_test::FakeTime time;
    // The clock starts at the current time and is then moved by hand, so the test decides when a
    // token falls due.
    time.unix = session::now();
    session::SessionManager::Options options;
    options.time = time.source();
    // The endpoint given here is a placeholder: committing the login below replaces it with the
    // flow's own token endpoint.
    auto manager = session::SessionManager::create(vault, "unused", client_id, options);
    ASSERT_TRUE(manager.ok());
    // Copied because the commit moves both tokens out of the outcome.
    const std::string first_access(outcome.access_token.view());
    const std::string first_refresh(outcome.session.refresh_token.view());
    ASSERT_TRUE((*manager)
                    ->commit_login_on_endpoint(std::move(outcome.session),
                                               std::move(outcome.access_token), outcome.expires_in,
                                               token_endpoint)
                    .ok());
    auto stored = vault->get(session::kSessionEntry);
    ASSERT_TRUE(stored.ok() && stored->has_value());
    EXPECT_EQ((*manager)->access_token()->view(), first_access);

    // Due for a refresh: the provider rotates the refresh token.
    time.advance(outcome.expires_in);
    auto refreshed = (*manager)->access_token();
    ASSERT_TRUE(refreshed.ok()) << refreshed.error().to_string();
    EXPECT_NE(refreshed->view(), first_access);
    auto now_stored = (*manager)->load();
    ASSERT_TRUE(now_stored.ok() && now_stored->has_value());
    EXPECT_NE((**now_stored).refresh_token.view(), first_refresh);

    // The used refresh token is refused, and the provider then withdraws the
    // whole grant: the manager's next refresh signs the user out.
    auto client = token::token_client();
    // Goes to the provider directly with the token already used up, past the manager, which holds
    // only its successor.
    auto reuse = token::refresh(*client, token_endpoint, client_id, first_refresh,
                                kovra_core::http_date::Clock::now());
    ASSERT_FALSE(reuse.ok());
    EXPECT_EQ(reuse.error().code(), ErrorCode::SessionRevoked);
    EXPECT_EQ(*reuse.error().param("oauth_error"), "invalid_grant");
    // Has to take the clock beyond the refresh point of the second access token. Before that point
    // the manager would serve the token from memory and not learn that the grant is gone.
    time.advance(7200);
    auto revoked = (*manager)->access_token();
    ASSERT_FALSE(revoked.ok());
    EXPECT_EQ(revoked.error().code(), ErrorCode::SessionRevoked);
    // The read itself succeeds and yields no value, which tells a removed entry from a vault that
    // could not be read.
    auto gone = vault->get(session::kSessionEntry);
    ASSERT_TRUE(gone.ok());
    EXPECT_FALSE(gone->has_value());
  }
}

TEST_F(OidcProviderTest, RevocationEndsTheRefreshToken) {
  auto started = flow::AuthFlow::start(config("kovra-rs"));
  ASSERT_TRUE(started.ok());
  Run run = sign_in(std::move(started).value(), "bob");
  ASSERT_TRUE(run.outcome.ok()) << run.outcome.error().to_string();
  const std::string refresh(run.outcome->session.refresh_token.view());
  // Revokes at the provider without a session manager, so the refusal that follows is the
  // provider's own answer.
  ASSERT_TRUE(token::revoke(endpoint("revocation_endpoint"), "kovra-rs", refresh).ok());
  auto client = token::token_client();
  auto after = token::refresh(*client, endpoint("token_endpoint"), "kovra-rs", refresh,
                              kovra_core::http_date::Clock::now());
  ASSERT_FALSE(after.ok());
  EXPECT_EQ(after.error().code(), ErrorCode::SessionRevoked);
}

// The real callback with one letter more in its state.
std::string wrong_state(const std::string& url) {
  auto parsed = kovra_core::url::Url::parse(url);
  std::string query = parsed->search();
  const std::size_t at = query.find("state=");
  // "state=" is six characters long, so the letter lands right after the equals sign: state=abc
  // becomes state=xabc. The code and the other parameters stay genuine, which leaves the state as
  // the only reason to refuse.
  query.insert(at + 6, "x");
  parsed->set_search(query);
  return parsed->href();
}

// Another local process that finds the port cannot end the sign-in: its
// callback is refused, and the browser's own, coming after, completes it.
TEST_F(OidcProviderTest, WrongStateIsRefusedAndTheRealCallbackStillSignsIn) {
  auto started = flow::AuthFlow::start(config("kovra-rs"));
  ASSERT_TRUE(started.ok());
  const std::uint16_t port = started->port();
  const std::string redirect = started->redirect_uri();
  // Starts at -1 so that the check for 400 also fails if the edit was never called.
  int stray_status = -1;
  // Sends two callbacks ahead of the browser's: one made up entirely, and one with the real code
  // but a changed state. The URL is returned unchanged, so the genuine callback follows third.
  Run run = sign_in(std::move(started).value(), "carol", [&](std::string url) {
    auto stray = http::Client().send(http::Request::get(redirect + "?code=stolen&state=guess"));
    stray_status = stray.ok() ? stray->status : -1;
    auto wrong = http::Client().send(http::Request::get(wrong_state(url)));
    EXPECT_TRUE(wrong.ok() && wrong->status == 400);
    return url;
  });
  EXPECT_EQ(stray_status, 400);
  ASSERT_TRUE(run.outcome.ok()) << run.outcome.error().to_string();
  EXPECT_EQ(run.outcome->session.sub, "carol");
  EXPECT_EQ(run.page_status, 200);
  auto after = http::Client().send(
      http::Request::get("http://127.0.0.1:" + std::to_string(port) + "/oauth/callback"));
  EXPECT_FALSE(after.ok());
}

// Only callbacks with another state before the time runs out: the failure
// says so, and the port is released.
TEST_F(OidcProviderTest, OnlyWrongStatesUntilTheTimeLimitIsAStateMismatch) {
  auto started = flow::AuthFlow::start(config("kovra-rs"));
  ASSERT_TRUE(started.ok());
  const std::uint16_t port = started->port();
  const std::string url = started->authorization_url();
  // The limit is short because the test has to sit it out. The trip through the provider and the
  // refused callback must both fit into these 2 s.
  auto finished = std::async(std::launch::async, [flow = std::move(started).value()]() mutable {
    http::Client client(token::token_client_options());
    return std::move(flow).finish(client, {std::chrono::seconds(2)});
  });
  auto page = http::Client().send(http::Request::get(wrong_state(authorize(url, "dave"))));
  ASSERT_TRUE(page.ok()) << page.error().to_string();
  EXPECT_EQ(page->status, 400);
  auto outcome = finished.get();
  ASSERT_FALSE(outcome.ok());
  // A wait that sees no callback at all ends with another code, TokenExchangeFailed in the
  // listener's own test, so this one tells the user that callbacks did come and did not match.
  EXPECT_EQ(outcome.error().code(), ErrorCode::StateMismatch);
  EXPECT_EQ(outcome.error().message(), "state mismatch on the OAuth callback");
  auto after = http::Client().send(
      http::Request::get("http://127.0.0.1:" + std::to_string(port) + "/oauth/callback"));
  EXPECT_FALSE(after.ok());
}

// Takes the signature check from both sides: first a genuine token against foreign keys, then a
// changed token against the genuine keys.
TEST_F(OidcProviderTest, IdTokenNotSignedByTheIssuerIsRefused) {
  // The real sign-in, but the key set comes from elsewhere: the provider's
  // genuine ID token does not verify against it.
  kovra_test::HttpServer keys;
  keys.on("GET", "/connect/jwks.json", [](const kovra_test::HttpRequest&) {
    // The modulus is 342 base64url characters, the length that 256 bytes take without padding, so
    // the key has the size of a 2048-bit one.
    kovra_test::HttpReply r;
    r.body = R"({"keys":[{"kty":"RSA","kid":"rs-1","n":")" + std::string(342, 'q') +
             R"(","e":"AQAB"}]})";
    return r;
  });
  flow::FlowConfig forged = config("kovra-rs");
  // Nothing else in the configuration changes, so the sign-in runs normally up to the check of the
  // ID token.
  forged.jwks_uri = keys.url("/connect/jwks.json");
  auto started = flow::AuthFlow::start(forged);
  ASSERT_TRUE(started.ok());
  Run run = sign_in(std::move(started).value(), "dave");
  ASSERT_FALSE(run.outcome.ok());
  EXPECT_EQ(run.outcome.error().code(), ErrorCode::IdTokenInvalid);

  // And the provider's token with one claim changed fails against its own keys.
  auto genuine = flow::AuthFlow::start(config("kovra-rs"));
  ASSERT_TRUE(genuine.ok());
  Run ok = sign_in(std::move(genuine).value(), "erin");
  ASSERT_TRUE(ok.outcome.ok()) << ok.outcome.error().to_string();
  std::string id(ok.outcome->session.id_token->view());
  // The token is header.claims.signature, and the two dots bound the claims. With dots at 10 and
  // 50, the claims are the 39 characters from 11 to 49.
  const std::size_t dot1 = id.find('.');
  const std::size_t dot2 = id.find('.', dot1 + 1);
  std::string claims =
      *kovra_core::encoding::base64url_decode(id.substr(dot1 + 1, dot2 - dot1 - 1));
  claims.replace(claims.find("erin"), 4, "mall");
  // Keeps the header with its dot and, from the second dot on, the original signature. That
  // signature was made over the old claims and no longer fits the new ones.
  const std::string tampered =
      id.substr(0, dot1 + 1) + kovra_core::encoding::base64url_encode(claims) + id.substr(dot2);
  auto jwks = http::Client().send(http::Request::get(endpoint("jwks_uri")));
  ASSERT_TRUE(jwks.ok());
  // The nonce is read back from the claims so that verify is given the value it expects, leaving
  // the signature to decide.
  Json payload = Json::parse(claims);
  auto verified = kovra_auth::id_token::verify(
      tampered, jwks->body,
      {*issuer, "kovra-rs", payload.at("nonce").get<std::string>(), session::now(), 60});
  ASSERT_FALSE(verified.ok());
  EXPECT_EQ(verified.error().code(), ErrorCode::IdTokenInvalid);
  // The counterpart to the refusal: the same keys and the same arguments accept the unchanged
  // token, so the changed claim was what failed above.
  auto untouched = kovra_auth::id_token::verify(
      id, jwks->body,
      {*issuer, "kovra-rs", payload.at("nonce").get<std::string>(), session::now(), 60});
  EXPECT_TRUE(untouched.ok()) << untouched.error().to_string();
}

}  // namespace
