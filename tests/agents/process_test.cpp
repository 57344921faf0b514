/*
 * Checks run_command_timeout, command_candidates and controlled_probe_environment, the first with
 * small shell scripts started as real child processes. The fixture keeps the scripts in dir_ and
 * points TMPDIR at tmp_, so an empty tmp_ after a run shows that no capture file was left, be it
 * after success, timeout, too much output or a failed start. A run that ends by itself counts as a
 * result even with a nonzero status or a signal; limits and a failed start come back as errors.
 * The lookup and environment tests steer the functions through environment variables and examine
 * just what they return.
 */
#include "agents/process.h"

#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "support/temp_dir.h"

namespace kovra_agents::process {
namespace {

namespace fs = std::filesystem;
using kovra_test::EnvGuard;
using kovra_test::TempDir;

// The unnamed stream is closed before the file is made executable; Linux refuses to run a file
// that is still open for writing.
fs::path write_script(const fs::path& path, const std::string& body) {
  fs::create_directories(path.parent_path());
  std::ofstream(path) << "#!/bin/sh\n" << body << "\n";
  fs::permissions(path, fs::perms::owner_all);
  return path;
}

std::size_t files_in(const fs::path& dir) {
  std::size_t n = 0;
  for ([[maybe_unused]] const auto& e : fs::directory_iterator(dir)) ++n;
  return n;
}

// Whether the process is gone or a zombie within a few seconds (a killed
// process needs a moment to die).
bool ends_soon(pid_t pid) {
  for (int i = 0; i < 200; ++i) {
    std::ifstream stat_file("/proc/" + std::to_string(pid) + "/stat");
    std::string line;
    std::getline(stat_file, line);
    // A process that is gone has no stat file, so nothing is read and the line stays empty.
    if (line.empty()) return true;
    // The command name stands in parentheses and may hold spaces or a parenthesis itself, so the
    // last one counts: in "812 (a) b) S 1" the state S is two places after it.
    const std::size_t paren = line.rfind(')');
    const char state = paren + 2 < line.size() ? line[paren + 2] : '?';
    if (state == 'Z' || state == 'X') return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(25));
  }
  return false;
}

class ProcessTest : public ::testing::Test {
 protected:
  TempDir dir_;
  TempDir tmp_;
  EnvGuard tmpdir_{"TMPDIR", tmp_.path().string()};
};

TEST_F(ProcessTest, CapturesBothStreamsAndStatusWithArgumentsPassedVerbatim) {
  // printf repeats its format for each argument, so the bars show where one ends: "a b" must come
  // back as one piece.
  const fs::path script = write_script(dir_ / "tool",
                                       "printf '%s|' \"$@\"\n"
                                       "echo oops >&2\n"
                                       "exit 3");
  Command c;
  c.program = script;
  // Passed through a shell, the second argument would create the file pwned and the third would
  // run id.
  c.args = {"a b", "$(touch " + (dir_ / "pwned").string() + ")", ";id"};
  Result<CommandOutput> r = run_command_timeout(c, std::chrono::seconds(10));
  ASSERT_TRUE(r.ok()) << r.error().to_string();
  EXPECT_EQ(r->out, "a b|$(touch " + (dir_ / "pwned").string() + ")|;id|");
  EXPECT_EQ(r->err, "oops\n");
  EXPECT_EQ(r->exit_code(), 3);
  EXPECT_EQ(r->status_text(), "exit status: 3");
  EXPECT_FALSE(fs::exists(dir_ / "pwned"));
  EXPECT_EQ(files_in(tmp_.path()), 0u);
}

TEST_F(ProcessTest, CaptureFilesArePrivateWithUnpredictableNamesAndStdinIsNull) {
  // The child reports the mode and name of its own standard output, and
  // what the temporary folder holds while it runs: the capture files are
  // unlinked once open, so a kill of the application leaves none behind.
  const fs::path script = write_script(dir_ / "tool",
                                       "stat -L -c %a /proc/$$/fd/1\n"
                                       "readlink /proc/$$/fd/1\n"
                                       "ls -A \"$TMPDIR\" | wc -l\n"
                                       "cat; echo \"stdin done\"");
  Command c;
  c.program = script;
  // cat comes to its end at once on a null stdin; with an inherited open one the run could hang
  // until the time limit.
  Result<CommandOutput> r = run_command_timeout(c, std::chrono::seconds(10));
  ASSERT_TRUE(r.ok()) << r.error().to_string();
  std::istringstream lines(r->out);
  std::string mode, name, listed, last;
  std::getline(lines, mode);
  std::getline(lines, name);
  std::getline(lines, listed);
  std::getline(lines, last);
  EXPECT_EQ(mode, "600");
  const std::string stem =
      (tmp_.path() / ("kovra-codex-" + std::to_string(::getpid()) + "-")).string();
  ASSERT_EQ(name.rfind(stem, 0), 0u) << name;
  // Linux adds " (deleted)" to the link text of an open file that has been unlinked.
  const std::string gone = ".out (deleted)";
  // The 7 covers a dash and the six random characters; the check also keeps the index arithmetic
  // below inside the string.
  ASSERT_GT(name.size(), stem.size() + 7 + gone.size());
  // A random part of six characters between the time and the suffix.
  EXPECT_EQ(name.substr(name.size() - gone.size()), gone);
  EXPECT_EQ(name[name.size() - gone.size() - 7], '-');
  EXPECT_EQ(listed, "0");
  EXPECT_EQ(last, "stdin done");
  EXPECT_EQ(files_in(tmp_.path()), 0u);
}

TEST_F(ProcessTest, TimeLimitKillsTheWholeProcessGroup) {
  const fs::path pid_file = dir_ / "grandchild.pid";
  const fs::path script = write_script(
      dir_ / "tool", "/bin/sleep 60 &\necho $! > " + pid_file.string() + "\nwait");
  Command c;
  c.program = script;
  // Shell and sleep are both still running at 500 ms, as the script waits for its background
  // child. Killing the shell alone would leave the sleep alive.
  Result<CommandOutput> r = run_command_timeout(c, std::chrono::milliseconds(500));
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().code(), kovra_core::ErrorCode::Io);
  EXPECT_EQ(r.error().message(), kTimedOutMessage);
  std::ifstream in(pid_file);
  pid_t grandchild = 0;
  in >> grandchild;
  ASSERT_GT(grandchild, 0);
  // The sleeping grandchild was killed with its group: it ends (or lingers
  // as a zombie of init for a moment) instead of sleeping on.
  EXPECT_TRUE(ends_soon(grandchild));
  EXPECT_EQ(files_in(tmp_.path()), 0u);
}

