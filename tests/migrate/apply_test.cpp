// The provider migration's apply and restore on Codex homes built here:
// what they write, what makes them stop, the automatic restore, and what a
// crash at each journalled step leaves for the user's restore.
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <sqlite3.h>

#include <gtest/gtest.h>

#include <fstream>
#include <functional>
#include <map>

#include "codex_home.h"
#include "core/atomic.h"
#include "core/encoding.h"
#include "migrate/db.h"
#include "migrate/engine.h"
#include "migrate/running.h"
#include "migrate/step_hook.h"
#include "support/subprocess.h"

namespace {

namespace fs = std::filesystem;
namespace plan = kovra_migrate::transaction::plan;
namespace persistence = kovra_migrate::transaction::persistence;
using kovra_core::ErrorCode;
using kovra_migrate_test::CodexHome;
using kovra_migrate_test::FakeProcessSource;
using kovra_migrate_test::meta_line;
using kovra_migrate_test::rollout_name;
using kovra_migrate_test::uuid;
using kovra_test::read_file;

// Five bytes longer than "openai", so a first line moved from that provider grows by 5 and the
// offsets behind it shift by 5.
constexpr const char* kTarget = "kovra-relay";
const std::string kDir = "sessions/2025/03/01/";

// Relative to the home, so the same string serves as file name, as key in a snapshot and as the
// path stored in the threads row.
std::string rel(const std::string& id) { return kDir + rollout_name(id); }

// Lets each guard check through, for tests where a running Codex plays no part. Tests about
// running processes pass the real transaction::guard instead.
const persistence::Guard kPass = [] { return kovra_core::ok(); };

// Three conversations in three session files (one archived, one without a
// provider member), their rows in a state database, and T1's history.
struct Fixture {
  // The guards see no Codex unless a test says otherwise: other tests run the
  // real Codex CLI beside this one.
  FakeProcessSource no_codex;
  // Declared after no_codex, so it is destroyed first and the process source it refers to outlives
  // it.
  kovra_platform::ScopedProcessSource no_codex_scope{no_codex};
  CodexHome home;
  // Byte length of conversation 1's first line including its newline, which is also the offset
  // where its first turn starts.
  std::int64_t L = 0;

  Fixture() {
    home.file("config.toml", "model_provider = \"kovra-relay\"\n");
    const std::string l1 = meta_line(uuid(1), "openai");
    L = static_cast<std::int64_t>(l1.size());
    home.session(uuid(1), {l1, "{\"turn\":1}\n", "{\"turn\":2}\n"});
    // This provider is an explicit null, and the next file has no provider member at all. Both
    // have to move to the target, and the restore has to bring back each form as it was.
    home.file(rel(uuid(2)),
              R"({"type":"session_meta","payload":{"id":")" + uuid(2) + R"(","model_provider":null}})" "\n{}\n");
    home.file("archived_sessions/" + rollout_name(uuid(3)),
              "{\"type\":\"session_meta\",\"payload\":{\"id\":\"" + uuid(3) + "\"}}\n");
    home.state_db();
    // Gives four provider cells to change: three in threads, holding 'openai', NULL and 'old', and
    // one in local_thread_catalog.
    home.sql("state_5.sqlite",
             "INSERT INTO threads VALUES ('" + uuid(1) + "','" + rel(uuid(1)) + "','openai',NULL,NULL,'local');"
             "INSERT INTO threads VALUES ('" + uuid(2) + "',NULL,NULL,NULL,NULL,'');"
             "INSERT INTO threads VALUES ('" + uuid(3) + "',NULL,'old',NULL,NULL,'local');"
             "INSERT INTO local_thread_catalog VALUES ('" + uuid(1) + "','openai','local');");
    home.history_db();
    const std::string l = std::to_string(L);
    const std::string l20 = std::to_string(L + 20);
    // Four offsets lie behind the first line: the end of turn a, the start and end of turn b, and
    // the projection's position. The 0 where turn a starts is the file start and must not move.
    // With the provider cells this makes the 8 cells that a full restore counts.
    home.sql("thread_history_1.sqlite",
             "INSERT INTO thread_turns VALUES ('" + uuid(1) + "','a',0,0,1," + l + ");"
             "INSERT INTO thread_turns VALUES ('" + uuid(1) + "','b',1," + l + ",2," + l20 + ");"
             "INSERT INTO thread_history_projection_state VALUES ('" + uuid(1) + "'," + l20 + ",2);");
  }

  kovra_migrate::MigrateOptions options(bool dry_run = false) const {
    return {home.path(), kTarget, true, dry_run};
  }
  // Throws instead of asserting, because a fatal gtest assertion cannot be used in a function that
  // returns a value. The test then fails with the error text.
  plan::Plan build() const {
    auto p = plan::build(options());
    if (!p.ok()) throw std::runtime_error(p.error().to_string());
    return std::move(p).value();
  }
  fs::path own() const { return home / "provider_migration_backups" / "kovrani"; }
  // The only backup's identifier.
  std::string backup_id() const {
    // With no backup or several, the result is a text such as "<0 backups>", which matches no real
    // identifier and shows the cause in the failure message. The error code keeps a missing folder
    // from throwing; it simply yields no entries.
    std::vector<std::string> ids;
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(own(), ec)) ids.push_back(e.path().filename().string());
    return ids.size() == 1 ? ids[0] : "<" + std::to_string(ids.size()) + " backups>";
  }
  // Read by Python and not by the program's own reader, so a journal only the program understands
  // would be noticed. On failure the result is Python's error text in angle brackets, which equals
  // no status; otherwise the newline added by print is cut off.
  std::string status() const {
    const auto r = kovra_test::run_process(
        {"/usr/bin/python3", "-c", "import json,sys\nprint(json.load(open(sys.argv[1]))['status'])",
         (own() / backup_id() / "meta.json").string()});
    return r.out.empty() ? "<" + r.err + ">" : r.out.substr(0, r.out.size() - 1);
  }
};

// Every file of the home but the backups and the lock: session files as
// bytes, databases as their .dump.
std::map<std::string, std::string> snapshot(const CodexHome& home) {
  std::map<std::string, std::string> out;
  for (auto it = fs::recursive_directory_iterator(home.path()); it != fs::recursive_directory_iterator(); ++it) {
    const std::string name = fs::relative(it->path(), home.path()).string();
    if (name == "provider_migration_backups") {
      // Keeps the iterator out of the backup folder; skipping the entry alone would still walk its
      // files.
      it.disable_recursion_pending();
      continue;
    }
    if (!it->is_regular_file() || name == ".kovra-401-repair.lock") continue;
    // A dump compares schema and rows. Two databases with equal content can differ in their page
    // bytes, so a byte comparison would fail after a correct restore.
    out[name] = it->path().extension() == ".sqlite" ? kovra_migrate_test::dump(it->path()) : read_file(it->path());
  }
  return out;
}

