// The legacy repair end to end on fixture homes: scan, run and restore,
// the backup folder, the rollback after a failed apply and the refusals of
// a restore that would overwrite later work.
#include "migrate/legacy_repair/repair.h"

#include <sqlite3.h>
#include <sys/stat.h>

#include <fstream>

#include <gtest/gtest.h>

#include "core/encoding.h"
#include "legacy_home.h"
#include "migrate/db.h"
#include "migrate/step_hook.h"
#include "platform/process_source.h"
#include "support/oracles.h"
#include "support/temp_dir.h"

namespace {

namespace fs = std::filesystem;
namespace lr = kovra_migrate::legacy_repair;
namespace persistence = kovra_migrate::legacy_repair::storage::persistence;
using kovra_legacy_test::LegacyHome;
using kovra_legacy_test::target;
using kovra_migrate_test::FakeProcessSource;
using kovra_migrate_test::uuid;

// Folds success and failure into one string, so a single EXPECT_EQ checks the refusal message and
// prints "<ok>" when a call that should fail went through.
template <class T>
std::string outcome(const kovra_core::Result<T>& r) {
  return r.ok() ? "<ok>" : r.error().message();
}

// lstat reports on a symbolic link itself, not on its target. The mask keeps the nine permission
// bits, so a regular file's 0100600 becomes 0600.
mode_t mode_of(const fs::path& p) {
  struct stat st {};
  EXPECT_EQ(::lstat(p.c_str(), &st), 0) << p;
  return st.st_mode & 0777;
}

// `processes` must stay declared before `scoped`, which refers to it: members are built in this
// order and destroyed in reverse. Tests change the fake's table and running_from while it is
// installed, and the next process check sees the change.
struct Fixture : ::testing::Test {
  FakeProcessSource processes;
  kovra_platform::ScopedProcessSource scoped{processes};
  LegacyHome h;

