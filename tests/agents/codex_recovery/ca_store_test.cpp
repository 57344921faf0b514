/*
 * Exercises the CA backup store on files under a RecoveryEnv: reading journal text, naming the
 * store folder, listing backups, opening a journal under its lock, restoring, and choosing the CA
 * variable for a launched command. Most tests write well-formed backups with write_backup and then
 * overwrite single journals, so that one rule at a time is broken. The restore tests compare a
 * tree snapshot taken before the calls with one taken after, with operation.lock removed from the
 * second because a restore creates it. Messages are compared as exact text, so rewording one in
 * the store breaks these tests.
 */
#include "agents/codex_recovery/ca_store.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "agents/codex_recovery/fixture.h"
#include "agents/codex_recovery/peers.h"
#include "agents/codex_recovery/store_fixture.h"

namespace kovra_agents::codex_recovery {
namespace {

namespace fs = std::filesystem;
using kovra_core::ErrorCode;
using kovra_test::RecoveryEnv;
using kovra_test::write_backup;
using kovra_test::write_file;

// Keeps the order of the rows, so comparing the result checks the sort order as well as which
// backups were listed.
std::vector<std::string> ids(const std::vector<TlsRecoveryBackup>& rows) {
  std::vector<std::string> out;
  for (const TlsRecoveryBackup& r : rows) out.push_back(r.id);
  return out;
}

TEST(CaJournalTest, ReadingRulesTable) {
  // Names all ten members. previous_user is null on purpose: it must read back as absent, just
  // like a member that is left out.
  const std::string full =
      R"({"home":"/h","created_at":"2026-01-02T00:00:00Z","status":"restored","previous_user":null,)"
      R"("previous_ca":"/etc/ca.pem","previous_ca_hash":"ab","installed":"/r/ca-1/codex-ca-bundle.pem",)"
      R"("installed_hash":"cd","previous_ca_identity":"1:2","installed_identity":"3:4"})";
  // The refused rows cover distinct reasons, such as a missing, repeated or mistyped member,
  // trailing text and the array form. An optional member may be absent or null, but a number in
  // its place makes the whole journal unreadable.
  struct Case {
    const char* name;
    std::string text;
    bool readable;
  } cases[] = {
      {"full", full, true},
      {"members in another order, unknown ones skipped",
       R"({"installed_hash":"cd","extra":[1],"installed":"/i","status":"s","created_at":"c","home":"/h"})",
       true},
      {"white space after the object", full + " \n\t", true},
      {"installed_hash missing", R"({"home":"/h","created_at":"c","status":"s","installed":"/i"})",
       false},
      {"member twice",
       R"({"home":"/h","home":"/g","created_at":"c","status":"s","installed":"/i","installed_hash":"x"})",
       false},
      {"wrong type",
       R"({"home":"/h","created_at":1,"status":"s","installed":"/i","installed_hash":"x"})", false},
      {"optional of the wrong type",
       R"({"home":"/h","created_at":"c","status":"s","installed":"/i","installed_hash":"x","previous_ca":5})",
       false},
      {"text after the object", full + "x", false},
      {"array form", R"(["/h","c","s",null,null,null,"/i","x",null,null])", false},
      {"not JSON", "journal", false},
  };
  for (const Case& c : cases) {
    auto r = parse_journal(c.text);
    // The name is streamed so that a failing row can be told apart. Whatever the reason for a
    // refusal, the code is Internal.
    EXPECT_EQ(r.ok(), c.readable) << c.name;
    if (!r.ok()) {
      EXPECT_EQ(r.error().code(), ErrorCode::Internal) << c.name;
    }
  }
  const Journal j = parse_journal(full).value();
  EXPECT_EQ(j.previous_ca, fs::path("/etc/ca.pem"));
  EXPECT_FALSE(j.previous_user);
  // The round trip compares Journal values, not text, so the writer may order or space members
  // differently from the literal above without failing here.
  EXPECT_EQ(parse_journal(journal_text(j).value()).value(), j);
  const Journal sparse =
      parse_journal(
          R"({"installed_hash":"cd","installed":"/i","status":"s","created_at":"c","home":"/h"})")
          .value();
  // One set member among the three is enough to make the expression true and fail the check.
  EXPECT_FALSE(sparse.previous_ca || sparse.previous_ca_hash || sparse.installed_identity);
}

TEST(RecoveryRootTest, KeyedByThePathText) {
  RecoveryEnv env;
  // The link and the home are the same directory under two path texts. The folder name is a hash
  // of the text, so they get different stores; resolving links before hashing would break this.
  fs::create_directory_symlink(env.home(), env / "linked");
  const fs::path root = recovery_root(env.home());
  EXPECT_EQ(root.parent_path(), env.data() / "codex-recovery");
  // The name is the first 16 hex digits of the SHA-256 of the path, which is 64 bits of the
  // digest.
  EXPECT_EQ(root.filename().string().size(), 16u);
  EXPECT_EQ(root.filename().string(),
            kovra_core::digest::sha256_hex(env.home().string()).substr(0, 16));
  EXPECT_NE(recovery_root(env / "linked"), root);
  // Computing the path must not create the folder, and this also means callers have to create it
  // before writing there.
  EXPECT_FALSE(fs::exists(root));
}

TEST(CaListBackupsTest, WhatIsListedAndInWhichOrder) {
  RecoveryEnv env;
  // A store that does not exist yet is an empty list, not an error. The same holds for a store
  // with nothing but an unrelated folder in it.
  EXPECT_TRUE(list_backups(env.home()).value().empty());
  const fs::path root = recovery_root(env.home());
  fs::create_directories(root / "not-a-backup");
  EXPECT_TRUE(list_backups(env.home()).value().empty());

  // The older backup is written first, so listing in order of creation would give the wrong
  // result; the newest created_at has to come first.
  write_backup(env.home(), "ca-early", "2026-01-02T08:00:00Z", "restored");
  const fs::path late = write_backup(env.home(), "ca-late", "2026-01-10T08:00:00Z");
  // Left out: no journal, a journal over 4 MiB, one without installed_hash,
  // one of another home, a link to a valid backup, a plain file.
  fs::create_directories(root / "ca-no-journal");
  const fs::path big = write_backup(env.home(), "ca-big", "2026-02-01T00:00:00Z");
  const std::string text = kovra_test::read_file(big / "journal.json");
  // Pads the journal to one byte over the limit: a text of 300 bytes gets kJournalLimit - 299
  // spaces, kJournalLimit + 1 in total. White space after the object is allowed, so size alone is
  // what excludes this backup.
  write_file(big / "journal.json", text + std::string(kJournalLimit - text.size() + 1, ' '));
  const fs::path partial = write_backup(env.home(), "ca-partial", "2026-02-01T00:00:00Z");
  write_file(partial / "journal.json", R"({"home":")" + env.home().string() +
                                           R"(","created_at":"c","status":"s","installed":"/i"})");
  const fs::path other = write_backup(env.home(), "ca-other-home", "2026-02-01T00:00:00Z");
  write_file(
      other / "journal.json",
      journal_text(kovra_test::backup_journal("/elsewhere", other, "2026-02-01T00:00:00Z", "s"))
          .value());
  // Following the link would reach a valid journal and list the late backup a second time, under
  // the name ca-link.
  fs::create_directory_symlink(late, root / "ca-link");
  write_file(root / "ca-file", "x");