TEST_F(ProcessTest, OutputPastTheLimitStopsTheRun) {
  // The sleep outlasts the 30 second limit, so a run stopped by its time limit instead would bring
  // the other message and fail the test.
  const fs::path script =
      write_script(dir_ / "tool", "head -c 9000000 /dev/zero\n/bin/sleep 60");
  Command c;
  c.program = script;
  c.env = Environment{{"PATH", "/usr/bin:/bin"}};
  Result<CommandOutput> r = run_command_timeout(c, std::chrono::seconds(30));
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message(), kOutputLimitMessage);
  EXPECT_EQ(files_in(tmp_.path()), 0u);
}

TEST_F(ProcessTest, GivenEnvironmentReplacesOursAndStartFailureLeavesNothing) {
  const fs::path script = write_script(dir_ / "tool", "echo \"[$ONLY][$HOME]\"");
  Command c;
  c.program = script;
  c.env = Environment{{"ONLY", "x"}};
  Result<CommandOutput> r = run_command_timeout(c, std::chrono::seconds(10));
  ASSERT_TRUE(r.ok());
  // HOME comes out empty because env is the child's whole environment, not an addition to ours.
  EXPECT_EQ(r->out, "[x][]\n");

  c.program = dir_ / "missing";
  r = run_command_timeout(c, std::chrono::seconds(10));
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().code(), kovra_core::ErrorCode::Io);
  EXPECT_EQ(files_in(tmp_.path()), 0u);

  // Killed by a signal.
  c.program = write_script(dir_ / "killer", "kill -9 $$");
  r = run_command_timeout(c, std::chrono::seconds(10));
  ASSERT_TRUE(r.ok());
  EXPECT_FALSE(r->exit_code().has_value());
  EXPECT_EQ(r->status_text(), "signal: 9 (SIGKILL)");
}