  fs::path backups() const { return h.path() / "kovra_401_backups/kovrani"; }
  // Uses EXPECT because ASSERT cannot return from a function with a result; a failed scan is
  // recorded and the caller goes on with an empty token.
  std::string scan_token() {
    auto v = lr::scan(h.path(), target());
    EXPECT_TRUE(v.ok()) << v.error().to_string();
    return v.ok() ? v->scan_token : "";
  }
  // Reads the status from the journal on disk, not from a returned result. When the journal cannot
  // be read the error message comes back instead, so the comparison fails with the reason in view.
  std::string status_of(const std::string& id) {
    auto j = persistence::read(h.path(), "kovrani", id);
    return j.ok() ? j->second.status : j.error().message();
  }
  void expect_sound() {
    for (const char* db : {"state_5.sqlite", "sqlite/x.db"}) {
      EXPECT_EQ(kovra_migrate_test::integrity(h.path() / db), "ok") << db;
    }
  }
};

using LegacyRepair = Fixture;

TEST_F(LegacyRepair, RunThenRestoreBringsEveryByteBack) {
  const auto before = h.snapshot();
  auto view = lr::scan(h.path(), target());
  ASSERT_TRUE(view.ok()) << view.error().to_string();
  EXPECT_EQ(view->session_files, 3u);
  // Three rows in threads, one in local_thread_catalog of state_5.sqlite and one in sqlite/x.db;
  // the remote-1 row is not among them.
  EXPECT_EQ(view->catalog_rows, 5u);
  EXPECT_TRUE(view->config_change);
  EXPECT_TRUE(view->needs_repair);
  EXPECT_TRUE(view->backups.empty());
  const std::string json = view->to_json().dump();
  // The scan result is meant for display, so the key held in config.toml must not show up in it.
  EXPECT_EQ(json.find(kovra_legacy_test::kKey), std::string::npos);
  EXPECT_TRUE(json.starts_with("{\"codex_home\":")) << json;

  auto done = lr::run(h.path(), target(), view->scan_token);
  ASSERT_TRUE(done.ok()) << done.error().to_string();
  EXPECT_EQ(done->status, "completed");
  ASSERT_TRUE(done->backup_id);
  // Compared as text, so the order of the members is checked along with their values.
  EXPECT_EQ(done->to_json().dump(), "{\"status\":\"completed\",\"session_files\":3,\"catalog_rows\":5,"
                                    "\"config_change\":true,\"offsets_changed\":0,\"backup_id\":\"" +
                                        *done->backup_id + "\"}");
  expect_sound();
  for (const fs::path& s : h.sessions) {
    const std::string bytes = kovra_test::read_file(s);
    EXPECT_NE(bytes.find("\"custom\""), std::string::npos);
    // "openai", "OpenAI" and "custom" are six letters each, so the marker is replaced without
    // moving a byte after it, and the size stays the same.
    EXPECT_EQ(bytes.size(), before.at(s.string()).size());
  }
  // The three repaired rows and uuid 4, which was "custom" from the start.
  EXPECT_EQ(h.home.query("state_5.sqlite", "SELECT count(*) FROM threads WHERE model_provider='custom'"), "4");
  // The row with host_id remote-1 belongs to another host and keeps its provider.
  EXPECT_EQ(h.home.query("state_5.sqlite", "SELECT model_provider FROM threads WHERE id='" + uuid(5) + "'"), "openai");
  EXPECT_EQ(h.home.query("sqlite/x.db", "SELECT model_provider FROM local_thread_catalog"), "custom");
  auto tree = kovra_test::tomllib(kovra_test::read_file(h.path() / "config.toml"));
  ASSERT_TRUE(tree);
  // The new provider table must carry the key over, or the sessions now marked "custom" would have
  // no credentials.
  EXPECT_EQ((*tree)["model_providers"]["custom"]["experimental_bearer_token"], kovra_legacy_test::kKey);
  EXPECT_EQ(mode_of(h.path() / "config.toml"), 0600u);

  // The backup folder: private, complete, its copies sound.
  const fs::path folder = backups() / *done->backup_id;
  EXPECT_EQ(mode_of(h.path() / "kovra_401_backups"), 0700u);
  EXPECT_EQ(mode_of(backups()), 0700u);
  EXPECT_EQ(mode_of(folder), 0700u);
  // The pattern "*" keeps the whole backup folder, which holds a copy of the configuration with
  // its key, out of a git repository around the home.
  EXPECT_EQ(kovra_test::read_file(h.path() / "kovra_401_backups/.gitignore"), "*\n");
  for (const char* name : {"journal.json", "config.toml.before", "catalog-0.sqlite", "catalog-1.sqlite"}) {
    EXPECT_EQ(mode_of(folder / name), 0600u) << name;
  }
  EXPECT_EQ(kovra_test::read_file(folder / "config.toml.before"), before.at("config.toml"));
  EXPECT_EQ(kovra_legacy_test::quick_check(folder / "catalog-0.sqlite"), "ok");
  EXPECT_EQ(kovra_legacy_test::quick_check(folder / "catalog-1.sqlite"), "ok");
  // The copies are numbered with sqlite/x.db as 0 and state_5.sqlite as 1. Their dumps must match
  // the state before the run, which shows they were taken before the rows were updated.
  EXPECT_EQ(kovra_migrate_test::dump(folder / "catalog-0.sqlite"), before.at("sqlite/x.db"));
  EXPECT_EQ(kovra_migrate_test::dump(folder / "catalog-1.sqlite"), before.at("state_5.sqlite"));
  EXPECT_EQ(status_of(*done->backup_id), "completed");

  // Nothing left: a new scan plans nothing, a second run writes nothing.
  auto after = lr::scan(h.path(), target());
  ASSERT_TRUE(after.ok());
  EXPECT_FALSE(after->needs_repair);
  ASSERT_EQ(after->backups.size(), 1u);
  EXPECT_EQ(after->backups[0].status, "completed");
  auto again = lr::run(h.path(), target(), after->scan_token);
  ASSERT_TRUE(again.ok()) << again.error().to_string();
  EXPECT_EQ(again->to_json().dump(), "{\"status\":\"already_repaired\",\"session_files\":0,\"catalog_rows\":0,"
                                     "\"config_change\":false,\"offsets_changed\":0,\"backup_id\":null}");
  // Still one folder: a run with nothing to do must not leave an empty backup behind.
  EXPECT_EQ(std::distance(fs::directory_iterator(backups()), fs::directory_iterator()), 1);

  auto restored = lr::restore(h.path(), "kovrani", *done->backup_id);
  ASSERT_TRUE(restored.ok()) << restored.error().to_string();
  EXPECT_EQ(restored->status, "restored");
  EXPECT_EQ(restored->backup_id, done->backup_id);
  EXPECT_EQ(h.snapshot(), before);
  expect_sound();
  EXPECT_EQ(status_of(*done->backup_id), "restored");
  // Restoring again changes nothing, even after the files were edited.
  std::ofstream(h.sessions[0], std::ios::app) << "{}\n";
  auto twice = lr::restore(h.path(), "kovrani", *done->backup_id);
  ASSERT_TRUE(twice.ok());
  EXPECT_EQ(twice->status, "restored");
}

TEST_F(LegacyRepair, AuthFileFormAndRowsOnly) {
  // Only catalog rows, and a configuration that already holds the alias:
  // the run completes without writing config.toml.
  for (const fs::path& s : h.sessions) fs::remove(s);
  // The files are gone but their rows in the databases remain, so the run still has catalog work
  // to do.
  h.sessions.clear();
  h.home.file("config.toml", kovra_legacy_test::auth_file_config());
  h.home.file("auth.json", kovra_legacy_test::auth_json());
  // The temporary unique_ptr lives until the end of this full expression, so the raw pointer is
  // valid for the whole call to plan.
  const std::string with_alias = *lr::config::plan(kovra_legacy_test::auth_file_config(),
                                                  std::make_unique<std::string>(kovra_legacy_test::auth_json()).get(),
                                                  target());
  h.home.file("config.toml", with_alias);
  struct stat before {};
  ASSERT_EQ(::stat((h.path() / "config.toml").c_str(), &before), 0);
  auto view = lr::scan(h.path(), target());
  ASSERT_TRUE(view.ok()) << view.error().to_string();
  // The alias written above is recognised as already in place, so planning again on its own output
  // gives no change.
  EXPECT_FALSE(view->config_change);
  EXPECT_EQ(view->session_files, 0u);
  auto done = lr::run(h.path(), target(), view->scan_token);
  ASSERT_TRUE(done.ok()) << done.error().to_string();
  EXPECT_EQ(done->status, "completed");
  struct stat after {};
  ASSERT_EQ(::stat((h.path() / "config.toml").c_str(), &after), 0);
  // Replacing the file by a rename would give it a new inode, so an equal number shows that no
  // such replacement took place.
  EXPECT_EQ(before.st_ino, after.st_ino) << "config.toml was rewritten";
  // The configuration is backed up even when the run does not change it.
  EXPECT_EQ(kovra_test::read_file(backups() / *done->backup_id / "config.toml.before"), with_alias);
  auto restored = lr::restore(h.path(), "kovrani", *done->backup_id);
  ASSERT_TRUE(restored.ok()) << restored.error().to_string();
  EXPECT_EQ(kovra_test::read_file(h.path() / "config.toml"), with_alias);
}

TEST_F(LegacyRepair, NothingToRepair) {
  kovra_migrate_test::CodexHome bare;
  bare.file("config.toml", kovra_legacy_test::bearer_config());
  auto view = lr::scan(bare.path(), target());
  ASSERT_TRUE(view.ok()) << view.error().to_string();
  EXPECT_FALSE(view->needs_repair);
  // The same configuration needs a change in the full fixture. Here no session or row is left to
  // move to "custom", so the alias is not planned either.
  EXPECT_FALSE(view->config_change);
  auto done = lr::run(bare.path(), target(), view->scan_token);
  ASSERT_TRUE(done.ok());
  EXPECT_EQ(done->status, "already_repaired");
  // A run without work returns before it creates the backup folder.
  EXPECT_FALSE(fs::exists(bare.path() / "kovra_401_backups"));
}

TEST_F(LegacyRepair, RefusalsBeforeAnyChange) {
  const auto before = h.snapshot();
  const std::string token = scan_token();
  // The configuration edited after the scan.
  const std::string config = kovra_test::read_file(h.path() / "config.toml");
  kovra_test::write_file(h.path() / "config.toml", config + "# edited\n");
  EXPECT_EQ(outcome(lr::run(h.path(), target(), token)), "配置或旧对话在扫描后发生变化，请重新扫描后再修复。");
  // The old bytes are put back after each edit, so the next refusal has one cause only.
  kovra_test::write_file(h.path() / "config.toml", config);
  // A session file listed by the scan grew.
  const std::string grown = kovra_test::read_file(h.sessions[1]);
  std::ofstream(h.sessions[1], std::ios::app) << "{}\n";
  EXPECT_EQ(outcome(lr::run(h.path(), target(), token)), "配置或旧对话在扫描后发生变化，请重新扫描后再修复。");
  kovra_test::write_file(h.sessions[1], grown);
  // A row deleted after the scan: the run's own token check.
  h.home.sql("state_5.sqlite", "DELETE FROM threads WHERE id='" + uuid(3) + "'");
  // This deletion is not undone; the part below takes a new scan, whose token includes it.
  EXPECT_EQ(outcome(lr::run(h.path(), target(), token)), "配置或旧对话在扫描后发生变化，请重新扫描后再修复。");
  EXPECT_FALSE(fs::exists(h.path() / "kovra_401_backups"));
  // Codex running: the scan lists it, the run refuses with the list.
  processes.table = {{77, "codex"}};
  // A running Codex does not make the scan fail, so the user can be shown what to close. Only the
  // run turns it into an error.
  auto view = lr::scan(h.path(), target());
  ASSERT_TRUE(view.ok());
  EXPECT_EQ(view->running_processes, std::vector<std::string>{"codex (PID 77)"});
  auto running = lr::run(h.path(), target(), view->scan_token);
  ASSERT_FALSE(running.ok());
  EXPECT_EQ(running.error().code(), kovra_core::ErrorCode::CodexRunning);
  EXPECT_EQ(running.error().params().at("processes"), kovra_core::json::Json::array({"codex (PID 77)"}));
  // Emptied so that the refusals below cannot come from the process check.
  processes.table.clear();
  // Other sites and homes.
  EXPECT_EQ(outcome(lr::scan(h.path(), target("other"))), "未知助手版本，无法确定修复备份归属。");
  auto missing = lr::scan(h.path() / "missing", target());
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().code(), kovra_core::ErrorCode::Io);
  // The id is refused for its form, with its own message, not as a backup that was not found.
  EXPECT_EQ(outcome(lr::restore(h.path(), "kovrani", "no_such")), "修复备份编号无效。");
}

