#include "agents/installer/npm_install.h"

#include <fstream>
#include <sstream>

#include <gtest/gtest.h>

#include "agents/installer/installer_support.h"
#include "support/temp_dir.h"

namespace kovra_agents::install {
namespace {

namespace fs = std::filesystem;
using kovra_core::ErrorCode;
using kovra_installer_test::write_script;
using kovra_test::EnvGuard;
using kovra_test::file_text;
using kovra_test::TempDir;

// A home with fake node and npm first on PATH. The fake npm logs its
// arguments and the registry variable it sees to `log_`, then runs
// `install_body` for "install" (with $prefix set from --prefix=).
class NpmInstallTest : public ::testing::Test {
 protected:
  TempDir dir_;
  TempDir tmp_;
  EnvGuard tmpdir_{"TMPDIR", tmp_.path().string()};
  EnvGuard home_{"HOME", (dir_ / "home").string()};
  EnvGuard path_{"PATH", (dir_ / "fakebin").string() + ":/usr/bin:/bin"};
  EnvGuard registry_{"CODEX_SETUP_NPM_REGISTRY", std::nullopt};
  EnvGuard npm_registry_{"NPM_CONFIG_REGISTRY", "https://evil.example"};
  fs::path log_ = dir_ / "npm.log";
  std::vector<std::string> stages_;
  NpmInstallOptions options_{[this](const Progress& p) { stages_.push_back(p.stage); }};

  fs::path home() const { return dir_ / "home"; }
  fs::path bin() const { return home() / ".kovra" / "bin"; }
  fs::path runtime() const { return home() / ".kovra" / "runtime"; }

  void fake_tools(const std::string& node_version, const std::string& install_body) {
    write_script(dir_ / "fakebin" / "node", "echo v" + node_version);
    write_script(dir_ / "fakebin" / "npm",
                 "case \"$1\" in --version) echo 10.9.0; exit 0;; config) exit 1;; esac\n"
                 "echo \"$* registry-env=${NPM_CONFIG_REGISTRY:-none}\" >> '" +
                     log_.string() +
                     "'\n"
                     "prefix=; for a in \"$@\"; do case \"$a\" in --prefix=*) "
                     "prefix=\"${a#--prefix=}\";; esac; done\n" +
                     install_body);
  }

