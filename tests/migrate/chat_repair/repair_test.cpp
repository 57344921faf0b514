// The guarded repair and the one-step restore on real Codex homes: backups
// with verified copies, in-place rewrites, refusals before any write, the
// repair lock and file locks held by other processes, write and rollback
// failures through the write seam, and a process killed at every step.
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <functional>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "chat_fixture.h"
#include "migrate/chat_repair/engine.h"
#include "migrate/chat_repair/persistence.h"
#include "migrate/chat_repair/scanner.h"
#include "migrate/lock.h"
#include "migrate/step_hook.h"
#include "support/subprocess.h"
#include "support/temp_dir.h"

namespace {

namespace fs = std::filesystem;
namespace cr = kovra_migrate::chat_repair;
namespace persistence = cr::persistence;
using chat_fixture::Home;
using chat_fixture::kSite;
using kovra_migrate_test::uuid;

// Gives the token that cr::run demands as proof that the home is still as it was scanned. A failed
// scan is recorded as a test failure and yields an empty token, which run refuses.
std::string token(const Home& h) {
  auto v = cr::scan(h.path(), kSite);
  EXPECT_TRUE(v.ok()) << v.error().to_string();
  return v.ok() ? v->scan_token : std::string();
}

// A rewrite in place keeps the inode number and a rename over the file changes it, so comparing
// numbers tells the two apart. If stat fails, the zeroed struct makes the result 0.
ino_t inode(const fs::path& p) {
  struct stat st {};
  ::stat(p.c_str(), &st);
  return st.st_ino;
}

// A home with `n` repairable chats, plain and compressed in turn.
struct Repairable {
  Home h;
  std::vector<std::string> rels;
  // The raw bytes on disk, so for a .zst file these are the compressed bytes and not the text
  // inside.
  std::vector<std::string> before;
  // Odd indexes are compressed: with n = 2, file 0 is plain and file 1 is zstd. Each chat has
  // three lines, a header, a user message and a repairable notification, which gives one repair
  // per file.
  explicit Repairable(int n = 2) {
    for (int i = 0; i < n; ++i) {
      rels.push_back(h.session(uuid(100 + i),
                               {chat_fixture::meta(uuid(100 + i)), chat_fixture::user("u" + std::to_string(i)),
                                chat_fixture::notification("msg " + std::to_string(i))},
                               i % 2 == 1));
      before.push_back(kovra_test::read_file(h.path() / rels.back()));
    }
  }
  // Reads the file anew on each call, so it can be compared with `before` at any stage of a test.
  std::string now(std::size_t i) const { return kovra_test::read_file(h.path() / rels[i]); }
  fs::path backups() const { return h.path() / "chat_diagnostic_backups" / kSite; }
};

// The text of a session whatever its storage: plain files are read directly, .zst files go through
// the zstd program, so that the result does not rest on the code under test.
std::string logical(const fs::path& p) {
  if (p.extension() != ".zst") return kovra_test::read_file(p);
  return kovra_test::run_process({"/usr/bin/zstd", "-q", "-dc", p.string()}).out;
}

TEST(ChatRepair, RepairsInPlaceWithABackupAndRestoresInOneStep) {
  Repairable r;
  std::vector<ino_t> inodes;
  // The inode numbers are taken before the repair, because both the repair and the restore have to
  // leave them as they are.
  for (const auto& rel : r.rels) inodes.push_back(inode(r.h.path() / rel));
  const std::string t = token(r.h);
  auto done = cr::run(r.h.path(), kSite, t);
  ASSERT_TRUE(done.ok()) << done.error().to_string();
  // Both sides are cut to 80 characters, so the comparison ends before the backup id, which the
  // test cannot know beforehand.
  EXPECT_EQ(done->to_json().dump().substr(0, 80),
            std::string("{\"status\":\"repaired\",\"files_repaired\":2,\"records_repaired\":2,\"unresolved_records\":0,")
                .substr(0, 80));
  ASSERT_TRUE(done->backup_id);
  EXPECT_TRUE(done->restart_required);
  for (std::size_t i = 0; i < r.rels.size(); ++i) {
    const fs::path p = r.h.path() / r.rels[i];
    EXPECT_EQ(inode(p), inodes[i]) << "rewritten in place";
    const std::string text = logical(p);
    EXPECT_EQ(text.size(), logical(p).size());
    // The notification has become a user message whose text opens with a source label.
    EXPECT_NE(text.find("\"role\":\"user\",\"content\":[{\"type\":\"input_text\",\"text\":\"[来源："), std::string::npos);
    // Every line of the repaired file is one JSON value to jq.
    auto jq = kovra_test::run_process({"/usr/bin/jq", "-c", "."}, {}, text);
    EXPECT_EQ(jq.exit_code, 0) << jq.err;
    // The header, the user message and the repaired notification make three lines; jq -c prints
    // each value on a line of its own. Padding left behind by the repair is plain JSON white space
    // and adds no line.
    EXPECT_EQ(std::count(jq.out.begin(), jq.out.end(), '\n'), 3);
    if (p.extension() == ".zst") {
      EXPECT_EQ(kovra_test::run_process({"/usr/bin/zstd", "-q", "-t", p.string()}).exit_code, 0);
    }
  }
  const fs::path dir = r.backups() / *done->backup_id;
  // The lock file is readable and writable by its owner alone, as are the files of the backup
  // below, which hold chat content.
  EXPECT_EQ(fs::status(r.h.path() / kovra_migrate::kRepairLockName).permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write);
  // A single star makes Git ignore the whole backup folder if the home lies inside a repository.
  EXPECT_EQ(kovra_test::read_file(r.h.path() / "chat_diagnostic_backups/.gitignore"), "*\n");
  // The copies are numbered by file in five digits, one pair each: 00000 for the first repaired
  // chat and 00001 for the second.
  for (const char* name : {"manifest.json", "00000.before", "00000.after", "00001.before", "00001.after"}) {
    EXPECT_TRUE(fs::is_regular_file(dir / name)) << name;
    EXPECT_EQ(fs::status(dir / name).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);
  }
  EXPECT_EQ(fs::status(dir).permissions() & fs::perms::all, fs::perms::owner_all);
  // The copy holds the bytes as stored on disk, which is what allows the restore to be compared
  // byte for byte.
  EXPECT_EQ(kovra_test::read_file(dir / "00000.before"), r.before[0]);
  auto m = persistence::load(r.h.path(), kSite, *done->backup_id);
  ASSERT_TRUE(m.ok());
  EXPECT_EQ(m->status, "repaired");

  // The repaired home diagnoses clean and lists the backup.
  auto view = cr::scan(r.h.path(), kSite);
  ASSERT_TRUE(view.ok());
  EXPECT_EQ(view->repairable_records, 0u);
  ASSERT_EQ(view->backups.size(), 1u);
  EXPECT_EQ(view->backups[0].status, "repaired");
  EXPECT_EQ(view->backups[0].files, 2u);
  // The old token no longer matches.
  auto again = cr::run(r.h.path(), kSite, t);
  // The token t stands for the contents before the repair. Since the repair changed them, a second
  // run with the same token is refused and cannot work on files nobody has diagnosed.
  ASSERT_FALSE(again.ok());
  EXPECT_EQ(again.error().message(), "诊断后聊天内容或索引已变化，请重新扫描。");

  auto restored = cr::restore(r.h.path(), kSite, *done->backup_id);
  ASSERT_TRUE(restored.ok()) << restored.error().to_string();
  EXPECT_EQ(restored->status, "restored");
  for (std::size_t i = 0; i < r.rels.size(); ++i) {
    // Also holds for the compressed file: its original zstd bytes come back, not a new compression
    // of the same text.
    EXPECT_EQ(r.now(i), r.before[i]);
    EXPECT_EQ(inode(r.h.path() / r.rels[i]), inodes[i]);
  }
  auto twice = cr::restore(r.h.path(), kSite, *done->backup_id);
  ASSERT_TRUE(twice.ok());
  // Restoring twice is no error. The second call finds the before bytes in place, reports
  // "unchanged" and asks for no restart, but still names the backup.
  EXPECT_EQ(twice->status, "unchanged");
  EXPECT_FALSE(twice->restart_required);
  EXPECT_EQ(twice->backup_id, done->backup_id);
}

// A tool output without a call id and an error event are things the scan can report but not
// rewrite, so the run ends before a backup folder is created.
TEST(ChatRepair, NothingToRepairMakesNoBackup) {
  Home h;
  h.session(uuid(1), {chat_fixture::meta(uuid(1)), chat_fixture::output(std::nullopt, "shell"),
                      chat_fixture::event("error", "certificate")});
  auto done = cr::run(h.path(), kSite, token(h));
  ASSERT_TRUE(done.ok()) << done.error().to_string();
  // The whole JSON is compared here, which is possible because backup_id is null when no backup
  // was made.
  EXPECT_EQ(done->to_json().dump(),
            "{\"status\":\"unchanged\",\"files_repaired\":0,\"records_repaired\":0,\"unresolved_records\":1,"
            "\"backup_id\":null,\"restart_required\":false}");
  EXPECT_FALSE(fs::exists(h.path() / "chat_diagnostic_backups"));
  // There is nothing to repair in this home, yet an empty token is still refused: the token is
  // compared before the run settles for "unchanged".
  auto empty = cr::run(h.path(), kSite, "");
  ASSERT_FALSE(empty.ok());
  EXPECT_EQ(empty.error().message(), "诊断后聊天内容或索引已变化，请重新扫描。");
}

TEST(ChatRepair, RefusesWhileCodexRunsOrTheLockIsHeld) {
  Repairable r(1);
  const std::string t = token(r.h);
  {
    kovra_migrate_test::FakeProcessSource codex;
    // A replaced process source stands in for the real process list while `scoped` lives, so no
    // Codex program has to run. The entry for PID 77 appears as "codex (PID 77)".
    codex.table = {{77, "codex"}};
    kovra_platform::ScopedProcessSource scoped(codex);
    auto view = cr::scan(r.h.path(), kSite);
    ASSERT_TRUE(view.ok());
    // A running Codex does not stop the diagnosis, which only lists the process; the repair
    // refuses with the same list, although its token is valid.
    EXPECT_THAT(view->running_processes, ::testing::ElementsAre("codex (PID 77)"));
    auto refused = cr::run(r.h.path(), kSite, t);
    ASSERT_FALSE(refused.ok());
    EXPECT_EQ(refused.error().code(), kovra_core::ErrorCode::CodexRunning);
    EXPECT_EQ(refused.error().param("processes")->dump(), "[\"codex (PID 77)\"]");
  }
  // Another process holds the repair lock.
  const fs::path lock = r.h.path() / kovra_migrate::kRepairLockName;
  // The file must exist before the fork, because the child opens it without O_CREAT.
  kovra_test::write_file(lock, "");
  // The pipe orders the two processes: the child sends one byte after it holds the lock. Without
  // it the parent could start its run before the lock is taken.
  int ready[2];
  ASSERT_EQ(::pipe(ready), 0);
  const pid_t child = ::fork();
  if (child == 0) {
    // The child opens the file itself, so the flock belongs to its own open file description and
    // ends when that process dies.
    const int fd = ::open(lock.c_str(), O_RDWR);
    ::flock(fd, LOCK_EX);
    (void)!::write(ready[1], "x", 1);
    ::pause();
    ::_exit(0);
  }
  char c;
  ASSERT_EQ(::read(ready[0], &c, 1), 1);
  auto busy = cr::run(r.h.path(), kSite, t);
  // No backup with this id exists, yet the answer is the busy message: the lock comes before the
  // search for the backup.
  auto busy_restore = cr::restore(r.h.path(), kSite, "1-2-3");
  ::kill(child, SIGKILL);
  ::waitpid(child, nullptr, 0);
  // The results are checked after the child has been killed and reaped. A failing ASSERT returns
  // from the test at once and would otherwise leave the paused child behind.
  ASSERT_FALSE(busy.ok());
  EXPECT_EQ(busy.error().message(), "另一个聊天修复或迁移操作正在进行，请等待完成。");
  ASSERT_FALSE(busy_restore.ok());
  EXPECT_EQ(busy_restore.error().message(), "另一个聊天修复或迁移操作正在进行，请等待完成。");
  EXPECT_EQ(r.now(0), r.before[0]);
  // The lock of a dead holder is free again.
  EXPECT_TRUE(cr::run(r.h.path(), kSite, t).ok());
}

TEST(ChatRepair, RestoreRefusesNewContentAndTamperedBackups) {
  // `change` receives the repaired home and its backup folder and spoils one thing; `message` is
  // the refusal the restore must give for it.
  struct Case {
    const char* what;
    std::function<void(Repairable&, const fs::path& dir)> change;
    const char* message;
  };
  const std::vector<Case> cases = {
      {"chat continued after the repair",
       [](Repairable& r, const fs::path&) {
         kovra_test::write_file(r.h.path() / r.rels[0], r.now(0) + chat_fixture::user("later"));
       },
       "修复后此聊天已有新内容，未覆盖任何文件。"},
      {"file put back by hand in a repaired backup",
       [](Repairable& r, const fs::path&) {
         const fs::path p = r.h.path() / r.rels[0];
         // O_TRUNC without a rename keeps the inode, so the file's identity is intact and its
         // content decides. The manifest says "repaired", and under that status the before bytes
         // are not the expected content, even though they are what a restore would write.
         kovra_core::Fd fd(::open(p.c_str(), O_WRONLY | O_TRUNC));
         (void)!::write(fd.get(), r.before[0].data(), r.before[0].size());
       },
       "修复后此聊天已有新内容，未覆盖任何文件。"},
      {"after copy edited",
       [](Repairable&, const fs::path& dir) {
         std::string a = kovra_test::read_file(dir / "00000.after");
         // One byte is replaced and the length stays the same, so a comparison of sizes alone
         // would not notice the edit.
         a[5] = 'Z';
         kovra_test::write_file(dir / "00000.after", a);
       },
       "聊天备份内容校验失败，未覆盖任何记录。"},
      {"manifest edited",
       [](Repairable&, const fs::path& dir) {
         std::string m = kovra_test::read_file(dir / "manifest.json");
         // Both words are ten characters long with their quotes, and the JSON still parses. The
         // manifest is refused all the same, while other tests change a loaded manifest, write it
         // back through persistence::save and have it accepted.
         m.replace(m.find("\"repaired\""), 10, "\"prepared\"");
         kovra_test::write_file(dir / "manifest.json", m);
       },
       "聊天修复备份校验失败，未覆盖任何记录。"},
      {"file replaced by a copy",
       [](Repairable& r, const fs::path&) {
         const fs::path p = r.h.path() / r.rels[0];
         // The new file has the same bytes but another inode, so equal content is not enough: the
         // restore also requires the file it repaired.
         kovra_test::write_file(p.string() + ".new", r.now(0));
         fs::rename(p.string() + ".new", p);
       },
       "聊天文件身份或目录链接已变化，未恢复任何文件。"},
  };
  for (const Case& c : cases) {
    // Each case starts from a fresh home and a fresh backup, since the change spoils both for
    // further use.
    Repairable r;
    auto done = cr::run(r.h.path(), kSite, token(r.h));
    ASSERT_TRUE(done.ok()) << done.error().to_string();
    const fs::path dir = r.backups() / *done->backup_id;
    c.change(r, dir);
    // Only the first file or the backup was spoiled. The second file could still be restored, so
    // finding its repaired bytes untouched shows that the checks cover the whole backup before the
    // first write.
    const std::string second = r.now(1);
    auto refused = cr::restore(r.h.path(), kSite, *done->backup_id);
    ASSERT_FALSE(refused.ok()) << c.what;
    EXPECT_EQ(refused.error().message(), c.message) << c.what;
    EXPECT_EQ(r.now(1), second) << c.what << ": nothing was restored";
  }
  Repairable r;
  // An empty id, a path separator, the parent folder and a text of 101 digits. This home has no
  // backups, and the message speaks of the id itself and not of a missing backup.
  for (const std::string& bad : {std::string(), std::string("a/b"), std::string(".."), std::string(101, '1')}) {
    auto refused = cr::restore(r.h.path(), kSite, bad);
    ASSERT_FALSE(refused.ok());
    EXPECT_EQ(refused.error().message(), "聊天修复备份编号无效。") << bad;
  }
}

TEST(ChatRepair, BackupListingKeepsTheNewestHundred) {
  Home h;
  const fs::path root = h.path() / "chat_diagnostic_backups" / kSite;
  for (int i = 0; i < 150; ++i) {
    // The three-digit part keeps text order equal to creation order: i = 7 gives
    // 1700000000007-1-7, which sorts before 1700000000010-1-10.
    char id[32];
    std::snprintf(id, sizeof id, "1700000000%03d-1-%d", i, i);
    persistence::Manifest m;
    m.home = fs::canonical(h.path());
    m.site = kSite;
    m.id = id;
    char at[64];
    // Spreads the 150 manifests one second apart: i = 149 gives 08:02:29.
    std::snprintf(at, sizeof at, "2025-03-01T08:%02d:%02d+00:00", i / 60, i % 60);
    m.created_at = at;
    m.status = "restored";
    fs::create_directories(root / id);
    ASSERT_TRUE(persistence::save(root / id, m).ok());
  }
  fs::create_directories(root / "no-manifest");
  // The newest backup gets a manifest that cannot be accepted. It must neither fail the scan nor
  // take one of the hundred places.
  kovra_test::write_file(root / "1700000000149-1-149/manifest.json", "{}");
  auto view = cr::scan(h.path(), kSite);
  ASSERT_TRUE(view.ok()) << view.error().to_string();
  ASSERT_EQ(view->backups.size(), 100u);
  // With number 149 left out, the list runs from 148 down to 49, which is 148 - 49 + 1 = 100
  // entries, newest first.
  EXPECT_EQ(view->backups.front().id, "1700000000148-1-148");
  EXPECT_EQ(view->backups.back().id, "1700000000049-1-49");
}

// ---- history index scopes ----------------------------------------------------

TEST(ChatRepair, RestoreWritesBackHandWrittenIndexScopes) {
  Repairable r(1);
  r.h.codex().history_db("thread_history_1.sqlite");
  r.h.codex().sql("thread_history_1.sqlite",
                  "INSERT INTO thread_turns VALUES('t1','a',0,0,1,100);"
                  "INSERT INTO thread_turns VALUES('t1','b',1,100,2,250);"
                  "INSERT INTO thread_history_projection_state VALUES('t1',250,2);");
  auto done = cr::run(r.h.path(), kSite, token(r.h));
  ASSERT_TRUE(done.ok());
  // A backup whose index cells were shifted: the rows now hold the after values.
  auto m = *persistence::load(r.h.path(), kSite, *done->backup_id);
  // The scope lists both rows of t1 for the column, while the cell added next names just the row
  // that moves: 100 before, 120 after.
  m.scopes.push_back({"thread_history_1.sqlite", "thread_turns", "rollout_byte_offset", "t1", {{1, 0}, {2, 100}},
                      {{1, 0}, {2, 120}}});
  m.cells.push_back({"thread_history_1.sqlite", "thread_turns", "rollout_byte_offset", 2, 100, 120});
  // Saving through persistence is what makes the altered manifest loadable again; an edit of its
  // text would be refused.
  ASSERT_TRUE(persistence::save(r.backups() / *done->backup_id, m).ok());
  // Brings the database to the after list, as if the repair had written the cell. The restore then
  // finds the rows it expects and turns 120 back into 100.
  r.h.codex().sql("thread_history_1.sqlite", "UPDATE thread_turns SET rollout_byte_offset=120 WHERE rowid=2;");

  auto restored = cr::restore(r.h.path(), kSite, *done->backup_id);
  ASSERT_TRUE(restored.ok()) << restored.error().to_string();
  EXPECT_EQ(r.h.codex().query("thread_history_1.sqlite", "SELECT rollout_byte_offset FROM thread_turns WHERE rowid=2"),
            "100");
  EXPECT_EQ(kovra_migrate_test::integrity(r.h.path() / "thread_history_1.sqlite"), "ok");
  // One restore call covers both parts, the index rows and the chat file.
  EXPECT_EQ(r.now(0), r.before[0]);
}

TEST(ChatRepair, ChangedIndexRowsRefuseTheRestore) {
  Repairable r(1);
  r.h.codex().history_db("thread_history_1.sqlite");
  r.h.codex().sql("thread_history_1.sqlite", "INSERT INTO thread_turns VALUES('t1','a',0,0,1,100);");
  auto done = cr::run(r.h.path(), kSite, token(r.h));
  ASSERT_TRUE(done.ok());
  auto m = *persistence::load(r.h.path(), kSite, *done->backup_id);
  // Before and after are the same here and no cell is added, so the restore has nothing to write
  // to this index. Only the comparison of the rows can stop it.
  m.scopes.push_back(
      {"thread_history_1.sqlite", "thread_turns", "rollout_end_byte_offset", "t1", {{1, 100}}, {{1, 100}}});
  ASSERT_TRUE(persistence::save(r.backups() / *done->backup_id, m).ok());
  // One more row for the thread than the backup recorded.
  r.h.codex().sql("thread_history_1.sqlite", "INSERT INTO thread_turns VALUES('t1','b',1,100,2,250);");
  // The scope knows one row for t1 and the table now has two. Row 1 still holds its 100, so the
  // refusal shows that added rows count as a change too.
  auto refused = cr::restore(r.h.path(), kSite, *done->backup_id);
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().message(), "聊天索引在操作后发生变化，未覆盖现有记录。");
  // The chat still has its repaired bytes: the index is checked before the file would be put back.
  EXPECT_NE(r.now(0), r.before[0]);
}

