/*
 * Runs small shell scripts, written into temporary folders, and the real node through the tool
 * probe, then checks the path, version and error that come back. Most tests follow one path: a
 * script is written under a folder, PATH is pointed at that folder, and the search, the timed run
 * and the reading of the version happen inside a single check call. The result of a node check
 * then feeds the choice of npm and the gate on node's major version. The later tests need no
 * probe: they compare the environments built for child processes, the quoting of strings and the
 * check of the Codex home folder.
 */
#include "agents/installer/tool_check.h"

#include <unistd.h>

#include <fstream>
#include <thread>

#include <gtest/gtest.h>

#include "agents/installer/installer_support.h"
#include "support/temp_dir.h"

namespace kovra_agents::install {
namespace {

namespace fs = std::filesystem;
using kovra_installer_test::write_script;
using kovra_core::Result;
using kovra_test::EnvGuard;
using kovra_test::TempDir;

// The names probed here exist in no system folder, so the search finds only
// the scripts a test puts on PATH.
constexpr const char* kTool = "kovra-fake-tool";

// The two folders are declared before the guards because members are built in declaration order
// and the guards read the folders' paths. HOME names a folder that does not exist yet, so a
// private node under it is found only when a test creates one.
class ToolCheckTest : public ::testing::Test {
 protected:
  TempDir dir_;
  TempDir tmp_;
  EnvGuard tmpdir_{"TMPDIR", tmp_.path().string()};
  EnvGuard home_{"HOME", (dir_ / "home").string()};
};

// Leading "v"s are stripped from the last word: "npm 10.9.0" gives "10.9.0" and "vv22.1.0" gives
// "22.1.0". Stdout wins when both streams have text. A bare "22" is not a version, and a silent
// script fails although its exit status is 0, which leaves nothing after the last colon of the
// error.
TEST_F(ToolCheckTest, VersionIsTheLastWordOfStdoutOrElseStderr) {
  struct Case {
    const char* script;
    std::optional<std::string> version;
    std::string error_tail;  // after "<path>" when the probe fails
  };
  const Case cases[] = {
      {"echo v22.11.0", "22.11.0", ""},
      {"echo vv22.1.0", "22.1.0", ""},
      {"echo npm 10.9.0", "10.9.0", ""},
      {"echo 1.2.3-rc.1+b5 >&2", "1.2.3-rc.1+b5", ""},
      {"echo out 1.0.0; echo err 2.0.0 >&2", "1.0.0", ""},
      {"echo 22", std::nullopt, " returned an invalid version"},
      {"exit 0", std::nullopt, " exited exit status: 0: "},
      {"echo v1.0.0; exit 2", std::nullopt, " exited exit status: 2: v1.0.0"},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.script);
    // A new folder for each case (bin0, bin1 and so on) keeps the script of an earlier case out of
    // the search.
    const fs::path bin = dir_ / ("bin" + std::to_string(n++));
    const fs::path tool = write_script(bin / kTool, c.script);
    EnvGuard path("PATH", bin.string());
    const ToolCheck check = check_tool({kTool}, "Fake");
    EXPECT_EQ(check.executable, tool);
    EXPECT_EQ(check.version, c.version);
    if (c.version) {
      EXPECT_FALSE(check.error);
    } else {
      // The path in the error is the script's full path, so the tail in the table starts right
      // after it.
      EXPECT_EQ(check.error, "all Fake candidates failed: " + tool.string() + c.error_tail);
    }
  }
}

// A failing candidate leaves no trace once a later one answers; its error is reported only when no
// candidate is left that works.
TEST_F(ToolCheckTest, FailedOutputIsMaskedAndCutAndTheNextCandidateAnswers) {
  const std::string secret = "sk-" + std::string(40, 'a');
  const fs::path first = write_script(
      dir_ / "a" / kTool, "echo \"Authorization: Bearer " + secret + "\"; head -c 2000 /dev/zero | tr '\\0' x; exit 3");
  const fs::path second = write_script(dir_ / "b" / kTool, "echo v4.5.6");
  EnvGuard path("PATH", (dir_ / "a").string() + ":" + (dir_ / "b").string());
  ToolCheck check = check_tool({kTool}, "Fake");
  EXPECT_EQ(check, (ToolCheck{second, "4.5.6", std::nullopt}));

  // With the second script gone, the failure of the first becomes the result, and the executable
  // still names the script that was tried.
  fs::remove(second);
  check = check_tool({kTool}, "Fake");
  ASSERT_TRUE(check.error);
  EXPECT_EQ(check.executable, first);
  EXPECT_EQ(check.error->find(secret), std::string::npos) << *check.error;
  const std::string prefix =
      "all Fake candidates failed: " + first.string() + " exited exit status: 3: ";
  // A match at position 0 is a "starts with" test. It has to stop the test on failure, since the
  // subtraction below is unsigned and counts only the detail after the prefix.
  ASSERT_EQ(check.error->rfind(prefix, 0), 0u) << *check.error;
  EXPECT_LE(check.error->size() - prefix.size(), kProbeDetailChars);
  // Comparing the dumped text checks the order of the keys as well as their values; fields without
  // a value are written as null, not left out.
  EXPECT_EQ(to_json(check).dump(),
            nlohmann::ordered_json({{"executable", first.string()},
                                    {"version", nullptr},
                                    {"error", *check.error}})
                .dump());
  EXPECT_EQ(to_json(ToolCheck{}).dump(), R"({"executable":null,"version":null,"error":null})");
}

TEST_F(ToolCheckTest, SleeperIsKilledWithItsGrandchildAndFloodIsCut) {
  const fs::path pid_file = dir_ / "grandchild.pid";
  // The shell puts a sleep in the background, records its pid and waits for it, so killing the
  // shell alone would leave the sleep running. The sleep is named by its full path because PATH
  // holds nothing but the script's folder.
  const fs::path sleeper = write_script(
      dir_ / "slow" / kTool, "/bin/sleep 60 &\necho $! > " + pid_file.string() + "\nwait");
  EnvGuard path("PATH", (dir_ / "slow").string());
  ToolCheck check = check_tool({kTool}, "Fake", std::chrono::milliseconds(300));
  EXPECT_EQ(check.error, "all Fake candidates failed: " + sleeper.string() + ": command timed out");
  // Stays 0 when the pid file is missing, which the assertion below turns into a failure instead
  // of a look at some other process.
  pid_t grandchild = 0;
  std::ifstream(pid_file) >> grandchild;
  ASSERT_GT(grandchild, 0);
  bool gone = false;
  // Waits up to 200 times 25 ms, 5 seconds, because a killed process does not vanish from /proc at
  // once.
  for (int i = 0; i < 200 && !gone; ++i) {
    std::ifstream stat_file("/proc/" + std::to_string(grandchild) + "/stat");
    std::string line;
    std::getline(stat_file, line);
    // The stat line reads "pid (name) state ...", and the name may itself hold spaces or brackets,
    // so the state is looked for two characters after the last ")". Z and X count as gone: a
    // killed process stays listed until its parent collects it. An empty line means the entry no
    // longer exists.
    const std::size_t paren = line.rfind(')');
    gone = line.empty() || (paren + 2 < line.size() && (line[paren + 2] == 'Z' || line[paren + 2] == 'X'));
    if (!gone) std::this_thread::sleep_for(std::chrono::milliseconds(25));
  }
  EXPECT_TRUE(gone);

  // 9 MiB on stdout passes the 8 MiB cap; exactly 8 MiB does not.
  const fs::path flood = write_script(dir_ / "flood" / kTool, "head -c 9437184 /dev/zero\nsleep 60");
  // The system folders are added because these scripts call head and sleep by name. The sleep
  // after the flood keeps the script alive, so the error has to come from the cap and not from the
  // script's end.
  EnvGuard flood_path("PATH", (dir_ / "flood").string() + ":/usr/bin:/bin");
  check = check_tool({kTool}, "Fake");
  EXPECT_EQ(check.error, "all Fake candidates failed: " + flood.string() +
                             ": command output exceeded the safety limit");
  // 8388608 is 8 * 1024 * 1024. The output is accepted in full and then fails for another reason:
  // zero bytes are no version.
  const fs::path exact = write_script(dir_ / "exact" / kTool, "head -c 8388608 /dev/zero");
  EnvGuard exact_path("PATH", (dir_ / "exact").string() + ":/usr/bin:/bin");
  check = check_tool({kTool}, "Fake");
  EXPECT_EQ(check.error, "all Fake candidates failed: " + exact.string() + " returned an invalid version");
  // Neither the timeout nor the cut-off flood may leave temporary files behind.
  EXPECT_EQ(kovra_installer_test::entries_in(tmp_.path()), 0u);
}

TEST_F(ToolCheckTest, RealNodeReportsTheVersionItPrints) {
  if (!fs::exists("/usr/bin/node")) FAIL() << "no node in /usr/bin";
  Command direct = tool_command("/usr/bin/node");
  direct.args = {"--version"};
  Result<CommandOutput> run = run_command_timeout(direct, std::chrono::seconds(10));
  ASSERT_TRUE(run.ok());
  std::string printed = run->out.substr(1);  // "v20.1.0\n"
  printed.pop_back();
  EnvGuard path("PATH", "/usr/bin");
  // Node refuses to start when a file named by --require is missing, so a version comes back only
  // if the probe does not pass this variable on. It is set after the direct run above, which must
  // succeed.
  EnvGuard options("NODE_OPTIONS", "--require /nonexistent/kovra-hook.js");
  const ToolCheck node = check_nodejs();
  EXPECT_EQ(node.executable, fs::path("/usr/bin/node"));
  EXPECT_EQ(node.version, printed);
  EXPECT_FALSE(node.error);
}

// Relative PATH entries and a relative home would make the search depend on
// the working folder: both are skipped.
TEST_F(ToolCheckTest, RelativePathEntriesAndRelativeHomeAreNotSearched) {
  // Both scripts exist and would run if looked up from the folder entered below, so an empty
  // result shows that the entries were skipped, not that nothing was there.
  write_script(dir_ / "rel" / kTool, "echo v1.0.0");
  write_script(dir_ / "relhome" / ".codex-setup" / "nodejs" / "current" / "bin" / kTool,
               "echo v1.0.0");
  const fs::path cwd = fs::current_path();
  fs::current_path(dir_.path());
  // Covers a plain name, the dot, a dotted path and the empty entry after the last colon, which a
  // shell takes as the working folder.
  EnvGuard path("PATH", "rel:.:./rel:");
  EnvGuard home("HOME", "relhome");
  const std::vector<fs::path> found = command_candidates({kTool});
  const ToolCheck check = check_tool({kTool}, "Fake");
  // The working folder belongs to the whole process, so it is put back before the checks and
  // before the temporary folder goes away.
  fs::current_path(cwd);
  EXPECT_TRUE(found.empty());
  // Finding no candidate is not an error: every field stays empty, unlike the "all candidates
  // failed" text for candidates that were tried.
  EXPECT_EQ(check, ToolCheck{});
  EXPECT_FALSE(private_node_dir().has_value());
}

TEST_F(ToolCheckTest, ANewerNodeInThePrivateFolderCountsBehindAnOlderOneOnPath) {
  const fs::path old_node = write_script(dir_ / "bin" / "node", "echo v20.18.0");
  const fs::path old_npm = write_script(dir_ / "bin" / "npm", "echo 10.8.2");
  const fs::path current = dir_ / "home" / ".codex-setup" / "nodejs" / "current" / "bin";
  const fs::path new_node = write_script(current / "node", "echo v22.11.0");
  const fs::path new_npm = write_script(current / "npm", "echo 10.9.0");
  EnvGuard path("PATH", (dir_ / "bin").string());

  EXPECT_EQ(check_nodejs().executable, old_node) << "PATH comes first";
  // 20.18.0 is below 22, so the search goes on past PATH to the private folder.
  const ToolCheck node = check_nodejs_at_least(22);
  EXPECT_EQ(node.executable, new_node);
  EXPECT_EQ(node.version, "22.11.0");
  EXPECT_EQ(check_npm_for(node).executable, new_npm) << "the npm that came with it";
  // None new enough: the first answer stands, with the npm beside it.
  const ToolCheck first = check_nodejs_at_least(99);
  EXPECT_EQ(first.executable, old_node);
  EXPECT_EQ(check_npm_for(first).executable, old_npm);
  // A node without an npm beside it: the searched one.
  fs::remove(new_npm);
  // The node result still names the private folder, but no npm is there now, so the one on PATH is
  // taken.
  EXPECT_EQ(check_npm_for(node).executable, old_npm);
}

TEST(NodeGate, MajorTwentyTwoOrLaterSupportsClaude) {
  struct Case {
    ToolCheck check;
    bool supports;
  };
  // The major number alone is not enough: "22" lacks the other parts, and "22.1.0" is refused when
  // an error stands beside it.
  const Case cases[] = {
      {{"/n", "22.11.0", std::nullopt}, true},
      {{"/n", "23.0.0-pre", std::nullopt}, true},
      {{"/n", "21.7.3", std::nullopt}, false},
      {{"/n", "22", std::nullopt}, false},
      {{"/n", "22.1.0", "broken"}, false},
      {{"/n", std::nullopt, "broken"}, false},
      {{}, false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(node_supports_claude(c.check), c.supports) << c.check.version.value_or("-");
  }
}

TEST(ControlledEnvironments, NpmEnvironmentDropsRedirectsAndLeadsPath) {
  // KEEP is the one variable that passes through as it is. The npm settings go in either letter
  // case, and so do the variables that would make node or a shell load or run something else.
  Environment base{{"PATH", "/usr/bin:/bin"}, {"KEEP", "1"}, {"NODE_OPTIONS", "x"},
                   {"npm_config_registry", "https://evil"}, {"NPM_CONFIG_PREFIX", "/p"},
                   {"BASH_ENV", "/tmp/hook"}, {"env", "x"}, {"CDPATH", "/"},
                   {"NODE_EXTRA_CA_CERTS", "/ca"}, {"npm_config_script_shell", "/bin/zsh"}};
  // The user's extra roots give way to the system's bundle; with no bundle
  // there, there are none.
  TempDir dir;
  // An empty file is enough, since the environment carries the bundle's path and not its contents.
  kovra_test::write_file(dir / "bundle.pem", "");
  EnvGuard bundle("SSL_CERT_FILE", (dir / "bundle.pem").string());
  // The node folder comes first, then "bin" under the prefix, then the old PATH, so the chosen
  // node is found before a system one.
  Environment env = controlled_npm_environment(base, fs::path("/opt/node/bin"), fs::path("/pfx"));
  EXPECT_EQ(env, (Environment{{"KEEP", "1"},
                              {"NODE_EXTRA_CA_CERTS", (dir / "bundle.pem").string()},
                              {"PATH", "/opt/node/bin:/pfx/bin:/usr/bin:/bin"}}));
  EnvGuard missing("SSL_CERT_FILE", (dir / "missing.pem").string());
  env = controlled_npm_environment(base, fs::path("/opt/node/bin"), fs::path("/pfx"));
  EXPECT_EQ(env, (Environment{{"KEEP", "1"}, {"PATH", "/opt/node/bin:/pfx/bin:/usr/bin:/bin"}}));
  // A folder with ":" cannot be joined: PATH stays.
  env = controlled_npm_environment(base, fs::path("/a:b"), std::nullopt);
  EXPECT_EQ(env["PATH"], "/usr/bin:/bin");
  env = controlled_npm_environment({}, std::nullopt, std::nullopt);
  EXPECT_EQ(env["PATH"], "");
}

TEST(ControlledEnvironments, UpdateEnvironmentKeepsOnlyTheAllowlist) {
  const Environment in{{"HOME", "/h"}, {"Home", "/h2"}, {"tmpdir", "/t"}, {"LANG", "C"},
                       {"PATH", "/bin"}, {"OPENAI_API_KEY", "sk"}, {"LC_CTYPE", "x"},
                       {"USERPROFILE", "u"}};
  // Names match in any letter case and keep their spelling, so "Home" and "tmpdir" stay. PATH, the
  // API key and LC_CTYPE are dropped, though LANG is kept.
  EXPECT_EQ(codex_cli::update_environment(in),
            (Environment{{"HOME", "/h"}, {"Home", "/h2"}, {"tmpdir", "/t"}, {"LANG", "C"},
                         {"USERPROFILE", "u"}}));
}

TEST(Quoting, ShellAndAppleScript) {
  // A single quote cannot be escaped inside single quotes, so the string is closed, an escaped
  // quote is added and the string is opened again.
  EXPECT_EQ(shell_quote("it's"), "'it'\\''s'");
  // Without the quotes an empty argument would vanish from the command line.
  EXPECT_EQ(shell_quote(""), "''");
  // The input is two characters, a backslash and a double quote. Each gets a backslash in front
  // and the whole is quoted, which makes six.
  EXPECT_EQ(applescript_quote("\\\""), "\"\\\\\\\"\"");
  EXPECT_EQ(applescript_quote("a b"), "\"a b\"");
}

// A home that does not exist yet is accepted like an existing folder. Each later guard sets the
// same variable over the one before it.
TEST(CodexHome, OnlyANonFolderFails) {
  TempDir dir;
  EnvGuard missing("CODEX_HOME", (dir / "none").string());
  EXPECT_TRUE(ensure_codex_home_usable().ok());
  EnvGuard folder("CODEX_HOME", dir.path().string());
  EXPECT_TRUE(ensure_codex_home_usable().ok());
  kovra_test::write_file(dir / "file", "x");
  EnvGuard file("CODEX_HOME", (dir / "file").string());
  Result<void> r = ensure_codex_home_usable();
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().code(), kovra_core::ErrorCode::ConfigAmbiguous);
  EXPECT_EQ(r.error().message(),
            "Codex home exists but is not a directory: " + (dir / "file").string());
}

}  // namespace
}  // namespace kovra_agents::install