TEST_F(LegacyRepair, SecondRunMeanwhileIsRefusedByTheLock) {
  const std::string token = scan_token();
  std::optional<kovra_core::Result<lr::LegacyRepairResult>> inner;
  kovra_migrate::step_hook::Scoped hook([&](std::string_view step) {
    // The inner run starts on the same thread while the outer one is at work, so the lock has to
    // refuse a second holder within one process too. `inner` stays set after the first call, which
    // keeps the hook from starting another.
    if (step == "legacy_repair.prepared" && !inner) inner = lr::run(h.path(), target(), token);
  });
  auto outer = lr::run(h.path(), target(), token);
  ASSERT_TRUE(outer.ok()) << outer.error().to_string();
  ASSERT_TRUE(inner);
  EXPECT_EQ(outcome(*inner), "另一个旧对话修复操作正在运行，请等待完成。");
  // The restore needs the same lock, so its success shows that the outer run released it and that
  // the refused run did no harm to it.
  EXPECT_EQ(outcome(lr::restore(h.path(), "kovrani", *outer->backup_id)), "<ok>");
}

// A row deleted while the run works fails at the apply's second token check
// (during the backup) or at its UPDATE (after that check); either way the
// rollback leaves every byte as before.
TEST_F(LegacyRepair, RowDeletedMidRunIsRolledBack) {
  struct Case {
    const char* step;
    const char* message;
  } cases[] = {
      {"legacy_repair.prepared", "配置或会话在备份时发生变化，请重新扫描。"},
      {"legacy_repair.catalog_copied", "配置或会话在备份时发生变化，请重新扫描。"},
      {"legacy_repair.checked", "索引在扫描后发生变化，已停止并准备恢复。"},
  };
  // Each case gets a home of its own, since the deleted row would otherwise be missing from the
  // next case's scan.
  for (const Case& c : cases) {
    LegacyHome home;
    const auto before = home.snapshot();
    auto view = lr::scan(home.path(), target());
    ASSERT_TRUE(view.ok());
    bool deleted = false;
    kovra_migrate::step_hook::Scoped hook([&](std::string_view step) {
      // catalog_copied is reached once for each of the two databases; the flag limits the deletion
      // to the first time.
      if (step == c.step && !deleted) {
        deleted = true;
        home.home.sql("state_5.sqlite", "DELETE FROM threads WHERE id='" + uuid(3) + "'");
      }
    });
    auto run = lr::run(home.path(), target(), view->scan_token);
    ASSERT_FALSE(run.ok()) << c.step;
    EXPECT_EQ(run.error().message(), c.message) << c.step;
    // False means the rollback went through and the user has nothing left to do. The backup id is
    // reported all the same.
    EXPECT_EQ(run.error().params().at("recovery_required"), false) << c.step;
    const std::string id = run.error().params().at("backup_id").get<std::string>();
    auto snapshot = home.snapshot();
    // The deleted row stays deleted; everything else is as before.
    EXPECT_EQ(snapshot.at("config.toml"), before.at("config.toml"));
    for (const fs::path& s : home.sessions) EXPECT_EQ(snapshot.at(s.string()), before.at(s.string())) << c.step;
    EXPECT_EQ(snapshot.at("sqlite/x.db"), before.at("sqlite/x.db")) << c.step;
    // Only uuid 4, which never needed a repair: a row left over from the undone run would raise
    // the count.
    EXPECT_EQ(home.home.query("state_5.sqlite", "SELECT count(*) FROM threads WHERE model_provider='custom'"), "1");
    auto j = persistence::read(home.path(), "kovrani", id);
    ASSERT_TRUE(j.ok());
    // A successful rollback ends in the same journal status as a restore asked for by the user.
    EXPECT_EQ(j->second.status, "restored");
  }
}

