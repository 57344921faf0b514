#include <gtk/gtk.h>
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "platform/shell.h"

namespace kovra_platform {
namespace {

// Runs what the main loop has pending, including what that posts.
void drain() {
  for (int i = 0; i < 50; ++i)
    while (g_main_context_iteration(nullptr, FALSE)) {
    }
}

// Jobs that were posted while the window lived but run after it was
// destroyed (a command answering late, an event while quitting) must not
// touch the window or the view. Needs a display: shell.gtk_jobs runs it
// under Xvfb.
TEST(GtkShell, JobsThatRunAfterTheWindowIsDestroyedDoNotTouchIt) {
  if (!display_available()) GTEST_SKIP() << "no display; shell.gtk_jobs runs this under Xvfb";
#if defined(__SANITIZE_ADDRESS__)
  // GTK and WebKit keep allocations for the process's life, which the leak
  // checker would count against this test.
  GTEST_SKIP() << "run by shell.gtk_jobs in the application build";
#endif
  ShellConfig config;
  config.app_id = "kovra-shell-test";
  config.window_title = "kovra shell test";
  config.window_size = {400, 300};
  config.window_min_size = {200, 100};
  config.scheme = "kovra-shell-test";
  config.start_uri = "kovra-shell-test://app/index.html";
  config.assets = [](std::string_view) -> std::optional<AssetResponse> {
    return AssetResponse{"<!doctype html><p>x</p>", "text/html", "default-src 'self'"};
  };
  auto shell = open_gtk_shell(std::move(config));
  ASSERT_TRUE(shell.ok()) << shell.error().to_string();
  ASSERT_TRUE((*shell)->window().show().ok());
  drain();

  bool ran = false;
  (*shell)->post([&] {
    ran = true;
    (void)(*shell)->window().focus();
  });
  (*shell)->page().emit("app-event", Json::object({{"late", true}}));
  GtkWindow* window = nullptr;
  GList* toplevels = gtk_window_list_toplevels();
  for (GList* l = toplevels; l != nullptr; l = l->next) {
    const char* title = gtk_window_get_title(GTK_WINDOW(l->data));
    if (title != nullptr && std::string(title) == "kovra shell test") window = GTK_WINDOW(l->data);
  }
  g_list_free(toplevels);
  ASSERT_NE(window, nullptr);
  gtk_widget_destroy(GTK_WIDGET(window));
  drain();
  EXPECT_FALSE(ran) << "a job ran against the destroyed window";

  // Posted after the window went: nothing runs either.
  (*shell)->post([&] { ran = true; });
  (*shell)->page().emit("app-event", Json::object());
  std::optional<bool> script_failed;
  (*shell)->run_page_script("return 1;", [&](Result<std::string> r) { script_failed = !r.ok(); });
  drain();
  EXPECT_FALSE(ran);
  EXPECT_EQ(script_failed, true);
  shell->reset();
  drain();
}

}  // namespace
}  // namespace kovra_platform
