/*
 * Checks the stored session records on their own, then the session manager that reads and writes
 * them, against a token endpoint on a local HTTP server. A manager test usually signs in with
 * token at-0, moves a fake clock until that token is due, and asks for a token; the manager then
 * posts to the fake issuer and updates the vault. The results are read in three places: the token
 * or error returned, the entries in the vault, and the number of requests the issuer received.
 * Replies must be scripted before the call that triggers the refresh.
 */
#include "auth/session.h"

#include <atomic>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "auth/auth_support.h"
#include "core/digest.h"
#include "support/http_server.h"

namespace {

namespace session = kovra_auth::session;
using kovra_core::ErrorCode;
using kovra_core::SecretString;
using kovra_test::FakeTime;
using kovra_test::HttpReply;
using kovra_test::HttpRequest;
using kovra_test::HttpServer;
using kovra_test::MemoryStore;
using kovra_test::TempDir;

// Everything but the refresh token is fixed, so two of these sessions differ through that token
// alone. The expected JSON and the spelled-out hash below repeat these values and have to change
// with them.
session::Session make_session(std::string refresh = "rt-1") {
  session::Session s;
  s.refresh_token = SecretString(std::string_view(refresh));
  s.sub = "user-1";
  s.scopes = {"openid", "keys.read"};
  s.family_started_at = 1'700'000'000;
  return s;
}

// ---- Records ---------------------------------------------------------------

TEST(SessionRecordTest, WritesKeysInOrderAndReadsBothForms) {
  // The quote and the line break in the token make the writer escape and the reader undo it.
  session::Session s = make_session("r\"t\n");
  s.id_token = SecretString(std::string_view("it"));
  s.display_name = "Ann";
  // Compared as exact text, so the key order is part of the format. Fields without a value are
  // written as null and not left out.
  EXPECT_EQ(session::write_session(s).view(),
            R"({"refresh_token":"r\"t\n","id_token":"it","sub":"user-1","scopes":["openid",)"
            R"("keys.read"],"family_started_at":1700000000,"username":null,)"
            R"("display_name":"Ann","account_route":null})");

  auto back = session::parse_session(session::write_session(s).view());
  ASSERT_TRUE(back.ok()) << back.error().to_string();
  EXPECT_EQ(back->refresh_token.view(), "r\"t\n");
  EXPECT_EQ(back->display_name, "Ann");
  EXPECT_FALSE(back->account_route.has_value());

  // The array form has no names; its eight places follow the key order of the object form. Here
  // "rt" is the refresh token, 5 the start of the family, "u" the username and "hk" the account
  // route.
  auto array = session::parse_session(R"(["rt",null,"s",[],5,"u",null,"hk"])");
  ASSERT_TRUE(array.ok()) << array.error().to_string();
  EXPECT_EQ(array->account_route, "hk");
  EXPECT_EQ(array->username, "u");

  // In turn: a missing refresh token, a repeated key, scopes as a string instead of a list, a
  // start time with a fraction, and text that is no JSON.
  for (
      const char* bad : {
          R"({"sub":"s","scopes":[],"family_started_at":1})",
          R"({"refresh_token":"r","refresh_token":"r","sub":"s","scopes":[],"family_started_at":1})",
          R"({"refresh_token":"r","sub":"s","scopes":"openid","family_started_at":1})",
          R"({"refresh_token":"r","sub":"s","scopes":[],"family_started_at":1.5})",
          "garbage",
      }) {
    EXPECT_FALSE(session::parse_session(bad).ok()) << bad;
  }
}

// Builds the hash input by hand, so that any change to its layout fails here. A changed layout
// would make access tokens cached earlier stop matching their session.
TEST(SessionRecordTest, FingerprintsFollowWhatTheyName) {
  const session::Session base = make_session();
  const auto hash = session::session_hash(base, "https://i/connect/token", "client");
  ASSERT_TRUE(hash.has_value());
  EXPECT_EQ(hash->size(), 64u);

  // The definition spelled out once: length-prefixed texts, then the start.
  std::string material;
  // Writes the length as eight bytes, highest first, then the text: "client" becomes seven zero
  // bytes, a 6 and the six letters. The lengths keep neighbouring texts apart, as "ab" with "c"
  // would otherwise give the same bytes as "a" with "bc".
  auto part = [&](std::string_view p) {
    for (int i = 7; i >= 0; --i)
      material.push_back(static_cast<char>((p.size() >> (8 * i)) & 0xff));
    material += p;
  };
  part("https://i/connect/token");
  part("client");
  part("user-1");
  part("rt-1");
  // The start time has a fixed width of eight bytes, so it goes in without a length before it.
  for (int i = 7; i >= 0; --i) {
    material.push_back(static_cast<char>((std::uint64_t{1'700'000'000} >> (8 * i)) & 0xff));
  }
  EXPECT_EQ(*hash, kovra_core::digest::sha256_hex(material));

  session::Session rotated = make_session("rt-2");
  session::Session other_family = make_session();
  other_family.family_started_at = -1;
  // Each entry after the first changes one input: refresh token, family start, endpoint, client. A
  // set drops equal values, so a size of five proves that all of them count.
  const std::set<std::string> distinct = {
      *hash,
      *session::session_hash(rotated, "https://i/connect/token", "client"),
      *session::session_hash(other_family, "https://i/connect/token", "client"),
      *session::session_hash(base, "https://hk/connect/token", "client"),
      *session::session_hash(base, "https://i/connect/token", "client2"),
  };
  EXPECT_EQ(distinct.size(), 5u);
  // Without an endpoint or a refresh token there is no hash at all, rather than the hash of an
  // empty text.
  EXPECT_FALSE(session::session_hash(base, "", "client").has_value());
  EXPECT_FALSE(session::session_hash(make_session(""), "e", "client").has_value());

  // This fingerprint takes no endpoint. It names the refresh token for one client, and is what the
  // pending-refresh marker holds.
  EXPECT_NE(session::refresh_identity(base, "client"),
            session::refresh_identity(rotated, "client"));
  EXPECT_EQ(session::refresh_identity(base, "client").size(), 64u);
}

TEST(SessionRecordTest, CachedAccessAcceptance) {
  const std::string hash(64, 'a');
  const std::int64_t now = 1000;
  // Builds the text with the real writer, so the rows made with it differ in their values and not
  // in their form. The numbers are expiry, refresh time and time of saving, in that order.
  auto record = [&](std::string value, std::int64_t expires, std::int64_t refresh,
                    std::int64_t saved) {
    return std::string(session::write_cached_access(
                           {hash, SecretString(std::string_view(value)), expires, refresh, saved})
                           .view());
  };
  struct Case {
    std::string text;
    bool accepted;
  };
  // With now at 1000, a record saved at 1000 passes and one saved at 1001 does not, while an
  // expiry of exactly 1000 already counts as expired. The handwritten texts add an unknown key and
  // a repeated key. The array form, which sessions may use, is refused here.
  const Case cases[] = {
      {record("tok", 2000, 1800, 900), true},
      {record("tok", 2000, 1800, 1000), true},
      {record("tok", 2000, 1800, 1001), false},  // saved in the future
      {record("tok", 1000, 900, 900), false},    // expired now
      {record("tok", 2000, 2001, 900), false},   // refresh after expiry
      {record(" \t", 2000, 1800, 900), false},   // blank value
      {R"({"session_hash":")" + hash +
           R"(","value":"t","expires_at":2000,"refresh_at":1800,)"
           R"("saved_at":900,"extra":1})",
       false},
      {R"({"session_hash":")" + hash +
           R"(","value":"t","value":"t","expires_at":2000,)"
           R"("refresh_at":1800})",
       false},
      {R"([")" + hash + R"(","t",2000,1800,900])", false},
      {"{", false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(session::cached_access_decode(c.text, hash, now).has_value(), c.accepted) << c.text;
  }
  // A good record is still refused under another session's hash, and likewise when the session has
  // no hash to compare with.
  EXPECT_FALSE(session::cached_access_decode(cases[0].text, std::string(64, 'b'), now));
  EXPECT_FALSE(session::cached_access_decode(cases[0].text, std::nullopt, now));
  auto token = session::cached_access_decode(cases[0].text, hash, now);
  ASSERT_TRUE(token);
  EXPECT_EQ(token->value.view(), "tok");
  EXPECT_EQ(token->refresh_at, 1800);
}

// A token is due for refresh after four fifths of its lifetime: 3600 s from 100 gives 100 + 2880 =
// 2980. Whole numbers round down, so a lifetime of 7 is due at 5.
TEST(SessionRecordTest, LifetimeArithmetic) {
  struct Case {
    std::int64_t lifetime;
    std::int64_t now;
    std::int64_t expires_at;
    std::int64_t refresh_at;
  };
  constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();
  // Negative lifetimes count as 0. For the largest one, expiry stops at the maximum instead of
  // overflowing, and the four fifths are formed by dividing first, since multiplying by 4 first
  // would overflow. In the last row the refresh time reaches the maximum as well.
  const Case cases[] = {
      {3600, 100, 3700, 2980},
      {0, 100, 100, 100},
      {-5, 100, 100, 100},
      {7, 0, 7, 5},
      {kMax, 10, kMax, 10 + (kMax / 5 * 4 + (kMax % 5) * 4 / 5)},
      {kMax, kMax - 1, kMax, kMax},
  };
  for (const Case& c : cases) {
    const session::AccessToken t =
        session::make_access_token(SecretString(), c.lifetime, c.now, {});
    EXPECT_EQ(t.expires_at, c.expires_at) << c.lifetime;
    EXPECT_EQ(t.refresh_at, c.refresh_at) << c.lifetime;
  }
}

// ---- The manager against a token endpoint on loopback ------------------------

// A token endpoint that rotates refresh tokens: each accepted refresh token
// gets "rt-<n+1>"; `next` scripts replies instead.
struct FakeIssuer {
  HttpServer server;
  // Guards bodies and next, which the server's handler and the test's thread both use.
  std::mutex m;
  std::vector<std::string> bodies;
  std::function<HttpReply(const HttpRequest&)> next;
  std::atomic<int> issued{0};
  std::int64_t expires_in = 3600;

  FakeIssuer() {
    // The handler keeps a pointer to this object, so the object must stay where it is; the mutex
    // member already rules out copying and moving.
    server.on("POST", "/connect/token", [this](const HttpRequest& r) {
      std::function<HttpReply(const HttpRequest&)> scripted;
      {
        std::lock_guard lock(m);
        // Recorded before the reply is chosen, so posts counts refused and timed-out requests as
        // well.
        bodies.push_back(r.body);
        // Copied under the lock and called after it is released, so a script may take its time
        // without holding up posts or script.
        scripted = next;
      }
      if (scripted) return scripted(r);
      // Counts unscripted replies only. The first one gives at-1 with rt-2, which follows on from
      // the at-0 and rt-1 that sign_in stores.
      const int n = ++issued;
      HttpReply reply;
      reply.headers = {{"Content-Type", "application/json"}};
      reply.body = R"({"access_token":"at-)" + std::to_string(n) +
                   R"(","token_type":"Bearer","expires_in":)" + std::to_string(expires_in) +
                   R"(,"refresh_token":"rt-)" + std::to_string(n + 1) + R"("})";
      return reply;
    });
  }
  std::string endpoint() const { return server.url("/connect/token"); }
  std::size_t posts() {
    std::lock_guard lock(m);
    return bodies.size();
  }
  void script(std::function<HttpReply(const HttpRequest&)> f) {
    std::lock_guard lock(m);
    // Passing null brings back the rotating replies, and the numbering goes on where it stopped.
    next = std::move(f);
  }
};

