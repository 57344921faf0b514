/*
 * Drives the Codex CLI update with a fake npm and scripted detections, and checks the status,
 * messages, stages and exact npm command lines. update_with gets npm, the detector and the
 * progress callback as arguments, so no registry is contacted. It compares the version from npm
 * view with a detection, installs when that one is older, then detects again. A failed npm check
 * still gives a usable result, marked CheckSkipped, while later trouble is an error. The other
 * tests pin the JSON form and the desktop app's answers on this system.
 */
#include "agents/installer/codex_update.h"

#include <gtest/gtest.h>

#include "agents/codex_desktop.h"
#include "agents/installer/installer_support.h"
#include "core/redact.h"
#include "support/temp_dir.h"

namespace kovra_agents::codex_cli {
namespace {

namespace fs = std::filesystem;
using kovra_core::ErrorCode;
using kovra_installer_test::write_script;
using kovra_test::EnvGuard;
using kovra_test::file_text;
using kovra_test::TempDir;

// A fake npm that logs its argv, working folder and a few variables, answers
// "view" with `view_body` and "install" with `install_body`.
class CodexUpdateTest : public ::testing::Test {
 protected:
  TempDir dir_;
  TempDir tmp_;
  EnvGuard tmpdir_{"TMPDIR", tmp_.path().string()};
  EnvGuard home_{"HOME", (dir_ / "home").string()};
  // A registry that must not reach npm: the command line test expects reg=none in the log. LANG
  // below is the opposite case and must get through.
  EnvGuard npm_registry_{"NPM_CONFIG_REGISTRY", "https://evil.example"};
  EnvGuard lang_{"LANG", "C.UTF-8"};
  fs::path log_ = dir_ / "npm.log";
  std::vector<std::string> stages_;
  ProgressFn progress_ = [this](const install::Progress& p) { stages_.push_back(p.stage); };

  // The log line is written before the command is chosen, so failing calls are logged too. The
  // space in "npm dir" checks that the program path and working folder are not split, and
  // ${NAME:-none} prints none for a variable that is unset or empty.
  NpmInvocation fake_npm(const std::string& view_body, const std::string& install_body = "exit 0") {
    const fs::path npm = write_script(
        dir_ / "npm dir" / "npm",
        "echo \"$* | cwd=$(pwd) | PATH=$PATH | reg=${NPM_CONFIG_REGISTRY:-none} | "
        "lang=${LANG:-none}\" >> '" +
            log_.string() + "'\ncase \"$1\" in view) " + view_body + ";; install) " +
            install_body + ";; esac\n");
    NpmInvocation inv;
    inv.program = npm;
    inv.working_dir = npm.parent_path();
    // Ends up as the --prefix option of the install command.
    inv.prefix = dir_ / "prefix";
    return inv;
  }

  // Detection answering `versions` in turn (the last one repeats).
  static DetectFn detecting(std::vector<std::optional<std::string>> versions) {
    // A std::function may be copied, and a plain counter would be copied with it. The shared
    // pointer makes all copies advance one count.
    auto calls = std::make_shared<std::size_t>(0);
    return [versions, calls]() -> std::optional<CodexInstallResult> {
      // The index stops at the last entry: with two versions, calls 0, 1 and 2 read entries 0, 1
      // and 1. The list must hold at least one entry, because size() - 1 wraps around on an empty
      // one.
      const auto& v = versions[std::min(*calls, versions.size() - 1)];
      ++*calls;
      if (!v) return std::nullopt;
      return CodexInstallResult{"/opt/codex/bin/codex", *v, "existing installation"};
    };
  }

