// The provider migration's apply and restore on Codex homes built here:
// what they write, what makes them stop, the automatic restore, and what a
// crash at each journalled step leaves for the user's restore.
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <fstream>
#include <functional>
#include <map>

#include "codex_home.h"
#include "core/atomic.h"
#include "core/encoding.h"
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

constexpr const char* kTarget = "kovra-relay";
const std::string kDir = "sessions/2025/03/01/";

std::string rel(const std::string& id) { return kDir + rollout_name(id); }

const persistence::Guard kPass = [] { return kovra_core::ok(); };

// Three conversations in three session files (one archived, one without a
// provider member), their rows in a state database, and T1's history.
struct Fixture {
  CodexHome home;
  std::int64_t L = 0;

  Fixture() {
    home.file("config.toml", "model_provider = \"kovra-relay\"\n");
    const std::string l1 = meta_line(uuid(1), "openai");
    L = static_cast<std::int64_t>(l1.size());
    home.session(uuid(1), {l1, "{\"turn\":1}\n", "{\"turn\":2}\n"});
    home.file(rel(uuid(2)),
              R"({"type":"session_meta","payload":{"id":")" + uuid(2) + R"(","model_provider":null}})" "\n{}\n");
    home.file("archived_sessions/" + rollout_name(uuid(3)),
              "{\"type\":\"session_meta\",\"payload\":{\"id\":\"" + uuid(3) + "\"}}\n");
    home.state_db();
    home.sql("state_5.sqlite",
             "INSERT INTO threads VALUES ('" + uuid(1) + "','" + rel(uuid(1)) + "','openai',NULL,NULL,'local');"
             "INSERT INTO threads VALUES ('" + uuid(2) + "',NULL,NULL,NULL,NULL,'');"
             "INSERT INTO threads VALUES ('" + uuid(3) + "',NULL,'old',NULL,NULL,'local');"
             "INSERT INTO local_thread_catalog VALUES ('" + uuid(1) + "','openai','local');");
    home.history_db();
    const std::string l = std::to_string(L);
    const std::string l20 = std::to_string(L + 20);
    home.sql("thread_history_1.sqlite",
             "INSERT INTO thread_turns VALUES ('" + uuid(1) + "','a',0,0,1," + l + ");"
             "INSERT INTO thread_turns VALUES ('" + uuid(1) + "','b',1," + l + ",2," + l20 + ");"
             "INSERT INTO thread_history_projection_state VALUES ('" + uuid(1) + "'," + l20 + ",2);");
  }

  kovra_migrate::MigrateOptions options(bool dry_run = false) const {
    return {home.path(), kTarget, true, dry_run};
  }
  plan::Plan build() const {
    auto p = plan::build(options());
    if (!p.ok()) throw std::runtime_error(p.error().to_string());
    return std::move(p).value();
  }
  fs::path own() const { return home / "provider_migration_backups" / "kovrani"; }
  // The only backup's identifier.
  std::string backup_id() const {
    std::vector<std::string> ids;
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(own(), ec)) ids.push_back(e.path().filename().string());
    return ids.size() == 1 ? ids[0] : "<" + std::to_string(ids.size()) + " backups>";
  }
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
      it.disable_recursion_pending();
      continue;
    }
    if (!it->is_regular_file() || name == ".kovra-401-repair.lock") continue;
    out[name] = it->path().extension() == ".sqlite" ? kovra_migrate_test::dump(it->path()) : read_file(it->path());
  }
  return out;
}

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

std::string query_file(const fs::path& db, const std::string& select) {
  std::string out = kovra_test::run_process({"/usr/bin/sqlite3", db.string(), select}).out;
  while (!out.empty() && out.back() == '\n') out.pop_back();
  return out;
}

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
  EXPECT_EQ(py.out, "4 3 id\n") << py.err;

  auto restored = kovra_migrate::restore_in(f.home.path(), dir);
  ASSERT_TRUE(restored.ok()) << restored.error().to_string();
  EXPECT_EQ(*restored, 11u);  // 8 cells and 3 files
  EXPECT_EQ(snapshot(f.home), before);
  EXPECT_EQ(f.status(), "restored");
  expect_sound(f);
  auto again = kovra_migrate::restore_in(f.home.path(), dir);
  ASSERT_TRUE(again.ok());
  EXPECT_EQ(*again, 0u);
  EXPECT_EQ(snapshot(f.home), before);
}

