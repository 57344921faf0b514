#include "core/paths.h"

#include <pwd.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "core/error.h"
#include "support/temp_dir.h"

namespace {

namespace fs = std::filesystem;
namespace paths = kovra_core::paths;
using kovra_core::ErrorCode;
using kovra_test::EnvGuard;
using kovra_test::TempDir;
using kovra_test::write_file;

using EnvList = std::vector<std::pair<const char*, const char*>>;

const char* const kVariables[] = {"HOME",
                                  "KOVRA_DATA_DIR",
                                  "CODEX_HOME",
                                  "CLAUDE_CONFIG_DIR",
                                  "GEMINI_CLI_HOME",
                                  "XDG_CONFIG_HOME",
                                  "XDG_DATA_HOME",
                                  "OPENCODE_DB",
                                  "OPENCODE_CONFIG"};

// Every variable the module reads, unset, HOME at /home/u, then `env` on top;
// all put back afterwards.
class Environment {
 public:
  explicit Environment(const EnvList& env) {
    for (const char* name : kVariables) {
      guards_.push_back(std::make_unique<EnvGuard>(name, std::nullopt));
    }
    guards_.push_back(std::make_unique<EnvGuard>("HOME", "/home/u"));
    for (const auto& [name, value] : env) {
      guards_.push_back(std::make_unique<EnvGuard>(
          name, value == nullptr ? std::nullopt : std::optional<std::string>(value)));
    }
  }
  ~Environment() {
    // Later guards first, so that each puts back what it found.
    while (!guards_.empty()) guards_.pop_back();
  }
  Environment(const Environment&) = delete;
  Environment& operator=(const Environment&) = delete;

