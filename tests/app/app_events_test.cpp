// The page's events: their JSON form and the broadcast's behaviour towards a
// receiver that falls behind.
#include <gtest/gtest.h>

#include "app/events.h"

namespace {

using namespace kovra_app;

// Each expected value is compared as whole text, so a key that is renamed, moved or dropped fails
// its case. An absent optional must be written as null: a total of std::nullopt gives
// "total":null, and an unset "from" gives "from":null.
TEST(AppEvents, WrittenFormsKeepEveryKeyInOrder) {
  struct Case {
    AppEvent event;
    const char* json;
  };
  LineProbeProgress progress;
  // The parsed object carries a "kind" of "x" on purpose, so that the last case can show it being
  // replaced by the event's own kind.
  progress.fields = kovra_core::json::Json::parse(R"({"run_id":"r1","event_seq":3,"kind":"x"})");
  const Case cases[] = {
      {AuthChanged{true}, R"({"kind":"auth_changed","signed_in":true})"},
      {LoginFailed{"SESSION_EXPIRED", "gone"},
       R"({"kind":"login_failed","code":"SESSION_EXPIRED","message":"gone"})"},
      {InstallProgress{"desktop-checking", 0, std::nullopt},
       R"({"kind":"install_progress","stage":"desktop-checking","downloaded":0,"total":null})"},
      {InstallProgress{"node-install", 5, 10},
       R"({"kind":"install_progress","stage":"node-install","downloaded":5,"total":10})"},
      {QuotaUpdated{-3, false, "low", 1.5},
       R"({"kind":"quota_updated","quota":-3,"unlimited":false,"band":"low","usd":1.5})"},
      {Notify{"T", "B", "low"}, R"({"kind":"notify","title":"T","body":"B","band":"low"})"},
      {LineSwitched{std::nullopt, "cdn", {}, {}}, R"({"kind":"line_switched","from":null,"to":"cdn","moved":[],"kept":[]})"},
      {LineSwitched{"main", "cdn", {"codex"}, {"gemini"}},
       R"({"kind":"line_switched","from":"main","to":"cdn","moved":["codex"],"kept":["gemini"]})"},
      {ErrorEvent{"IO", "disk"}, R"({"kind":"error","code":"IO","message":"disk"})"},
      // The report's keys sit at the top level; its own "kind" never wins.
      {progress, R"({"kind":"line_probe_progress","run_id":"r1","event_seq":3})"},
  };
  for (const Case& c : cases) EXPECT_EQ(event_text(c.event), c.json);
}

TEST(AppEvents, NoReceiverDropsTheEvent) {
  // The structured binding keeps the original receiver alive, so the next block moves it into a
  // local that ends at once. After that the channel has no receiver and send reports 0.
  auto [sender, receiver] = EventChannel::channel(kEventCapacity);
  { EventReceiver gone = std::move(receiver); }
  EXPECT_EQ(sender.send(AuthChanged{true}), 0u);
  // A receiver subscribed later does not see what was sent before.
  EventReceiver late = sender.subscribe();
  EXPECT_EQ(late.try_recv().status, kovra_core::runtime::RecvStatus::Empty);
}

TEST(AppEvents, AStalledReceiverGetsTheNewest64AndALag) {
  auto [sender, receiver] = EventChannel::channel(kEventCapacity);
  // 70 sends into 64 places overwrite the oldest six, numbers 0 to 5. The first read reports that
  // loss as missed = 6 and carries no event.
  for (std::uint64_t i = 0; i < 70; ++i) sender.send(InstallProgress{"s", i, std::nullopt});
  auto first = receiver.try_recv();
  ASSERT_EQ(first.status, kovra_core::runtime::RecvStatus::Lagged);
  EXPECT_EQ(first.missed, 6u);
  // After the lag report, reading resumes at the oldest event still held, number 6, and runs to 69
  // without a gap.
  for (std::uint64_t i = 6; i < 70; ++i) {
    auto got = receiver.try_recv();
    ASSERT_EQ(got.status, kovra_core::runtime::RecvStatus::Value) << i;
    EXPECT_EQ(std::get<InstallProgress>(*got.value).downloaded, i);
  }
  EXPECT_EQ(receiver.try_recv().status, kovra_core::runtime::RecvStatus::Empty);
}

}  // namespace
