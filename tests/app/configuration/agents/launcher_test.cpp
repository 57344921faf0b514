/*
 * Exercises starting a tool in a terminal window: finding a terminal, building its command line,
 * checking a detected program and refusing launches that must not happen. A fake terminal records
 * its arguments and then runs them, so the command can be compared word for word and its effects
 * seen on disk. It runs detached, so the test waits for files to appear instead of for a process
 * to end.
 */
#include "app/configuration/agents/launcher.h"

#include <gtest/gtest.h>

#include <thread>

#include "agents_fixture.h"

namespace kovra_app::launcher {
namespace {

namespace fs = std::filesystem;
using kovra_agents_app_test::AgentsAppTest;
using kovra_agents_app_test::write_script;
using kovra_core::ErrorCode;
using kovra_test::file_text;

// Waits (bounded) until `path` exists; the detached terminal writes it.
bool appears(const fs::path& path) {
  // At most 600 waits of 50 ms, about 30 seconds, ending as soon as the file is there.
  for (int i = 0; i < 600 && !fs::exists(path); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  return fs::exists(path);
}

class LauncherTest : public AgentsAppTest {
 protected:
  // A terminal that records its argv (one per line), its working folder and
  // one variable, then runs what follows "-e" headless.
  void fake_terminal() {
    // The log is built under a temporary name and renamed when complete, so a waiting test cannot
    // read half of it. The shift then drops "-e"; without it, exec would be given the option
    // instead of the program.
    write_script(fakebin() / "x-terminal-emulator",
                 "log='" + (dir_ / "terminal.log").string() +
                     "'\n: > \"$log.tmp\"\nfor a in \"$@\"; do printf '%s\\n' \"$a\" >> \"$log.tmp\"; "
                     "done\necho \"cwd=$(pwd)\" >> \"$log.tmp\"\necho \"marker=$KOVRA_MARKER\" >> "
                     "\"$log.tmp\"\nmv \"$log.tmp\" \"$log\"\nshift\nexec \"$@\"\n");
  }
};

TEST_F(LauncherTest, PathsWithQuotesSpacesAndCommandTextRunAsPaths) {
  fake_terminal();
  kovra_test::EnvGuard marker("KOVRA_MARKER", "from-the-app");
  // The quote, the spaces and the $(...) parts are harmless only as long as no shell parses the
  // paths as code. If one did, a file named pwned or pwned2 would be created.
  const fs::path odd = dir_ / "it's a $(touch pwned) dir";
  fs::create_directories(odd / "-work");
  const fs::path program =
      write_script(odd / "tool $(touch pwned2)", "pwd > '" + (dir_ / "ran").string() + "'");
  const auto terminal = find_terminal();
  ASSERT_TRUE(terminal);
  EXPECT_EQ(*terminal, fakebin() / "x-terminal-emulator");
  ASSERT_TRUE(kovra_agents::process::start_detached(
                  terminal_command(*terminal, program, odd / "-work"))
                  .ok());
  ASSERT_TRUE(appears(dir_ / "ran"));
  ASSERT_TRUE(appears(dir_ / "terminal.log"));
  // The script text is fixed, and the paths follow it as separate arguments: "kovra-launch" fills
  // $0, the folder is $1 and the program $2. The quoted "$1" and "$2" therefore expand to the odd
  // names without being parsed again.
  EXPECT_EQ(file_text(dir_ / "terminal.log"),
            "-e\n/bin/sh\n-c\ncd -- \"$1\" && exec \"$2\"\nkovra-launch\n" +
                (odd / "-work").string() + "\n" + program.string() + "\ncwd=" +
                (odd / "-work").string() + "\nmarker=from-the-app\n");
  EXPECT_EQ(file_text(dir_ / "ran"), (odd / "-work").string() + "\n");
  EXPECT_FALSE(fs::exists(odd / "pwned"));
  EXPECT_FALSE(fs::exists(odd / "-work" / "pwned"));
  EXPECT_FALSE(fs::exists(odd / "-work" / "pwned2"));
}

TEST_F(LauncherTest, TheTerminalIsXTerminalEmulatorElseTerminal) {
  // PATH is cut down to the fake folder so that a terminal installed on the machine cannot be
  // found.
  kovra_test::EnvGuard only_ours("PATH", fakebin().string());
  kovra_test::EnvGuard unset("TERMINAL", std::nullopt);
  EXPECT_EQ(find_terminal(), std::nullopt);
  write_script(dir_ / "mine" / "myterm", "exit 0");
  kovra_test::EnvGuard named("TERMINAL", (dir_ / "mine" / "myterm").string());
  EXPECT_EQ(find_terminal(), dir_ / "mine" / "myterm");
  // A relative value is refused although the script exists under the test folder.
  kovra_test::EnvGuard relative("TERMINAL", "mine/myterm");
  EXPECT_EQ(find_terminal(), std::nullopt);
  fake_terminal();
  // TERMINAL still holds the refused relative value here, so the result comes from PATH.
  EXPECT_EQ(find_terminal(), fakebin() / "x-terminal-emulator");
}

TEST_F(LauncherTest, ExecutableChecks) {
  const fs::path program = write_script(dir_ / "claude", "exit 0");
  struct Case {
    kovra_agents::Detection d;
    std::string message;  // empty: accepted
  };
  auto detection = [](bool installed, std::optional<std::string> version,
                      std::optional<std::string> path) {
    kovra_agents::Detection d;
    d.installed = installed;
    d.version = std::move(version);
    d.path = std::move(path);
    return d;
  };
  // An empty version counts as not runnable even with installed set. A vanished file, a bare name
  // and a folder share one message, so "claude" is not looked up on PATH.
  const Case cases[] = {
      {detection(true, "2.0.30", program.string()), ""},
      {detection(false, "2.0.30", program.string()), "未找到可运行的工具，请先安装或重新连接"},
      {detection(true, "", program.string()), "未找到可运行的工具，请先安装或重新连接"},
      {detection(true, "2.0.30", std::nullopt), "工具安装路径缺失，请先重新检测安装"},
      {detection(true, "2.0.30", (dir_ / "gone").string()), "工具程序已移动或删除，请先重新检测安装"},
      {detection(true, "2.0.30", "claude"), "工具程序已移动或删除，请先重新检测安装"},
      {detection(true, "2.0.30", dir_.path().string()), "工具程序已移动或删除，请先重新检测安装"},
  };
  for (const Case& c : cases) {
    auto r = checked_executable(c.d);
    if (c.message.empty()) {
      ASSERT_TRUE(r.ok()) << r.error().message();
      EXPECT_EQ(*r, program);
    } else {
      ASSERT_FALSE(r.ok()) << c.d.path.value_or("-");
      EXPECT_EQ(r.error().code(), ErrorCode::ConfigAmbiguous);
      EXPECT_EQ(r.error().message(), c.message);
    }
  }
}

TEST_F(LauncherTest, RefusalsBeforeAnythingStarts) {
  fake_terminal();
  {
    // Unknown tools are refused before the lock is taken.
    auto held = app_->config_lock.lock();
    // The lock is held by this very thread, so a launch that tried to take it first could not get
    // as far as its answer. The names are matched exactly: "Codex" and "CLAUDE" are refused like
    // an unknown tool. Closing the block releases the lock for the launches below.
    for (const char* id : {"gemini", "Codex", "CLAUDE", ""}) {
      auto r = launch(*app_, id);
      ASSERT_FALSE(r.ok()) << id;
      EXPECT_EQ(r.error().message(), "仅支持启动 Codex App 或 Claude Code") << id;
    }
  }
  // Never connected: refused by the connection check.
  for (const char* id : {"codex", "claude"}) {
    auto r = launch(*app_, id);
    ASSERT_FALSE(r.ok()) << id;
    EXPECT_EQ(r.error().code(), ErrorCode::ConfigAmbiguous) << id;
    EXPECT_EQ(r.error().message(), "请先保存此工具的连接配置") << id;
  }
  // The fake terminal would have written this log had either launch reached it.
  EXPECT_FALSE(fs::exists(dir_ / "terminal.log"));
}

}  // namespace
}  // namespace kovra_app::launcher