TEST(MigrationApply, AnEmptyPlanMakesNoBackup) {
  CodexHome home;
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
  EXPECT_EQ(guards, 0);
  EXPECT_FALSE(fs::exists(home / "provider_migration_backups"));
}

TEST(MigrationApply, ChangesSinceThePreviewStopItBeforeAnyWrite) {
  struct Case {
    std::string name;
    std::function<void(Fixture&)> change;
    std::string message;
  };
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
    const auto changed = snapshot(f.home);
    auto r = persistence::apply(p, kPass);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().message(), c.message);
    EXPECT_EQ(r.error().param("backup_id"), nullptr);
    EXPECT_FALSE(fs::exists(f.home / "provider_migration_backups"));
    EXPECT_EQ(snapshot(f.home), changed);
  }
}

// Fails every rename of the atomic writer while `left` is above zero.
struct FailingRenames : kovra_core::atomic::FsOps {
  int left = 0;
  int rename(const char* from, const char* to) override {
    if (left > 0) {
      --left;
      errno = EIO;
      return -1;
    }
    return FsOps::rename(from, to);
  }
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
    if (step == "migrate.before_final_save") ops.left = 5;
  });
  auto r = persistence::apply(p, kPass);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().code(), ErrorCode::Io);
  ASSERT_NE(r.error().param("backup_id"), nullptr);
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
    if (step == "migrate.rewritten") source.running_from = 1;
  });
  auto r = persistence::apply(p, kovra_migrate::transaction::guard);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().code(), ErrorCode::CodexRunning);
  const std::string params =
      R"j({"processes":["codex (PID 4242)"],"backup_id":")j" + f.backup_id() + R"j(","recovery_required":true})j";
  EXPECT_EQ(r.error().params().dump(), params);
  EXPECT_EQ(f.status(), "recovery_required");
  // One file moved, no database.
  EXPECT_NE(read_file(f.home / "archived_sessions" / rollout_name(uuid(3))),
            before.at("archived_sessions/" + rollout_name(uuid(3))));
  EXPECT_EQ(f.home.query("state_5.sqlite", "SELECT count(*) FROM threads WHERE model_provider='kovra-relay'"), "0");

  source.running_from.reset();
  auto restored = persistence::restore(f.home.path(), f.backup_id(), kovra_migrate::transaction::guard);
  ASSERT_TRUE(restored.ok()) << restored.error().to_string();
  EXPECT_EQ(*restored, 1u);
  EXPECT_EQ(snapshot(f.home), before);
  EXPECT_EQ(f.status(), "restored");
}

TEST(MigrationApply, CodexStartedAfterTheLastWriteChangesNothing) {
  Fixture f;
  FakeProcessSource source;
  kovra_platform::ScopedProcessSource scoped(source);
  kovra_migrate::step_hook::Scoped hook([&](std::string_view step) {
    if (step == "migrate.before_final_save" || step == "restore.before_final_save") source.running_from = 1;
  });
  auto r = persistence::apply(f.build(), kovra_migrate::transaction::guard);
  ASSERT_TRUE(r.ok()) << r.error().to_string();
  EXPECT_EQ(f.status(), "completed");
  source.running_from.reset();
  auto restored = persistence::restore(f.home.path(), f.backup_id(), kovra_migrate::transaction::guard);
  ASSERT_TRUE(restored.ok()) << restored.error().to_string();
  EXPECT_EQ(f.status(), "restored");
}