// Runs SQLite's integrity check on the home's two databases and on each copy in the backups. If no
// backup folder exists, the error code turns the second loop into an empty one.
void expect_sound(const Fixture& f) {
  for (const char* db : {"state_5.sqlite", "thread_history_1.sqlite"}) {
    EXPECT_EQ(kovra_migrate_test::integrity(f.home / db), "ok") << db;
  }
  std::error_code ec;
  for (const auto& e : fs::recursive_directory_iterator(f.own(), ec)) {
    if (e.path().extension() == ".sqlite") {
      EXPECT_EQ(kovra_migrate_test::integrity(e.path()), "ok") << e.path();
    }
  }
}

// Works on a full path, so it can read the copies in a backup folder. Trailing newlines go, which
// lets a single value be compared directly.
std::string query_file(const fs::path& db, const std::string& select) {
  std::string out = kovra_test::run_process({"/usr/bin/sqlite3", db.string(), select}).out;
  while (!out.empty() && out.back() == '\n') out.pop_back();
  return out;
}

// lstat looks at the entry itself, not at the target of a link. The mask drops the file type and
// keeps the permission and special bits; a missing file gives 0.
mode_t mode_of(const fs::path& p) {
  struct stat st {};
  ::lstat(p.c_str(), &st);
  return st.st_mode & 07777;
}

TEST(MigrationApply, MovesEverythingAndTheRestoreBringsBackTheBytes) {
  Fixture f;
  const auto before = snapshot(f.home);
  const plan::Plan p = f.build();
  auto report = persistence::apply(p, kPass);
  ASSERT_TRUE(report.ok()) << report.error().to_string();
  // Three threads rows and one catalog row; the offsets are counted separately.
  EXPECT_EQ(report->sqlite_rows_updated, 4u);
  EXPECT_EQ(report->offsets_adjusted, 4u);
  EXPECT_EQ(report->jsonl_files_rewritten, 3u);
  ASSERT_TRUE(report->backup_id);
  EXPECT_EQ(*report->backup_id, f.backup_id());
  EXPECT_EQ(*report->backup_dir, f.own() / *report->backup_id);
  EXPECT_EQ(f.status(), "completed");
  expect_sound(f);

  // Files and rows moved, offsets shifted with the first line.
  EXPECT_EQ(read_file(f.home / rel(uuid(1))), meta_line(uuid(1), kTarget) + "{\"turn\":1}\n{\"turn\":2}\n");
  EXPECT_EQ(f.home.query("state_5.sqlite", "SELECT count(*) FROM threads WHERE model_provider='kovra-relay'"), "3");
  EXPECT_EQ(f.home.query("thread_history_1.sqlite",
                         "SELECT group_concat(rollout_byte_offset||'-'||rollout_end_byte_offset) FROM thread_turns"),
            "0-" + std::to_string(f.L + 5) + "," + std::to_string(f.L + 5) + "-" + std::to_string(f.L + 25));
  // One private copy per touched database, numbered in path order.
  const fs::path dir = *report->backup_dir;
  // The copies and the journal hold conversation data, so the folder is open to its owner only and
  // the files carry no group or other bits either.
  EXPECT_EQ(mode_of(dir), 0700);
  EXPECT_EQ(mode_of(dir / "meta.json"), 0600);
  EXPECT_EQ(mode_of(dir / "database-0.sqlite"), 0600);
  EXPECT_EQ(query_file(dir / "database-0.sqlite", "SELECT count(*) FROM threads"), "3");
  EXPECT_EQ(query_file(dir / "database-1.sqlite", "SELECT count(*) FROM thread_turns"), "2");
  EXPECT_FALSE(fs::exists(dir / "database-2.sqlite"));
  EXPECT_EQ(read_file(f.home / "provider_migration_backups" / ".gitignore"), "*\n");
  // Python reads the journal and its plan.
  const auto py = kovra_test::run_process(
      {"/usr/bin/python3", "-c",
       "import json,sys\nj=json.load(open(sys.argv[1]))\nprint(j['format_version'],len(j['plan']['files']),"
       "j['plan']['cells'][0]['key'][0][0])",
       (dir / "meta.json").string()});
  // Format version 4, three files, and "id" as the first key column of the first cell.
  EXPECT_EQ(py.out, "4 3 id\n") << py.err;

  // This entry point takes the backup folder and no guard, while persistence::restore takes an
  // identifier and a guard.
  auto restored = kovra_migrate::restore_in(f.home.path(), dir);
  ASSERT_TRUE(restored.ok()) << restored.error().to_string();
  EXPECT_EQ(restored->count, 11u);  // 8 cells and 3 files
  EXPECT_EQ(snapshot(f.home), before);
  EXPECT_EQ(f.status(), "restored");
  expect_sound(f);
  // A second restore must be harmless: it finds each value already back, counts 0 and leaves the
  // home as it is.
  auto again = kovra_migrate::restore_in(f.home.path(), dir);
  ASSERT_TRUE(again.ok());
  EXPECT_EQ(again->count, 0u);
  EXPECT_EQ(snapshot(f.home), before);
}

TEST(MigrationApply, AnEmptyPlanMakesNoBackup) {
  CodexHome home;
  // The only session already names the target provider, so the plan has nothing to change.
  home.session(uuid(1), {meta_line(uuid(1), kTarget)});
  auto p = plan::build({home.path(), kTarget, true, false});
  ASSERT_TRUE(p.ok());
  int guards = 0;
  auto report = persistence::apply(*p, [&] {
    ++guards;
    return kovra_core::ok();
  });
  ASSERT_TRUE(report.ok());
  EXPECT_FALSE(report->backup_dir);
  // With nothing to write, apply returns before it consults the guard even once.
  EXPECT_EQ(guards, 0);
  EXPECT_FALSE(fs::exists(home / "provider_migration_backups"));
}

