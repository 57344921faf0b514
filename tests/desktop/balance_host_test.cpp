// The balance poller over the real application object: its sign-in state,
// the account overview from the loopback platform, its settings and its
// event broadcast.
#include "desktop/balance_host.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "api/fake_keys.h"
#include "api/fake_platform.h"
#include "app/accounts/account_app.h"
#include "auth/session.h"
#include "core/paths.h"
#include "desktop/fakes.h"
#include "desktop/real_app_state.h"
#include "support/temp_dir.h"

namespace {

namespace bal = kovra_desktop::balance;
namespace rt = kovra_core::runtime;
using kovra_core::rfc3339::TimePoint;
using namespace std::chrono_literals;

// Threshold 2,500,000 raw units; 500,000 raw units a dollar.
constexpr std::int64_t kThreshold = 2'500'000;
// This is 2025-12-06T05:46:40 UTC. Polls take their time from this value plus an offset, so the
// results do not depend on the day of the run.
const TimePoint kStart = TimePoint(std::chrono::seconds(1'765'000'000));

struct BalanceHostTest : ::testing::Test {
  // The App is created first and then pointed at the fake platform. The event subscription comes
  // last, so the notices a test reads are those published after set-up.
  void SetUp() override {
    auto state = kovra_desktop::RealAppState::create();
    ASSERT_TRUE(state.ok()) << state.error().to_string();
    app = (*state)->app();
    *app->api.write() = platform.client();
    {
      auto s = app->settings.write();
      s->issuer = platform.origin();
      s->language = "en";
      s->notify.threshold_raw_units = kThreshold;
    }
    // The reply is built anew for each request from quota, so a test changes the balance by
    // assigning to that member. The counter shows whether a poll really read it.
    platform.on("GET", "/api/app-account/quota", [this](const kovra_test::HttpRequest&) {
      ++quota_reads;
      return kovra_test::json_reply(
          200, kovra_test::envelope(R"({"quota":)" + std::to_string(quota.load()) +
                                    R"(,"unlimited":false,"quota_per_unit":500000})"));
    });
    keys.add(1, "a");
    sign_in();
    kovra_app::AccountContext account = kovra_app::account_context(
        *app, [] { return kovra_core::SecretString(std::string_view(kovra_test::kToken)); },
        nullptr);
    // The account keeps a pointer to the fixture's clock. The clock is declared before host and is
    // therefore destroyed after it.
    account.clock = &clock;
    host = std::make_shared<bal::AppPollerHost>(app, std::move(account),
                                                [this] { return front.load(); });
    events = std::make_unique<kovra_app::EventReceiver>(app->subscribe());
  }

  // Being signed in depends on this vault entry: writing it signs the user in, and a test signs
  // out by removing the same key.
  void sign_in() {
    kovra_auth::session::Session s;
    s.refresh_token = kovra_core::SecretString(std::string_view("rt"));
    s.sub = "u-1";
    ASSERT_TRUE(app->vault->set("oidc-session", kovra_auth::session::write_session(s).view()).ok());
  }

  // The notices published since the last call, in order.
  std::vector<kovra_app::Notify> notices() {
    // Drains the queue until nothing is waiting and drops events of other kinds. A second call
    // with no poll in between therefore returns an empty list.
    std::vector<kovra_app::Notify> out;
    for (;;) {
      auto got = events->try_recv();
      if (got.status != rt::RecvStatus::Value) break;
      if (auto* n = std::get_if<kovra_app::Notify>(&*got.value)) out.push_back(*n);
    }
    return out;
  }

  kovra_test::TempDir dir;
  // The temporary folder is declared above because both paths come from it. Both variables are set
  // while the fixture is constructed, before SetUp creates the App.
  kovra_test::EnvGuard data{"KOVRA_DATA_DIR", (dir / "data").string()};
  kovra_test::EnvGuard vault{"KOVRA_VAULT_FILE", (dir / "vault.json").string()};
  kovra_test::FakePlatform platform;
  kovra_test::FakeKeys keys{platform};
  std::shared_ptr<kovra_app::state::App> app;
  rt::ManualClock clock;
  // Twice the threshold, 5,000,000 raw units or $10, so a first poll finds nothing to tell.
  // Atomic, like the two members below, because other threads can use them while a test runs.
  std::atomic<std::int64_t> quota{kThreshold * 2};
  std::atomic<int> quota_reads{0};
  std::atomic<bool> front{false};
  std::shared_ptr<bal::AppPollerHost> host;
  std::unique_ptr<kovra_app::EventReceiver> events;
};

TEST_F(BalanceHostTest, AFallIntoALowerBandPublishesOneNotice) {
  bal::BalancePoller poller;
  EXPECT_EQ(poller.poll_once(*host, kStart), 300s);
  EXPECT_EQ(quota_reads.load(), 1);
  EXPECT_TRUE(notices().empty());

  quota = 1'728'000;  // below the threshold: "warn", $3.456
  EXPECT_EQ(poller.poll_once(*host, kStart + 300s), 300s);
  auto first = notices();
  ASSERT_EQ(first.size(), 1u);
  EXPECT_EQ(first[0].title, "kovrani balance low");
  EXPECT_EQ(first[0].body, "About $3.46 left.");
  EXPECT_EQ(first[0].band, "warn");
  EXPECT_EQ(kovra_app::event_text(first[0]),
            R"({"kind":"notify","title":"kovrani balance low","body":"About $3.46 left.",)"
            R"("band":"warn"})");

  // Recorded in the application's settings and in the settings file.
  EXPECT_EQ(app->settings.read()->notify.last_band, "warn");
  // Loads the file afresh, so the check does not depend on the App's copy in memory.
  auto saved = kovra_core::settings::Settings::load();
  ASSERT_TRUE(saved.ok()) << saved.error().to_string();
  EXPECT_EQ(saved->notify.last_band, "warn");
  EXPECT_TRUE(saved->notify.last_notified_at.has_value());

  // The same band five minutes later is not told again.
  (void)poller.poll_once(*host, kStart + 600s);
  // The third poll did read the balance; only the notice was held back.
  EXPECT_EQ(quota_reads.load(), 3);
  EXPECT_TRUE(notices().empty());
}

TEST_F(BalanceHostTest, NoReadWhileInFrontOrSignedOut) {
  bal::BalancePoller poller;
  // A zero balance would be told at once if it were read, so the silence below means that no read
  // took place.
  quota = 0;
  front = true;
  (void)poller.poll_once(*host, kStart);
  // The session is removed before front is cleared, so each of the two polls has its own single
  // reason to stay quiet.
  ASSERT_TRUE(app->vault->remove("oidc-session").ok());
  front = false;
  EXPECT_FALSE(host->signed_in());
  (void)poller.poll_once(*host, kStart);
  EXPECT_EQ(quota_reads.load(), 0);
  EXPECT_TRUE(platform.requests().empty());
  EXPECT_TRUE(notices().empty());

  // The same poller speaks once both reasons are gone, which shows that the quiet polls left
  // nothing behind to silence it.
  sign_in();
  (void)poller.poll_once(*host, kStart);
  EXPECT_EQ(quota_reads.load(), 1);
  auto told = notices();
  ASSERT_EQ(told.size(), 1u);
  EXPECT_EQ(told[0].band, "zero");
}

TEST_F(BalanceHostTest, TheLoopPollsOnTheClockThroughTheApplication) {
  quota = 250'000;  // "critical": under a fifth of the threshold
  rt::CancelToken cancel;
  bal::BalancePoller poller;
  std::thread loop([&] {
    poller.run(
        *host, clock, [] { return kStart; }, cancel);
  });

  // The loop must already be waiting before the clock moves. Otherwise it could start its 300 s
  // wait from the advanced time, and the steps of 299 s and 1 s would not reach its end.
  ASSERT_TRUE(clock.wait_for_waiters(1));
  clock.advance(299s);
  EXPECT_EQ(quota_reads.load(), 0);
  clock.advance(1s);
  std::optional<kovra_app::Notify> told;
  while (!told) {
    // Waits on the system clock, since the manual one stands still. The 10 s limit ends the search
    // if no notice comes, and the loop is still cancelled and joined before the result is checked.
    auto got = events->recv_until(rt::Clock::system(), rt::Clock::system().now() + 10s, nullptr);
    if (got.status != rt::RecvStatus::Value) break;
    if (auto* n = std::get_if<kovra_app::Notify>(&*got.value)) told = *n;
  }
  cancel.cancel();
  loop.join();
  ASSERT_TRUE(told.has_value());
  EXPECT_EQ(told->title, "kovrani balance critically low");
  EXPECT_EQ(told->body, "About $0.50 left.");
}

// A failed settings save leaves the notice recorded in memory and still
// publishes it.
TEST_F(BalanceHostTest, AFailedSaveStillNotifies) {
  // A folder in the settings file's place makes every save fail.
  const auto path = kovra_core::paths::settings_path();
  // Whatever is at the path has to go first, because create_directories cannot build below a plain
  // file. The inner folder keeps the new one from being empty.
  std::filesystem::remove_all(path);
  std::filesystem::create_directories(path / "x");
  quota = 1'728'000;
  bal::BalancePoller poller;
  (void)poller.poll_once(*host, kStart);
  EXPECT_EQ(notices().size(), 1u);
  EXPECT_EQ(app->settings.read()->notify.last_band, "warn");
}

// A shell whose main thread runs posted jobs on a thread of its own, or
// never runs them.
class PostingShell final : public kovra_test::ThreadedStubShell {
 public:
  explicit PostingShell(bool runs_jobs) : runs_jobs_(runs_jobs) {}
  void post(std::function<void()> job) override {
    // A job that is not run is dropped, so the caller waiting for its result never hears back.
    if (runs_jobs_) ThreadedStubShell::post(std::move(job));
  }

 private:
  bool runs_jobs_;
};

TEST(WindowInFrontQuery, AsksTheWindowOnTheShellsThreadAndTreatsNoAnswerAsNotInFront) {
  PostingShell shell(true);
  auto query = bal::window_in_front_query(shell);
  EXPECT_FALSE(query());
  // The same query object now gives the new answer, so the window is asked on each call and the
  // first result is not kept.
  shell.window_.front = true;
  EXPECT_TRUE(query());

  PostingShell stalled(false);
  stalled.window_.front = true;
  // The window does report itself in front here, so false can only come from the 20 ms limit
  // running out.
  EXPECT_FALSE(bal::window_in_front_query(stalled, 20ms)());
}

TEST_F(BalanceHostTest, ReadsTheBalanceFromTheAccountApi) {
  quota = 1'728'000;
  auto r = host->fetch_balance();
  ASSERT_TRUE(r.ok()) << r.error().to_string();
  EXPECT_EQ(r->quota, 1'728'000);
  EXPECT_EQ(r->band, "warn");
  EXPECT_DOUBLE_EQ(r->usd, 3.456);
  // Keeps the loop from passing without a check: if no request matched the path, the header would
  // not have been compared at all.
  bool quota_read = false;
  for (const auto& request : platform.requests()) {
    if (request.path == "/api/app-account/quota") {
      quota_read = true;
      EXPECT_EQ(request.header("Authorization"), std::string("Bearer ") + kovra_test::kToken);
    }
  }
  EXPECT_TRUE(quota_read);

  // From here the route answers with status 429. It must arrive as RateLimited, the code on which
  // the poller lengthens its wait.
  platform.reply("GET", "/api/app-account/quota",
                 kovra_test::json_reply(429, kovra_test::failed_envelope("too many")));
  auto limited = host->fetch_balance();
  ASSERT_FALSE(limited.ok());
  EXPECT_EQ(limited.error().code(), kovra_core::ErrorCode::RateLimited);
}

}  // namespace
