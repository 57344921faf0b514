/*
 * Three tests post through the libnotify notifier, and the environment decides which of them go
 * ahead. KOVRA_NOTIFY_RECORD enables the delivery test and names the file it reads back, while
 * KOVRA_NOTIFY_DENY enables the refusal test. With neither set, only the missing-bus test does its
 * work.
 */
#include <gtest/gtest.h>

#include <cstdlib>

#include "platform/shell.h"
#include "support/temp_dir.h"

namespace kovra_platform {
namespace {

// Run by tests/shell/notify_service.py inside a private session bus, with
// a recording notification service on it.
TEST(LibnotifyNotifier, PostsToTheSessionsNotificationService) {
  const char* record = std::getenv("KOVRA_NOTIFY_RECORD");
  if (!record) GTEST_SKIP() << "runs under the recording notification service";
  auto notifier = make_libnotify_notifier("kovra-desktop");
  auto posted = notifier->post("Kovra 助手", "通知功能正常");
  ASSERT_TRUE(posted.ok()) << posted.error().to_string();
  // Read straight after a successful post, with no wait, so the service must have written its
  // record before post returns.
  const std::string text = kovra_test::read_file(record);
  EXPECT_NE(text.find(R"("summary": "Kovra 助手")"), std::string::npos) << text;
  EXPECT_NE(text.find(R"("body": "通知功能正常")"), std::string::npos) << text;
  EXPECT_NE(text.find(R"("app_name": "kovra-desktop")"), std::string::npos) << text;
}

TEST(LibnotifyNotifier, ARefusingServiceIsAnErrorWithItsText) {
  if (!std::getenv("KOVRA_NOTIFY_DENY"))
    GTEST_SKIP() << "runs under the refusing notification service";
  auto notifier = make_libnotify_notifier("kovra-desktop");
  auto posted = notifier->post("t", "b");
  ASSERT_FALSE(posted.ok());
  EXPECT_EQ(posted.error().code(), kovra_core::ErrorCode::Internal);
  EXPECT_NE(posted.error().message().find("notifications are turned off"), std::string::npos)
      << posted.error().message();
}

TEST(LibnotifyNotifier, NoSessionBusIsAnError) {
  kovra_test::EnvGuard bus("DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent/bus");
  // GLib shares one session bus connection within a process, so one opened by an earlier test
  // could outlast the changed address.
  if (std::getenv("KOVRA_NOTIFY_RECORD") || std::getenv("KOVRA_NOTIFY_DENY")) GTEST_SKIP();
  auto notifier = make_libnotify_notifier("kovra-desktop");
  EXPECT_FALSE(notifier->post("t", "b").ok());
}

}  // namespace
}  // namespace kovra_platform