// ---- the guarded replacement -------------------------------------------------

// Write calls numbered from 1; those from `first` on fail, `count` of them.
struct FailingWrites {
  // The counters are static because the seam takes a plain function, which has no object to reach
  // them through. For that reason one FailingWrites at a time can be in use.
  static inline int calls = 0;
  static inline int first = 0;
  static inline int count = 0;
  static ssize_t write(int fd, const void* data, std::size_t n) {
    ++calls;
    // Successful calls are counted too. With first = 3 and count = 1, calls 1 and 2 go through,
    // call 3 fails and brings count to 0, and from call 4 on the real write is used again.
    if (calls >= first && count > 0) {
      --count;
      // Imitates the real call, which returns -1 and leaves the reason in errno.
      errno = EIO;
      return -1;
    }
    return ::write(fd, data, n);
  }
  // `saved` is set in the initializer list, before the body replaces the write function, so the
  // destructor can put the former calls back.
  FailingWrites(int from, int how_many) : saved(persistence::write_calls()) {
    calls = 0;
    first = from;
    count = how_many;
    persistence::write_calls().write = &FailingWrites::write;
  }
  ~FailingWrites() { persistence::write_calls() = saved; }
  persistence::WriteCalls saved;
};

TEST(ChatRepair, FailedWriteIsRolledBackFromMemory) {
  Repairable r(3);
  const std::string t = token(r.h);
  // The first file's two writes succeed; the second file's first write fails.
  kovra_core::Result<cr::ChatRepairResult> failed = [&] {
    // The fault lives inside the lambda, so the real write function is back by the time the
    // results are read. With a count of 1 the writes of the rollback itself succeed.
    FailingWrites fault(3, 1);
    return cr::run(r.h.path(), kSite, t);
  }();
  ASSERT_FALSE(failed.ok());
  // The error still names the backup that was made, while partial_write is absent because the
  // rollback left no half-written file.
  ASSERT_NE(failed.error().param("backup_id"), nullptr);
  EXPECT_EQ(failed.error().param("partial_write"), nullptr);
  for (std::size_t i = 0; i < 3; ++i) EXPECT_EQ(r.now(i), r.before[i]) << i;
  const std::string id = failed.error().param("backup_id")->get<std::string>();
  // The manifest follows the rollback: its status is "restored", not that of a repair under way.
  EXPECT_EQ(persistence::load(r.h.path(), kSite, id)->status, "restored");
}

