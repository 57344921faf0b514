/*
 * Runs the codex and claude detectors against throwaway shell scripts and checks which binary they
 * pick, the version they read, and the evidence and warnings they record. The fixture points HOME,
 * TMPDIR and the npm prefix into temp folders; a test then writes its fake tools, sets PATH and
 * compares the result, with lists compared in order. The VersionText tables call the version
 * functions directly and need neither a process nor an environment. The RealTools tests run CLIs
 * from node_modules, so the setup script has to come first.
 */
#include "agents/detection.h"

#include <filesystem>
#include <fstream>
#include <string>

#include <gtest/gtest.h>

#include "support/temp_dir.h"

namespace kovra_agents {
namespace {

namespace fs = std::filesystem;
using kovra_test::EnvGuard;
using kovra_test::TempDir;

// The stream is a temporary, so the file is flushed and closed before its mode changes and before
// a test runs it; Linux refuses to execute a file that is still open for writing. owner_all
// includes the execute bit. A second call on the same path replaces the script.
fs::path write_script(const fs::path& path, const std::string& body) {
  fs::create_directories(path.parent_path());
  std::ofstream(path) << "#!/bin/sh\n" << body << "\n";
  fs::permissions(path, fs::perms::owner_all);
  return path;
}

// A home, tool folders and a PATH made of fake folders only. The real npm in
// the system folders is still found; it reports the prefix the environment
// gives it, so the prefix below keeps the candidate list fixed.
class DetectionTest : public ::testing::Test {
 protected:
  // Must stay the same path as the HOME guard below. It is only a name: a test that needs files
  // under it creates the folder itself.
  fs::path home() const { return root_ / "home"; }
  fs::path bin(const std::string& name) const { return root_ / name; }
  // emplace destroys the guard of an earlier call before it builds the next one, so a test may
  // change PATH twice without two guards overlapping.
  void set_path(const std::string& value) { path_.emplace("PATH", value); }

