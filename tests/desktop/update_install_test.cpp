/*
 * Installs small in-memory packages into a temporary folder and compares the folder before and
 * after. Steps objects passed to install_package make a chosen swap fail or end the process there,
 * and recover_interrupted_install then works from the journal left on disk. The last test runs a
 * real program against a loopback TLS server, from feed lookup to restart.
 */
#include "desktop/update_install.h"

#include <archive.h>
#include <archive_entry.h>
#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <map>

#include "core/formats/json.h"
#include "desktop/update_support.h"
#include "support/http_server.h"

namespace {

namespace fs = std::filesystem;
namespace inst = kovra_desktop::install;
using kovra_test::read_file;
using kovra_test::run_process;

// One archive member. make_tar looks at dir first, then link, and otherwise writes a regular file;
// mode counts only for regular files.
struct Entry {
  std::string name;
  std::string data;
  int mode = 0644;
  bool dir = false;
  std::string link;  // a symbolic link to this target when not empty
};

Entry file(std::string name, std::string data, int mode = 0644) {
  Entry e;
  e.name = std::move(name);
  e.data = std::move(data);
  e.mode = mode;
  return e;
}
Entry folder(std::string name) {
  Entry e;
  e.name = std::move(name);
  e.dir = true;
  return e;
}
Entry symlink(std::string name, std::string target) {
  Entry e;
  e.name = std::move(name);
  e.link = std::move(target);
  return e;
}

// A gzip-compressed tar archive of `entries`, written as given.
std::string make_tar(const std::vector<Entry>& entries) {
  archive* a = archive_write_new();
  archive_write_set_format_pax_restricted(a);
  archive_write_add_filter_gzip(a);
  // libarchive writes into this fixed buffer and cannot grow it, so the compressed archive has to
  // fit in 1 << 20 = 1048576 bytes.
  std::string out(1 << 20, '\0');
  size_t used = 0;
  archive_write_open_memory(a, out.data(), out.size(), &used);
  for (const Entry& e : entries) {
    archive_entry* en = archive_entry_new();
    archive_entry_set_pathname(en, e.name.c_str());
    if (e.dir) {
      archive_entry_set_filetype(en, AE_IFDIR);
      archive_entry_set_perm(en, 0755);
    } else if (!e.link.empty()) {
      archive_entry_set_filetype(en, AE_IFLNK);
      archive_entry_set_symlink(en, e.link.c_str());
      archive_entry_set_perm(en, 0777);
    } else {
      archive_entry_set_filetype(en, AE_IFREG);
      archive_entry_set_perm(en, e.mode);
      // The tar header stores the size, so it has to be set before the header is written.
      archive_entry_set_size(en, static_cast<la_int64_t>(e.data.size()));
    }
    archive_write_header(a, en);
    if (!e.data.empty()) archive_write_data(a, e.data.data(), e.data.size());
    archive_entry_free(en);
  }
  // Closing flushes the last compressed bytes, so `used` is final only from here on and the buffer
  // is cut to it afterwards.
  archive_write_close(a);
  archive_write_free(a);
  out.resize(used);
  return out;
}

// Looks at the direct children of root only; a name such as .kovra-update-abc123 counts as left
// over.
bool staging_left(const fs::path& root) {
  for (const auto& e : fs::directory_iterator(root))
    if (e.path().filename().string().starts_with(".kovra-update-")) return true;
  return false;
}

// Each test starts from a fresh installation: an old app, a lib folder with one old file, and a
// user.cfg that no package here contains.
class UpdateInstallTest : public ::testing::Test {
 protected:
  UpdateInstallTest() {
    fs::create_directories(root / "lib");
    kovra_test::write_bytes(root / "app", "old app");
    fs::permissions(root / "app", fs::perms::owner_all);
    kovra_test::write_bytes(root / "lib" / "old.so", "old lib");
    kovra_test::write_bytes(root / "user.cfg", "kept");
  }
  // The member order matters: root is built from dir and target from root, and all three are ready
  // before the constructor body writes files.
  kovra_test::TempDir dir;
  fs::path root = dir / "install";
  inst::InstallTarget target{root, "app"};
};

TEST_F(UpdateInstallTest, PutsTheNewFilesInPlaceAndKeepsTheRest) {
  // The names start with "./", the form that tar gives when it packs "." as the end-to-end test
  // does.
  const std::string pkg = make_tar({folder("./"), file("./app", "new app", 0755), folder("./lib/"),
                                    file("./lib/new.so", "new lib"), symlink("./current", "app")});
  ASSERT_TRUE(inst::install_package(target, pkg).ok());
  EXPECT_EQ(read_file(root / "app"), "new app");
  EXPECT_EQ(read_file(root / "lib" / "new.so"), "new lib");
  EXPECT_FALSE(fs::exists(root / "lib" / "old.so"));  // the folder was replaced whole
  EXPECT_EQ(read_file(root / "user.cfg"), "kept");
  EXPECT_EQ(fs::read_symlink(root / "current"), "app");
  EXPECT_FALSE(staging_left(root));
}

TEST_F(UpdateInstallTest, RefusesUnsafeOrIncompletePackagesAndChangesNothing) {
  struct Case {
    const char* name;
    std::string package;
  };
  // The first three cases carry a runnable app, so the refusal can only come from the other
  // entries.
  const Case cases[] = {
      {"parent path", make_tar({file("app", "x", 0755), file("../escaped", "x")})},
      {"absolute path", make_tar({file("app", "x", 0755), file("/tmp/kovra-absolute-entry", "x")})},
      {"through a link",
       make_tar({file("app", "x", 0755), symlink("out", ".."), file("out/escaped", "x")})},
      {"no application", make_tar({file("lib/new.so", "x")})},
      {"not runnable", make_tar({file("app", "x", 0644)})},
      {"not an archive", "garbage bytes"},
      {"empty", ""},
  };
  for (const Case& c : cases) {
    EXPECT_FALSE(inst::install_package(target, c.package).ok()) << c.name;
    EXPECT_EQ(read_file(root / "app"), "old app") << c.name;
    // Both "../escaped" and "out/escaped" through the link to ".." would land here when resolved
    // from root.
    EXPECT_FALSE(fs::exists(dir / "escaped")) << c.name;
    EXPECT_FALSE(staging_left(root)) << c.name;
  }
  EXPECT_FALSE(fs::exists("/tmp/kovra-absolute-entry"));
}

// Everything below `root`: each path with its content, "<dir>" or the
// target of a link.
std::map<std::string, std::string> tree(const fs::path& root) {
  std::map<std::string, std::string> out;
  for (auto it = fs::recursive_directory_iterator(root); it != fs::recursive_directory_iterator();
       ++it) {
    const std::string rel = fs::relative(it->path(), root).string();
    // Links are tested first because is_directory follows them, and a link to a folder would
    // otherwise be recorded as a folder.
    if (it->is_symlink()) {
      out[rel] = "-> " + fs::read_symlink(it->path()).string();
    } else if (it->is_directory()) {
      out[rel] = "<dir>";
    } else {
      out[rel] = read_file(it->path());
    }
  }
  return out;
}

// The k-th swap (counting from 1) fails as a folder the process may not
// write would, or the process ends right after the k-th swap (0: before
// the first).
class Steps : public inst::InstallSteps {
 public:
  // 0 never matches, since the counter is raised to at least 1 before the comparison.
  int fail_at = 0;
  // -1 matches neither exit check, so by default the process runs on.
  int exit_after = -1;
  int swaps = 0;
  // With exit_after = 2 the first call swaps and returns, and the second swaps and ends the
  // process. The count keeps growing after a failure, so only call number fail_at fails and later
  // calls reach the real swap.
  int swap(const fs::path& from, const fs::path& to, bool exists) override {
    if (exit_after == 0) ::_exit(0);
    if (++swaps == fail_at) {
      // The test looks for the text of this error in the message that install_package returns.
      errno = EACCES;
      return -1;
    }
    const int r = InstallSteps::swap(from, to, exists);
    // _exit runs no destructors, so the staging folder and the journal stay on disk as after a
    // kill.
    if (swaps == exit_after) ::_exit(0);
    return r;
  }
};

class InterruptedInstallTest : public UpdateInstallTest {
 protected:
  InterruptedInstallTest() {
    fs::create_directories(root / "share");
    kovra_test::write_bytes(root / "share" / "notes.txt", "old notes");
  }
  // Replaces lib/ and share/ and app, adds doc/ and a link.
  const std::string package =
      make_tar({file("app", "new app", 0755), file("lib/new.so", "new lib"),
                file("share/notes.txt", "new notes"), file("doc/readme", "new doc"),
                symlink("current", "app")});
  // One swap for each top-level name in the package: app, lib, share, doc and current. Keep it in
  // step with the package: too high and the last rounds meet no swap to stop at, too low and the
  // last swaps go untested.
  static constexpr int kEntries = 5;
};

TEST_F(InterruptedInstallTest, AFailedSwapPutsEveryEntryBackAndKeepsTheOldFiles) {
  const auto before = tree(root);
  for (int k = 1; k <= kEntries; ++k) {
    // A new object each round restarts the count at 0. Every round also installs over the tree
    // that the round before had to restore.
    Steps steps;
    steps.fail_at = k;
    const auto r = inst::install_package(target, package, steps);
    ASSERT_FALSE(r.ok()) << "swap " << k;
    EXPECT_NE(r.error().message().find("Permission denied"), std::string::npos) << k;
    EXPECT_EQ(tree(root), before) << "swap " << k;
    EXPECT_FALSE(staging_left(root)) << "swap " << k;
    EXPECT_FALSE(fs::exists(root / std::string(inst::kInstallJournal))) << "swap " << k;
  }
  // Nothing is stuck: the same package then installs.
  ASSERT_TRUE(inst::install_package(target, package).ok());
  EXPECT_EQ(read_file(root / "share" / "notes.txt"), "new notes");
  EXPECT_FALSE(fs::exists(root / "lib" / "old.so"));
}

// The install runs in a child that ends without any clean-up right after
// swap k; the next start finds the journal and puts the old version back.
TEST_F(InterruptedInstallTest, AKillAtAnySwapIsRolledBackAtTheNextStart) {
  const auto before = tree(root);
  for (int k = 0; k <= kEntries; ++k) {
    // The child has its own copy of memory, so only its changes on disk reach the parent.
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      Steps steps;
      steps.exit_after = k;
      (void)inst::install_package(target, package, steps);
      ::_exit(3);  // not reached: the steps end the process first
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    // Status 0 comes only from Steps; 3 would mean that install_package returned before reaching
    // swap k.
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "swap " << k;
    // Holds for k = 0 too, so the journal has to be on disk before the first swap.
    EXPECT_TRUE(fs::exists(root / std::string(inst::kInstallJournal))) << "swap " << k;
    if (k > 0) {
      EXPECT_NE(tree(root), before);
    }

    const auto recovered = inst::recover_interrupted_install(target);
    ASSERT_TRUE(recovered.ok()) << recovered.error().to_string();
    // True reports that an interrupted install was rolled back; with nothing to undo the result is
    // still ok but holds false, as checked after the loop.
    EXPECT_TRUE(*recovered);
    EXPECT_EQ(tree(root), before) << "swap " << k;
    EXPECT_FALSE(staging_left(root)) << "swap " << k;
  }
  // A start with nothing interrupted changes nothing.
  const auto again = inst::recover_interrupted_install(target);
  ASSERT_TRUE(again.ok());
  EXPECT_FALSE(*again);
  EXPECT_EQ(tree(root), before);
}

// A journal write cut short by a run that has ended leaves its temporary
// copy in the installation folder; the next start removes it, and a running
// process's copy stays.
TEST_F(InterruptedInstallTest, AStartRemovesADeadRunsCopyOfTheJournal) {
  const std::string name = "." + std::string(inst::kInstallJournal) + ".kovra-tmp-";
  // The first number is the process id. 999999999 is above the largest id Linux hands out, so that
  // run counts as ended, while id 1 below always belongs to a running process.
  kovra_test::write_bytes(root / (name + "999999999-1-0"), "{}");
  kovra_test::write_bytes(root / (name + "1-1-0"), "{}");
  ASSERT_TRUE(inst::recover_interrupted_install(target).ok());
  EXPECT_FALSE(fs::exists(root / (name + "999999999-1-0")));
  EXPECT_TRUE(fs::exists(root / (name + "1-1-0")));
}

TEST_F(InterruptedInstallTest, AnUnreadableJournalKeepsTheOldCopiesAndIsReported) {
  fs::create_directories(root / ".kovra-update-abc123" / "lib");
  kovra_test::write_bytes(root / ".kovra-update-abc123" / "lib" / "old.so", "the only old copy");
  // The JSON stops before its value, so the journal cannot tell which old copies belong where.
  kovra_test::write_bytes(root / std::string(inst::kInstallJournal), "{\"staging\":");
  EXPECT_FALSE(inst::recover_interrupted_install(target).ok());
  EXPECT_EQ(read_file(root / ".kovra-update-abc123" / "lib" / "old.so"), "the only old copy");
  // A new install is refused as well while that journal is there, and the app stays as it was.
  EXPECT_FALSE(inst::install_package(target, package).ok());
  EXPECT_EQ(read_file(root / "app"), "old app");
}

// The whole path on loopback: a copy of the application installed in a
// temporary folder finds 1.3.0 in the feed, downloads and verifies it,
// replaces itself and restarts with execv; the restarted copy reports the
// new version and finds itself current.
TEST(UpdateEndToEnd, ReplacesAnInstalledCopyAndRestartsIt) {
  kovra_test::TempDir dir;
  const fs::path app = dir / "app";
  const fs::path stage = dir / "stage";
  fs::create_directories(app);
  fs::create_directories(stage / "share");
  // copy_file also copies the permissions, so the probe stays executable.
  fs::copy_file(KOVRA_UPDATE_PROBE_OLD, app / "kovra-probe");
  // Not in the package, so it has to survive the update.
  kovra_test::write_bytes(app / "settings.local", "mine");
  fs::copy_file(KOVRA_UPDATE_PROBE_NEW, stage / "kovra-probe");
  kovra_test::write_bytes(stage / "share" / "notes.txt", "1.3.0 notes");

  const fs::path pkg = dir / "kovra-probe-1.3.0.tar.gz";
  const auto tar = run_process({"/bin/tar", "-czf", pkg.string(), "-C", stage.string(), "."});
  ASSERT_EQ(tar.exit_code, 0) << tar.err;
  const std::string package = read_file(pkg);

  const kovra_test::SigningKey key = kovra_test::make_signing_key(dir.path(), "release");
  // The signature covers the exact archive bytes that the server hands out below, and its comment
  // names the same version and file.
  const std::string signature = kovra_test::minisign_sign(
      key, package, false, kovra_test::release_comment("1.3.0", "kovra-probe-1.3.0.tar.gz"));
  const kovra_test::TlsIdentity tls = kovra_test::make_test_identity();
  // Passed to the probe, so that it can accept the certificate of the test server.
  kovra_test::write_bytes(dir / "ca.pem", tls.cert_pem);
  // Created before the feed, which needs the server's own address for the download link.
  kovra_test::HttpServer server(tls);
  const kovra_core::json::Json feed = {{"version", "1.3.0"},
                                       {"notes", "Faster."},
                                       {"url", server.url("/dl/kovra-probe-1.3.0.tar.gz")},
                                       {"signature", signature}};
  // The path the probe asks for once {{target}} is filled with linux and {{arch}} with x86_64.
  server.on("GET", "/kovra-desktop/updater/linux/x86_64.json", [feed](const auto&) {
    kovra_test::HttpReply r;
    r.body = feed.dump();
    return r;
  });
  server.on("GET", "/dl/kovra-probe-1.3.0.tar.gz", [package](const auto&) {
    kovra_test::HttpReply r;
    r.body = package;
    return r;
  });

  const auto run = run_process({(app / "kovra-probe").string(),
                                server.url("/kovra-desktop/updater/{{target}}/{{arch}}.json"),
                                (dir / "ca.pem").string(), key.pub_file_b64});
  EXPECT_EQ(run.exit_code, 0) << run.out << run.err;
  // execv keeps the process and its open output, so one run collects both copies: the old one
  // prints 1.2.7, the restarted one prints 1.3.0 and then "current".
  EXPECT_EQ(run.out, "version 1.2.7\nversion 1.3.0\ncurrent\n") << run.err;
  EXPECT_EQ(read_file(app / "share" / "notes.txt"), "1.3.0 notes");
  EXPECT_EQ(read_file(app / "settings.local"), "mine");
  EXPECT_FALSE(staging_left(app));
  // A single download shows that the restarted copy did not fetch the package again.
  EXPECT_EQ(server.count("/dl/kovra-probe-1.3.0.tar.gz"), 1u);

  // Without arguments the probe prints only its version, which shows that the file on disk is the
  // new one.
  const auto again = run_process({(app / "kovra-probe").string()});
  EXPECT_EQ(again.out, "version 1.3.0\n");
}

}  // namespace