TEST(MigrationApply, ChangesSinceThePreviewStopItBeforeAnyWrite) {
  struct Case {
    std::string name;
    // Runs between build and apply, in the place of a user or Codex touching the home after the
    // preview.
    std::function<void(Fixture&)> change;
    std::string message;
  };
  // Each case breaks a different part of what the plan recorded: the config's content or
  // existence, a file's size, its body, a provider row, or the set of history turns. The message
  // tells which check stopped the apply.
  const std::vector<Case> cases = {
      {"config written", [](Fixture& f) { f.home.file("config.toml", "x = 1\n"); },
       "当前配置在预览后发生变化，请重新确认迁移目标。"},
      {"config removed", [](Fixture& f) { fs::remove(f.home / "config.toml"); },
       "当前配置在预览后发生变化，请重新确认迁移目标。"},
      {"session grew", [](Fixture& f) { std::ofstream(f.home / rel(uuid(1)), std::ios::app) << "{}\n"; },
       "聊天正文在预览或迁移后被改写，未覆盖聊天记录。"},
      {"body rewritten",
       [](Fixture& f) {
         std::string bytes = read_file(f.home / rel(uuid(2)));
         // Swaps "{}\n" for "[]\n", both 3 bytes, so the file keeps its size and only a check of
         // the content can notice the change.
         bytes.replace(bytes.size() - 3, 3, "[]\n");
         f.home.file(rel(uuid(2)), bytes);
       },
       "聊天正文在预览或迁移后被改写，未覆盖聊天记录。"},
      {"row deleted", [](Fixture& f) { f.home.sql("state_5.sqlite", "DELETE FROM threads WHERE model_provider='old'"); },
       "索引在迁移预览后或恢复前发生变化，未覆盖用户数据。"},
      {"turn added",
       [](Fixture& f) {
         f.home.sql("thread_history_1.sqlite", "INSERT INTO thread_turns VALUES ('" + uuid(1) + "','c',2,9000,3,9100);");
       },
       "这段对话在迁移后生成了新的历史索引，未自动恢复，以保护后续聊天。请保留备份。"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Fixture f;
    const plan::Plan p = f.build();
    c.change(f);
    // Taken after the change: a refused apply has to leave the user's newer state alone, not bring
    // back the older one.
    const auto changed = snapshot(f.home);
    auto r = persistence::apply(p, kPass);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().message(), c.message);
    // No backup was made, so the error must not offer one for recovery.
    EXPECT_EQ(r.error().param("backup_id"), nullptr);
    EXPECT_FALSE(fs::exists(f.home / "provider_migration_backups"));
    EXPECT_EQ(snapshot(f.home), changed);
  }
}

// Fails every rename of the atomic writer while `left` is above zero.
struct FailingRenames : kovra_core::atomic::FsOps {
  // Counts the rename calls that still fail; each failure uses up one, and later calls reach the
  // real rename.
  int left = 0;
  int rename(const char* from, const char* to) override {
    if (left > 0) {
      --left;
      errno = EIO;
      return -1;
    }
    return FsOps::rename(from, to);
  }
  // The writer's pauses between retries are skipped, which keeps the test fast.
  void sleep_for(std::chrono::milliseconds) override {}
};

TEST(MigrationApply, AFailedWorkIsRestoredAutomatically) {
  Fixture f;
  const auto before = snapshot(f.home);
  const plan::Plan p = f.build();
  // The status save after the last commit fails, every retry of it.
  FailingRenames ops;
  kovra_core::atomic::ScopedFsOps scoped_ops(ops);
  kovra_migrate::step_hook::Scoped hook([&](std::string_view step) {
    // Five has to match the writer's number of attempts. With fewer the final save would succeed
    // on a retry; with more the leftover failures would hit the journal saves of the automatic
    // restore, which must work for the status to become "restored".
    if (step == "migrate.before_final_save") ops.left = 5;
  });
  auto r = persistence::apply(p, kPass);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().code(), ErrorCode::Io);
  ASSERT_NE(r.error().param("backup_id"), nullptr);
  // The backup identifier is reported although the home is already back; false tells the caller
  // that nothing is left to restore.
  EXPECT_EQ(*r.error().param("recovery_required"), false);
  EXPECT_EQ(snapshot(f.home), before);
  EXPECT_EQ(f.status(), "restored");
  expect_sound(f);
}

TEST(MigrationApply, CodexStartedMidFilesLeavesRecoveryRequiredForTheRestore) {
  Fixture f;
  const auto before = snapshot(f.home);
  const plan::Plan p = f.build();
  FakeProcessSource source;
  kovra_platform::ScopedProcessSource scoped(source);
  kovra_migrate::step_hook::Scoped hook([&](std::string_view step) {
    // Codex appears once the first file is rewritten. The guard then refuses the next step and
    // also the automatic restore, because writing beside a running Codex could damage its data.
    // That is why this failure, unlike the one above, ends with recovery_required true.
    if (step == "migrate.rewritten") source.running_from = 1;
  });
  auto r = persistence::apply(p, kovra_migrate::transaction::guard);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().code(), ErrorCode::CodexRunning);
  // The custom delimiter j is needed because the text contains a closing parenthesis followed by a
  // quote, which would end a plain raw string.
  const std::string params =
      R"j({"processes":["codex (PID 4242)"],"backup_id":")j" + f.backup_id() + R"j(","recovery_required":true})j";
  EXPECT_EQ(r.error().params().dump(), params);
  EXPECT_EQ(f.status(), "recovery_required");
  // One file moved, no database.
  EXPECT_NE(read_file(f.home / "archived_sessions" / rollout_name(uuid(3))),
            before.at("archived_sessions/" + rollout_name(uuid(3))));
  // Session files are rewritten before the databases are committed, so a stop after the first file
  // leaves the rows untouched.
  EXPECT_EQ(f.home.query("state_5.sqlite", "SELECT count(*) FROM threads WHERE model_provider='kovra-relay'"), "0");

  source.running_from.reset();
  auto restored = persistence::restore(f.home.path(), f.backup_id(), kovra_migrate::transaction::guard);
  ASSERT_TRUE(restored.ok()) << restored.error().to_string();
  // Only the one rewritten file has to go back. Everything else still holds its old value and is
  // not counted.
  EXPECT_EQ(restored->count, 1u);
  EXPECT_EQ(snapshot(f.home), before);
  EXPECT_EQ(f.status(), "restored");
}

TEST(MigrationApply, CodexStartedAfterTheLastWriteChangesNothing) {
  Fixture f;
  FakeProcessSource source;
  kovra_platform::ScopedProcessSource scoped(source);
  kovra_migrate::step_hook::Scoped hook([&](std::string_view step) {
    // At these steps all data is written and only the journal's status is left to save. Stopping
    // there would roll back finished work, so the guard is no longer consulted and both operations
    // succeed.
    if (step == "migrate.before_final_save" || step == "restore.before_final_save") source.running_from = 1;
  });
  auto r = persistence::apply(f.build(), kovra_migrate::transaction::guard);
  ASSERT_TRUE(r.ok()) << r.error().to_string();
  EXPECT_EQ(f.status(), "completed");
  // The restore checks the guard before it writes, so Codex has to be gone again; the hook brings
  // it back just before the restore's own final save.
  source.running_from.reset();
  auto restored = persistence::restore(f.home.path(), f.backup_id(), kovra_migrate::transaction::guard);
  ASSERT_TRUE(restored.ok()) << restored.error().to_string();
  EXPECT_EQ(f.status(), "restored");
}