TEST_F(LegacyRepair, GrownSessionFileIsRolledBack) {
  const auto before = h.snapshot();
  const std::string token = scan_token();
  bool grown = false;
  kovra_migrate::step_hook::Scoped hook([&](std::string_view step) {
    // Waits until one file has been patched, so the run fails with work already done and the
    // rollback has something to undo.
    if (step == "legacy_repair.file_patched" && !grown) {
      grown = true;
      std::ofstream(h.sessions[1], std::ios::app) << "{}\n";
    }
  });
  auto run = lr::run(h.path(), target(), token);
  ASSERT_FALSE(run.ok());
  EXPECT_EQ(run.error().message(), "会话在扫描或修复后发生变化，未覆盖会话内容。");
  EXPECT_EQ(run.error().params().at("recovery_required"), false);
  // sessions[1] is not compared with `before`, because the line added by the hook must survive the
  // rollback.
  EXPECT_EQ(kovra_test::read_file(h.sessions[0]), before.at(h.sessions[0].string()));
  EXPECT_EQ(kovra_test::read_file(h.path() / "config.toml"), before.at("config.toml"));
  EXPECT_EQ(h.home.query("state_5.sqlite", "SELECT count(*) FROM threads WHERE model_provider='custom'"), "1");
}

TEST_F(LegacyRepair, CodexStartedMidRunNeedsALaterRestore) {
  const auto before = h.snapshot();
  const std::string token = scan_token();
  kovra_migrate::step_hook::Scoped hook([&](std::string_view step) {
    // Process checks from number running_from on see a running Codex. If 3 checks have been made,
    // the value becomes 4, so the very next one fails, right after a database was committed.
    if (step == "legacy_repair.catalog_committed" && !processes.running_from) processes.running_from = processes.calls + 1;
  });
  auto run = lr::run(h.path(), target(), token);
  ASSERT_FALSE(run.ok());
  EXPECT_EQ(run.error().code(), kovra_core::ErrorCode::CodexRunning);
  // The rollback needs Codex closed as well, so it cannot finish here. The error says that
  // recovery is still due and the journal keeps rollback_failed.
  EXPECT_EQ(run.error().params().at("recovery_required"), true);
  EXPECT_TRUE(run.error().params().contains("processes"));
  const std::string id = run.error().params().at("backup_id").get<std::string>();
  EXPECT_EQ(status_of(id), "rollback_failed");
  // Codex still runs: the restore refuses; once it is closed, it completes.
  EXPECT_EQ(outcome(lr::restore(h.path(), "kovrani", id)),
            "请先保存工作并完全退出 Codex，再执行旧对话修复或恢复。不会强制结束进程。");
  // The hook is still installed but waits for a step of the repair; the restore reports its own
  // step names, so Codex does not start again here.
  processes.running_from.reset();
  // A backup marked rollback_failed can still be restored, and this brings back what the rollback
  // could not.
  auto restored = lr::restore(h.path(), "kovrani", id);
  ASSERT_TRUE(restored.ok()) << restored.error().to_string();
  EXPECT_EQ(h.snapshot(), before);
  expect_sound();
}