HttpReply json_reply(int status, std::string body,
                     std::vector<std::pair<std::string, std::string>> headers = {}) {
  HttpReply r;
  r.status = status;
  r.body = std::move(body);
  r.headers = std::move(headers);
  r.headers.emplace_back("Content-Type", "application/json");
  return r;
}

class SessionManagerTest : public ::testing::Test {
 protected:
  void SetUp() override { use_file_store(); }

  void use_file_store() {
    vault = kovra_test::file_vault(dir);
    make_manager();
  }
  void use_keychain() {
    // The entries live in store, which belongs to the fixture, so the test can make its operations
    // fail. Called at the start of a test, it replaces the file vault and the manager that SetUp
    // made.
    vault = kovra_test::keychain_vault(store);
    make_manager();
  }
  // Puts a new manager over the same vault. What the old one held in memory is gone and what it
  // stored remains, which is how the tests imitate a restart.
  void make_manager() {
    session::SessionManager::Options options;
    options.time = time.source();
    options.client_options = kovra_auth_client_options();
    auto m = session::SessionManager::create(vault, issuer.endpoint(), "client", options);
    ASSERT_TRUE(m.ok());
    manager = *m;
  }
  static kovra_core::http::ClientOptions kovra_auth_client_options();

  // Stores a session whose access token is already due for a refresh.
  void sign_in(std::string refresh = "rt-1", std::int64_t lifetime = 3600) {
    // How soon the token is due depends on lifetime: with 10 it is due after 8 s and expired after
    // 10, with the default only after 2880 s. Tests move the clock accordingly after this call.
    ASSERT_TRUE(manager
                    ->commit_login_inner(make_session(std::move(refresh)),
                                         SecretString(std::string_view("at-0")), lifetime,
                                         std::nullopt)
                    .ok());
  }
  std::optional<std::string> entry(std::string_view name) {
    auto v = vault->get(name);
    EXPECT_TRUE(v.ok());
    // An absent entry and a failed read both give nullopt, but the failed read has already been
    // reported by the check above.
    if (!v.ok() || !v->has_value()) return std::nullopt;
    return std::string((*v)->view());
  }
  std::string marker_of(const std::string& refresh) {
    return session::refresh_identity(make_session(refresh), "client");
  }