TEST_F(ProcessTest, CommandCandidatesFollowPathOrderWithoutDuplicates) {
  const fs::path a = dir_ / "a";
  const fs::path b = dir_ / "b";
  write_script(a / "nodejs", "");
  write_script(b / "node", "");
  write_script(b / "nodejs", "");
  fs::create_directories(a / "node");  // a folder is not a command
  fs::create_directories(dir_ / "home");
  EnvGuard home("HOME", (dir_ / "home").string());
  write_script(dir_ / "home" / ".codex-setup" / "nodejs" / "v22" / "bin" / "node", "");
  write_script(dir_ / "home" / ".codex-setup" / "nodejs" / "current" / "bin" / "node", "");
  // The empty entry and the second a with its trailing slash must add nothing: a/nodejs is
  // expected once.
  EnvGuard path("PATH", a.string() + ":" + b.string() + "::" + a.string() + "/");
  std::vector<fs::path> found = command_candidates({"node", "nodejs"});
  // The fixed system folders may hold node too; look at ours only.
  std::vector<fs::path> ours;
  for (const fs::path& p : found) {
    if (p.string().rfind(dir_.path().string(), 0) == 0) ours.push_back(p);
  }
  const fs::path nodes = dir_ / "home" / ".codex-setup" / "nodejs";
  // Folder order goes before name order, so a/nodejs precedes b/node; within b, node comes first
  // as it was asked for first.
  EXPECT_EQ(ours, (std::vector<fs::path>{a / "nodejs", b / "node", b / "nodejs",
                                         nodes / "current" / "bin" / "node",
                                         nodes / "v22" / "bin" / "node"}));
}

TEST_F(ProcessTest, ProbeEnvironmentDropsNodeOptionsAndLeadsWithTheToolsFolder) {
  EnvGuard opts("NODE_OPTIONS", "--require /tmp/evil.js");
  EnvGuard lower("npm_config_node_options", "x");
  EnvGuard keep("KOVRA_KEEP_ME", "1");
  const fs::path node_dir = dir_ / "nodebin";
  write_script(node_dir / "node", "");
  EnvGuard path("PATH", node_dir.string() + ":/usr/bin");
  Environment env = controlled_probe_environment(dir_ / "tools" / "claude");
  EXPECT_EQ(env.count("NODE_OPTIONS"), 0u);
  EXPECT_EQ(env.count("npm_config_node_options"), 0u);
  EXPECT_EQ(env["KOVRA_KEEP_ME"], "1");
  const std::string expected_start =
      (dir_ / "tools").string() + ":" + node_dir.string() + ":";
  EXPECT_EQ(env["PATH"].rfind(expected_start, 0), 0u) << env["PATH"];
  // ":/usr/bin" has 9 characters, so this is the tail that must equal the old PATH. The start and
  // the tail may share node_dir, so the checks hold whether it is listed once or twice.
  EXPECT_EQ(env["PATH"].substr(env["PATH"].size() - (node_dir.string().size() + 9)),
            node_dir.string() + ":/usr/bin");

  // A folder with ":" cannot go on a PATH: PATH stays as it was.
  env = controlled_probe_environment(dir_ / "odd:dir" / "claude");
  EXPECT_EQ(env["PATH"], node_dir.string() + ":/usr/bin");
}

}  // namespace
}  // namespace kovra_agents::process
