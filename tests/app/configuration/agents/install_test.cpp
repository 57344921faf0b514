/*
 * Runs install_claude() and install_codex() against the fixture's home, with shell scripts
 * standing in for Node.js, npm and the tools, then reads back what they leave: programs, manifest
 * receipts, the shell profile and the reported stages. What the search finds first decides the
 * path taken: a tool already present is reused or, for an older Codex, updated, and a Node.js too
 * old for Claude is replaced before npm runs. The receipt and folder rules behind this are also
 * tested directly on small files.
 */
#include "app/configuration/agents/install.h"

#include <gtest/gtest.h>

#include "agents/installer/installer_support.h"
#include "agents/path_setup.h"
#include "agents_fixture.h"
#include "core/digest.h"

namespace kovra_app::agents {
namespace {

namespace fs = std::filesystem;
namespace manifest = kovra_agents::manifest;
using kovra_agents_app_test::AgentsAppTest;
using kovra_agents_app_test::write_script;
using kovra_core::ErrorCode;
using kovra_test::file_text;
using kovra_test::write_file;

class InstallTest : public AgentsAppTest {
 protected:
  // `latest` is the Codex version the fake npm offers as newest and also the one it installs, so a
  // lower installed version triggers an update.
  void fake_node_and_npm(const std::string& latest = "0.50.0") {
    kovra_agents_app_test::write_fake_node_and_npm(fakebin(), latest);
  }
};

TEST_F(InstallTest, ClaudeFromAnEmptyHomeEndsWorkingOnPathWithItsReceipt) {
  fake_node_and_npm();
  auto r = install_claude(*app_);
  ASSERT_TRUE(r.ok()) << r.error().to_string();
  EXPECT_EQ(r->path, bin() / "claude");
  EXPECT_EQ(r->version, "2.1.351");
  EXPECT_EQ(r->source, "https://registry.npmjs.org");
  // stages() returns what was reported since its previous call. The repeated installation below
  // therefore shows just its own "checking".
  EXPECT_EQ(stages(), (std::vector<std::string>{"checking", "npm-install-npmjs", "verified"}));

  const manifest::Manifest m = *manifest::Manifest::load();
  const std::string key = (bin() / "claude").string();
  EXPECT_EQ(m.binaries, std::vector<std::string>{key});
  const std::string program =
      file_text(home() / ".kovra/runtime/claude-code/lib/node_modules/@anthropic-ai/claude-code/"
                         "bin/claude.exe");
  // The receipt is filed under the path in the bin folder, but the hash is that of the package's
  // program file under the runtime folder.
  EXPECT_EQ(m.binary_sha256.at(key), kovra_core::digest::sha256_hex(program));
  // PATH set-up happened: the profile block is there and recorded.
  EXPECT_EQ(m.shell_profile_lines, std::vector<std::string>{(home() / ".profile").string()});
  EXPECT_NE(file_text(home() / ".profile").find(kovra_agents::path_setup::kExportLine),
            std::string::npos);

  // Again: the installed one is reused, PATH set up again, no new receipt.
  auto again = install_claude(*app_);
  ASSERT_TRUE(again.ok()) << again.error().to_string();
  EXPECT_EQ(again->source, "existing installation");
  EXPECT_EQ(stages(), std::vector<std::string>{"checking"});
  // Reuse must leave the list as it was, without a second entry for the same path.
  EXPECT_EQ(manifest::Manifest::load()->binaries, m.binaries);
}

TEST_F(InstallTest, AClaudeOutsideTheBinFolderIsReportedOnly) {
  // This folder is searched but is not the app's bin folder, so the tool found there is left to
  // its owner: its path and version are reported, while the profile and the manifest stay
  // untouched.
  write_script(fakebin() / "claude", "echo '2.0.30 (Claude Code)'");
  auto r = install_claude(*app_);
  ASSERT_TRUE(r.ok()) << r.error().to_string();
  EXPECT_EQ(r->path, fakebin() / "claude");
  EXPECT_EQ(r->source, "existing installation");
  EXPECT_FALSE(fs::exists(home() / ".profile"));
  EXPECT_TRUE(manifest::Manifest::load()->binaries.empty());
}

TEST_F(InstallTest, CodexSetUpSendsEveryStageInOrderAndRecordsTheLink) {
  fake_node_and_npm("0.50.0");
  auto r = install_codex(*app_);
  ASSERT_TRUE(r.ok()) << r.error().to_string();
  // The two Node.js and npm checks appear because no Codex was found. The update test below, which
  // starts with a linked Codex, goes straight from "checking" to the update stages.
  EXPECT_EQ(stages(), (std::vector<std::string>{
                          "checking", "checking-node", "checking-npm", "npm-install-npmjs",
                          "cli-checking-update", "cli-up-to-date", "desktop-checking"}));
  const auto j = to_json(*r);
  EXPECT_EQ(j["path"], (bin() / "codex").string());
  EXPECT_EQ(j["version"], "0.50.0");
  // The desktop stage was reported, yet without a desktop result the member is left out of the
  // JSON instead of being null.
  EXPECT_FALSE(j.contains("desktop"));
  EXPECT_EQ(j["cli"]["update"]["status"], "up_to_date");
  EXPECT_EQ(j["cli"]["update"]["latest_version"], "0.50.0");

  // The link's receipt hashes the program it leads to.
  const manifest::Manifest m = *manifest::Manifest::load();
  const std::string key = (bin() / "codex").string();
  EXPECT_EQ(m.binaries, std::vector<std::string>{key});
  EXPECT_EQ(m.binary_sha256.at(key),
            kovra_core::digest::sha256_hex(file_text(home() / ".kovra/runtime/npm-global/bin/codex")));
  // The link is also recorded in a list of its own, apart from the receipt under binaries.
  EXPECT_EQ(m.symlinks, std::vector<std::string>{(home() / ".local/bin/codex").string()});
}

TEST_F(InstallTest, CodexSetUpUpdatesAnOlderCodexInThePrivatePrefix) {
  fake_node_and_npm("0.50.0");
  // An older Codex of ours is already linked from the bin folder.
  write_script(home() / ".kovra/runtime/npm-global/bin/codex", "echo codex-cli 0.49.0");
  // The link is made by hand, so the manifest starts without a receipt for it.
  fs::create_directories(bin());
  fs::create_symlink(home() / ".kovra/runtime/npm-global/bin/codex", bin() / "codex");
  auto r = install_codex(*app_);
  ASSERT_TRUE(r.ok()) << r.error().to_string();
  EXPECT_EQ(stages(), (std::vector<std::string>{"checking", "cli-checking-update", "cli-updating",
                                               "cli-verifying", "cli-updated",
                                               "desktop-checking"}));
  // The update part keeps the version found before the update, 0.49.0, while cli.version is the
  // one in place afterwards, 0.50.0.
  EXPECT_EQ(r->cli.update.installed_version, "0.49.0");
  EXPECT_EQ(r->cli.version, "0.50.0");
  EXPECT_EQ(r->cli.source, "https://registry.npmjs.org");
  // The updated program now comes from the registry and not from an existing installation, so the
  // update adds the receipt that was absent at the start.
  EXPECT_EQ(manifest::Manifest::load()->binaries,
            std::vector<std::string>{(bin() / "codex").string()});
}

TEST_F(InstallTest, ReceiptsAndTheChangedBinaryRule) {
  const fs::path b = bin();
  fs::create_directories(b);
  write_file(b / "tool", "one");
  manifest::Manifest m;
  struct Case {
    CodexInstallResult result;
    std::vector<std::string> binaries;
  };
  const std::string key = (b / "tool").string();
  // The cases share one manifest, so their order matters. A path outside the folder and a reused
  // installation must both leave it empty; only the third, inside the folder and freshly fetched,
  // is recorded. Were that one first, its entry would still be there when the others are checked.
  const Case cases[] = {
      {{dir_ / "elsewhere" / "tool", "1", "https://registry.npmjs.org"}, {}},
      {{b / "tool", "1", "existing installation"}, {}},
      {{b / "tool", "1", "https://registry.npmjs.org"}, {key}},
  };
  for (const Case& c : cases) {
    record_installed_binary(m, c.result, b);
    EXPECT_EQ(m.binaries, c.binaries) << c.result.path;
  }
  // The same path again: one entry, the newer hash.
  write_file(b / "tool", "two");
  record_installed_binary(m, {b / "tool", "2", "https://registry.npmjs.org"}, b);
  EXPECT_EQ(m.binaries, std::vector<std::string>{key});
  EXPECT_EQ(m.binary_sha256.at(key), kovra_core::digest::sha256_hex("two"));

  EXPECT_FALSE(binary_changed_from_receipt(b / "tool", kovra_core::digest::sha256_hex("two")));
  EXPECT_TRUE(binary_changed_from_receipt(b / "tool", kovra_core::digest::sha256_hex("one")));
  // Without a recorded hash nothing can vouch for the file, so it counts as changed.
  EXPECT_TRUE(binary_changed_from_receipt(b / "tool", std::nullopt));
  // A file that is gone counts as changed too, even though the hash given is that of its last
  // content.
  fs::remove(b / "tool");
  EXPECT_TRUE(binary_changed_from_receipt(b / "tool", kovra_core::digest::sha256_hex("two")));

  // The folder itself and its sibling are outside, and a trailing slash on the folder makes no
  // difference. The last path begins with the folder's text but climbs out through "..", so a
  // plain prefix comparison would get it wrong.
  EXPECT_FALSE(inside_folder(b, b));
  EXPECT_FALSE(inside_folder(b.parent_path() / "binary", b));
  EXPECT_TRUE(inside_folder(b / "x", b.string() + "/"));
  EXPECT_FALSE(inside_folder(b / ".." / "escape", b));
}

TEST_F(InstallTest, ANewerNodeIsInstalledForClaudeAndUsedInPlaceOfTheOlderOneOnPath) {
  // The search finds this Node.js 20 and its npm first.
  write_script(fakebin() / "node", "echo v20.1.0");
  write_script(fakebin() / "npm", "echo 10.9.0");
  const std::string version = "22.11.0";
  // The folder and file names come from the installer's own helpers, so the archive and the served
  // addresses match what it will ask for on this platform.
  const std::string folder = kovra_agents::install::node_folder_name(version);
  const std::string file = kovra_agents::install::node_package_filename(version);
  // The release's npm lays Claude Code out as the registry's package does.
  const std::string npm =
      "#!/bin/sh\ncase \"$1\" in --version) echo 10.9.0; exit 0;; esac\n"
      "prefix=; for a in \"$@\"; do case \"$a\" in --prefix=*) prefix=\"${a#--prefix=}\";; esac; "
      "done\npkg=\"$prefix/lib/node_modules/@anthropic-ai/claude-code\"\n"
      "mkdir -p \"$pkg/bin\" \"$prefix/bin\"\n"
      "echo '{\"bin\":{\"claude\":\"bin/claude.exe\"}}' > \"$pkg/package.json\"\n"
      "printf '#!/bin/sh\\necho 2.1.351\\n' > \"$pkg/bin/claude.exe\"\n"
      "chmod 755 \"$pkg/bin/claude.exe\"\n";
  using kovra_installer_test::TarEntry;
  // As in a real release, bin/npm is a relative link to npm-cli.js. Here that file is a shell
  // script despite its name, which works because it is run through its first line.
  const std::string archive = kovra_installer_test::make_tar({
      {folder, AE_IFDIR, "", "", 0755},
      {folder + "/bin", AE_IFDIR, "", "", 0755},
      {folder + "/bin/node", AE_IFREG, "#!/bin/sh\necho v" + version + "\n", "", 0755},
      {folder + "/lib/node_modules/npm/bin/npm-cli.js", AE_IFREG, npm, "", 0755},
      {folder + "/bin/npm", AE_IFLNK, "", "../lib/node_modules/npm/bin/npm-cli.js", 0777},
  });
  kovra_installer_test::Mirror mirror;
  mirror.serve("/d/index.json", R"([{"version":"v22.11.0","lts":"Jod"}])");
  // The checksum line is computed from this very archive; any change to the entries above carries
  // over to it.
  mirror.serve("/d/v22.11.0/SHASUMS256.txt", kovra_installer_test::shasums_line(archive, file));
  mirror.serve("/d/v22.11.0/" + file, archive);
  InstallOptions options;
  options.node.mirrors = {mirror.base("/d")};
  // The client has to accept the mirror's own certificate, and it skips the system proxy so that
  // requests go straight to the mirror.
  kovra_core::http::ClientOptions http;
  http.ca_file = (mirror.ca_file_dir() / "ca.pem").string();
  http.use_system_proxy = false;
  options.http = http;

  auto r = install_claude(*app_, options);
  ASSERT_TRUE(r.ok()) << r.error().to_string();
  // This version can only come from the new release's npm: the older npm on PATH prints 10.9.0
  // whatever it is asked and installs nothing.
  EXPECT_EQ(r->version, "2.1.351");
  const std::vector<std::string> seen = stages();
  // The size is checked first because the ranges below reach three stages in from the front and
  // two from the back. Stages in between are left open.
  ASSERT_GE(seen.size(), 5u);
  EXPECT_EQ(std::vector<std::string>(seen.begin(), seen.begin() + 3),
            (std::vector<std::string>{"checking", "node-install", "node-lts"}));
  EXPECT_EQ(std::vector<std::string>(seen.end() - 2, seen.end()),
            (std::vector<std::string>{"npm-install-npmjs", "verified"}));
}

TEST_F(InstallTest, ANodeTooOldForClaudeIsInstalledFirstAndItsFailureStopsTheInstall) {
  write_script(fakebin() / "node", "echo v20.1.0");
  write_script(fakebin() / "npm", "echo 10.9.0");
  InstallOptions options;
  // No mirror answers: the Node.js installation fails at once.
  options.node.mirrors = {"https://127.0.0.1:9"};
  auto r = install_claude(*app_, options);
  ASSERT_FALSE(r.ok());
  // The download error reaches the caller; the installation does not carry on with the v20.1.0
  // found on PATH.
  EXPECT_EQ(r.error().code(), ErrorCode::DownloadFailed);
  const std::vector<std::string> seen = stages();
  ASSERT_GE(seen.size(), 2u);
  EXPECT_EQ(seen[0], "checking");
  EXPECT_EQ(seen[1], "node-install");
  EXPECT_FALSE(fs::exists(bin() / "claude"));
}

}  // namespace
}  // namespace kovra_app::agents