  // Members are destroyed from the last to the first, so the manager goes before the vault, the
  // issuer and the clock it was built from.
  TempDir dir;
  FakeTime time;
  FakeIssuer issuer;
  std::shared_ptr<MemoryStore> store = std::make_shared<MemoryStore>();
  std::shared_ptr<const session::Vault> vault;
  std::shared_ptr<session::SessionManager> manager;
};

kovra_core::http::ClientOptions SessionManagerTest::kovra_auth_client_options() {
  kovra_core::http::ClientOptions o;
  // Scripted delays are measured against this limit: 3000 ms turns into a time-out, while 200 and
  // 300 ms are merely slow answers.
  o.timeout = std::chrono::seconds(2);
  return o;
}

TEST_F(SessionManagerTest, NotSignedIn) {
  // First an empty vault, then one with an unreadable session; both must look like being signed
  // out. The cast gives the list a single element type, which a bare nullptr beside a string would
  // not.
  for (const char* stored : {static_cast<const char*>(nullptr), "not a session"}) {
    if (stored != nullptr) {
      ASSERT_TRUE(vault->set(session::kSessionEntry, stored).ok());
    }
    auto t = manager->access_token();
    ASSERT_FALSE(t.ok());
    EXPECT_EQ(t.error().code(), ErrorCode::SessionExpired);
    EXPECT_EQ(t.error().message(), "not signed in");
  }
  EXPECT_EQ(issuer.posts(), 0u);
}