TEST_F(LegacyRepair, RestoreStopsBetweenDatabasesAndFinishesLater) {
  const auto before = h.snapshot();
  auto done = lr::run(h.path(), target(), scan_token());
  ASSERT_TRUE(done.ok());
  {
    // The inner block removes the hook before the second restore. It would otherwise find
    // running_from empty after the reset and stop that restore as well.
    kovra_migrate::step_hook::Scoped hook([&](std::string_view step) {
      if (step == "legacy_repair.restore.catalog_committed" && !processes.running_from) {
        processes.running_from = processes.calls + 1;
      }
    });
    auto stopped = lr::restore(h.path(), "kovrani", *done->backup_id);
    ASSERT_FALSE(stopped.ok());
    EXPECT_EQ(stopped.error().code(), kovra_core::ErrorCode::CodexRunning);
  }
  // The first database is already back at its old value when the restore stops.
  EXPECT_EQ(h.home.query("sqlite/x.db", "SELECT model_provider FROM local_thread_catalog"), "OpenAI");
  // The status changes to "restored" only once everything is back, so an interrupted restore can
  // simply be called again.
  EXPECT_EQ(status_of(*done->backup_id), "completed");
  processes.running_from.reset();
  auto restored = lr::restore(h.path(), "kovrani", *done->backup_id);
  ASSERT_TRUE(restored.ok()) << restored.error().to_string();
  EXPECT_EQ(h.snapshot(), before);
}