  // The folders come before the guards because the guards' initial values use their paths. Members
  // are destroyed in reverse order, so the guards also go before the folders they point to.
  TempDir root_;
  TempDir tmp_;
  // A separate TMPDIR lets a test check that the probes left nothing behind.
  EnvGuard tmpdir_{"TMPDIR", tmp_.path().string()};
  EnvGuard home_{"HOME", (root_ / "home").string()};
  // With these two unset, the tests expect settings in .codex and .claude under HOME.
  EnvGuard codex_home_{"CODEX_HOME", std::nullopt};
  EnvGuard claude_dir_{"CLAUDE_CONFIG_DIR", std::nullopt};
  EnvGuard prefix_lower_{"npm_config_prefix", (root_ / "prefix").string()};
  EnvGuard prefix_upper_{"NPM_CONFIG_PREFIX", std::nullopt};
  // Empty until set_path runs, so a test that skips that call would search the machine's own PATH.
  std::optional<EnvGuard> path_;
};

TEST_F(DetectionTest, CodexSkipsAFolderAndReadsAVersionFromStandardError) {
  // A folder with the binary's name sits first on PATH. It must not end the search.
  fs::create_directories(bin("d1") / "codex");
  // Standard output stays empty here, so 0.50.0 can only come from standard error.
  write_script(bin("d2") / "codex", "echo 'codex-cli 0.50.0' >&2");
  set_path(bin("d1").string() + ":" + bin("d2").string());
  Detection d = codex::detect();
  const std::string dir_codex = (bin("d1") / "codex").string();
  const std::string good = (bin("d2") / "codex").string();
  EXPECT_TRUE(d.installed);
  EXPECT_EQ(d.path, good);
  EXPECT_EQ(d.version, "0.50.0");
  // For codex the folder counts as found and then gets the same warning as a probe that gives no
  // answer, so both lists mention it before d2 wins.
  EXPECT_EQ(d.evidence, (std::vector<std::string>{"found " + dir_codex, "found " + good}));
  EXPECT_EQ(d.warnings,
            (std::vector<std::string>{dir_codex + " did not answer --version within 10 s"}));
}

TEST_F(DetectionTest, CodexTooOldStopsTheSearch) {
  // 0.47.9 is below the 0.48.0 minimum that the CodexMinimum table pins. The 0.50.0 in d2 would
  // pass, but the first codex that answers decides, so d2 appears in neither list.
  write_script(bin("d1") / "codex", "echo 'codex-cli 0.47.9'");
  write_script(bin("d2") / "codex", "echo 'codex-cli 0.50.0'");
  set_path(bin("d1").string() + ":" + bin("d2").string());
  fs::create_directories(home() / ".codex");
  std::ofstream(home() / ".codex" / "config.toml") << "model = \"x\"\n";
  Detection d = codex::detect();
  const std::string old = (bin("d1") / "codex").string();
  EXPECT_FALSE(d.installed);
  // The path and version of the refused binary are still reported, although installed is false.
  EXPECT_EQ(d.path, old);
  EXPECT_EQ(d.version, "0.47.9");
  EXPECT_EQ(d.warnings, (std::vector<std::string>{"CODEX_VERSION_TOO_OLD:0.47.9"}));
  EXPECT_EQ(d.evidence, (std::vector<std::string>{
                            "found " + old, "config " + (home() / ".codex" / "config.toml").string()}));
}

TEST_F(DetectionTest, DuplicatedPathFolderGivesOneCodexButTwoClaudeCandidates) {
  // Both print a version but fail, which does not count.
  write_script(bin("d1") / "codex", "echo 'codex-cli 0.50.0'; exit 1");
  write_script(bin("d1") / "claude", "echo '2.0.1 (Claude Code)'; exit 1");
  fs::create_directories(bin("d2") / "claude");  // a folder named claude: skipped silently
  // d1 is listed twice. Codex drops the repeated candidate and claude keeps it, which is why the
  // lists below have one entry for codex and two for claude.
  set_path(bin("d1").string() + ":" + bin("d2").string() + ":" + bin("d1").string());

  const std::string c = (bin("d1") / "codex").string();
  Detection d = codex::detect();
  EXPECT_FALSE(d.installed);
  EXPECT_EQ(d.path, std::nullopt);
  EXPECT_EQ(d.evidence, (std::vector<std::string>{"found " + c}));
  // The script exits with 1 at once, yet the warning has the same wording as a timeout.
  EXPECT_EQ(d.warnings, (std::vector<std::string>{c + " did not answer --version within 10 s"}));

  const std::string cl = (bin("d1") / "claude").string();
  // The claude folder in d2 leaves neither evidence nor a warning, unlike a folder named codex in
  // the first test.
  d = claude::detect();
  EXPECT_FALSE(d.installed);
  EXPECT_EQ(d.evidence, (std::vector<std::string>{"found " + cl, "found " + cl}));
  EXPECT_EQ(d.warnings,
            (std::vector<std::string>{cl + " 未通过版本检测", cl + " 未通过版本检测"}));
}

TEST_F(DetectionTest, ClaudeAnswersWithItsFirstVersionAndSettingsAreEvidence) {
  write_script(bin("d1") / "claude", "echo '2.0.30 (Claude Code)'");
  set_path(bin("d1").string());
  fs::create_directories(home() / ".claude");
  std::ofstream(home() / ".claude" / "settings.json") << "{}\n";
  Detection d = claude::detect();
  const std::string cl = (bin("d1") / "claude").string();
  EXPECT_TRUE(d.installed);
  EXPECT_EQ(d.path, cl);
  EXPECT_EQ(d.version, "2.0.30");
  EXPECT_EQ(d.evidence, (std::vector<std::string>{
                            "found " + cl, "settings " + (home() / ".claude" / "settings.json").string()}));
  EXPECT_TRUE(d.warnings.empty());
  // The dump is compact and its keys keep this order. The paths are pasted in unescaped, so the
  // comparison relies on temp paths without characters that JSON escapes.
  EXPECT_EQ(to_json(d).dump(),
            R"({"installed":true,"path":")" + cl +
                R"(","version":"2.0.30","evidence":["found )" + cl + R"(","settings )" +
                (home() / ".claude" / "settings.json").string() + R"("],"warnings":[]})");
}

