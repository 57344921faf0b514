/*
 * Runs the Codex CLI install against fake node, npm and codex scripts and checks its result and
 * the progress stages it reports. The fixture puts a fakebin folder first on PATH and keeps HOME,
 * CODEX_HOME and TMPDIR in temp folders. Stage names collect in stages_, so a test that installs
 * twice clears it in between.
 */
#include "agents/installer/codex_install.h"

#include <gtest/gtest.h>

#include "agents/installer/installer_support.h"
#include "support/temp_dir.h"

namespace kovra_agents::install {
namespace {

namespace fs = std::filesystem;
using kovra_core::ErrorCode;
using kovra_installer_test::write_script;
using kovra_test::EnvGuard;
using kovra_test::TempDir;

class CodexInstallTest : public ::testing::Test {
 protected:
  TempDir dir_;
  TempDir tmp_;
  EnvGuard tmpdir_{"TMPDIR", tmp_.path().string()};
  EnvGuard home_{"HOME", (dir_ / "home").string()};
  EnvGuard codex_home_{"CODEX_HOME", (dir_ / "home" / ".codex").string()};
  EnvGuard path_{"PATH", (dir_ / "fakebin").string() + ":/usr/bin:/bin"};
  EnvGuard registry_{"CODEX_SETUP_NPM_REGISTRY", std::nullopt};
  std::vector<std::string> stages_;
  // The lambda runs at once, during construction. The callback keeps a pointer to the fixture and
  // appends to stages_, which is declared above it.
  CodexInstallOptions options_ = [this] {
    CodexInstallOptions o;
    o.progress = [this](const Progress& p) { stages_.push_back(p.stage); };
    return o;
  }();
  kovra_core::http::Client client_{kovra_core::http::ClientOptions{}};

  void fake_node_and_npm(const std::string& install_body) {
    write_script(dir_ / "fakebin" / "node", "echo v22.11.0");
    // --version answers and config fails, so this npm reports no prefix of its own. Any other
    // command falls through to install_body.
    write_script(dir_ / "fakebin" / "npm",
                 "case \"$1\" in --version) echo 10.9.0; exit 0;; config) exit 1;; esac\n" +
                     install_body);
  }
};

TEST_F(CodexInstallTest, AWorkingCodexIsReusedWithoutTouchingNodeOrNpm) {
  write_script(dir_ / "fakebin" / "codex", "echo codex-cli 0.52.0");
  auto r = install_codex_detailed(client_, options_);
  ASSERT_TRUE(r.ok()) << r.error().message();
  EXPECT_EQ(r->path, dir_ / "fakebin" / "codex");
  EXPECT_EQ(r->version, "0.52.0");
  EXPECT_EQ(r->source, "existing installation");
  // A single stage shows that the run ended before the node and npm checks.
  EXPECT_EQ(stages_, std::vector<std::string>{"checking"});
}

TEST_F(CodexInstallTest, NpmInstallsWhenNodeAndNpmWorkAndItsFailureIsFramed) {
  // The script takes the folder from --prefix= and writes a codex there that prints 0.50.0. The
  // version checked below therefore comes from running what npm installed.
  fake_node_and_npm(
      "prefix=; for a in \"$@\"; do case \"$a\" in --prefix=*) prefix=\"${a#--prefix=}\";; esac; "
      "done\nmkdir -p \"$prefix/bin\"\nprintf '#!/bin/sh\\necho codex-cli 0.50.0\\n' > "
      "\"$prefix/bin/codex\"\nchmod 755 \"$prefix/bin/codex\"\n");
  auto r = install_codex_detailed(client_, options_);
  ASSERT_TRUE(r.ok()) << r.error().message();
  EXPECT_EQ(r->version, "0.50.0");
  EXPECT_EQ(r->source, kNpmjsRegistry);
  EXPECT_EQ(stages_, (std::vector<std::string>{"checking", "checking-node", "checking-npm",
                                               "npm-install-npmjs"}));

  // Every registry failing: the npm install's message behind our frame.
  fs::remove_all(dir_ / "home");
  // The home folder was removed just above so that nothing the first run put there can be reused.
  // The stages of that run must go as well.
  stages_.clear();
  fake_node_and_npm("echo nope >&2; exit 1");
  auto failed = install_codex_detailed(client_, options_);
  ASSERT_FALSE(failed.ok());
  EXPECT_EQ(failed.error().code(), ErrorCode::DownloadFailed);
  // rfind with position 0 tests for a prefix. What follows the first registry's failure is left
  // open.
  EXPECT_EQ(failed.error().message().rfind(
                "Codex CLI install failed: Codex CLI npm install failed: https://registry.npmjs.org: "
                "nope; ",
                0),
            0u)
      << failed.error().message();
}

TEST_F(CodexInstallTest, ACodexHomeThatIsAFileStopsBeforeAnything) {
  fs::create_directories(dir_ / "home");
  kovra_test::write_file(dir_ / "home" / ".codex", "not a folder");
  auto r = install_codex_detailed(client_, options_);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().code(), ErrorCode::ConfigAmbiguous);
  // The error comes before even the "checking" stage is reported.
  EXPECT_TRUE(stages_.empty());
}

}  // namespace
}  // namespace kovra_agents::install
