// Stopping the processes of one client family: the path rules, and real
// child processes named "claude" under a temporary home (one ignoring
// SIGTERM, one of another user, one that is an ancestor of the caller, one
// outside the listed places) through the command.
#include "desktop/process_stop.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <thread>

#include "desktop/commands.h"
#include "desktop/dispatcher.h"
#include "support/temp_dir.h"

namespace {

namespace fs = std::filesystem;
using kovra_desktop::ProcessEntry;
using kovra_desktop::client_process_matches;

TEST(ClientProcessMatches, PathRules) {
  const std::string home = "/home/u";
  struct Case {
    const char* target;
    const char* path;
    bool matches;
  };
  const Case cases[] = {
      {"claude", "/home/u/.local/bin/claude", true},
      {"claude", "/home/u/.claude/local/claude", true},
      {"claude", "/home/u/.local/share/claude/versions/claude", true},
      {"claude", "\\HOME\\U\\.LOCAL\\BIN\\CLAUDE.EXE", true},
      {"claude", "C:/Program Files/WindowsApps/Claude_1.0/claude.exe", true},
      {"claude", "/Applications/Claude.app/Contents/Frameworks/Claude Helper.app/x", true},
      {"claude", "/Applications/Claude.app/Contents/MacOS/Claude", true},
      {"claude", "/usr/local/bin/claude", false},
      {"claude", "/usr/bin/node", false},
      {"claude", "/home/u/.local/bin/claude-helper", false},
      {"claude", "/home/other/.local/bin/claude", false},
      {"codex", "/home/u/.local/bin/codex", true},
      {"codex", "/home/u/.codex/bin/codex-linux-x64", true},
      {"codex", "/opt/OpenAI/Codex/bin/codex", true},
      {"codex", "/opt/node_modules/@openai/codex/bin/codex", false},
      {"codex", "/Applications/ChatGPT.app/Contents/MacOS/ChatGPT", true},
      {"codex", "C:/Program Files/WindowsApps/OpenAI.Codex_1/ChatGPT.exe", true},
      {"codex", "/Applications/Codex.app/Contents/MacOS/Codex", true},
      {"codex", "/usr/bin/codex", false},
      {"codex", "/home/u/.local/bin/claude", false},
      {"Claude", "/home/u/.local/bin/claude", false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(client_process_matches(c.target, c.path, home), c.matches)
        << c.target << " " << c.path;
  }
  // Invalid UTF-8 is repaired before comparing and matches nothing odd.
  EXPECT_TRUE(client_process_matches("claude", "/home/u/.local/bin/claude", "/home/u"));
  EXPECT_FALSE(client_process_matches("claude", "/home/u/.local/bin/cl\xff" "aude", "/home/u"));
}

// A child started by the test: argv[0] is the program's path; as another
// user when `uid` is given. Killed and reaped when dropped.
class Spawned {
 public:
  Spawned(const std::vector<std::string>& argv, std::optional<uid_t> uid = std::nullopt) {
    int fds[2];
    EXPECT_EQ(::pipe(fds), 0);
    pid_ = ::fork();
    if (pid_ == 0) {
      ::dup2(fds[0], 0);
      const int null = ::open("/dev/null", O_WRONLY);
      ::dup2(null, 1);
      ::dup2(null, 2);
      ::close(fds[1]);
      if (uid) {
        if (::setgid(*uid) != 0 || ::setuid(*uid) != 0) ::_exit(126);
      }
      std::vector<char*> args;
      for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
      args.push_back(nullptr);
      ::execv(args[0], args.data());
      ::_exit(127);
    }
    ::close(fds[0]);
    input_ = fds[1];
    // Ready once it runs its own program.
    for (int i = 0; i < 500 && exe() != fs::path(argv[0]); ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    EXPECT_EQ(exe(), fs::path(argv[0]));
  }
  ~Spawned() {
    if (!reaped_) {
      ::kill(pid_, SIGKILL);
      int status = 0;
      ::waitpid(pid_, &status, 0);
    }
    ::close(input_);
  }
  // Waits for its end: the signal that ended it, 0 when it exited.
  int end_signal() {
    int status = 0;
    ::waitpid(pid_, &status, 0);
    reaped_ = true;
    return WIFSIGNALED(status) ? WTERMSIG(status) : 0;
  }
  pid_t pid() const { return pid_; }
  fs::path exe() const {
    std::error_code ec;
    return fs::read_symlink("/proc/" + std::to_string(pid_) + "/exe", ec);
  }
  // Still running (not ended, not a zombie waiting to be reaped).
  bool running() const {
    int status = 0;
    if (::waitpid(pid_, &status, WNOHANG) != 0) return false;
    std::ifstream stat("/proc/" + std::to_string(pid_) + "/stat");
    std::string line;
    std::getline(stat, line);
    const auto close = line.rfind(')');
    return close != std::string::npos && line.size() > close + 2 && line[close + 2] != 'Z';
  }

 private:
  pid_t pid_ = -1;
  int input_ = -1;
  bool reaped_ = false;
};

fs::path copy_program(const fs::path& from, const fs::path& to) {
  fs::create_directories(to.parent_path());
  fs::copy_file(from, to, fs::copy_options::overwrite_existing);
  fs::permissions(to, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                          fs::perms::others_read | fs::perms::others_exec);
  return to;
}

// The child of `parent` once it has started.
pid_t child_of(pid_t parent) {
  for (int i = 0; i < 500; ++i) {
    for (const ProcessEntry& e : kovra_desktop::list_processes()) {
      if (e.parent == parent && e.executable == "/usr/bin/sleep") return e.pid;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return 0;
}

TEST(StopClientProcesses, StopsOnlyTheUsersOwnMatchingProcesses) {
  kovra_test::TempDir root;
  const fs::path home = root / "home";
  kovra_test::EnvGuard home_env("HOME", home.string());
  // The other user must reach its program.
  for (fs::path p = home / ".local/bin"; p != root.path().parent_path(); p = p.parent_path()) {
    fs::create_directories(p);
    fs::permissions(p, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                           fs::perms::others_read | fs::perms::others_exec);
  }
  const fs::path sleep_copy = copy_program("/usr/bin/sleep", home / ".local/bin/claude");
  const fs::path stubborn = copy_program("/usr/bin/bash", home / ".claude/local/claude");
  const fs::path parent = copy_program("/usr/bin/bash", home / ".local/share/claude/claude");
  const fs::path elsewhere = copy_program("/usr/bin/sleep", root / "sys/bin/claude");
  const fs::path codex = copy_program("/usr/bin/sleep", home / ".local/bin/codex");

  Spawned plain({sleep_copy.string(), "1000"});
  Spawned ignores_term({stubborn.string(), "-c", "trap '' TERM; read -r line"});
  Spawned ancestor({parent.string(), "-c", "/usr/bin/sleep 1000 & wait"});
  Spawned outside({elsewhere.string(), "1000"});
  Spawned other_user({sleep_copy.string(), "1000"}, 65534);
  Spawned other_family({codex.string(), "1000"});
  const pid_t self = child_of(ancestor.pid());
  ASSERT_NE(self, 0);

  kovra_desktop::StopOptions options;
  options.self = self;
  options.grace = std::chrono::milliseconds(300);
  auto result = kovra_desktop::stop_client_processes("claude", options);
  ASSERT_TRUE(result.ok()) << result.error().to_string();
  EXPECT_EQ(result->to_json(),
            kovra_core::json::Json({{"target", "claude"}, {"stopped", 2}, {"failed", 0}}));
  EXPECT_EQ(plain.end_signal(), SIGTERM);
  EXPECT_EQ(ignores_term.end_signal(), SIGKILL);  // after the grace period
  EXPECT_TRUE(ancestor.running());
  EXPECT_TRUE(outside.running());
  EXPECT_TRUE(other_user.running());
  EXPECT_TRUE(other_family.running());

  // Nothing left to stop.
  auto again = kovra_desktop::stop_client_processes("claude", options);
  ASSERT_TRUE(again.ok());
  EXPECT_EQ(again->stopped, 0u);
  EXPECT_EQ(again->failed, 0u);
  ::kill(self, SIGKILL);  // the ancestor's own child outlives it otherwise
}

TEST(StopClientProcesses, APidReusedAfterTheListingIsNotSignalled) {
  kovra_test::TempDir root;
  kovra_test::EnvGuard home_env("HOME", (root / "home").string());
  const fs::path unrelated = copy_program("/usr/bin/sleep", root / "tools/sleeper");
  Spawned now_there({unrelated.string(), "1000"});
  const auto real = kovra_desktop::read_process(now_there.pid());
  ASSERT_TRUE(real);

  // The listing saw a Claude Code process under this pid; since then it
  // ended and the pid names another program (and another start).
  kovra_desktop::StopOptions options;
  options.grace = std::chrono::milliseconds(100);
  options.list = [&] {
    std::vector<ProcessEntry> table = kovra_desktop::list_processes();
    for (ProcessEntry& e : table) {
      if (e.pid == now_there.pid()) {
        e.executable = (root / "home/.local/bin/claude").string();
        e.start_time = *real->start_time - 1;
      }
    }
    return table;
  };
  auto result = kovra_desktop::stop_client_processes("claude", options);
  ASSERT_TRUE(result.ok());
  EXPECT_EQ(result->stopped, 0u);
  EXPECT_EQ(result->failed, 1u);
  EXPECT_TRUE(now_there.running());
}

TEST(StopClientProcesses, TheDoorRefusesOtherTargetsAsWritten) {
  auto table = kovra_desktop::commands::CommandTable::standard();
  kovra_desktop::register_process_commands(table);
  for (const char* target : {"Claude", "CODEX", "gemini", ""}) {
    const auto r = kovra_desktop::Dispatcher::run(*table.find("stop_client_processes"),
                                                  kovra_core::json::Json({{"target", target}}));
    ASSERT_EQ(r.kind, kovra_desktop::commands::Reply::Kind::Failed) << target;
    EXPECT_EQ(r.value["code"], "CONFIG_AMBIGUOUS");
    EXPECT_EQ(r.value["message"], "不支持的客户端进程目标。");
  }
  EXPECT_EQ(kovra_desktop::Dispatcher::run(*table.find("stop_client_processes"),
                                           kovra_core::json::Json::object())
                .kind,
            kovra_desktop::commands::Reply::Kind::ArgumentError);
}

}  // namespace