TEST_F(DetectionTest, NothingInstalledGivesEmptyListsAndNulls) {
  // This folder is never created: a PATH entry that does not exist adds no evidence and no
  // warning. The codex half also needs a machine without codex in /opt/homebrew/bin and
  // /usr/local/bin, since the candidate list adds those whatever PATH says.
  set_path(bin("empty").string());
  Detection d = claude::detect();
  EXPECT_EQ(d, Detection{});
  EXPECT_EQ(to_json(d).dump(),
            R"({"installed":false,"path":null,"version":null,"evidence":[],"warnings":[]})");
  // No Detection at all becomes JSON null, as distinct from a Detection that found nothing.
  EXPECT_EQ(to_json(std::optional<Detection>{}).dump(), "null");
  d = codex::detect();
  EXPECT_EQ(d, Detection{});
}

TEST_F(DetectionTest, CodexCandidatesTakeNpmPrefixesOnceAndRefuseMultiLinePrefixes) {
  const fs::path prefix = root_ / "prefix";
  // The fixture already sets the lower-case name to this prefix, and the npm in d1 prints it as
  // well. Three sources for one prefix must give one pair of candidates.
  EnvGuard upper("NPM_CONFIG_PREFIX", prefix.string());
  // The quotes keep the spaces in the output, so the expected list holds only if the prefix is
  // trimmed.
  write_script(bin("d1") / "npm", "echo '  " + prefix.string() + "  '");
  // This npm prints two lines. Neither root_/one nor root_/two may show up in the list.
  write_script(bin("d2") / "npm", "echo " + (root_ / "one").string() + "; echo " +
                                      (root_ / "two").string());
  set_path(bin("d1").string() + ":" + bin("d2").string() + ":" + bin("d1").string() + "/");
  const fs::path h = home();
  // The order is the search order: the app's own bin folder, PATH, npm prefixes, places under
  // HOME, then fixed system folders. A prefix gives two candidates, with and without bin. The last
  // PATH entry, d1 with a slash, joins to the same path as the first and adds nothing.
  EXPECT_EQ(codex::candidate_binaries(),
            (std::vector<fs::path>{h / ".kovra" / "bin" / "codex", bin("d1") / "codex",
                                   bin("d2") / "codex", prefix / "codex", prefix / "bin" / "codex",
                                   h / ".local" / "bin" / "codex",
                                   h / ".codex-setup" / "npm-global" / "bin" / "codex",
                                   h / ".kovra" / "runtime" / "npm-global" / "bin" / "codex",
                                   "/opt/homebrew/bin/codex", "/usr/local/bin/codex"}));
  // The trailing "/" spells another path, so that one stays.
  set_path(bin("d1").string() + ":" + bin("d1").string());
  std::vector<fs::path> once = codex::candidate_binaries();
  EXPECT_EQ(std::count(once.begin(), once.end(), bin("d1") / "codex"), 1);

  // Claude takes no npm prefixes and no system folders, and keeps both d1 entries.
  EXPECT_EQ(claude::candidate_binaries(),
            (std::vector<fs::path>{h / ".kovra" / "bin" / "claude", bin("d1") / "claude",
                                   bin("d1") / "claude", h / ".local" / "bin" / "claude",
                                   h / ".claude" / "local" / "claude"}));
}