TEST(ChatRepair, FailedRollbackRecordsThePartialStateForTheRestore) {
  Repairable r(2);
  const std::string t = token(r.h);
  // Calls 1 and 2 write the first file, call 3 is the first for the second file. The count of 1000
  // outlasts the run, so the undo of either file fails as well.
  kovra_core::Result<cr::ChatRepairResult> failed = [&] {
    // First file: written; then every write fails, the rollbacks' too.
    FailingWrites fault(3, 1000);
    return cr::run(r.h.path(), kSite, t);
  }();
  ASSERT_FALSE(failed.ok());
  EXPECT_EQ(failed.error().message(), "写入与回滚未完成，完整备份已保留，请使用一键还原。");
  EXPECT_EQ(failed.error().param("partial_write")->dump(), "true");
  const std::string id = failed.error().param("backup_id")->get<std::string>();
  auto m = persistence::load(r.h.path(), kSite, id);
  ASSERT_TRUE(m.ok());
  // This status marks a backup whose files may be in neither the before nor the after state.
  EXPECT_EQ(m->status, "rollback_required");
  ASSERT_TRUE(m->files[1].partial);
  // The second number of `partial` agrees with the size the file has on disk after the failed
  // write, so the manifest describes the file as it was left.
  EXPECT_EQ(m->files[1].partial->second, fs::file_size(r.h.path() / r.rels[1]));
  ASSERT_TRUE(m->files[0].partial) << "the undo of the first file failed too";
  // The write function works again here, and the restore accepts the recorded partial states where
  // it would refuse unknown content.
  auto restored = cr::restore(r.h.path(), kSite, id);
  ASSERT_TRUE(restored.ok()) << restored.error().to_string();
  for (std::size_t i = 0; i < 2; ++i) EXPECT_EQ(r.now(i), r.before[i]);
}