 private:
  std::vector<std::unique_ptr<EnvGuard>> guards_;
};

std::optional<std::string> passwd_home() {
  struct passwd pw {};
  struct passwd* found = nullptr;
  char buf[16384];
  if (::getpwuid_r(::getuid(), &pw, buf, sizeof buf, &found) != 0 || found == nullptr) {
    return std::nullopt;
  }
  return std::string(found->pw_dir);
}

TEST(PathsTest, FromEnvironment) {
  struct Case {
    const char* what;
    EnvList env;
    std::function<fs::path()> fn;
    fs::path expected;
  };
  const Case cases[] = {
      {"home", {}, paths::home_dir, "/home/u"},
      {"data dir", {}, paths::app_data_dir, "/home/u/.local/share/kovra-desktop"},
      {"data dir from absolute XDG_DATA_HOME",
       {{"XDG_DATA_HOME", "/xdg/data"}},
       paths::app_data_dir,
       "/xdg/data/kovra-desktop"},
      {"relative XDG_DATA_HOME ignored for data dir",
       {{"XDG_DATA_HOME", "xdg"}},
       paths::app_data_dir,
       "/home/u/.local/share/kovra-desktop"},
      {"empty KOVRA_DATA_DIR ignored",
       {{"KOVRA_DATA_DIR", ""}},
       paths::app_data_dir,
       "/home/u/.local/share/kovra-desktop"},
      {"relative KOVRA_DATA_DIR kept",
       {{"KOVRA_DATA_DIR", "rel/data"}},
       paths::app_data_dir,
       "rel/data"},
      {"settings under relative data dir",
       {{"KOVRA_DATA_DIR", "rel/data"}},
       paths::settings_path,
       "rel/data/settings.json"},
      {"manifest", {{"KOVRA_DATA_DIR", "/d"}}, paths::manifest_path, "/d/manifest.json"},
      {"backups", {{"KOVRA_DATA_DIR", "/d"}}, paths::backups_dir, "/d/backups"},
      {"bin", {}, paths::kovra_bin_dir, "/home/u/.kovra/bin"},
      {"runtime", {}, paths::kovra_runtime_dir, "/home/u/.kovra/runtime"},
      {"codex home", {}, paths::codex_home, "/home/u/.codex"},
      {"empty CODEX_HOME ignored", {{"CODEX_HOME", ""}}, paths::codex_home, "/home/u/.codex"},
      {"relative CODEX_HOME kept", {{"CODEX_HOME", "cx"}}, paths::codex_home, "cx"},
      {"codex config", {{"CODEX_HOME", "/c"}}, paths::codex_config_path, "/c/config.toml"},
      {"codex auth", {}, paths::codex_auth_path, "/home/u/.codex/auth.json"},
      {"CODEX_HOME taken as raw bytes",
       {{"CODEX_HOME", "/tmp/\xff\xfe"}},
       paths::codex_home,
       "/tmp/\xff\xfe"},
      {"claude dir", {}, paths::claude_dir, "/home/u/.claude"},
      {"CLAUDE_CONFIG_DIR",
       {{"CLAUDE_CONFIG_DIR", "cl"}},
       paths::claude_settings_path,
       "cl/settings.json"},
      {"gemini dir", {}, paths::gemini_dir, "/home/u/.gemini"},
      {"GEMINI_CLI_HOME holds .gemini",
       {{"GEMINI_CLI_HOME", "/g"}},
       paths::gemini_dir,
       "/g/.gemini"},
      {"opencode dir", {}, paths::opencode_dir, "/home/u/.config/opencode"},
      {"absolute XDG_CONFIG_HOME",
       {{"XDG_CONFIG_HOME", "/cfg"}},
       paths::opencode_dir,
       "/cfg/opencode"},
      {"relative XDG_CONFIG_HOME ignored",
       {{"XDG_CONFIG_HOME", "cfg"}},
       paths::opencode_dir,
       "/home/u/.config/opencode"},
      {"opencode data dir", {}, paths::opencode_data_dir, "/home/u/.local/share/opencode"},
      {"absolute XDG_DATA_HOME for opencode",
       {{"XDG_DATA_HOME", "/xd"}},
       paths::opencode_data_dir,
       "/xd/opencode"},
      {"opencode db", {}, paths::opencode_db_path, "/home/u/.local/share/opencode/opencode.db"},
      {"relative OPENCODE_DB under data dir",
       {{"OPENCODE_DB", "sub/x.db"}, {"XDG_DATA_HOME", "/xd"}},
       paths::opencode_db_path,
       "/xd/opencode/sub/x.db"},
      {"absolute OPENCODE_DB unchanged",
       {{"OPENCODE_DB", "/db/x.db"}},
       paths::opencode_db_path,
       "/db/x.db"},
      {"empty OPENCODE_DB ignored",
       {{"OPENCODE_DB", ""}},
       paths::opencode_db_path,
       "/home/u/.local/share/opencode/opencode.db"},
  };
  for (const Case& c : cases) {
    Environment env(c.env);
    EXPECT_EQ(c.fn().native(), c.expected.native()) << c.what;
  }
}

TEST(PathsTest, EmptyHomeFallsBackToUserDatabase) {
  const auto home = passwd_home();
  if (!home || home->empty()) GTEST_SKIP() << "no user database entry for this user";
  Environment env(EnvList{{"HOME", ""}});
  EXPECT_EQ(paths::home_dir(), fs::path(*home));
  EXPECT_EQ(paths::codex_home(), fs::path(*home) / ".codex");
}

// Root can take a user id that the user database does not know; then neither
// HOME nor an entry gives a home directory.
TEST(PathsTest, NoHomeAnywhere) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to switch to a user without an entry";
  const uid_t stranger = 54321;
  {
    struct passwd pw {};
    struct passwd* found = nullptr;
    char buf[16384];
    if (::getpwuid_r(stranger, &pw, buf, sizeof buf, &found) == 0 && found != nullptr) {
      GTEST_SKIP() << "user " << stranger << " exists";
    }
  }
  struct Case {
    const char* what;
    EnvList env;
    std::function<fs::path()> fn;
    std::string expected;
  };
  const Case cases[] = {
      {"home", {{"HOME", nullptr}}, paths::home_dir, "."},
      {"empty HOME", {{"HOME", ""}}, paths::home_dir, "."},
      {"data dir", {{"HOME", nullptr}}, paths::app_data_dir, "./.kovra/data"},
      {"data dir from XDG_DATA_HOME",
       {{"HOME", nullptr}, {"XDG_DATA_HOME", "/xd"}},
       paths::app_data_dir,
       "/xd/kovra-desktop"},
      {"codex", {{"HOME", nullptr}}, paths::codex_home, "./.codex"},
  };
  for (const Case& c : cases) {
    Environment env(c.env);
    int out[2];
    ASSERT_EQ(::pipe(out), 0);
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      ::close(out[0]);
      if (::setuid(stranger) != 0) ::_exit(3);
      const std::string p = c.fn().native();
      (void)!::write(out[1], p.data(), p.size());
      ::_exit(0);
    }
    ::close(out[1]);
    std::string got;
    char buf[4096];
    ssize_t n;
    while ((n = ::read(out[0], buf, sizeof buf)) > 0) got.append(buf, static_cast<std::size_t>(n));
    ::close(out[0]);
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << c.what;
    EXPECT_EQ(got, c.expected) << c.what;
  }
}