// A folder reached by two names (as /bin and /usr/bin on a merged /usr)
// holds one npm: it is asked for its prefix once.
TEST_F(DetectionTest, OneNpmReachedByTwoFoldersIsAskedOnce) {
  const fs::path log = root_ / "asked";
  // Each run appends one line to the log, so counting lines counts how often this npm was asked.
  write_script(bin("d1") / "npm", "echo x >> '" + log.string() + "'; echo " + (root_ / "p1").string());
  fs::create_symlink(bin("d1"), bin("alias"));
  // A second name for the file in another folder is another program.
  fs::create_directories(bin("d2"));
  fs::create_symlink(bin("d1") / "npm", bin("d2") / "npm");
  // Two runs are expected: one for d1, with alias recognised as the same folder, and one for d2.
  // Both print p1, which still gives a single p1/bin/codex candidate.
  set_path(bin("d1").string() + ":" + bin("alias").string() + ":" + bin("d2").string());
  const std::vector<fs::path> found = codex::candidate_binaries();
  std::ifstream in(log);
  int asked = 0;
  for (std::string line; std::getline(in, line);) ++asked;
  EXPECT_EQ(asked, 2);
  EXPECT_EQ(std::count(found.begin(), found.end(), root_ / "p1" / "bin" / "codex"), 1);
  // Sameness depends on the folder a program is reached through. d1 and alias are one folder, so
  // they match; d2/npm links to the same file from another folder and does not.
  EXPECT_TRUE(kovra_agents::process::same_program(bin("d1") / "npm", bin("alias") / "npm"));
  EXPECT_FALSE(kovra_agents::process::same_program(bin("d1") / "npm", bin("d2") / "npm"));
}

TEST_F(DetectionTest, ProbeThatSleepsPastTheLimitIsKilledAndWarnedAbout) {
  // PATH holds only the two fake folders, so sleep is named by its full path. 60 s is far beyond
  // the 10 s limit, and the search must then go on to the good folder.
  write_script(bin("slow") / "codex", "/bin/sleep 60");
  write_script(bin("good") / "codex", "echo 'codex-cli 0.48.0+build.7'");
  set_path(bin("slow").string() + ":" + bin("good").string());
  Detection d = codex::detect();
  const std::string slow = (bin("slow") / "codex").string();
  EXPECT_TRUE(d.installed);
  // Build metadata stays in the reported version and does not stop it from meeting the minimum.
  EXPECT_EQ(d.version, "0.48.0+build.7");
  EXPECT_EQ(d.warnings, (std::vector<std::string>{slow + " did not answer --version within 10 s"}));
  // Even the killed probe must leave no files in TMPDIR.
  EXPECT_TRUE(fs::is_empty(tmp_.path()));
}

