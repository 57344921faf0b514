#include "agents/installer/node_install.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "agents/installer/archive.h"
#include "agents/installer/installer_support.h"
#include "support/temp_dir.h"

namespace kovra_agents::install {
namespace {

namespace fs = std::filesystem;
using kovra_installer_test::entries_in;
using kovra_installer_test::fake_node_archive;
using kovra_installer_test::make_tar;
using kovra_installer_test::Mirror;
using kovra_installer_test::shasums_line;
using kovra_installer_test::TarEntry;
using kovra_core::Result;
using kovra_test::EnvGuard;
using kovra_test::TempDir;

constexpr const char* kVersion = "22.11.0";
constexpr const char* kIndex =
    R"([{"version":"v23.3.0","lts":false},{"version":"v22.11.0","lts":"Jod"}])";

class NodeInstallTest : public ::testing::Test {
 protected:
  NodeInstallTest() {
    // A PATH without node; the system folders may still hold an older one,
    // which the minimum of 22 below treats as too old.
    fs::create_directories(dir_ / "empty");
  }

  // Serves the index, the sums and the archive under `prefix`.
  void publish(const std::string& prefix, const std::string& archive, const std::string& sums) {
    mirror_.serve(prefix + "/index.json", kIndex);
    mirror_.serve(prefix + "/v22.11.0/SHASUMS256.txt", sums);
    mirror_.serve(prefix + "/v22.11.0/" + file_, archive);
  }
  NodeInstallOptions options(std::vector<std::string> mirrors) {
    NodeInstallOptions o;
    o.minimum_major = 99;  // whatever the machine has is too old
    o.mirrors = std::move(mirrors);
    o.progress = [this](const Progress& p) { stages_.push_back(p.stage); };
    return o;
  }
  fs::path node_dir() const { return home_.path() / ".codex-setup" / "nodejs"; }