TEST(PathsTest, OpencodeConfigPath) {
  enum Entry { kNone, kFile, kBrokenLink, kDirectory };
  struct Case {
    const char* what;
    const char* opencode_config;  // nullptr: unset
    Entry jsonc;
    Entry json;
    std::string expected;  // relative to the opencode dir unless absolute
    std::optional<ErrorCode> error;
  };
  const Case cases[] = {
      {"absolute, missing", "/nowhere/oc.json", kNone, kFile, "/nowhere/oc.json", std::nullopt},
      {"relative bare name", "opencode.json", kNone, kFile, "", ErrorCode::ConfigAmbiguous},
      {"relative with folder", "cfg/oc.json", kNone, kNone, "", ErrorCode::ConfigAmbiguous},
      {"empty counts as unset", "", kNone, kNone, "opencode.json", std::nullopt},
      {"neither file", nullptr, kNone, kNone, "opencode.json", std::nullopt},
      {"both: jsonc wins", nullptr, kFile, kFile, "opencode.jsonc", std::nullopt},
      {"json only", nullptr, kNone, kFile, "opencode.json", std::nullopt},
      {"broken jsonc link wins", nullptr, kBrokenLink, kFile, "opencode.jsonc", std::nullopt},
      {"jsonc directory counts", nullptr, kDirectory, kNone, "opencode.jsonc", std::nullopt},
      {"broken json link", nullptr, kNone, kBrokenLink, "opencode.json", std::nullopt},
  };
  for (const Case& c : cases) {
    TempDir dir;
    const fs::path oc = dir / "opencode";
    fs::create_directory(oc);
    auto make = [&](Entry e, const char* name) {
      const fs::path p = oc / name;
      if (e == kFile) write_file(p, "{}");
      if (e == kBrokenLink) fs::create_symlink(dir / "gone", p);
      if (e == kDirectory) fs::create_directory(p);
    };
    make(c.jsonc, "opencode.jsonc");
    make(c.json, "opencode.json");
    Environment env(
        {{"XDG_CONFIG_HOME", dir.path().c_str()}, {"OPENCODE_CONFIG", c.opencode_config}});

    auto r = paths::opencode_config_path();
    if (c.error) {
      ASSERT_FALSE(r.ok()) << c.what;
      EXPECT_EQ(r.error().code(), *c.error) << c.what;
      EXPECT_EQ(r.error().message(),
                "OPENCODE_CONFIG 是相对路径，请改为绝对路径后管理 OpenCode 配置。");
      continue;
    }
    ASSERT_TRUE(r.ok()) << c.what << ": " << r.error().message();
    const fs::path expected = c.expected[0] == '/' ? fs::path(c.expected) : oc / c.expected;
    EXPECT_EQ(r.value(), expected) << c.what;
  }
}

TEST(PathsTest, OpencodeConfigLookupFailure) {
  TempDir dir;
  // "opencode" is a file, so looking inside it fails with something other
  // than "not found".
  write_file(dir / "opencode", "x");
  Environment env(EnvList{{"XDG_CONFIG_HOME", dir.path().c_str()}});
  auto r = paths::opencode_config_path();
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().code(), ErrorCode::Io);
  EXPECT_EQ(r.error().message(), kovra_core::KovraError::io(ENOTDIR).message());
}

}  // namespace
