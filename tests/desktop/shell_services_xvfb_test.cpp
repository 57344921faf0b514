// The shell services of the page commands in a real GTK window on a
// display (run under Xvfb by the shell tests; skipped without a display):
// copy_user_key puts the key on the X clipboard, read back with xclip, and
// update_settings writes the start-at-login entry.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <thread>

#include "desktop/page_commands_support.h"
#include "platform/shell.h"

namespace {

using kovra_desktop::commands::Reply;
using kovra_test::envelope;
using kovra_test::HttpRequest;
using kovra_test::json_reply;
using kovra_test::PageJson;

// Runs the command through the shell and returns its standard output byte for byte, without
// trimming, so it can be compared with the key exactly. A pipe that cannot be opened gives an
// empty string.
std::string command_output(const std::string& command) {
  std::string out;
  FILE* pipe = popen(command.c_str(), "r");
  if (pipe == nullptr) return out;
  char buffer[256];
  std::size_t n = 0;
  while ((n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0) out.append(buffer, n);
  pclose(pipe);
  return out;
}

class LiveShellServicesTest : public ::testing::Test, public kovra_test::PageCommandsFixture {};

TEST_F(LiveShellServicesTest, ClipboardAndStartAtLoginThroughTheRealShell) {
  const char* display = std::getenv("DISPLAY");
  // An empty DISPLAY counts as none. The check comes before the server routes and the window, so a
  // skipped run starts neither.
  if (display == nullptr || *display == '\0') GTEST_SKIP() << "no display (run under xvfb-run)";
  const std::string secret = "sk-clipboard-secret-000042";
  server.on("GET", "/api/app-account/keys/7", [](const HttpRequest&) {
    return json_reply(envelope(R"({"id":7,"status":1,"name":"k"})"));
  });
  // The key's record and its secret come from two separate requests, so both routes are needed for
  // one copy.
  server.on("POST", "/api/app-account/keys/7/key", [&](const HttpRequest&) {
    return json_reply(envelope(PageJson{{"key", secret}}.dump()));
  });
  start();

  kovra_platform::ShellConfig config;
  config.app_id = "kovra-desktop-test";
  config.window_title = "Kovra test";
  config.window_size = {400, 300};
  config.window_min_size = {200, 150};
  config.scheme = "kovra";
  config.start_uri = "about:blank";
  auto shell = kovra_platform::open_gtk_shell(std::move(config));
  ASSERT_TRUE(shell.ok()) << shell.error().to_string();
  auto live = std::make_shared<kovra_desktop::LiveDesktopServices>(nullptr);
  live->attach(shell->get());
  // start() has filled the table for the fixture's own services. It is built again with the live
  // ones, after attach() and before the driver thread makes its first call.
  table = kovra_desktop::commands::CommandTable::standard();
  kovra_desktop::register_page_commands(table, state, live);

  Reply copied, saved;
  std::string pasted;
  // run() occupies the main thread with the window's loop, so the commands come from a second one.
  // xclip has to read before quit(): on X11 the owner of the selection serves its content, and
  // that is this process.
  std::thread driver([&] {
    copied = call("copy_user_key", PageJson{{"keyId", 7}});
    pasted = command_output("xclip -o -selection clipboard");
    saved = call("update_settings", PageJson{{"patch", {{"autostart", true}, {"theme", "dark"}}}});
    (*shell)->quit(0);
  });
  EXPECT_EQ((*shell)->run(), 0);
  // The join comes before the results are read, since the driver thread writes them without a
  // lock.
  driver.join();

  EXPECT_EQ(copied.to_wire(), R"({"ok":true,"value":null})");
  EXPECT_EQ(pasted, secret);
  ASSERT_EQ(saved.kind, Reply::Kind::Ok) << saved.value.dump();
  const auto entry = kovra_desktop::XdgAutostart::entry_path();
  ASSERT_TRUE(std::filesystem::exists(entry));
  std::ifstream in(entry);
  const std::string text((std::istreambuf_iterator<char>(in)), {});
  EXPECT_NE(text.find("Exec=\""), std::string::npos) << text;
  // The entry lies in autostart below the configuration directory, so two steps up must give the
  // fixture's temporary one.
  EXPECT_EQ(entry.parent_path().parent_path(), dir_ / "config");
}

}  // namespace