TEST(ChatRepair, LockedTargetOrCopyIsRefusedBeforeWriting) {
  Repairable r(1);
  const std::string t = token(r.h);
  // The home is repaired first, so that the restore has bytes to write and would change the file
  // if the lock did not stop it.
  auto done = cr::run(r.h.path(), kSite, t);
  ASSERT_TRUE(done.ok());
  const fs::path dir = r.backups() / *done->backup_id;
  // Takes the two sides of the restore in turn: the chat that would be written and the backup copy
  // that would be read.
  for (const fs::path& held : {r.h.path() / r.rels[0], dir / "00000.before"}) {
    int ready[2];
    ASSERT_EQ(::pipe(ready), 0);
    const pid_t child = ::fork();
    if (child == 0) {
      // A read-only descriptor is enough for an exclusive flock, so the holder does not need to be
      // a writer.
      const int fd = ::open(held.c_str(), O_RDONLY);
      ::flock(fd, LOCK_EX);
      (void)!::write(ready[1], "x", 1);
      ::pause();
      ::_exit(0);
    }
    char c;
    ASSERT_EQ(::read(ready[0], &c, 1), 1);
    auto refused = cr::restore(r.h.path(), kSite, *done->backup_id);
    ::kill(child, SIGKILL);
    ::waitpid(child, nullptr, 0);
    ASSERT_FALSE(refused.ok());
    // The loop covers both held files, so either message fits: one speaks of the chat file and the
    // other of the backup copy.
    EXPECT_THAT(refused.error().message(), ::testing::AnyOf("聊天文件正被其他程序修改，请退出 Codex 后重试。",
                                                            "备份文件正在修改，未写入聊天。"));
    EXPECT_NE(refused.error().param("backup_id"), nullptr);
    EXPECT_NE(r.now(0), r.before[0]);
  }
  // Both holders are dead and their locks gone, so the same backup restores. The refusals have not
  // used it up.
  EXPECT_TRUE(cr::restore(r.h.path(), kSite, *done->backup_id).ok());
  EXPECT_EQ(r.now(0), r.before[0]);
}