  // The install body of a fake npm that puts a Codex of `version` in place.
  static std::string codex_body(const std::string& version) {
    return "mkdir -p \"$prefix/lib/node_modules/@openai/codex/bin\" \"$prefix/bin\"\n"
           "printf '#!/bin/sh\\necho codex-cli " +
           version +
           "\\n' > \"$prefix/lib/node_modules/@openai/codex/bin/codex.js\"\n"
           "chmod 755 \"$prefix/lib/node_modules/@openai/codex/bin/codex.js\"\n"
           "ln -sf ../lib/node_modules/@openai/codex/bin/codex.js \"$prefix/bin/codex\"\n";
  }
};

TEST_F(NpmInstallTest, RegistryListTakesUserEntriesOnceThenOfficialThenMirror) {
  struct Case {
    std::optional<std::string> value;
    std::vector<std::string> want;
  };
  const std::string npmjs(kNpmjsRegistry), mirror(kNpmMirrorRegistry);
  const Case cases[] = {
      {std::nullopt, {npmjs, mirror}},
      {" https://r.example/npm/ , https://r.example/npm,http://plain.example",
       {"https://r.example/npm", npmjs, mirror}},
      {mirror + "/", {mirror, npmjs}},
      {"https://u:p@r.example,https://r.example?q", {npmjs, mirror}},
  };
  for (const Case& c : cases) {
    EnvGuard value("CODEX_SETUP_NPM_REGISTRY", c.value);
    EXPECT_EQ(npm_registries(), c.want) << c.value.value_or("(unset)");
  }
  EXPECT_EQ(npm_install_args("https://r", std::nullopt),
            (std::vector<std::string>{"install", "-g", "@openai/codex", "--registry=https://r"}));
}

TEST_F(NpmInstallTest, CodexInstallsIntoThePrivatePrefixAndIsLinkedFromBin) {
  fake_tools("22.11.0", codex_body("0.50.0"));
  auto result = npm_install_codex_detailed(options_);
  ASSERT_TRUE(result.ok()) << result.error().message();
  EXPECT_EQ(result->path, bin() / "codex");
  EXPECT_EQ(result->version, "0.50.0");
  EXPECT_EQ(result->source, kNpmjsRegistry);
  EXPECT_EQ(fs::read_symlink(bin() / "codex"), codex_npm_prefix() / "bin" / "codex");
  EXPECT_EQ(stages_, std::vector<std::string>{"npm-install-npmjs"});
  const std::string log = file_text(log_);
  EXPECT_NE(log.find("install -g @openai/codex --registry=https://registry.npmjs.org --prefix=" +
                     codex_npm_prefix().string()),
            std::string::npos)
      << log;
  EXPECT_NE(log.find("--ignore-scripts"), std::string::npos);
  EXPECT_NE(log.find("--userconfig="), std::string::npos);
  // The user's npm variables do not reach npm.
  EXPECT_NE(log.find("registry-env=none"), std::string::npos);
  // Staging folders are gone.
  for (const auto& entry : fs::directory_iterator(runtime()))
    EXPECT_EQ(entry.path().filename(), "npm-global");
}

TEST_F(NpmInstallTest, EveryRegistryFailingIsReportedMaskedPerRegistry) {
  fake_tools("22.11.0",
             "echo 'npm ERR! 403 Authorization: Bearer sk-abcdefghijklmnop1234567890' >&2\n"
             "exit 1");
  auto result = npm_install_codex_detailed(options_);
  ASSERT_FALSE(result.ok());
  EXPECT_EQ(result.error().code(), ErrorCode::DownloadFailed);
  const std::string& msg = result.error().message();
  EXPECT_EQ(msg.rfind("Codex CLI npm install failed: https://registry.npmjs.org: npm ERR! 403", 0),
            0u)
      << msg;
  EXPECT_NE(msg.find("; https://registry.npmmirror.com: "), std::string::npos) << msg;
  EXPECT_EQ(msg.find("sk-abcdefghijklmnop"), std::string::npos) << msg;
  EXPECT_EQ(stages_, (std::vector<std::string>{"npm-install-npmjs", "npm-fallback",
                                               "npm-install-npmmirror", "npm-fallback"}));
}

TEST_F(NpmInstallTest, HungNpmIsStoppedAtTheLimitAndTooOldCodexCountsAsFailure) {
  {
    fake_tools("22.11.0", "sleep 30");
    NpmInstallOptions quick = options_;
    quick.limit = std::chrono::milliseconds(300);
    auto result = npm_install_codex_detailed(quick);
    ASSERT_FALSE(result.ok());
    EXPECT_NE(result.error().message().find("https://registry.npmjs.org: command timed out"),
              std::string::npos)
        << result.error().message();
  }
  {
    fake_tools("22.11.0", codex_body("0.40.0"));
    EnvGuard only("CODEX_SETUP_NPM_REGISTRY", "https://r.example");
    stages_.clear();
    auto result = npm_install_codex_detailed(options_);
    ASSERT_FALSE(result.ok());
    EXPECT_NE(result.error().message().find(
                  "https://r.example: npm succeeded but codex --version failed"),
              std::string::npos)
        << result.error().message();
    EXPECT_EQ(stages_.front(), "npm-install-custom");
  }
}

TEST_F(NpmInstallTest, ExposureKeepsForeignFilesAndReplacesDanglingLinks) {
  const fs::path binary = write_script(dir_ / "codex-bin", "echo codex-cli 0.50.0");
  fs::create_directories(bin());
  fs::create_symlink(dir_ / "gone", bin() / "codex");
  auto linked = expose_codex_binary(binary);
  ASSERT_TRUE(linked.ok());
  EXPECT_EQ(*linked, bin() / "codex");
  EXPECT_EQ(fs::read_symlink(bin() / "codex"), binary);

  fs::remove(bin() / "codex");
  std::ofstream(bin() / "codex") << "mine";
  auto kept = expose_codex_binary(binary);
  ASSERT_TRUE(kept.ok());
  EXPECT_EQ(*kept, binary);
  EXPECT_EQ(file_text(bin() / "codex"), "mine");
}

// The fake npm lays the package out as npm does: package.json declaring
// bin.claude, the program, and npm's link in prefix/bin.
std::string claude_body() {
  return "pkg=\"$prefix/lib/node_modules/@anthropic-ai/claude-code\"\n"
         "mkdir -p \"$pkg\" \"$prefix/bin\"\n"
         "echo '{\"name\":\"@anthropic-ai/claude-code\",\"bin\":{\"claude\":\"cli.js\"}}' "
         "> \"$pkg/package.json\"\n"
         "printf '#!/bin/sh\\necho \"2.0.30 (Claude Code)\"\\n' > \"$pkg/cli.js\"\n"
         "chmod 755 \"$pkg/cli.js\"\n"
         "ln -s ../lib/node_modules/@anthropic-ai/claude-code/cli.js \"$prefix/bin/claude\"\n";
}

// The package as it is published now: bin.claude is "bin/claude.exe", a stub
// that its install script replaces with the native program of the machine.
std::string claude_native_body() {
  return "pkg=\"$prefix/lib/node_modules/@anthropic-ai/claude-code\"\n"
         "mkdir -p \"$pkg/bin\" \"$prefix/bin\"\n"
         "echo '{\"name\":\"@anthropic-ai/claude-code\",\"bin\":{\"claude\":\"bin/claude.exe\"}}' "
         "> \"$pkg/package.json\"\n"
         "printf '#!/bin/sh\\necho not installed >&2; exit 126\\n' > \"$pkg/bin/claude.exe\"\n"
         "case \" $* \" in *' --ignore-scripts=false '*)\n"
         "  printf '#!/bin/sh\\necho \"2.1.351 (Claude Code)\"\\n' > \"$pkg/bin/claude.exe\";; esac\n"
         "chmod 755 \"$pkg/bin/claude.exe\"\n"
         "ln -s ../lib/node_modules/@anthropic-ai/claude-code/bin/claude.exe \"$prefix/bin/claude\"\n";
}

TEST_F(NpmInstallTest, ClaudeOfTheCurrentLayoutGetsItsNativeProgramFromItsInstallScript) {
  fake_tools("22.11.0", claude_native_body());
  auto result = npm_install_claude_detailed(options_);
  ASSERT_TRUE(result.ok()) << result.error().message();
  EXPECT_EQ(result->version, "2.1.351");
  EXPECT_EQ(fs::read_symlink(bin() / "claude"),
            claude_npm_prefix() / "lib/node_modules/@anthropic-ai/claude-code/bin/claude.exe");
}

TEST_F(NpmInstallTest, ClaudeInstallsThroughTheDeclaredBinEntryAndLinksIt) {
  fake_tools("22.11.0", claude_body());
  auto result = npm_install_claude_detailed(options_);
  ASSERT_TRUE(result.ok()) << result.error().message();
  EXPECT_EQ(result->path, bin() / "claude");
  EXPECT_EQ(result->version, "2.0.30");
  EXPECT_EQ(result->source, kNpmjsRegistry);
  EXPECT_EQ(fs::read_symlink(bin() / "claude"),
            claude_npm_prefix() / "lib/node_modules/@anthropic-ai/claude-code/cli.js");
  EXPECT_TRUE(fs::is_regular_file(bin() / "claude"));
  EXPECT_EQ(stages_, (std::vector<std::string>{"npm-install-npmjs", "verified"}));
  const std::string log = file_text(log_);
  EXPECT_NE(log.find("install --global @anthropic-ai/claude-code --prefix="), std::string::npos);
  EXPECT_NE(log.find("--registry=https://registry.npmjs.org --userconfig="), std::string::npos);
  EXPECT_NE(log.find("--ignore-scripts=false"), std::string::npos);
  for (const auto& entry : fs::directory_iterator(runtime()))
    EXPECT_EQ(entry.path().filename(), "claude-code");

  // A second install swaps the prefix and keeps our own link.
  auto again = npm_install_claude_detailed(options_);
  ASSERT_TRUE(again.ok()) << again.error().message();
}

TEST_F(NpmInstallTest, ClaudeRefusalsLeaveNothingBehind) {
  {
    fake_tools("21.7.0", claude_body());
    auto result = npm_install_claude_detailed(options_);
    ASSERT_FALSE(result.ok());
    EXPECT_EQ(result.error().code(), ErrorCode::NodeInstallRequired);
    EXPECT_FALSE(fs::exists(runtime()));
    EXPECT_FALSE(fs::exists(log_));
  }
  {
    fake_tools("22.11.0",
               "echo 'token=sk-abcdefghijklmnop1234567890' >&2\n"
               "i=0; while [ $i -lt 300 ]; do printf '错误错误错误错误错误' >&2; i=$((i+1)); done\n"
               "exit 7");
    auto result = npm_install_claude_detailed(options_);
    ASSERT_FALSE(result.ok());
    EXPECT_EQ(result.error().code(), ErrorCode::DownloadFailed);
    const std::string& msg = result.error().message();
    const std::string head = "Claude Code npm 安装失败（exit status: 7）：";
    ASSERT_EQ(msg.rfind(head, 0), 0u) << msg.substr(0, 200);
    EXPECT_EQ(msg.find("sk-abcdefghijklmnop"), std::string::npos);
    const std::string detail = msg.substr(head.size());
    std::size_t chars = 0;
    for (unsigned char c : detail) chars += (c & 0xC0) != 0x80;
    EXPECT_EQ(chars, kNpmDetailChars);
    EXPECT_TRUE(fs::is_empty(runtime()));
  }
  {
    fake_tools("22.11.0", claude_body());
    fs::create_directories(bin());
    std::ofstream(bin() / "claude") << "someone else's";
    auto result = npm_install_claude_detailed(options_);
    ASSERT_FALSE(result.ok());
    EXPECT_EQ(result.error().code(), ErrorCode::ConfigAmbiguous);
    EXPECT_EQ(file_text(bin() / "claude"), "someone else's");
    EXPECT_TRUE(fs::is_empty(runtime()));
  }
}

}  // namespace
}  // namespace kovra_agents::install