  Mirror mirror_;
  TempDir dir_;
  TempDir home_;
  EnvGuard home_var_{"HOME", home_.path().string()};
  EnvGuard path_{"PATH", (dir_ / "empty").string()};
  EnvGuard user_mirrors_{"CODEX_SETUP_NODE_MIRROR", std::nullopt};
  std::string folder_ = node_folder_name(kVersion);
  std::string file_ = node_package_filename(kVersion);
  std::string archive_ = fake_node_archive(folder_, kVersion);
  std::vector<std::string> stages_;
};

TEST_F(NodeInstallTest, InstallsAVerifiedArchiveThatTheProbesThenFind) {
  publish("/a", archive_, shasums_line("other", "x.tar.gz") + shasums_line(archive_, file_));
  const auto client = mirror_.client();
  Result<NodeInstallResult> r = install_nodejs_minimum(client, options({mirror_.base("/a")}));
  ASSERT_TRUE(r.ok()) << r.error().to_string();
  EXPECT_EQ(r->outcome, "installed");
  EXPECT_TRUE(r->ready);
  EXPECT_FALSE(r->manual_handoff);
  EXPECT_EQ(r->mirror, mirror_.base("/a"));
  EXPECT_EQ(r->message, "Node.js 22.11.0 installed from " + mirror_.base("/a"));
  const fs::path node = node_dir() / "current" / "bin" / "node";
  EXPECT_EQ(r->node, (ToolCheck{node, "22.11.0", std::nullopt}));
  EXPECT_EQ(fs::read_symlink(node_dir() / "current"), fs::path(folder_));
  EXPECT_EQ(stages_.front(), "node-lts");
  EXPECT_EQ(stages_.back(), "verified");
  EXPECT_EQ(kovra_test::read_file(node_cache_dir() / file_), archive_);

  // The probes search the private folder: with nothing on PATH and in the
  // system folders named this way, node and npm are found there.
  const std::vector<fs::path> found = command_candidates({"node"});
  EXPECT_NE(std::find(found.begin(), found.end(), node), found.end());
  EXPECT_EQ(check_executable(node_dir() / "current" / "bin" / "npm").version, "10.9.0");

  // A second run reuses the verified package in the cache.
  stages_.clear();
  r = install_nodejs_minimum(client, options({mirror_.base("/a")}));
  ASSERT_TRUE(r.ok()) << r.error().to_string();
  EXPECT_EQ(stages_, (std::vector<std::string>{"node-lts", "cache-verified"}));
  EXPECT_EQ(mirror_.server().count("/a/v22.11.0/" + file_), 1u);
  EXPECT_EQ(entries_in(node_dir()), 2u);  // the version folder and "current"
}

TEST_F(NodeInstallTest, TamperedArchiveOrSumLeavesNothingButAnErrorNamingEachMirror) {
  std::string tampered = archive_;
  tampered[tampered.size() / 2] ^= 0x20;
  publish("/tampered", tampered, shasums_line(archive_, file_));
  publish("/bad-sum", archive_, shasums_line("not the archive", file_));
  mirror_.serve("/no-sums/index.json", kIndex);
  mirror_.serve("/no-sums/v22.11.0/" + file_, archive_);
  const std::vector<std::string> mirrors{mirror_.base("/tampered"), mirror_.base("/bad-sum"),
                                         mirror_.base("/no-sums")};
  Result<NodeInstallResult> r = install_nodejs_minimum(mirror_.client(), options(mirrors));
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().code(), kovra_core::ErrorCode::DownloadFailed);
  EXPECT_EQ(r.error().message(),
            "all Node.js mirrors failed: " + mirrors[0] + ": sha256 integrity mismatch; " +
                mirrors[1] + ": sha256 integrity mismatch; " + mirrors[2] +
                ": no published SHA-256 sum for " + file_);
  EXPECT_EQ(mirror_.server().count("/no-sums/v22.11.0/" + file_), 0u);
  EXPECT_FALSE(fs::exists(node_dir()));
  EXPECT_EQ(entries_in(node_cache_dir()), 0u);
}

TEST_F(NodeInstallTest, UsableNodeAndNpmNeedNothing) {
  kovra_installer_test::write_script(dir_ / "tools" / "node", "echo v22.1.0");
  kovra_installer_test::write_script(dir_ / "tools" / "npm", "echo 10.9.0");
  EnvGuard path("PATH", (dir_ / "tools").string());
  NodeInstallOptions o = options({mirror_.base("/a")});
  o.minimum_major = 22;
  Result<NodeInstallResult> r = install_nodejs_minimum(mirror_.client(), o);
  ASSERT_TRUE(r.ok()) << r.error().to_string();
  EXPECT_EQ(r->outcome, "already-installed");
  EXPECT_EQ(r->message, "Node.js and npm are already usable");
  EXPECT_FALSE(r->mirror);
  EXPECT_TRUE(stages_.empty());

  EXPECT_EQ(mirror_.server().count("/a/index.json"), 0u);
}

TEST_F(NodeInstallTest, VerifiedArchiveWithoutNodeIsRefusedWithItsMirror) {
  const std::string archive = make_tar({{folder_ + "/README", AE_IFREG, "no node", "", 0644}});
  publish("/a", archive, shasums_line(archive, file_));
  Result<NodeInstallResult> r =
      install_nodejs_minimum(mirror_.client(), options({mirror_.base("/a")}));
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message(),
            mirror_.base("/a") + ": the Node.js archive does not hold " + folder_ + "/bin/node");
  ASSERT_NE(r.error().param("mirror"), nullptr);
  EXPECT_FALSE(fs::exists(node_dir() / folder_));
  EXPECT_EQ(entries_in(node_dir()), 0u);  // the staging folder is gone
}