// ---- crash safety --------------------------------------------------------------

// Runs `op` in a child that dies at the `nth` time any of `steps` is reached.
// True when the child died there, false when it finished first.
bool killed_at(const std::vector<std::string>& steps, int nth, const std::function<void()>& op) {
  // The child shares the files on disk but not its memory, so the parent sees just what a dead
  // process leaves behind.
  const pid_t child = ::fork();
  if (child == 0) {
    int seen = 0;
    kovra_migrate::step_hook::Scoped hook([&](std::string_view step) {
      // `seen` counts hits over the whole list together, not per step: nth = 3 means the third
      // time any listed step is reached. _exit runs no destructors, so no rollback or clean-up
      // code gets a chance, as in a real kill.
      if (std::find(steps.begin(), steps.end(), std::string(step)) != steps.end() && ++seen == nth) ::_exit(77);
    });
    op();
    ::_exit(0);
  }
  int status = 0;
  ::waitpid(child, &status, 0);
  // Exit code 77 comes from the hook alone; an operation that ran to its end exits with 0 and
  // gives false.
  return WIFEXITED(status) && WEXITSTATUS(status) == 77;
}

// Compares the folder names as text, which picks the newest because the ids start with a time of
// fixed width. Folders without a manifest do not count, and the result is empty if none has one.
// The folder must exist, since the iterator throws otherwise.
std::string newest_backup(const fs::path& root) {
  std::string best;
  for (const auto& e : fs::directory_iterator(root)) {
    if (fs::exists(e.path() / "manifest.json") && e.path().filename().string() > best) best = e.path().filename();
  }
  return best;
}