  const std::vector<TlsRecoveryBackup> rows = list_backups(env.home()).value();
  // ca-big and ca-other-home carry February dates, so if either slipped through it would show up
  // ahead of ca-late.
  EXPECT_EQ(ids(rows), (std::vector<std::string>{"ca-late", "ca-early"}));
  EXPECT_EQ(rows[0].created_at, "2026-01-10T08:00:00Z");
  EXPECT_EQ(rows[0].status, "applied");
  EXPECT_EQ(rows[0].path, late);
  EXPECT_EQ(rows[1].status, "restored");

  // A journal of exactly 4 MiB is read.
  write_file(big / "journal.json", text + std::string(kJournalLimit - text.size(), ' '));
  // With one space less the same backup is readable, and its February date puts it first.
  EXPECT_EQ(ids(list_backups(env.home()).value()),
            (std::vector<std::string>{"ca-big", "ca-late", "ca-early"}));
}

// Backups with the same created_at must not be reordered, which calls for a stable sort over the
// order in which the directory was read.
TEST(CaListBackupsTest, EqualTimesKeepTheDirectoryOrder) {
  RecoveryEnv env;
  for (const char* id : {"ca-a", "ca-b", "ca-c", "ca-d"})
    write_backup(env.home(), id, "2026-01-02T00:00:00Z");
  // The expected order is read from the directory itself, because directory_iterator promises no
  // order and the names need not come back as a, b, c, d.
  std::vector<std::string> listed;
  for (const auto& e : fs::directory_iterator(recovery_root(env.home())))
    listed.push_back(e.path().filename());
  EXPECT_EQ(ids(list_backups(env.home()).value()), listed);
}

