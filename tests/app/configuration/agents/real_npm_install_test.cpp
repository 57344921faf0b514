// The real npm installing the real Codex and Claude Code packages from an
// empty home, through the install commands, then the agents view's real
// probes and real login shells finding them. The versions are the ones the
// setup script installed as test peers, so npm takes them from its cache
// (prefer-offline) instead of downloading them again.
#include <pwd.h>
#include <unistd.h>

#include <cstdlib>
#include <optional>

#include <gtest/gtest.h>

#include "agents/manifest.h"
#include "agents/process.h"
#include "agents_fixture.h"
#include "app/configuration/agents/agents_view.h"
#include "app/configuration/agents/install.h"
#include "core/formats/json.h"

namespace kovra_app::agents {
namespace {

namespace fs = std::filesystem;
using kovra_agents_app_test::AgentsAppTest;
using kovra_agents_app_test::write_script;

// The version of an installed test peer, or "" when the setup did not run.
std::string peer_version(const std::string& peer, const std::string& package) {
  const fs::path file = fs::path(KOVRA_SOURCE_DIR) / "tests" / peer / "node_modules" / package /
                        "package.json";
  const auto doc = nlohmann::json::parse(kovra_test::file_text(file), nullptr, false);
  if (!doc.is_object() || !doc.contains("version") || !doc["version"].is_string()) return "";
  return doc["version"].get<std::string>();
}

std::string user_npm_cache() {
  const passwd* pw = ::getpwuid(::getuid());
  return pw == nullptr ? "" : (fs::path(pw->pw_dir) / ".npm").string();
}

// The certificate file the machine names for Node.js, if it names one.
std::optional<std::string> extra_ca_file() {
  const char* file = std::getenv("NODE_EXTRA_CA_CERTS");
  if (file == nullptr || *file == '\0') return std::nullopt;
  return std::string(file);
}

class RealNpmInstallTest : public AgentsAppTest {
 protected:
  void SetUp() override {
    AgentsAppTest::SetUp();
    if (codex_version_.empty() || claude_version_.empty() ||
        kovra_agents::process::command_candidates({"npm"}).empty())
      FAIL() << "npm or the test peers of scripts/setup.sh are missing";
  }

  std::string codex_version_ = peer_version("peers-codex", "@openai/codex");
  std::string claude_version_ = peer_version("peers-claude", "@anthropic-ai/claude-code");
  kovra_test::EnvGuard cache_{"npm_config_cache", user_npm_cache()};
  kovra_test::EnvGuard offline_{"npm_config_prefer_offline", "true"};
  kovra_test::EnvGuard official_{"CODEX_SETUP_NPM_REGISTRY", "https://registry.npmjs.org"};
  // The installer drops NODE_EXTRA_CA_CERTS from npm's environment; a machine
  // whose network re-signs TLS names its authority to npm as a setting instead.
  kovra_test::EnvGuard cafile_{"npm_config_cafile", extra_ca_file()};
};

TEST_F(RealNpmInstallTest, CodexAndClaudeCodeFromAnEmptyHomeWorkAndAreOnPath) {
  // Claude Code's installer asks for Node.js 22; the machine's Node.js runs
  // the pinned package as well, so a stand-in answers the version probe.
  write_script(fakebin() / "node",
               "if [ \"$1\" = --version ]; then echo v22.11.0; else exec /usr/bin/node \"$@\"; fi");

  InstallOptions options;
  options.codex_package = "@openai/codex@" + codex_version_;
  options.claude_package = "@anthropic-ai/claude-code@" + claude_version_;
  // The freshness check would fetch the newest release: it is cut short and
  // reported as skipped.
  options.update.view = std::chrono::milliseconds(1);

  auto codex = install_codex(*app_, options);
  ASSERT_TRUE(codex.ok()) << codex.error().to_string();
  EXPECT_EQ(codex->cli.path, bin() / "codex");
  EXPECT_EQ(codex->cli.version, codex_version_);
  EXPECT_EQ(codex->cli.source, "https://registry.npmjs.org");
  EXPECT_EQ(stages(), (std::vector<std::string>{"checking", "checking-node", "checking-npm",
                                               "npm-install-npmjs", "cli-checking-update",
                                               "cli-update-skipped", "desktop-checking"}));

  auto claude = install_claude(*app_, options);
  ASSERT_TRUE(claude.ok()) << claude.error().to_string();
  EXPECT_EQ(claude->path, bin() / "claude");
  EXPECT_EQ(claude->version, claude_version_);
  EXPECT_EQ(stages(), (std::vector<std::string>{"checking", "npm-install-npmjs", "verified"}));

  // The agents view's real probes report both, and the receipts are there.
  auto view = view_with_refresh(*app_, true);
  ASSERT_TRUE(view.ok()) << view.error().to_string();
  EXPECT_TRUE(view->codex.installed);
  EXPECT_EQ(view->codex.path, (bin() / "codex").string());
  EXPECT_EQ(view->codex.version, codex_version_);
  EXPECT_TRUE(view->claude.installed);
  EXPECT_EQ(view->claude.path, (bin() / "claude").string());
  EXPECT_EQ(view->claude.version, claude_version_);
  const auto m = *kovra_agents::manifest::Manifest::load();
  EXPECT_EQ(m.binaries, (std::vector<std::string>{(bin() / "codex").string(),
                                                  (bin() / "claude").string()}));
  EXPECT_EQ(m.binary_sha256.size(), 2u);

  // A login shell of the user finds both through the profile block.
  kovra_agents::process::Command shell{
      "/bin/bash",
      {"--login", "-c", "command -v codex; command -v claude; claude --version"},
      kovra_agents::process::Environment{{"HOME", home().string()},
                                         {"PATH", fakebin().string() + ":/usr/bin:/bin"}}};
  auto ran = kovra_agents::process::run_command_timeout(shell, std::chrono::seconds(60));
  ASSERT_TRUE(ran.ok()) << ran.error().message();
  EXPECT_EQ(ran->out.substr(0, ran->out.find(claude_version_)),
            (home() / ".local/bin/codex").string() + "\n" + (bin() / "claude").string() + "\n")
      << ran->err;
}

}  // namespace
}  // namespace kovra_app::agents