  // Its path and source differ from what the detector returns and from the npmjs registry, so the
  // checks can tell which of them a result carries.
  const CodexInstallResult installed_{"/home/u/.kovra/bin/codex", "0.50.0",
                                      "https://registry.example"};
};

// Only a version lower than npm's 0.50.0 leads to an install, and 0.50.0-alpha.1 counts as lower.
// The inner quotes in the view scripts matter: npm answers with a JSON string, so bare 0.50.0 is
// an invalid response, while "v0.50" is valid JSON but no semantic version. Skipped rows return
// 0.50.0 from installed_, not the detected 0.49.0.
TEST_F(CodexUpdateTest, OutcomesOfTheCheckAndTheUpdate) {
  struct Case {
    std::string name;
    std::string view;                              // body of "view"
    std::vector<std::optional<std::string>> seen;  // detections in turn
    UpdateStatus status;
    std::string version;  // of the result
    std::string detail;
    std::vector<std::string> stages;
  };
  const Case cases[] = {
      {"equal", "echo '\"0.50.0\"'", {"0.50.0"}, UpdateStatus::UpToDate, "0.50.0", "",
       {"cli-up-to-date"}},
      {"newer", "echo '\"0.50.0\"'", {"0.51.0"}, UpdateStatus::NewerInstalled, "0.51.0", "",
       {"cli-up-to-date"}},
      {"pre-release is older", "echo '\"0.50.0\"'", {"0.50.0-alpha.1", "0.50.0"},
       UpdateStatus::Updated, "0.50.0", "", {"cli-updating", "cli-verifying", "cli-updated"}},
      {"plain text", "echo 0.50.0", {"0.49.0"}, UpdateStatus::CheckSkipped, "0.50.0",
       "Official npm returned an invalid version response", {"cli-update-skipped"}},
      {"not semver", "echo '\"v0.50\"'", {"0.49.0"}, UpdateStatus::CheckSkipped, "0.50.0",
       "Official npm returned an invalid semantic version", {"cli-update-skipped"}},
      {"npm fails", "echo 'npm ERR! token sk-abcdefghijklmnopqrstuvwxyz123456' >&2; exit 1",
       {"0.49.0"}, UpdateStatus::CheckSkipped, "0.50.0",
       kovra_core::redact::full_mask("exit status: 1: npm ERR! token sk-abcdefghijklmnopqrstuvwxyz123456"),
       {"cli-update-skipped"}},
  };
  for (const Case& c : cases) {
    stages_.clear();
    auto r = update_with(installed_, fake_npm(c.view), detecting(c.seen), progress_);
    ASSERT_TRUE(r.ok()) << c.name << ": " << r.error().message();
    EXPECT_EQ(r->update.status, c.status) << c.name;
    EXPECT_EQ(r->version, c.version) << c.name;
    EXPECT_EQ(r->update.detail, c.detail) << c.name;
    // The expected detail is built with the same full_mask, so this search is what proves that the
    // token is gone.
    EXPECT_EQ(r->update.detail.find("sk-abc"), std::string::npos) << c.name;
    EXPECT_EQ(stages_, c.stages) << c.name;
    if (c.status == UpdateStatus::CheckSkipped) {
      // A skipped check knows no latest version and hands back the given source and path
      // unchanged.
      EXPECT_EQ(r->update.latest_version, std::nullopt) << c.name;
      EXPECT_EQ(r->source, installed_.source) << c.name;
      EXPECT_EQ(r->path, installed_.path) << c.name;
    } else {
      EXPECT_EQ(r->update.latest_version, "0.50.0") << c.name;
      // This is the version before the update. In the pre-release row it stays 0.50.0-alpha.1
      // while the result's own version is 0.50.0.
      EXPECT_EQ(r->update.installed_version, c.seen.front()) << c.name;
    }
    if (c.status == UpdateStatus::Updated) {
      // After an update the source is the registry the package came from, not the detector's
      // "existing installation".
      EXPECT_EQ(r->source, install::kNpmjsRegistry);
    }
  }
}

// The check itself succeeds in every row, so each failure comes from a detection or the install.
// One entry in seen fails before the install or in it; two entries let the install pass and fail
// the second detection. In the last row npm succeeds, but 0.49.0 is still the one found.
TEST_F(CodexUpdateTest, FailuresAfterTheCheckAreErrors) {
  struct Case {
    std::string name;
    std::vector<std::optional<std::string>> seen;
    std::string install;
    std::string message;
  };
  const Case cases[] = {
      {"gone during the check", {std::nullopt}, "exit 0",
       "Codex CLI changed during the version check. Recheck and retry."},
      {"unreadable before", {"latest"}, "exit 0", "Current Codex CLI version is invalid"},
      {"install fails", {"0.49.0"}, "echo 'Bearer sk-abcdefghijklmnopqrstuvwxyz1234' >&2; exit 3",
       kovra_core::redact::full_mask(
           "Codex CLI update failed: exit status: 3: Bearer sk-abcdefghijklmnopqrstuvwxyz1234")},
      {"gone after", {"0.49.0", std::nullopt}, "exit 0",
       "npm completed, but the effective Codex CLI could not be verified. Check PATH and npm "
       "global locations."},
      {"unreadable after", {"0.49.0", "x"}, "exit 0", "Updated Codex CLI version is invalid"},
      {"older one stays in effect", {"0.49.0", "0.49.0"}, "exit 0",
       "npm completed, but the effective Codex CLI is still 0.49.0 (expected at least 0.50.0). "
       "Check PATH and npm global locations."},
  };
  for (const Case& c : cases) {
    auto r = update_with(installed_, fake_npm("echo '\"0.50.0\"'", c.install), detecting(c.seen),
                         progress_);
    ASSERT_FALSE(r.ok()) << c.name;
    EXPECT_EQ(r.error().code(), ErrorCode::DownloadFailed) << c.name;
    EXPECT_EQ(r.error().message(), c.message) << c.name;
    EXPECT_EQ(r.error().message().find("sk-abc"), std::string::npos) << c.name;
    // The message carries all the details; no separate parameters go with it.
    EXPECT_TRUE(r.error().params().empty()) << c.name;
  }
}

TEST_F(CodexUpdateTest, NpmGetsAFixedCommandLineAndOnlyTheAllowedEnvironment) {
  const NpmInvocation npm = fake_npm("echo '\"0.50.0\"'");
  // 0.49.0 forces an install and 0.50.0 confirms it, so both npm commands reach the log.
  auto r = update_with(installed_, npm, detecting({"0.49.0", "0.50.0"}), progress_);
  ASSERT_TRUE(r.ok()) << r.error().message();
  // Both commands share these options. The registry is given twice because npm lets a scope such
  // as @openai have its own, which would win over the general one. /dev/null as user config keeps
  // the user's .npmrc out.
  const std::string tail = " --registry=https://registry.npmjs.org "
                           "--@openai:registry=https://registry.npmjs.org --strict-ssl=true "
                           "--userconfig=/dev/null --script-shell=/bin/sh --cache=" +
                           update_cache_dir().string() + " --prefer-online=true --offline=false";
  // npm's PATH is its own folder followed by system folders, not the PATH of the caller.
  const std::string env = " | cwd=" + npm.working_dir.string() + " | PATH=" +
                          npm.working_dir.string() +
                          ":/usr/local/bin:/usr/bin:/bin | reg=none | lang=C.UTF-8\n";
  // Comparing the whole log also proves that npm ran exactly twice. The install names the 0.50.0
  // that view returned instead of asking for latest again, so the version checked is the version
  // installed.
  EXPECT_EQ(file_text(log_),
            "view @openai/codex@latest version --json" + tail + env +
                "install -g @openai/codex@0.50.0 --prefix=" + (dir_ / "prefix").string() +
                " --ignore-scripts=true" + tail + env);
  EXPECT_EQ(update_cache_dir(), dir_ / "home" / ".codex-setup" / ".kovra-update-cache");
}

TEST_F(CodexUpdateTest, ResultRecordsAsJson) {
  // With no desktop result the "desktop" key is left out, whereas an unknown latest_version is
  // written as null.
  CodexCliInstallResult r = skipped(installed_, std::string(kNoUpdater));
  EXPECT_EQ(to_json(r).dump(),
            R"({"path":"/home/u/.kovra/bin/codex","version":"0.50.0","source":"https://registry.example",)"
            R"("update":{"status":"check_skipped","installed_version":"0.50.0","latest_version":null,)"
            R"("detail":"No trusted Node.js/npm updater was found. The installed CLI remains usable; its freshness was not checked."}})");
  // Once set, the desktop record is written between source and update.
  r.desktop = codex_desktop::DesktopInstallResult{true, "existing installation", false, false};
  r.update = UpdateResult{UpdateStatus::Updated, "0.49.0", "0.50.0", ""};
  EXPECT_EQ(to_json(r).dump(),
            R"({"path":"/home/u/.kovra/bin/codex","version":"0.50.0","source":"https://registry.example",)"
            R"("desktop":{"installed":true,"source":"existing installation","manual_handoff":false,"store_opened":false},)"
            R"("update":{"status":"updated","installed_version":"0.49.0","latest_version":"0.50.0","detail":""}})");
}

// Detection finds nothing without failing, while launch returns an error that the caller has to
// handle.
TEST(CodexDesktopTest, AbsentOnThisSystemAndItsLaunchIsRefused) {
  EXPECT_FALSE(codex_desktop::applicable());
  EXPECT_EQ(codex_desktop::detect(), Detection{});
  auto launched = codex_desktop::launch();
  ASSERT_FALSE(launched.ok());
  EXPECT_EQ(launched.error().code(), ErrorCode::CodexNotInstalled);
  EXPECT_EQ(launched.error().message(), codex_desktop::kNotOnThisSystem);
}

}  // namespace
}  // namespace kovra_agents::codex_cli