// Unlike a missing store, a plain file in its place is reported as an error, so the caller cannot
// mistake it for a store without backups.
TEST(CaListBackupsTest, RootThatIsAFileFails) {
  RecoveryEnv env;
  fs::create_directories(recovery_root(env.home()).parent_path());
  write_file(recovery_root(env.home()), "x");
  auto r = list_backups(env.home());
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().code(), ErrorCode::Io);
}

TEST(CaOpenJournalTest, LockSizeAndContent) {
  RecoveryEnv env;
  const fs::path folder = write_backup(env.home(), "ca-1", "2026-01-02T00:00:00Z");
  const fs::path path = folder / "journal.json";
  {
    // The opened value owns the lock. The enclosing block ends its life, and the open right after
    // the block succeeds only because the lock went with it.
    auto open = open_journal(path);
    ASSERT_TRUE(open.ok()) << open.error().to_string();
    EXPECT_EQ(open->journal.created_at, "2026-01-02T00:00:00Z");
    // Held: a second open is refused at once.
    EXPECT_EQ(open_journal(path).error().message(), "备份清单正在使用，未覆盖。");
  }
  EXPECT_TRUE(open_journal(path).ok());
  const std::string text = kovra_test::read_file(path);
  // Line feeds pad the text to exactly the limit, which is still accepted. The next write goes one
  // byte over and gets the size message instead of a parse error.
  write_file(path, text + std::string(kJournalLimit - text.size(), '\n'));
  EXPECT_TRUE(open_journal(path).ok());
  write_file(path, text + std::string(kJournalLimit - text.size() + 1, '\n'));
  EXPECT_EQ(open_journal(path).error().message(), "备份清单超过读取限制。");
  // Valid JSON without the required members gives Internal, while a file that cannot be opened
  // gives Io, so callers can tell the two apart.
  write_file(path, "{}");
  EXPECT_EQ(open_journal(path).error().code(), ErrorCode::Internal);
  EXPECT_EQ(open_journal(folder / "missing.json").error().code(), ErrorCode::Io);
}

class CaRestoreTest : public ::testing::Test {
 protected:
  // Must stay declared before root: members are initialised in declaration order, and root's
  // initialiser calls env.home().
  RecoveryEnv env;
  fs::path root = recovery_root(env.home());
};

TEST_F(CaRestoreTest, RestoredBackupSucceedsWithoutChange) {
  const fs::path folder = write_backup(env.home(), "ca-1", "2026-01-02T00:00:00Z", "restored");
  write_file(env / "previous.pem", "earlier");
  Journal j = kovra_test::backup_journal(env.home(), folder, "2026-01-02T00:00:00Z", "restored");
  // The earlier CA file has to exist even for a backup already marked restored; the refusals table
  // below shows a missing one being refused.
  j.previous_ca = env / "previous.pem";
  write_file(folder / "journal.json", journal_text(j).value());
  const auto before = kovra_test::tree(env / "");
  // Runs twice so that both paths are covered: the first call creates the lock file, the second
  // finds it already there.
  ASSERT_TRUE(restore_ca(env.home(), "ca-1").ok());
  ASSERT_TRUE(restore_ca(env.home(), "ca-1").ok());
  auto after = kovra_test::tree(env / "");
  // Only the empty lock file is new.
  ASSERT_EQ(after.erase((root / "operation.lock").string()), 1u);
  EXPECT_EQ(after, before);
  struct stat st {};
  ASSERT_EQ(::stat((root / "operation.lock").c_str(), &st), 0);
  // Only the permission bits are compared: the owner may read and write, and nobody else has
  // access.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(st.st_size, 0);
}