TEST(MigrationRestore, KeepsLaterGrowthAndRefusesAContinuedConversation) {
  {
    Fixture f;
    ASSERT_TRUE(persistence::apply(f.build(), kPass).ok());
    // Text appended after the migration is no conflict: the restore puts back the first line and
    // keeps what follows it.
    std::ofstream(f.home / rel(uuid(2)), std::ios::app) << "{\"later\":1}\n";
    // A row deleted before the apply stops the apply, but one deleted after the migration does not
    // stop the restore.
    f.home.sql("state_5.sqlite", "DELETE FROM threads WHERE id='" + uuid(3) + "'");
    auto r = persistence::restore(f.home.path(), f.backup_id(), kPass);
    ASSERT_TRUE(r.ok()) << r.error().to_string();
    EXPECT_EQ(read_file(f.home / rel(uuid(2))),
              R"({"type":"session_meta","payload":{"id":")" + uuid(2) + R"(","model_provider":null}})" "\n{}\n{\"later\":1}\n");
  }
  {
    Fixture f;
    ASSERT_TRUE(persistence::apply(f.build(), kPass).ok());
    // A turn recorded after the migration has offsets that fit the longer first line and that the
    // journal does not know. Restoring the shorter line would leave them pointing at the wrong
    // bytes, so the whole restore is refused before any write.
    f.home.sql("thread_history_1.sqlite", "INSERT INTO thread_turns VALUES ('" + uuid(1) + "','c',2,900,3,950);");
    const auto continued = snapshot(f.home);
    auto r = persistence::restore(f.home.path(), f.backup_id(), kPass);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().message(), "这段对话在迁移后生成了新的历史索引，未自动恢复，以保护后续聊天。请保留备份。");
    EXPECT_EQ(snapshot(f.home), continued);
    EXPECT_EQ(f.status(), "completed");
  }
}

// A conversation deleted or archived after the migration (the session
// browser does either) is left out of the restore and named; every other one
// is put back, and the journal keeps its status until a restore finds the
// file again.
TEST(MigrationRestore, PutsBackTheOthersAndNamesAConversationGoneSince) {
  for (const bool archived : {false, true}) {
    SCOPED_TRACE(archived ? "archived" : "deleted");
    Fixture f;
    const auto before = snapshot(f.home);
    ASSERT_TRUE(persistence::apply(f.build(), kPass).ok());
    const fs::path gone = f.home / rel(uuid(2));
    const std::string moved_name = "archived_sessions/2025/03/01/" + rollout_name(uuid(2));
    // Kept while the file still exists: the archived copy must hold the migrated bytes after the
    // restore, since the restore leaves it alone.
    const std::string migrated = read_file(gone);
    if (archived) {
      fs::create_directories((f.home / moved_name).parent_path());
      fs::rename(gone, f.home / moved_name);
    } else {
      fs::remove(gone);
    }
    auto r = kovra_migrate::restore_in(f.home.path(), f.own() / f.backup_id());
    ASSERT_TRUE(r.ok()) << r.error().to_string();
    // The conversation is reported under its original path, even when the file now lies in the
    // archive.
    EXPECT_EQ(r->missing, (std::vector<kovra_migrate::MissingConversation>{{uuid(2), rel(uuid(2))}}));
    EXPECT_EQ(r->count, 10u);  // 8 cells and 2 files
    auto expected = before;
    expected.erase(rel(uuid(2)));
    if (archived) expected[moved_name] = migrated;
    EXPECT_EQ(snapshot(f.home), expected);
    // The status stays "completed" because one file is still migrated, so the backup remains
    // usable for a later restore.
    EXPECT_EQ(f.status(), "completed");
    expect_sound(f);
    if (archived) {
      // Back from the archive, the next restore finishes the job.
      fs::rename(f.home / moved_name, gone);
      auto again = kovra_migrate::restore_in(f.home.path(), f.own() / f.backup_id());
      ASSERT_TRUE(again.ok()) << again.error().to_string();
      EXPECT_TRUE(again->missing.empty());
      // The cells and the other two files went back the first time, which leaves one file to
      // count.
      EXPECT_EQ(again->count, 1u);
      EXPECT_EQ(snapshot(f.home), before);
      EXPECT_EQ(f.status(), "restored");
    }
  }
}

// Runs body in a forked child that kills itself when the named step is reached for the nth time.
// SIGKILL cannot be caught and skips destructors and cleanup, so the home is left as a crash would
// leave it. The files are shared with the parent, which inspects them afterwards. The assertions
// return only from this helper, not from the calling test.
void kill_at(const std::string& step, int nth, const std::function<void()>& body) {
  const pid_t child = ::fork();
  if (child == 0) {
    int seen = 0;
    kovra_migrate::step_hook::Scoped hook([&](std::string_view reached) {
      // seen grows only on the wanted step, because the comparison before it decides whether the
      // increment runs. With "migrate.copied" and 2 the child dies after the second copy.
      if (reached == step && ++seen == nth) ::raise(SIGKILL);
    });
    body();
    ::_exit(0);
  }
  // If the step is never reached, the child leaves through _exit(0) and the check below fails, so
  // a renamed step cannot pass unnoticed. _exit also keeps the child from destroying its copy of
  // the fixture and with it the parent's home.
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFSIGNALED(status)) << "the step was not reached";
}

TEST(MigrationCrash, TheRestoreUndoesAnApplyEndedAtAnyStep) {
  // The counts follow from the fixture: two database copies, three session files and two database
  // commits. Changing the fixture's files or databases means changing this list.
  const std::vector<std::pair<std::string, int>> points = {
      {"migrate.prepared", 1},  {"migrate.copied", 1},    {"migrate.copied", 2},
      {"migrate.rewritten", 1}, {"migrate.rewritten", 2}, {"migrate.rewritten", 3}, {"migrate.committed", 1},
      {"migrate.committed", 2}, {"migrate.before_final_save", 1}};
  for (const auto& [step, nth] : points) {
    SCOPED_TRACE(step + " #" + std::to_string(nth));
    Fixture f;
    const auto before = snapshot(f.home);
    const plan::Plan p = f.build();
    kill_at(step, nth, [&] { (void)persistence::apply(p, kPass); });
    // Holds even after both commits: "completed" is written only by the final save, so "prepared"
    // can mean anything from nothing changed to everything changed.
    EXPECT_EQ(f.status(), "prepared");
    expect_sound(f);
    // The restore cannot rely on the status, so it has to work out for each file and cell whether
    // it was changed. It also has to cope with a crash before all the database copies were made.
    auto r = persistence::restore(f.home.path(), f.backup_id(), kPass);
    ASSERT_TRUE(r.ok()) << r.error().to_string();
    EXPECT_EQ(snapshot(f.home), before);
    expect_sound(f);
    auto again = persistence::restore(f.home.path(), f.backup_id(), kPass);
    ASSERT_TRUE(again.ok());
    EXPECT_EQ(again->count, 0u);
  }
}