TEST(ChatRepair, AKilledRunIsRestoredToTheBeforeBytes) {
  const std::vector<std::string> steps = {"chat_repair.prepared", "chat_repair.write.inside",
                                          "chat_repair.file_written", "chat_repair.before_commit",
                                          "chat_repair.committed"};
  // Each round kills a new run one step later, on a fresh home. The loop ends by itself when nth
  // exceeds the number of steps a whole run reaches, so it needs no change when a step is hit more
  // often.
  for (int nth = 1;; ++nth) {
    Repairable r(2);
    const std::string t = token(r.h);
    const bool died = killed_at(steps, nth, [&] { (void)cr::run(r.h.path(), kSite, t); });
    if (!died) break;
    // The dead child could not report its backup id, so it is looked up on disk, as a user would
    // have to do.
    const std::string id = newest_backup(r.backups());
    ASSERT_FALSE(id.empty()) << nth;
    auto restored = cr::restore(r.h.path(), kSite, id);
    ASSERT_TRUE(restored.ok()) << nth << ": " << restored.error().to_string();
    // The target is the before bytes wherever the run died, even after its commit.
    for (std::size_t i = 0; i < 2; ++i) EXPECT_EQ(r.now(i), r.before[i]) << "step " << nth << " file " << i;
    // Keeps the loop from running on if the run were never to finish without being killed.
    ASSERT_LT(nth, 20);
  }
}

TEST(ChatRepair, AKilledRestoreCanBeRunAgain) {
  const std::vector<std::string> steps = {"chat_repair.restore.marked", "chat_repair.write.inside",
                                          "chat_repair.restore.file_written", "chat_repair.restore.before_commit",
                                          "chat_repair.restore.committed"};
  for (int nth = 1;; ++nth) {
    Repairable r(2);
    // This run happens in the parent without a hook, so the count covers the steps of the restore
    // alone.
    auto done = cr::run(r.h.path(), kSite, token(r.h));
    ASSERT_TRUE(done.ok());
    const bool died = killed_at(steps, nth, [&] { (void)cr::restore(r.h.path(), kSite, *done->backup_id); });
    if (!died) break;
    // The second restore may meet one file already put back, one half written and one still
    // repaired, and must lead each of them to the before bytes.
    auto restored = cr::restore(r.h.path(), kSite, *done->backup_id);
    ASSERT_TRUE(restored.ok()) << nth << ": " << restored.error().to_string();
    for (std::size_t i = 0; i < 2; ++i) EXPECT_EQ(r.now(i), r.before[i]) << "step " << nth << " file " << i;
    ASSERT_LT(nth, 20);
  }
}

}  // namespace