TEST_F(CaRestoreTest, RefusalsTable) {
  const fs::path applied = write_backup(env.home(), "ca-applied", "2026-01-02T00:00:00Z");
  const fs::path outside =
      write_backup(env.home(), "ca-outside", "2026-01-02T00:00:00Z", "restored");
  {
    Journal j = kovra_test::backup_journal(env.home(), outside, "2026-01-02T00:00:00Z", "restored");
    // Because the file exists, checking for existence would not be enough. The bundle has to be
    // the one in the backup's own folder.
    j.installed = applied / "codex-ca-bundle.pem";  // exists, but not this backup's own
    write_file(outside / "journal.json", journal_text(j).value());
  }
  const fs::path stranger =
      write_backup(env.home(), "ca-stranger", "2026-01-02T00:00:00Z", "restored");
  write_file(
      stranger / "journal.json",
      journal_text(kovra_test::backup_journal("/elsewhere", stranger, "c", "restored")).value());
  const fs::path gone =
      write_backup(env.home(), "ca-gone-previous", "2026-01-02T00:00:00Z", "restored");
  {
    Journal j = kovra_test::backup_journal(env.home(), gone, "c", "restored");
    // A previous CA that is simply absent gets the same message as one that cannot be locked.
    j.previous_ca = env / "no-such.pem";
    write_file(gone / "journal.json", journal_text(j).value());
  }
  // The last id begins with "ca-" but contains separators, so a test of the prefix alone would let
  // it through and form a path of several components.
  struct Case {
    const char* id;
    const char* message;
  } cases[] = {
      {"ca-applied", "当前 CA 环境或文件已被其他操作修改，未覆盖。"},
      {"ca-outside", "备份身份不匹配。"},
      {"ca-stranger", "备份身份不匹配。"},
      {"ca-gone-previous", "文件正在修改或无法独占保护，请稍后重新检测。"},
      {"ca-../../escape", "备份身份不匹配。"},
  };
  const auto before = kovra_test::tree(env / "");
  for (const Case& c : cases) {
    auto r = restore_ca(env.home(), c.id);
    ASSERT_FALSE(r.ok()) << c.id;
    // The rows share one code, so the message is what tells the refusals apart.
    EXPECT_EQ(r.error().code(), ErrorCode::ConfigAmbiguous) << c.id;
    EXPECT_EQ(r.error().message(), c.message) << c.id;
  }
  auto after = kovra_test::tree(env / "");
  // The count is not checked here, since this test does not care whether a refusal came before or
  // after the lock file was made.
  after.erase((root / "operation.lock").string());
  EXPECT_EQ(after, before);
}

TEST_F(CaRestoreTest, UnknownIdLeavesAnEmptyFolderTheListingIgnores) {
  write_backup(env.home(), "ca-1", "2026-01-02T00:00:00Z", "restored");
  auto r = restore_ca(env.home(), "ca-missing");
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().code(), ErrorCode::Io);
  // The folder for the unknown id is created before its journal is found to be missing, and it
  // stays behind. It does no harm to the listing, which skips folders without a journal.
  EXPECT_TRUE(fs::is_empty(root / "ca-missing"));
  EXPECT_EQ(ids(list_backups(env.home()).value()), std::vector<std::string>{"ca-1"});
}

TEST_F(CaRestoreTest, HoldersInOtherProcessesRefuseAtOnce) {
  const fs::path folder = write_backup(env.home(), "ca-1", "2026-01-02T00:00:00Z", "restored");
  // Shows that the backup restores while nothing is held, and leaves operation.lock in place for
  // the first case.
  ASSERT_TRUE(restore_ca(env.home(), "ca-1").ok());
  // The journal is held with a shared lock and is still refused, so restore must ask for an
  // exclusive one there; a shared request would have been granted.
  struct Case {
    fs::path held;
    const char* mode;
    const char* message;
  } cases[] = {
      {root / "operation.lock", "-x", "另一个证书操作正在运行。"},
      {folder / "journal.json", "-s", "备份清单正在使用，未覆盖。"},
      {folder / "codex-ca-bundle.pem", "-x", "文件正在修改，请重新检测。"},
  };
  for (const Case& c : cases) {
    // flock's shell keeps the lock until its input closes; the holder waits
    // for both to end, so the lock is free again after each case.
    kovra_test::ChildProcess holder({"flock", c.mode, c.held.string(), "sh", "-c", "echo held; read line"});
    // Waiting for this line matters: the shell prints it only once flock has the lock. Without the
    // wait, restore_ca could run first and succeed.
    ASSERT_EQ(holder.read_line(), "held");
    auto r = restore_ca(env.home(), "ca-1");
    ASSERT_FALSE(r.ok()) << c.held;
    EXPECT_EQ(r.error().message(), c.message) << c.held;
  }
  // The earlier refusals must leave nothing behind that blocks a later restore.
  EXPECT_TRUE(restore_ca(env.home(), "ca-1").ok());
}