TEST_F(SessionManagerTest, TokenIsServedUntilFourFifthsThenRefreshedWithRotation) {
  sign_in("rt-1", 3600);
  EXPECT_EQ(manager->access_token()->view(), "at-0");
  // One second short of 2880, four fifths of 3600. The single second added later reaches the mark
  // exactly, and that is enough to make the token due.
  time.advance(2879);
  EXPECT_EQ(manager->access_token()->view(), "at-0");
  EXPECT_EQ(issuer.posts(), 0u);
  time.advance(1);
  auto t = manager->access_token();
  ASSERT_TRUE(t.ok()) << t.error().to_string();
  EXPECT_EQ(t->view(), "at-1");
  ASSERT_EQ(issuer.posts(), 1u);
  EXPECT_EQ(issuer.bodies[0], "grant_type=refresh_token&client_id=client&refresh_token=rt-1");
  auto stored = session::parse_session(*entry(session::kSessionEntry));
  ASSERT_TRUE(stored.ok());
  // The successor has to be stored, because rt-1 is used up. The reply names no user, so sub must
  // come from the old session.
  EXPECT_EQ(stored->refresh_token.view(), "rt-2");
  EXPECT_EQ(stored->sub, "user-1");
  EXPECT_FALSE(entry(session::kRefreshPendingEntry));
  // The new token is served without another request.
  EXPECT_EQ(manager->access_token()->view(), "at-1");
  EXPECT_EQ(issuer.posts(), 1u);
}

