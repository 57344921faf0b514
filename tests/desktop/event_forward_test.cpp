/*
 * Runs forward_events on a runtime task between a broadcast channel and fake page and notifier
 * objects. Both fakes write to one CallLog, so the order between a notification and a page event
 * can be read from a single list. Tests push JSON through the sender, wait for the log to reach a
 * count and then compare its texts. start() has to run before the first send, because the sender
 * is empty until then. The last test calls test_notification directly and needs no channel.
 */
#include "desktop/event_forward.h"

#include <gtest/gtest.h>

#include <future>

#include "core/runtime/runtime.h"
#include "fakes.h"

namespace kovra_desktop {
namespace {

using kovra_test::CallLog;
namespace runtime = kovra_core::runtime;

struct ForwarderTest : ::testing::Test {
  // Declared before the fakes, which keep references to it.
  CallLog log;
  kovra_test::FakePage page{log};
  kovra_test::FakeNotifier notifier{log};
  runtime::Runtime rt;
  std::optional<runtime::Broadcast<Json>::Sender> sender;
  runtime::Task<void> task;

  void start() {
    auto [tx, rx] = runtime::Broadcast<Json>::channel(64);
    sender.emplace(std::move(tx));
    // The task's lambda shares ownership, so the subscription outlives start().
    auto sub = std::make_shared<BroadcastSubscription>(std::move(rx));
    task = rt.spawn([this, sub](const runtime::CancelToken& cancel) {
      forward_events(*sub, &notifier, page, cancel);
    });
  }
};

TEST_F(ForwarderTest, NoticeIsPostedBeforeItReachesThePageOtherEventsOnlyReachThePage) {
  start();
  sender->send(Json::parse(R"({"kind":"notify","title":"余额","body":"低于 10%"})"));
  sender->send(Json::parse(
      R"({"kind":"quota_updated","quota":5,"unlimited":false,"band":"low","usd":0.5})"));
  ASSERT_TRUE(log.wait_for_count(3));
  EXPECT_EQ(
      log.entries(),
      (std::vector<std::string>{
          "notify 余额 / 低于 10%",
          R"(event app-event {"kind":"notify","title":"余额","body":"低于 10%"})",
          R"(event app-event {"kind":"quota_updated","quota":5,"unlimited":false,"band":"low","usd":0.5})"}));
  // The forwarder ends when the broadcast closes.
  sender.reset();
  EXPECT_TRUE(task.wait_for(std::chrono::seconds(5)));
}

TEST_F(ForwarderTest, AFailedNotificationStillReachesThePage) {
  notifier.refuse_with = "denied";
  start();
  sender->send(Json::parse(R"({"kind":"notify","title":"t","body":"b"})"));
  // One entry is enough: the refusing notifier returns before it logs, so only the page event is
  // recorded.
  ASSERT_TRUE(log.wait_for_count(1));
  EXPECT_EQ(log.entries(), std::vector<std::string>{
                               R"(event app-event {"kind":"notify","title":"t","body":"b"})"});
}

// With event 0 held in emit, 65 more go into a channel of 64, so event 1 is pushed out. The page
// sees 0 and then 2 to 65, which makes 65 entries, with event n at index n - 1.
TEST_F(ForwarderTest, AStalledPageGetsTheNewest64AndTheForwarderGoesOn) {
  std::promise<void> stalled, release;
  std::shared_future<void> released = release.get_future().share();
  bool first = true;
  page.before_emit = [&](std::string_view, const Json&) {
    // Only the first emit stalls; a second set_value on the same promise would throw.
    if (!first) return;
    first = false;
    stalled.set_value();
    released.wait();
  };
  start();
  sender->send(Json{{"kind", "install_progress"}, {"n", 0}});
  // Without this wait event 0 could still be in the channel during the burst, and the dropped
  // events would differ.
  stalled.get_future().wait();  // the forwarder holds event 0
  for (int n = 1; n <= 65; ++n) sender->send(Json{{"kind", "install_progress"}, {"n", n}});
  release.set_value();
  ASSERT_TRUE(log.wait_for_count(65));
  const auto entries = log.entries();
  ASSERT_EQ(entries.size(), 65u);
  EXPECT_EQ(entries[0], R"(event app-event {"kind":"install_progress","n":0})");
  for (int n = 2; n <= 65; ++n)
    EXPECT_EQ(entries[n - 1],
              R"(event app-event {"kind":"install_progress","n":)" + std::to_string(n) + "}");
  sender->send(Json{{"kind", "auth_changed"}});
  // Entry 66 shows that the loss of an event did not end the loop.
  EXPECT_TRUE(log.wait_for_count(66));
}

TEST(TestNotification, PostsTheFixedTextsAndReportsTheFacilityText) {
  CallLog log;
  kovra_test::FakeNotifier notifier(log);
  ASSERT_TRUE(test_notification(&notifier).ok());
  EXPECT_EQ(log.entries(), std::vector<std::string>{"notify Kovra 助手 / 通知功能正常"});
  notifier.refuse_with = "Notifications are disabled";
  auto refused = test_notification(&notifier);
  ASSERT_FALSE(refused.ok());
  // The fake refuses with ErrorCode::Io; the reply carries the code INTERNAL and the fake's text
  // unchanged.
  EXPECT_EQ(refused.error().to_json().dump(),
            R"({"code":"INTERNAL","message":"Notifications are disabled"})");
}

}  // namespace
}  // namespace kovra_desktop