TEST_F(LegacyRepair, RestoreNeverOverwritesLaterWork) {
  auto done = lr::run(h.path(), target(), scan_token());
  ASSERT_TRUE(done.ok());
  const std::string id = *done->backup_id;
  // The state after the repair, against which the refused restores are measured.
  const auto repaired = h.snapshot();

  // config.toml edited since the repair: nothing at all is changed.
  const std::string config = kovra_test::read_file(h.path() / "config.toml");
  kovra_test::write_file(h.path() / "config.toml", config + "# mine\n");
  EXPECT_EQ(outcome(lr::restore(h.path(), "kovrani", id)),
            "配置在修复后已被修改，未覆盖用户配置。请保留备份并人工确认。");
  kovra_test::write_file(h.path() / "config.toml", config);
  // A row moved to a third provider: refused before any change.
  h.home.sql("state_5.sqlite", "UPDATE threads SET model_provider='elsewhere' WHERE id='" + uuid(2) + "'");
  EXPECT_EQ(outcome(lr::restore(h.path(), "kovrani", id)), "会话索引在修复后发生变化，未覆盖用户修改。");
  // sqlite/x.db is restored before state_5.sqlite, where the conflict lies. Finding it untouched
  // shows that all databases are checked before the first one is written.
  EXPECT_EQ(h.snapshot().at("sqlite/x.db"), repaired.at("sqlite/x.db"));
  EXPECT_EQ(kovra_test::read_file(h.sessions[0]), repaired.at(h.sessions[0].string()));
  // A session continued with another first line: refused.
  h.home.sql("state_5.sqlite", "UPDATE threads SET model_provider='custom' WHERE id='" + uuid(2) + "'");
  const std::string session = kovra_test::read_file(h.sessions[2]);
  // The original text is still complete further down, but the first line, which holds the provider
  // marker, is now another one.
  kovra_test::write_file(h.sessions[2], "{}\n" + session);
  EXPECT_EQ(outcome(lr::restore(h.path(), "kovrani", id)), "会话在扫描或修复后发生变化，未覆盖会话内容。");
  kovra_test::write_file(h.sessions[2], session);
  // A deleted row and a row already back at its old value are accepted.
  h.home.sql("state_5.sqlite", "DELETE FROM threads WHERE id='" + uuid(1) + "';"
                               "UPDATE threads SET model_provider='OpenAI' WHERE id='" + uuid(2) + "'");
  auto restored = lr::restore(h.path(), "kovrani", id);
  ASSERT_TRUE(restored.ok()) << restored.error().to_string();
  // The remaining row still goes back, so the two exceptions do not cut the restore short.
  EXPECT_EQ(h.home.query("state_5.sqlite", "SELECT model_provider FROM threads WHERE id='" + uuid(3) + "'"), "openai");
  expect_sound();
}