TEST_F(SessionManagerTest, ConcurrentCallersShareOneRefresh) {
  sign_in("rt-1", 10);
  // Twice the lifetime: the old token cannot be handed out meanwhile, so each caller depends on
  // the refresh.
  time.advance(20);  // expired
  issuer.script([](const HttpRequest&) {
    HttpReply r = json_reply(
        200,
        R"({"access_token":"fresh","token_type":"Bearer","expires_in":3600,"refresh_token":"rt-2"})");
    // Keeps the first refresh open long enough for the other threads to arrive while it runs.
    r.delay = std::chrono::milliseconds(200);
    return r;
  });
  std::vector<std::thread> threads;
  std::mutex m;
  std::vector<std::string> got;
  for (int i = 0; i < 32; ++i) {
    threads.emplace_back([&] {
      auto t = manager->access_token();
      // Taken only after the token call has returned; held earlier, it would line the callers up
      // one by one and the test would prove nothing. A failed call records its error text, so the
      // comparison at the end shows it.
      std::lock_guard lock(m);
      got.push_back(t.ok() ? std::string(t->view()) : t.error().to_string());
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(issuer.posts(), 1u);
  ASSERT_EQ(got.size(), 32u);
  for (const std::string& g : got) EXPECT_EQ(g, "fresh");
}

TEST_F(SessionManagerTest, InvalidGrantClearsTheSession) {
  // The access cache is written to the keychain only, and this test needs a cached record to see
  // it removed.
  use_keychain();
  sign_in("rt-1", 10);
  ASSERT_TRUE(entry(session::kAccessCacheEntry));
  time.advance(20);
  issuer.script([](const HttpRequest&) {
    return json_reply(400, R"({"error":"invalid_grant","error_description":"revoked"})");
  });
  auto t = manager->access_token();
  ASSERT_FALSE(t.ok());
  EXPECT_EQ(t.error().code(), ErrorCode::SessionRevoked);
  EXPECT_EQ(t.error().message(), "invalid_grant: revoked");
  EXPECT_FALSE(entry(session::kSessionEntry));
  EXPECT_FALSE(entry(session::kRefreshPendingEntry));
  EXPECT_FALSE(entry(session::kAccessCacheEntry));
  // The revocation is reported once. From then on there is simply no session, so the error changes
  // and no further request is sent.
  auto again = manager->access_token();
  EXPECT_EQ(again.error().code(), ErrorCode::SessionExpired);
  EXPECT_EQ(issuer.posts(), 1u);
}

// When may the same refresh token be sent again after an attempt? Only when
// the issuer's answer said the attempt was settled.
TEST_F(SessionManagerTest, RefreshMarkerStaysOnlyWhileTheOutcomeIsUnknown) {
  struct Case {
    const char* name;
    std::function<HttpReply(const HttpRequest&)> reply;
    bool marker_stays;
  };
  // The first four replies settle the attempt: two successes, a rate limit and a plain OAuth
  // error. The last four leave it open whether the issuer has used up rt-1, so sending it again
  // could look like reuse of a spent token.
  const Case cases[] = {
      {"same refresh token back",
       [](const HttpRequest&) {
         // A lifetime of 0 makes the new token due at once, so the second call has to contact the
         // issuer and cannot simply serve "a".
         return json_reply(200, R"({"access_token":"a","token_type":"B","expires_in":0,)"
                                R"("refresh_token":"rt-1"})");
       },
       false},
      {"no refresh token",
       [](const HttpRequest&) {
         return json_reply(200, R"({"access_token":"a","token_type":"B","expires_in":0})");
       },
       false},
      {"rate limited",
       [](const HttpRequest&) {
         return json_reply(429, "", {{"Retry-After", "1"}});
       },
       false},
      {"oauth error",
       [](const HttpRequest&) { return json_reply(400, R"({"error":"invalid_client"})"); }, false},
      {"bare 502", [](const HttpRequest&) { return json_reply(502, "bad gateway"); }, true},
      {"unreadable 200", [](const HttpRequest&) { return json_reply(200, "{"); }, true},
      {"empty refresh token",
       [](const HttpRequest&) {
         // Not the same as leaving the field out: a missing refresh token keeps the old one in
         // use, an empty one leaves the outcome unknown.
         return json_reply(200, R"({"access_token":"a","token_type":"B","expires_in":100,)"
                                R"("refresh_token":""})");
       },
       true},
      {"time-out after sending",
       [](const HttpRequest&) {
         HttpReply r = json_reply(200, "{}");
         // Beyond the client's limit of 2 s, so the request has reached the issuer but its answer
         // comes too late.
         r.delay = std::chrono::milliseconds(3000);
         return r;
       },
       true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Ends the previous case's session before a new one is stored. The clock, the issuer's list of
    // requests and the manager carry on from case to case.
    ASSERT_TRUE(manager->take_session().ok());
    sign_in("rt-1", 10);
    time.advance(20);
    issuer.script(c.reply);
    (void)manager->access_token();
    EXPECT_EQ(entry(session::kRefreshPendingEntry).has_value(), c.marker_stays);
    if (c.marker_stays) {
      EXPECT_EQ(*entry(session::kRefreshPendingEntry), marker_of("rt-1"));
    }
    time.advance(2);  // past the rate limit of the 429 case
    // An unknown outcome refuses to send the token again; a settled one
    // tries again.
    const std::size_t before = issuer.posts();
    // The second attempt fails in either case, so the number of requests is what tells a retry
    // from a refusal to retry.
    issuer.script([](const HttpRequest&) { return json_reply(503, ""); });
    auto next = manager->access_token();
    ASSERT_FALSE(next.ok());
    if (c.marker_stays) {
      EXPECT_EQ(next.error().message(), session::kUnresolvedRefreshMessage);
      EXPECT_EQ(issuer.posts(), before);
    } else {
      EXPECT_EQ(issuer.posts(), before + 1);
    }
    issuer.script(nullptr);
  }
}

TEST_F(SessionManagerTest, RateLimitBacksOffOnTheMonotonicClock) {
  sign_in("rt-1", 100);
  // With a lifetime of 100 the token is due at 80 and expires at 100; 90 lies between the two.
  time.advance(90);  // due, not expired
  issuer.script([](const HttpRequest&) { return json_reply(429, "", {{"Retry-After", "120"}}); });
  // The unexpired token is served while the refresh is refused.
  EXPECT_EQ(manager->access_token()->view(), "at-0");
  EXPECT_EQ(issuer.posts(), 1u);
  // The refusal came at 90 and holds until 210. At 110 there are 100 s left and the error says
  // 101, one more than what remains; 99 s later, with 1 s left, it says 2.
  time.advance(20);  // now expired, 100 s of the window left
  auto t = manager->access_token();
  ASSERT_FALSE(t.ok());
  EXPECT_EQ(t.error().code(), ErrorCode::RateLimited);
  EXPECT_EQ(*t.error().param("retry_after_seconds"), 101);
  EXPECT_EQ(*t.error().param("source"), "oauth_token_endpoint");
  time.advance(99);
  EXPECT_EQ(*manager->access_token().error().param("retry_after_seconds"), 2);
  EXPECT_EQ(issuer.posts(), 1u);
  // After the window the refresh is tried again (the 429 settled the
  // attempt, so the marker does not stand in the way).
  issuer.script(nullptr);
  // Reaches 210 exactly, the end of the window.
  time.advance(1);
  auto after = manager->access_token();
  ASSERT_TRUE(after.ok()) << after.error().to_string();
  EXPECT_EQ(issuer.posts(), 2u);
}

TEST_F(SessionManagerTest, TimeoutKeepsServingTheOldTokenUntilItExpires) {
  sign_in("rt-1", 100);
  // Past the refresh mark at 80 and before the expiry at 100.
  time.advance(85);
  issuer.script([](const HttpRequest&) {
    HttpReply r = json_reply(200, "{}");
    r.delay = std::chrono::milliseconds(3000);
    return r;
  });
  auto t = manager->access_token();
  // The call that ran into the time-out reports it, although the old token is still valid. The
  // next call finds the attempt unresolved, sends nothing and serves the old token.
  ASSERT_FALSE(t.ok());
  EXPECT_EQ(t.error().code(), ErrorCode::NetworkUnreachable);
  EXPECT_EQ(manager->access_token()->view(), "at-0");
  // Brings the clock to 100, the moment of expiry itself, at which the token is no longer served.
  time.advance(15);
  auto expired = manager->access_token();
  ASSERT_FALSE(expired.ok());
  EXPECT_EQ(expired.error().message(), session::kUnresolvedRefreshMessage);
  EXPECT_EQ(issuer.posts(), 1u);
}

TEST_F(SessionManagerTest, FileStoreNeverHoldsTheAccessCache) {
  sign_in("rt-1", 10);
  time.advance(20);
  // Refreshing and signing out both touch the stored entries, so the file is searched after both
  // have run.
  ASSERT_TRUE(manager->access_token().ok());
  ASSERT_TRUE(manager->take_session().ok());
  // Looks at the raw file and not only through the vault, so the entry's name must not appear
  // anywhere in the text.
  EXPECT_EQ(kovra_test::read_file(dir / "vault.json").find("oidc-access-cache-v1"),
            std::string::npos);
  EXPECT_FALSE(entry(session::kAccessCacheEntry));
}

TEST_F(SessionManagerTest, KeychainCacheCarriesTheTokenToTheNextProcess) {
  use_keychain();
  sign_in("rt-1", 3600);
  ASSERT_TRUE(entry(session::kAccessCacheEntry));
  make_manager();  // a new process: nothing in memory
  // Nothing is in memory, so at-0 can only come from the cached record, whose hash matches the
  // stored session.
  EXPECT_EQ(manager->access_token()->view(), "at-0");
  EXPECT_EQ(issuer.posts(), 0u);

  // A new sign-in with another refresh token makes the cached record foreign.
  ASSERT_TRUE(
      vault->set(session::kSessionEntry, session::write_session(make_session("rt-9")).view()).ok());
  // The session's hash covers its refresh token, so the record cached for rt-1 does not fit rt-9.
  // The new manager must ignore it and refresh.
  make_manager();
  auto t = manager->access_token();
  ASSERT_TRUE(t.ok()) << t.error().to_string();
  EXPECT_EQ(t->view(), "at-1");
  EXPECT_EQ(issuer.posts(), 1u);
}

TEST_F(SessionManagerTest, SignOutWaitsForARunningRefresh) {
  sign_in("rt-1", 10);
  time.advance(20);
  std::atomic<bool> answered{false};
  issuer.script([&](const HttpRequest&) {
    HttpReply r = json_reply(
        200, R"({"access_token":"late","token_type":"B","expires_in":100,"refresh_token":"rt-2"})");
    r.delay = std::chrono::milliseconds(300);
    // Set while the request is being handled and before the delayed reply goes out, so the
    // sign-out below starts with the refresh still under way.
    answered = true;
    return r;
  });
  std::thread refresher([&] { (void)manager->access_token(); });
  while (!answered) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  // Has to wait for the refresh to end. Taking the session at once would return rt-1, and the
  // refresh would then store a new session after the user had signed out.
  auto taken = manager->take_session();
  refresher.join();
  ASSERT_TRUE(taken.ok());
  ASSERT_TRUE(taken->has_value());
  // It took the session the refresh had just stored.
  EXPECT_EQ((*taken)->refresh_token.view(), "rt-2");
  EXPECT_FALSE(entry(session::kSessionEntry));
  EXPECT_EQ(manager->access_token().error().code(), ErrorCode::SessionExpired);
}

TEST_F(SessionManagerTest, StoreFailuresStopBeforeTheRequest) {
  use_keychain();
  sign_in("rt-1", 10);
  time.advance(20);
  // Set only after the sign-in, whose own writes must succeed. It fails just the write of the
  // pending-refresh marker and lets other operations through.
  store->fault = [](MemoryStore::Op op,
                    std::string_view name) -> std::optional<MemoryStore::Fault> {
    if (op == MemoryStore::Op::Set && name == session::kRefreshPendingEntry) {
      return MemoryStore::Fault{kovra_core::KovraError(ErrorCode::VaultUnavailable, "locked")};
    }
    return std::nullopt;
  };
  auto t = manager->access_token();
  ASSERT_FALSE(t.ok());
  EXPECT_EQ(t.error().code(), ErrorCode::VaultUnavailable);
  // The marker must be stored before the token is sent. Sent first, a token could be used up with
  // nothing left in the vault to say so.
  EXPECT_EQ(issuer.posts(), 0u);
  store->fault = nullptr;
}

TEST_F(SessionManagerTest, CommitReplacesEndpointAndClearsTheMarker) {
  sign_in("rt-1", 10);
  // Put there by hand, as if an earlier refresh of rt-1 had ended without a known outcome.
  ASSERT_TRUE(vault->set(session::kRefreshPendingEntry, marker_of("rt-1")).ok());
  // A second issuer with counters of its own, so the requests show which endpoint was called.
  FakeIssuer route;
  session::Session s = make_session("rt-5");
  s.account_route = "hk";
  ASSERT_TRUE(manager
                  ->commit_login_on_endpoint(std::move(s), SecretString(std::string_view("new")),
                                             -5, route.endpoint())
                  .ok());
  EXPECT_EQ(manager->token_endpoint(), route.endpoint());
  EXPECT_FALSE(entry(session::kRefreshPendingEntry));
  // A lifetime of -5 counts as 0: the token is due at once, and the refresh
  // goes to the new endpoint.
  auto t = manager->access_token();
  ASSERT_TRUE(t.ok()) << t.error().to_string();
  EXPECT_EQ(t->view(), "at-1");
  // Both issuers would answer at-1 to their first request, so the token does not tell them apart;
  // the two counts do.
  EXPECT_EQ(route.posts(), 1u);
  EXPECT_EQ(issuer.posts(), 0u);
}

}  // namespace