// The last piece wins: of 0.40.0 and 0.52.0 in one line, 0.52.0 is returned. Brackets and stray
// bytes around the number are dropped, and so is one leading v, but vv0.48.0 gives no version.
// Pre-release and build parts are kept.
TEST(VersionText, CodexReadsFromTheLastPiece) {
  struct Case {
    std::string output;
    std::optional<std::string> version;
  } cases[] = {
      {"codex-cli 0.48.0", "0.48.0"},
      {"codex (v0.50.1)", "0.50.1"},
      {"codex 0.40.0 (upgrade to 0.52.0)", "0.52.0"},
      {"codex-cli 0.48.0-alpha.2+abc\n", "0.48.0-alpha.2+abc"},
      {"codex vv0.48.0", std::nullopt},
      {"codex version unknown", std::nullopt},
      {"", std::nullopt},
      {"codex\xe3\x80\x80" "0.49.0", "0.49.0"},  // ideographic space separates
      {"\xff 0.49.0\xff", "0.49.0"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(codex::parse_version_output(c.output), c.version) << c.output;
  }
}

// Words that are no version are passed over and the first version wins, so "1.0.0 2.0.0" gives
// 1.0.0. Compared with codex, repeated leading v's are accepted, but punctuation is not trimmed:
// "1.2.3," and "(1.2.3)" give nothing.
TEST(VersionText, ClaudeReadsFromTheFirstPiece) {
  struct Case {
    std::string output;
    std::optional<std::string> version;
  } cases[] = {
      {"2.0.30 (Claude Code)", "2.0.30"},
      {"Claude Code 1.0.1", "1.0.1"},
      {"vv1.2.3", "1.2.3"},
      {"1.2.3, build", std::nullopt},
      {"1.0.0 2.0.0", "1.0.0"},
      {"(1.2.3)", std::nullopt},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(claude::parse_version(c.output), c.version) << c.output;
  }
}

// The minimum is 0.48.0 in semantic version order: 0.48.0-rc.1 ranks below 0.48.0 and fails, while
// build metadata does not count. Text without three numbers fails too. Leading v's are accepted
// here, even the vv that parse_version_output refuses.
TEST(VersionText, CodexMinimum) {
  struct Case {
    std::string version;
    bool meets;
  } cases[] = {
      {"0.48.0", true},          {"0.48.1", true},       {"1.0.0", true},
      {"0.48.0+build.1", true},  {"v0.48.0", true},      {"vv0.48.0", true},
      {"0.48.0-rc.1", false},    {"0.47.9", false},      {"0.48", false},
      {"", false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(codex::version_meets_minimum(c.version), c.meets) << c.version;
  }
}

// The Claude Code CLI that the setup script installs from npm.
TEST(RealTools, InstalledClaudeCodeReportsItsVersion) {
  const fs::path bin_dir = fs::path(KOVRA_SOURCE_DIR) / "tests/peers-claude/node_modules/.bin";
  ASSERT_TRUE(fs::exists(bin_dir / "claude")) << "run scripts/setup.sh";
  // An empty home keeps a claude installed under the user's own home out of the candidates, some
  // of which come before PATH.
  TempDir home;
  EnvGuard h("HOME", home.path().string());
  EnvGuard p("PATH", bin_dir.string() + ":/usr/bin:/bin");
  EnvGuard c("CLAUDE_CONFIG_DIR", std::nullopt);
  Detection d = claude::detect();
  EXPECT_TRUE(d.installed);
  EXPECT_EQ(d.path, (bin_dir / "claude").string());
  // This number is fixed in the test, so it has to change together with the installed package.
  EXPECT_EQ(d.version, "2.0.30");
}

}  // namespace
}  // namespace kovra_agents

namespace kovra_agents {
namespace {

// The Codex CLI of tests/peers-codex, installed by the setup script.
TEST(RealTools, InstalledCodexReportsItsVersion) {
  const fs::path bin_dir = fs::path(KOVRA_SOURCE_DIR) / "tests/peers-codex/node_modules/.bin";
  ASSERT_TRUE(fs::exists(bin_dir / "codex"))
      << "tests/peers-codex is not installed: run scripts/setup.sh";
  TempDir home;
  EnvGuard h("HOME", home.path().string());
  EnvGuard p("PATH", bin_dir.string() + ":/usr/bin:/bin");
  EnvGuard c("CODEX_HOME", std::nullopt);
  // Points npm's prefix into the empty home, so a global codex of this machine does not become a
  // candidate through it.
  EnvGuard prefix("npm_config_prefix", (home.path() / "npm").string());
  Detection d = codex::detect();
  EXPECT_TRUE(d.installed) << to_json(d).dump();
  EXPECT_EQ(d.path, (bin_dir / "codex").string());
  // The parent of .bin is node_modules. Reading the expected version from the package's own
  // manifest lets the package be upgraded without a change here.
  std::ifstream package(bin_dir.parent_path() / "@openai" / "codex" / "package.json");
  const auto manifest = kovra_core::json::Json::parse(package);
  EXPECT_EQ(d.version, manifest["version"].get<std::string>());
  EXPECT_TRUE(d.warnings.empty()) << to_json(d).dump();
}

}  // namespace
}  // namespace kovra_agents