TEST(MigrationCrash, AnEndedRestoreIsFinishedByTheNextOne) {
  const std::vector<std::pair<std::string, int>> points = {
      {"restore.committed", 1}, {"restore.committed", 2}, {"restore.rewritten", 2},
      {"restore.before_final_save", 1}};
  for (const auto& [step, nth] : points) {
    SCOPED_TRACE(step + " #" + std::to_string(nth));
    Fixture f;
    const auto before = snapshot(f.home);
    ASSERT_TRUE(persistence::apply(f.build(), kPass).ok());
    kill_at(step, nth, [&] { (void)persistence::restore(f.home.path(), f.backup_id(), kPass); });
    // The status becomes "restored" only at the very end, so a restore cut short still looks like
    // a migration to undo and the next one can pick it up.
    EXPECT_EQ(f.status(), "completed");
    auto r = persistence::restore(f.home.path(), f.backup_id(), kPass);
    ASSERT_TRUE(r.ok()) << r.error().to_string();
    // The second restore meets a mix of values already put back and values still migrated, and
    // must accept both.
    EXPECT_EQ(snapshot(f.home), before);
    expect_sound(f);
    EXPECT_EQ(persistence::restore(f.home.path(), f.backup_id(), kPass)->count, 0u);
  }
}

// A database another program keeps locked stops the copy after five
// seconds instead of waiting on it while the caller holds its locks.
TEST(MigrationApply, ACopyOfALockedDatabaseGivesUp) {
  EXPECT_EQ(kovra_migrate::db::busy_timeout(), std::chrono::seconds(5));
  // The lock stays for good: the apply and its restore each give up after
  // the busy timeout, shortened here.
  kovra_migrate::db::ScopedBusyTimeout soon(std::chrono::milliseconds(100));
  Fixture f;
  const auto before = snapshot(f.home);
  // Declared outside the hook because the connection, and the lock with it, has to last beyond the
  // hook call until it is released below.
  sqlite3* holder = nullptr;
  kovra_migrate::step_hook::Scoped hook([&](std::string_view step) {
    // At this step the journal exists and no database is copied yet, so the lock meets the copy
    // and the error can name a backup. The plan is built before that, while the database can still
    // be read.
    if (step != "migrate.prepared") return;
    sqlite3_open((f.home / "state_5.sqlite").c_str(), &holder);
    sqlite3_exec(holder, "BEGIN EXCLUSIVE", nullptr, nullptr, nullptr);
  });
  auto r = persistence::apply(f.build(), kPass);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().code(), ErrorCode::Io);
  EXPECT_EQ(r.error().message(), "无法读取或更新 Codex 本地索引，请退出 Codex 后重新预览。");
  // The automatic restore could not read the locked database either.
  EXPECT_EQ(*r.error().param("recovery_required"), true);
  // The lock has to go before the databases are read again, by the restore and by the final
  // snapshot.
  sqlite3_exec(holder, "ROLLBACK", nullptr, nullptr, nullptr);
  sqlite3_close(holder);
  EXPECT_EQ(f.status(), "recovery_required");
  auto restored = persistence::restore(f.home.path(), f.backup_id(), kPass);
  ASSERT_TRUE(restored.ok()) << restored.error().to_string();
  // Nothing had been changed when the copy failed, so there is nothing to put back; the restore
  // still has to succeed for a journal marked "recovery_required".
  EXPECT_EQ(restored->count, 0u);
  EXPECT_EQ(snapshot(f.home), before);
}

TEST(MigrationApply, AStaleTemporaryCopyFailsOnceAndIsRemoved) {
  Fixture f;
  const plan::Plan p = f.build();
  // The same name apply uses for its temporary copy: beside the session file and with this
  // process's id. A leftover with another id would not collide.
  const fs::path stale = f.home / kDir / ("." + rollout_name(uuid(1)) + ".migration-" + std::to_string(::getpid()) + ".tmp");
  f.home.file(fs::relative(stale, f.home.path()).string(), "stale");
  auto r = persistence::apply(p, kPass);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(*r.error().param("recovery_required"), false);
  // The cleanup after the failure also removes the old copy, which is why a fresh plan can be
  // applied right afterwards.
  EXPECT_FALSE(fs::exists(stale));
  auto again = persistence::apply(f.build(), kPass);
  EXPECT_TRUE(again.ok()) << again.error().to_string();
}


// ---- Journals and the listing ---------------------------------------------

TEST(MigrationJournal, IdentifiersAreLettersDigitsAndHyphens) {
  CodexHome home;
  // One character and 100 characters are the two ends of the allowed length.
  for (const std::string& id : {persistence::new_id(), std::string("a"), std::string(100, '7')}) {
    EXPECT_TRUE(persistence::directory(home.path(), id).ok()) << id;
  }
  EXPECT_TRUE(persistence::new_id().starts_with("migration-"));
  // Zero and 101 characters lie just outside the range. The identifier becomes a folder name, so a
  // slash or dot must not pass: "../x" would lead out of the backup folder.
  for (const std::string& id : {std::string(), std::string(101, 'a'), std::string("x_y"), std::string("../x"),
                                std::string("\xC3\xA9"), std::string("a.b")}) {
    auto r = persistence::directory(home.path(), id);
    ASSERT_FALSE(r.ok()) << id;
    EXPECT_EQ(r.error().message(), "迁移备份编号无效。");
  }
}

std::string b64(const std::string& s) { return kovra_core::encoding::base64_encode(s); }

// Sets both lines and keeps delta and original_size in step with them, so a case fails for its
// content and not for a wrong length. Growing from 100 to 105 bytes gives a delta of 5. The file
// size is only ever raised, since a file cannot be shorter than its own first line.
void set_after(plan::FileChange& c, const std::string& before, const std::string& after) {
  c.before = b64(before);
  c.after = b64(after);
  c.delta = static_cast<std::int64_t>(after.size()) - static_cast<std::int64_t>(before.size());
  c.original_size = std::max<std::uint64_t>(c.original_size, before.size());
}