TEST(ArchiveUnpack, RefusesEntriesThatCouldLeaveTheFolder) {
  struct Case {
    const char* what;
    std::vector<TarEntry> entries;
  };
  TarEntry hard{"h", AE_IFREG, "", "f", 0644};
  hard.hardlink = true;
  TarEntry hard_out{"h", AE_IFREG, "", "/etc/passwd", 0644};
  hard_out.hardlink = true;
  const Case cases[] = {
      {"absolute path", {{"/tmp/kovra-evil", AE_IFREG, "x", "", 0644}}},
      {"dot-dot", {{"a/../../evil", AE_IFREG, "x", "", 0644}}},
      {"absolute link", {{"l", AE_IFLNK, "", "/etc/passwd", 0777}}},
      {"link out", {{"d/l", AE_IFLNK, "", "../../outside", 0777}}},
      {"hard link", {{"f", AE_IFREG, "x", "", 0644}, hard}},
      {"hard link out", {hard_out}},
      // Each target stays inside on its own; followed through the first
      // link, the second climbs to the folder's parent.
      {"chain", {{"a/l1", AE_IFLNK, "", ".", 0777}, {"a/l2", AE_IFLNK, "", "l1/../..", 0777}}},
      {"chain to a file", {{"a/l1", AE_IFLNK, "", ".", 0777},
                           {"a/l2", AE_IFLNK, "", "l1/../../outside/x", 0777}}},
      // The link that turns the first one outward comes after it.
      {"chain made later", {{"a/l2", AE_IFLNK, "", "x/../..", 0777}, {"a/x", AE_IFLNK, "", ".", 0777}}},
      {"chain of root links", {{"d", AE_IFLNK, "", ".", 0777}, {"e", AE_IFLNK, "", "d/..", 0777}}},
      {"link loop", {{"a", AE_IFLNK, "", "b", 0777}, {"b", AE_IFLNK, "", "a", 0777}}},
      {"device", {{"dev", AE_IFCHR, "", "", 0644}}},
      {"fifo", {{"fifo", AE_IFIFO, "", "", 0644}}},
      {"through a link", {{"d", AE_IFDIR, "", "", 0755}, {"l", AE_IFLNK, "", "d", 0777},
                          {"l/x", AE_IFREG, "x", "", 0644}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    TempDir dir;
    fs::create_directories(dir / "into");
    kovra_test::write_file(dir / "a.tar", make_tar(c.entries, false));
    const int fd = ::open((dir / "a.tar").c_str(), O_RDONLY);
    Result<void> r = unpack_tar(fd, dir / "into");
    ::close(fd);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().message(), "the archive holds a refused entry");
    EXPECT_FALSE(fs::exists(dir / "outside"));
    EXPECT_FALSE(fs::exists("/tmp/kovra-evil"));
  }
}

TEST(ArchiveUnpack, KeepsLinksInsideAndDropsSetIdBits) {
  TempDir dir;
  fs::create_directories(dir / "into");
  kovra_test::write_file(
      dir / "a.tar",
      make_tar({{"./pkg/bin/tool", AE_IFREG, "#!/bin/sh\n", "", 06755},
                {"pkg/lib/x", AE_IFREG, "x", "", 01644},
                {"pkg/bin/alias", AE_IFLNK, "", "../lib/x", 0777},
                {"pkg/bin/self", AE_IFLNK, "", ".", 0777},
                {"pkg/bin/via", AE_IFLNK, "", "self/../lib/x", 0777}},
               false));
  const int fd = ::open((dir / "a.tar").c_str(), O_RDONLY);
  Result<void> r = unpack_tar(fd, dir / "into");
  ::close(fd);
  ASSERT_TRUE(r.ok()) << r.error().to_string();
  struct stat st {};
  ASSERT_EQ(::stat((dir / "into/pkg/bin/tool").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0755u);
  ASSERT_EQ(::stat((dir / "into/pkg/lib/x").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0644u);
  EXPECT_EQ(fs::read_symlink(dir / "into/pkg/bin/alias"), fs::path("../lib/x"));
  EXPECT_EQ(kovra_test::read_file(dir / "into/pkg/bin/alias"), "x");
  EXPECT_EQ(kovra_test::read_file(dir / "into/pkg/bin/via"), "x");
}

}  // namespace
}  // namespace kovra_agents::install