TEST(MigrationRestore, KeepsLaterGrowthAndRefusesAContinuedConversation) {
  {
    Fixture f;
    ASSERT_TRUE(persistence::apply(f.build(), kPass).ok());
    std::ofstream(f.home / rel(uuid(2)), std::ios::app) << "{\"later\":1}\n";
    f.home.sql("state_5.sqlite", "DELETE FROM threads WHERE id='" + uuid(3) + "'");
    auto r = persistence::restore(f.home.path(), f.backup_id(), kPass);
    ASSERT_TRUE(r.ok()) << r.error().to_string();
    EXPECT_EQ(read_file(f.home / rel(uuid(2))),
              R"({"type":"session_meta","payload":{"id":")" + uuid(2) + R"(","model_provider":null}})" "\n{}\n{\"later\":1}\n");
  }
  {
    Fixture f;
    ASSERT_TRUE(persistence::apply(f.build(), kPass).ok());
    f.home.sql("thread_history_1.sqlite", "INSERT INTO thread_turns VALUES ('" + uuid(1) + "','c',2,900,3,950);");
    const auto continued = snapshot(f.home);
    auto r = persistence::restore(f.home.path(), f.backup_id(), kPass);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().message(), "这段对话在迁移后生成了新的历史索引，未自动恢复，以保护后续聊天。请保留备份。");
    EXPECT_EQ(snapshot(f.home), continued);
    EXPECT_EQ(f.status(), "completed");
  }
}

void kill_at(const std::string& step, int nth, const std::function<void()>& body) {
  const pid_t child = ::fork();
  if (child == 0) {
    int seen = 0;
    kovra_migrate::step_hook::Scoped hook([&](std::string_view reached) {
      if (reached == step && ++seen == nth) ::raise(SIGKILL);
    });
    body();
    ::_exit(0);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFSIGNALED(status)) << "the step was not reached";
}

TEST(MigrationCrash, TheRestoreUndoesAnApplyEndedAtAnyStep) {
  const std::vector<std::pair<std::string, int>> points = {
      {"migrate.prepared", 1},  {"migrate.copied", 1},    {"migrate.copied", 2},
      {"migrate.rewritten", 1}, {"migrate.rewritten", 3}, {"migrate.committed", 1},
      {"migrate.committed", 2}, {"migrate.before_final_save", 1}};
  for (const auto& [step, nth] : points) {
    SCOPED_TRACE(step + " #" + std::to_string(nth));
    Fixture f;
    const auto before = snapshot(f.home);
    const plan::Plan p = f.build();
    kill_at(step, nth, [&] { (void)persistence::apply(p, kPass); });
    EXPECT_EQ(f.status(), "prepared");
    expect_sound(f);
    auto r = persistence::restore(f.home.path(), f.backup_id(), kPass);
    ASSERT_TRUE(r.ok()) << r.error().to_string();
    EXPECT_EQ(snapshot(f.home), before);
    expect_sound(f);
    auto again = persistence::restore(f.home.path(), f.backup_id(), kPass);
    ASSERT_TRUE(again.ok());
    EXPECT_EQ(*again, 0u);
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
    EXPECT_EQ(f.status(), "completed");
    auto r = persistence::restore(f.home.path(), f.backup_id(), kPass);
    ASSERT_TRUE(r.ok()) << r.error().to_string();
    EXPECT_EQ(snapshot(f.home), before);
    expect_sound(f);
    EXPECT_EQ(*persistence::restore(f.home.path(), f.backup_id(), kPass), 0u);
  }
}

TEST(MigrationApply, AStaleTemporaryCopyFailsOnceAndIsRemoved) {
  Fixture f;
  const plan::Plan p = f.build();
  const fs::path stale = f.home / kDir / ("." + rollout_name(uuid(1)) + ".migration-" + std::to_string(::getpid()) + ".tmp");
  f.home.file(fs::relative(stale, f.home.path()).string(), "stale");
  auto r = persistence::apply(p, kPass);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(*r.error().param("recovery_required"), false);
  EXPECT_FALSE(fs::exists(stale));
  auto again = persistence::apply(f.build(), kPass);
  EXPECT_TRUE(again.ok()) << again.error().to_string();
}

}  // namespace