TEST(MigrationJournal, ValidationAcceptsOnlyWhatThisHomeAndTheRuleSetAllow) {
  Fixture f;
  // A journal built from this home's real plan. It has to pass unchanged, or the refusals below
  // would prove nothing.
  const persistence::Journal good{4, "2026-03-01T08:15:02Z", "completed", f.build()};
  ASSERT_TRUE(persistence::validate(f.home.path(), good).ok());
  const std::string id = uuid(1);
  const std::string line = meta_line(id, "openai", ",\"cwd\":\"/w\"");
  struct Case {
    std::string name;
    std::function<void(persistence::Journal&)> change;
    std::string message;  // empty: accepted
  };
  const std::string foreign = "迁移备份不属于当前助手或 Codex 数据目录。";
  // Each case changes one thing a damaged or foreign journal could contain. A restore writes what
  // the journal says, so paths, databases, tables, columns, keys and metadata are all held to what
  // a migration of this home can produce. For example, "YQ" is refused for its missing base64
  // padding, and "sessions/../../x.jsonl" for climbing out of the home.
  const std::vector<Case> cases = {
      {"status case", [](auto& j) { j.status = "Completed"; }, foreign},
      {"format 3", [](auto& j) { j.format_version = 3; }, foreign},
      {"edition", [](auto& j) { j.plan.edition = "other"; }, foreign},
      {"home", [](auto& j) { j.plan.home = j.plan.home.parent_path(); }, foreign},
      {"cwd changed",
       [&](auto& j) { set_after(j.plan.files[0], line, meta_line(id, kTarget, ",\"cwd\":\"/x\"")); },
       "备份包含服务商以外的会话元数据变更。"},
      {"members reordered",
       [&](auto& j) {
         // Accepted: the lines are compared as JSON values, so member order does not matter as
         // long as only the provider differs.
         set_after(j.plan.files[0], line,
                   "{\"payload\":{\"cwd\":\"/w\",\"model_provider\":\"kovra-relay\",\"id\":\"" + id +
                       "\"},\"type\":\"session_meta\"}\n");
       },
       ""},
      {"byte-order mark",
       [&](auto& j) { set_after(j.plan.files[0], "\xEF\xBB\xBF" + line, "\xEF\xBB\xBF" + meta_line(id, kTarget, ",\"cwd\":\"/w\"")); },
       ""},
      {"not UTF-8", [&](auto& j) { set_after(j.plan.files[0], "\xFF" + line, meta_line(id, kTarget)); },
       "备份元数据编码无效。"},
      {"not one value", [&](auto& j) { set_after(j.plan.files[0], line + line, meta_line(id, kTarget)); },
       "备份元数据无效。"},
      {"payload an array", [&](auto& j) { set_after(j.plan.files[0], "{\"payload\":[]}\n", "{\"payload\":[]}\n"); },
       "备份包含服务商以外的会话元数据变更。"},
      {"delta", [](auto& j) { j.plan.files[0].delta += 1; }, "备份中的会话元数据长度无效。"},
      {"before longer than the file", [](auto& j) { j.plan.files[0].original_size = 3; },
       "备份中的会话元数据长度无效。"},
      {"not base64", [](auto& j) { j.plan.files[0].after = "YQ"; }, "迁移备份的会话元数据无效。"},
      {"archived", [](auto& j) { j.plan.files[0].path = "archived_sessions/x.jsonl"; }, ""},
      {"extension", [](auto& j) { j.plan.files[0].path = "sessions/x.json"; }, "备份中的会话路径无效。"},
      {"other folder", [](auto& j) { j.plan.files[0].path = "logs/x.jsonl"; }, "备份中的会话路径无效。"},
      {"climbing", [](auto& j) { j.plan.files[0].path = "sessions/../../x.jsonl"; }, "迁移目标路径无效。"},
      {"remote host",
       [](auto& j) { j.plan.cells[0].key = {{"id", std::string("t")}, {"host_id", std::string("remote")}}; },
       "迁移备份的服务商主键或值无效。"},
      {"integer provider", [](auto& j) { j.plan.cells[0].after = std::int64_t{1}; }, "迁移备份的服务商主键或值无效。"},
      {"offset keyed by id",
       [](auto& j) {
         // The offset cells are the ones whose column is not model_provider. They belong to a
         // history row, so a key on "id" alone is refused.
         for (auto& c : j.plan.cells) {
           if (c.column != "model_provider") c.key = {{"id", std::int64_t{1}}};
         }
       },
       "迁移备份的偏移主键或值无效。"},
      {"title", [](auto& j) { j.plan.cells[0].column = "title"; }, "迁移备份包含不支持的索引字段。"},
      {"quoted table", [](auto& j) { j.plan.cells[0].table = "threads\" --"; }, "迁移备份包含不支持的索引字段。"},
      {"unknown database", [](auto& j) { j.plan.cells[0].db = "state_9.sqlite"; }, "备份中的数据库不属于当前 Codex。"},
      {"absolute database", [&](auto& j) { j.plan.cells[0].db = f.home / "state_5.sqlite"; },
       "备份中的数据库不属于当前 Codex。"},
      {"scope column", [](auto& j) { j.plan.offsets[0].column = "rollout_ordinal"; }, "迁移备份的历史偏移范围无效。"},
      {"scope database", [](auto& j) { j.plan.offsets[0].db = "state_5.sqlite"; }, ""},
      {"scope elsewhere", [](auto& j) { j.plan.offsets[0].db = "thread_history_9.sqlite"; },
       "迁移备份的历史偏移范围无效。"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case starts from a fresh copy, so changes do not add up.
    persistence::Journal j = good;
    // The replacement lines carry conversation 1's id, so the first file gets that conversation's
    // path. This comes before the change, because some cases set a path of their own.
    j.plan.files[0].path = rel(id);
    c.change(j);
    auto r = persistence::validate(f.home.path(), j);
    if (c.message.empty()) {
      EXPECT_TRUE(r.ok()) << r.error().to_string();
    } else {
      ASSERT_FALSE(r.ok());
      EXPECT_EQ(r.error().message(), c.message);
    }
  }
}

TEST(MigrationJournal, ReadIsStrictAndBounded) {
  Fixture f;
  const persistence::Journal j{4, "2026-03-01T08:15:02Z", "prepared", f.build()};
  const fs::path dir = *persistence::directory(f.home.path(), "m-1");
  fs::create_directories(dir);
  ASSERT_TRUE(persistence::save(dir, j).ok());
  auto back = persistence::read(f.home.path(), "m-1");
  ASSERT_TRUE(back.ok()) << back.error().to_string();
  // Saving and reading back must lose nothing, since the restore works from the journal alone.
  EXPECT_EQ(back->second, j);
  EXPECT_EQ(back->first, dir);
  const std::string text = read_file(dir / "meta.json");

  const std::string unreadable = "迁移备份无法解析。";
  // An unknown member is accepted, but a member given twice is not, as the two could disagree.
  // Cut-off text, a value that is not an object and bytes after the end are refused as well. The
  // first two cases replace what stands before "created_at" and keep the rest of a real journal.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"{\"extra\":[1],\"format_version\":4," + text.substr(text.find("\"created_at\"")), ""},
      {"{\"format_version\":4,\"format_version\":4," + text.substr(text.find("\"created_at\"")), unreadable},
      {text.substr(0, text.size() / 2), unreadable},
      {"[4]", unreadable},
      {"\"x\"", unreadable},
      {text + "x", unreadable},
  };
  for (const auto& [bytes, message] : cases) {
    SCOPED_TRACE(bytes.substr(0, 60));
    kovra_test::write_file(dir / "meta.json", bytes);
    auto r = persistence::read(f.home.path(), "m-1");
    if (message.empty()) {
      EXPECT_TRUE(r.ok()) << r.error().to_string();
    } else {
      ASSERT_FALSE(r.ok());
      EXPECT_EQ(r.error().message(), message);
    }
  }
  // The size limit is checked before reading: a journal of exactly the cap
  // is read, one byte more is refused; the cap is 128 MiB unless told.
  const std::uint64_t cap = text.size() + 4096;
  for (const std::uint64_t size : {cap, cap + 1}) {
    SCOPED_TRACE(size);
    // Spaces after a JSON value are legal, so both files hold the same valid journal and only
    // their size decides.
    kovra_test::write_file(dir / "meta.json", text + std::string(size - text.size(), ' '));
    auto r = persistence::read(f.home.path(), "m-1", cap);
    if (size == cap) {
      EXPECT_TRUE(r.ok()) << r.error().to_string();
    } else {
      ASSERT_FALSE(r.ok());
      EXPECT_EQ(r.error().message(), "迁移备份元数据过大，未自动恢复。");
    }
  }
  EXPECT_EQ(persistence::kJournalCap, 128ull * 1024 * 1024);
  // Extends the file to one byte above the cap without writing 128 MiB of data; the added range
  // reads as zeros.
  ASSERT_EQ(::truncate((dir / "meta.json").c_str(), static_cast<off_t>(persistence::kJournalCap + 1)), 0);
  auto big = persistence::read(f.home.path(), "m-1");
  ASSERT_FALSE(big.ok());
  EXPECT_EQ(big.error().message(), "迁移备份元数据过大，未自动恢复。");
  fs::remove(dir / "meta.json");
  EXPECT_EQ(persistence::read(f.home.path(), "m-1").error().code(), ErrorCode::Io);
}