TEST_F(LegacyRepair, JournalOfAnotherSiteOrHomeIsRefused) {
  auto done = lr::run(h.path(), target(), scan_token());
  ASSERT_TRUE(done.ok());
  // No backup with this id exists under the other site yet; the copy below creates one.
  EXPECT_FALSE(lr::restore(h.path(), "tikovra", *done->backup_id).ok());
  // The folder copied under the other site is not accepted there.
  const fs::path other = h.path() / "kovra_401_backups/tikovra" / *done->backup_id;
  // Only the parent is created here; fs::copy makes the folder named after the id.
  fs::create_directories(other.parent_path());
  fs::copy(backups() / *done->backup_id, other, fs::copy_options::recursive);
  EXPECT_EQ(outcome(lr::restore(h.path(), "tikovra", *done->backup_id)), "修复备份与当前助手或 Codex 数据目录不匹配。");
  // The list leaves out a backup that belongs to another site and does not fail because of it.
  EXPECT_TRUE(persistence::list_backups(h.path(), "tikovra")->empty());
  // A journal edited to reach beyond the provider marker is refused before
  // anything is written.
  const fs::path journal = backups() / *done->backup_id / "journal.json";
  std::string text = kovra_test::read_file(journal);
  const std::size_t at = text.find("\"sessions/");
  ASSERT_NE(at, std::string::npos);
  // The 10 characters are the quote, the eight letters of "sessions" and the slash. A path
  // sessions/a.jsonl would become sessions/../a.jsonl, which leaves the sessions folder.
  text.replace(at, 10, "\"sessions/../");
  kovra_test::write_file(journal, text);
  EXPECT_EQ(outcome(lr::restore(h.path(), "kovrani", *done->backup_id)), "修复目标路径无效。");
}

}  // namespace

namespace {

// A catalogue that stays locked while the backup copies it: the copy gives
// up with the database message instead of holding the repair lock for good,
// before any live file changed, and the prepared backup still restores.
TEST_F(LegacyRepair, CatalogueCopyGivesUpOnALockThatStays) {
  // Shortens the wait for a locked database to 100 ms for this test, so the copy gives up quickly.
  kovra_migrate::db::ScopedBusyTimeout soon(std::chrono::milliseconds(100));
  const auto before = h.snapshot();
  const std::string token = scan_token();
  sqlite3* holder = nullptr;
  kovra_migrate::step_hook::Scoped hook([&](std::string_view step) {
    // `holder` also serves as the flag that the lock was taken, so a second pass through this step
    // would not open another connection.
    if (step == "legacy_repair.config_before" && holder == nullptr) {
      ASSERT_EQ(sqlite3_open((h.path() / "state_5.sqlite").c_str(), &holder), SQLITE_OK);
      // EXCLUSIVE takes the lock at once, not at the first write. Outside WAL mode it keeps other
      // connections from reading too, which is what stops the copy.
      ASSERT_EQ(sqlite3_exec(holder, "BEGIN EXCLUSIVE", nullptr, nullptr, nullptr), SQLITE_OK);
    }
  });
  auto run = lr::run(h.path(), target(), token);
  // An ASSERT inside the hook only leaves the hook, so this check makes sure that the database was
  // opened at all.
  ASSERT_NE(holder, nullptr);
  // Released before the assertions that can end the test early, and because snapshot() has to read
  // this database.
  sqlite3_exec(holder, "ROLLBACK", nullptr, nullptr, nullptr);
  sqlite3_close(holder);
  ASSERT_FALSE(run.ok());
  EXPECT_EQ(run.error().code(), kovra_core::ErrorCode::Io);
  EXPECT_EQ(run.error().message(), "无法读取或更新 Codex 本地索引，请退出 Codex 后重新扫描。");
  // No backup id, unlike the errors from a failed apply: the run stopped while still copying, so
  // there was nothing to roll back.
  EXPECT_FALSE(run.error().params().contains("backup_id"));
  EXPECT_EQ(h.snapshot(), before);
  auto list = persistence::list_backups(h.path(), "kovrani");
  ASSERT_TRUE(list.ok());
  ASSERT_EQ(list->size(), 1u);
  EXPECT_EQ((*list)[0].status, "prepared");
  // A backup that got no further than "prepared" restores successfully although there is nothing
  // to undo and a catalog copy was not completed.
  auto restored = lr::restore(h.path(), "kovrani", (*list)[0].id);
  ASSERT_TRUE(restored.ok()) << restored.error().to_string();
  EXPECT_EQ(h.snapshot(), before);
}

}  // namespace