TEST_F(CaRestoreTest, LinkedStoreIsRefused) {
  fs::create_directories(env / "elsewhere");
  fs::create_directories(root.parent_path());
  fs::create_directory_symlink(env / "elsewhere", root);
  EXPECT_EQ(restore_ca(env.home(), "ca-1").error().message(),
            "修复备份目录包含链接或不是普通目录，已停止。");
  EXPECT_TRUE(fs::is_empty(env / "elsewhere"));

  // A lock file that is a link is not followed, so nothing is created where
  // it points.
  fs::remove(root);
  // A real directory now replaces the link, so the call gets past the folder check and reaches the
  // lock file.
  fs::create_directories(root);
  // The target does not exist, so opening through the link with creation would make it appear in
  // the folder checked last.
  fs::create_symlink(env / "elsewhere" / "planted", root / "operation.lock");
  EXPECT_EQ(restore_ca(env.home(), "ca-1").error().code(), ErrorCode::Io);
  EXPECT_TRUE(fs::is_empty(env / "elsewhere"));
}

TEST(ApplyLatestCaTest, LaunchEnvironmentTable) {
  RecoveryEnv env;
  write_file(env / "ca.pem", "x");
  fs::create_directories(env / "data" / "codex-recovery" / "k" / "ca-1");
  // The folder "k" is not the key of this home, yet the bundle counts as our own, so it is
  // recognised without matching the home's key.
  const fs::path ours = env / "data" / "codex-recovery" / "k" / "ca-1" / "codex-ca-bundle.pem";
  write_file(ours, "x");
  // Relative to the directory the test runs in, which therefore must not change before the loop
  // has finished.
  const std::string relative = fs::relative(env / "ca.pem", fs::current_path()).string();
  const std::string canonical = fs::canonical(env / "ca.pem").string();
  struct Case {
    const char* name;
    std::optional<std::string> codex_ca;
    std::optional<std::string> ssl_cert_file;
    std::optional<std::string> expected;  // CODEX_CA_CERTIFICATE afterwards
    bool fails = false;
  } cases[] = {
      {"relative path made canonical", relative, std::nullopt, canonical},
      {"own bundle without SSL_CERT_FILE is removed", ours.string(), std::nullopt, std::nullopt},
      {"own bundle gives way to SSL_CERT_FILE", ours.string(), relative, canonical},
      {"nothing named", std::nullopt, std::nullopt, std::nullopt},
      {"missing file", (env / "missing.pem").string(), std::nullopt, "inherited", true},
  };
  for (const Case& c : cases) {
    RecoveryEnv::Scope scope(env);
    env.set("CODEX_CA_CERTIFICATE", c.codex_ca);
    env.set("SSL_CERT_FILE", c.ssl_cert_file);
    process::Command command;
    command.program = "/usr/bin/true";
    // The preset value makes the outcomes distinct: it is gone when the variable is removed,
    // replaced when a path is chosen, and still "inherited" when the call fails, since a failure
    // must leave the command alone.
    command.env = process::Environment{{"CODEX_CA_CERTIFICATE", "inherited"}};
    auto r = apply_latest_ca(command);
    EXPECT_EQ(r.ok(), !c.fails) << c.name;
    if (!r.ok()) {
      EXPECT_EQ(r.error().code(), ErrorCode::Io) << c.name;
    }
    ASSERT_TRUE(command.env) << c.name;
    auto it = command.env->find("CODEX_CA_CERTIFICATE");
    // A missing entry becomes nullopt, so a variable that was removed is not confused with one set
    // to an empty string.
    EXPECT_EQ(it == command.env->end() ? std::nullopt : std::optional<std::string>(it->second),
              c.expected)
        << c.name;
  }
  // A command that inherits our environment gets a copy of it, changed.
  env.set("CODEX_CA_CERTIFICATE", std::nullopt);
  // Its env is left unset; the call has to fill it, and CODEX_HOME shows that the other variables
  // came along.
  process::Command inherited;
  inherited.program = "/usr/bin/true";
  ASSERT_TRUE(apply_latest_ca(inherited).ok());
  ASSERT_TRUE(inherited.env);
  EXPECT_EQ(inherited.env->count("CODEX_CA_CERTIFICATE"), 0u);
  EXPECT_EQ(inherited.env->at("CODEX_HOME"), env.home().string());
  mark_launched();
}

}  // namespace
}  // namespace kovra_agents::codex_recovery