TEST(MigrationJournal, TheListingShowsOwnAndOlderBackupsNewestFirst) {
  Fixture f;
  // A home that never had a backup gives an empty list, not an error.
  EXPECT_TRUE(persistence::list(f.home.path())->empty());
  const plan::Plan p = f.build();
  const auto own = [&](const std::string& id, const std::string& created, const std::string& status) {
    const fs::path dir = *persistence::directory(f.home.path(), id);
    fs::create_directories(dir);
    ASSERT_TRUE(persistence::save(dir, {4, created, status, p}).ok());
  };
  own("m-1", "2026-03-01T00:00:00Z", "completed");
  own("m-2", "2026-03-02T00:00:00Z", "restored");
  // A broken journal is left out of the listing and does not make it fail. The next one holds a
  // valid journal, but the underscore makes its folder name an invalid identifier.
  f.home.file("provider_migration_backups/kovrani/m-3/meta.json", "{");
  f.home.file("provider_migration_backups/kovrani/bad_name/meta.json", read_file(f.own() / "m-1" / "meta.json"));
  const auto older = [&](const std::string& name, const std::string& meta, bool entries) {
    f.home.file("provider_migration_backups/" + name + "/meta.json", meta);
    if (entries) f.home.file("provider_migration_backups/" + name + "/entries.jsonl", "");
  };
  // Ends inside the codex_home string, so each case completes it with its own home and date.
  // Version 2 is listed only if that home is this one and the entries file exists.
  const std::string v2 = R"({"format_version":2,"mode":"migrate","backup_entries_file":"entries.jsonl","codex_home":")";
  older("v2", v2 + f.home.path().string() + R"(","created_at":"2026-03-03T00:00:00Z"})", true);
  older("v2-other", v2 + "/tmp" + R"(","created_at":"2026-03-04T00:00:00Z"})", true);
  older("v2-no-entries", v2 + f.home.path().string() + R"(","created_at":"2026-03-05T00:00:00Z"})", false);
  older("v3", R"({"format_version":3,"target_provider":"x","created_at":"2026-03-01T00:00:00Z","x":1})", false);
  // More than 1 MiB of metadata; it carries the newest date and would come first if it were
  // listed.
  older("v3-big", R"({"format_version":3,"target_provider":"x","created_at":"2026-03-09T00:00:00Z","r":")" +
                      std::string(1024 * 1024, 'x') + "\"}",
        false);
  f.home.file("provider_migration_backups/file", "");

  auto listed = persistence::list(f.home.path());
  ASSERT_TRUE(listed.ok()) << listed.error().to_string();
  std::vector<std::string> seen;
  for (const auto& b : *listed) {
    seen.push_back(b.id + ":" + b.status + ":" + std::to_string(b.format_version) + ":" +
                   (b.restorable ? "r" : "-"));
  }
  // Only m-1 can be restored: m-2 already was, and older formats are shown but never restored from
  // here. m-1 and v3 have the same date, and m-1 comes first.
  EXPECT_EQ(seen, (std::vector<std::string>{"v2:legacy:2:-", "m-2:restored:4:-", "m-1:completed:4:r",
                                            "v3:legacy:3:-"}));

  // A link in place of the backup root fails the listing; a file in place
  // of the own root is an I/O error.
  CodexHome linked;
  fs::create_directories(linked / "elsewhere");
  // The link is refused although its target lies inside the same home.
  fs::create_directory_symlink(linked / "elsewhere", linked / "provider_migration_backups");
  EXPECT_EQ(persistence::list(linked.path()).error().message(), "迁移目标包含符号链接或目录连接，未修改聊天记录。");
  CodexHome plain;
  plain.file("provider_migration_backups/kovrani", "");
  EXPECT_EQ(persistence::list(plain.path()).error().code(), ErrorCode::Io);
}

// ---- Preview, run and restore by folder ------------------------------------

TEST(MigrationRun, ADryRunCountsWithoutLockOrWrite) {
  Fixture f;
  FakeProcessSource source;
  // Codex is shown as running and the lock is held below, yet the dry run has to succeed, since it
  // only reads.
  source.running_from = 1;
  kovra_platform::ScopedProcessSource scoped(source);
  auto held = plan::lock(f.home.path());
  ASSERT_TRUE(held.ok());
  const auto before = snapshot(f.home);
  auto r = kovra_migrate::run(f.options(true));
  ASSERT_TRUE(r.ok()) << r.error().to_string();
  EXPECT_EQ(r->sqlite_rows_updated, 4u);
  EXPECT_EQ(r->offsets_adjusted, 4u);
  EXPECT_FALSE(r->backup_dir);
  EXPECT_EQ(snapshot(f.home), before);
  auto preview = kovra_migrate::transaction::preview(f.options(true));
  ASSERT_TRUE(preview.ok());
  EXPECT_EQ(preview->running, (std::vector<std::string>{"codex (PID 4242)"}));
  EXPECT_EQ(preview->home, f.home.path());
  // Checked runs refuse: a dry run, Codex running, the lock held.
  EXPECT_EQ(kovra_migrate::transaction::run_checked(f.options(true), preview->token).error().message(),
            "预览模式不会执行迁移，请确认后再提交迁移。");
  // Both obstacles are present here, and the running Codex is reported first. Once it is gone, the
  // next call fails on the lock.
  EXPECT_EQ(kovra_migrate::run(f.options()).error().code(), ErrorCode::CodexRunning);
  source.running_from.reset();
  EXPECT_EQ(kovra_migrate::run(f.options()).error().message(), "另一个聊天修复或迁移操作正在进行，请等待完成。");
  EXPECT_EQ(snapshot(f.home), before);
}

TEST(MigrationRun, RunsOnlyThePlanThatWasPreviewed) {
  // Codex programs other tests start are not this home's.
  FakeProcessSource none;
  kovra_platform::ScopedProcessSource scoped(none);
  Fixture f;
  auto preview = kovra_migrate::transaction::preview(f.options());
  ASSERT_TRUE(preview.ok());
  EXPECT_TRUE(preview->backups.empty());
  // One more session to move makes a different plan, so the token from the preview no longer
  // matches and the checked run stops before it makes a backup.
  f.home.session(uuid(7), {meta_line(uuid(7), "openai")});
  const auto changed = snapshot(f.home);
  auto stale = kovra_migrate::transaction::run_checked(f.options(), preview->token);
  ASSERT_FALSE(stale.ok());
  EXPECT_EQ(stale.error().message(), "聊天记录或迁移选项在预览后发生变化，请重新预览再迁移。");
  EXPECT_EQ(snapshot(f.home), changed);
  EXPECT_FALSE(fs::exists(f.home / "provider_migration_backups"));

  // run takes no token: it plans from the home as it is now and so includes the new session, which
  // makes four files instead of three.
  auto ran = kovra_migrate::run(f.options());
  ASSERT_TRUE(ran.ok()) << ran.error().to_string();
  EXPECT_EQ(ran->jsonl_files_rewritten, 4u);
  auto after = kovra_migrate::transaction::preview(f.options());
  ASSERT_TRUE(after.ok());
  EXPECT_EQ(after->report.jsonl_files_rewritten, 0u);
  ASSERT_EQ(after->backups.size(), 1u);
  EXPECT_EQ(after->backups[0].id, *ran->backup_id);
  EXPECT_TRUE(after->backups[0].restorable);
  // Nothing left to do: no second backup.
  auto again = kovra_migrate::run(f.options());
  ASSERT_TRUE(again.ok());
  EXPECT_FALSE(again->backup_dir);
}

TEST(MigrationRun, RestoreTakesOnlyThisEditionsBackupFolders) {
  // Codex programs other tests start are not this home's.
  FakeProcessSource none;
  kovra_platform::ScopedProcessSource scoped(none);
  Fixture f;
  const auto before = snapshot(f.home);
  auto ran = kovra_migrate::run(f.options());
  ASSERT_TRUE(ran.ok()) << ran.error().to_string();
  // Lies beside the own backup root, where older backups are kept, so it is refused as an older
  // one whatever its journal says.
  f.home.file("provider_migration_backups/old/meta.json", "{}");
  f.home.file("provider_migration_backups/kovrani/" + *ran->backup_id + "/deeper/x", "");
  const std::string older = "请选择当前助手创建的新版迁移备份；旧版备份不会自动恢复。";
  // Only a folder directly below the own root is a backup. Anything outside that root gets the
  // message about older backups; the root itself and folders deeper than one level get the invalid
  // path message.
  const std::vector<std::pair<fs::path, std::string>> refused = {
      {f.home / "provider_migration_backups" / "old", older},
      {f.home / "sessions", older},
      {f.own(), "迁移备份路径无效。"},
      {*ran->backup_dir / "deeper", "迁移备份路径无效。"},
  };
  for (const auto& [dir, message] : refused) {
    auto r = kovra_migrate::restore_in(f.home.path(), dir);
    ASSERT_FALSE(r.ok()) << dir;
    EXPECT_EQ(r.error().code(), ErrorCode::ConfigRestoreFailed);
    EXPECT_EQ(r.error().message(), message);
  }
  // A missing folder is an I/O error and not a refusal, because its path cannot be resolved.
  EXPECT_EQ(kovra_migrate::restore_in(f.home.path(), f.own() / "missing").error().code(), ErrorCode::Io);
  {
    // The block releases the lock at its end; otherwise the restore further down would be refused
    // too.
    auto held = plan::lock(f.home.path());
    EXPECT_EQ(kovra_migrate::restore_in(f.home.path(), *ran->backup_dir).error().message(),
              "另一个聊天修复或迁移操作正在进行，请等待完成。");
  }
  // A link to the folder is resolved first.
  kovra_test::TempDir other;
  fs::create_directory_symlink(*ran->backup_dir, other.path() / "link");
  auto r = kovra_migrate::restore_in(f.home.path(), other.path() / "link");
  ASSERT_TRUE(r.ok()) << r.error().to_string();
  EXPECT_EQ(snapshot(f.home), before);
}

TEST(MigrationRun, ABackupRootThatIsALinkIsNeverRestoredFrom) {
  // Codex programs other tests start are not this home's.
  FakeProcessSource none;
  kovra_platform::ScopedProcessSource scoped(none);
  Fixture f;
  auto ran = kovra_migrate::run(f.options());
  ASSERT_TRUE(ran.ok()) << ran.error().to_string();
  kovra_test::TempDir other;
  // A rename cannot cross file systems, so both temporary folders must lie on the same one.
  fs::rename(f.own(), other.path() / "kovrani");
  // The backup can still be reached under its old path, but that path now resolves to a place
  // outside the home. The restore has to judge the resolved location and refuse, even though the
  // backup itself is intact.
  fs::create_directory_symlink(other.path() / "kovrani", f.own());
  auto r = kovra_migrate::restore_in(f.home.path(), *ran->backup_dir);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message(), "请选择当前助手创建的新版迁移备份；旧版备份不会自动恢复。");
}

}  // namespace
