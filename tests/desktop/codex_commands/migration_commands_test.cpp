// The provider migration commands (scan, dry run, restore) and the move of
// Codex and its conversations to the site or the official login, through the
// dispatcher on a real application object.
#include "desktop/migration_commands.h"

#include <gtest/gtest.h>

#include "app/sessions/library.h"
#include "core/paths.h"
#include "desktop/codex_commands/commands_env.h"
#include "migrate/engine.h"
#include "support/temp_dir.h"

namespace {

using codex_commands_test::Env;
using codex_commands_test::Json;
using codex_commands_test::Reply;
using codex_commands_test::text;
namespace fs = std::filesystem;

// The scan, the dry run and the refused real runs all share one seeded home, and the first lines
// kept here are compared again after them, so a write by any of these commands shows up.
TEST(MigrateCommands, ScanAndDryRunCountWithoutWriting) {
  Env env;
  codex_commands_test::seed_conversations(env.home(), "openai");
  const auto lines = codex_commands_test::first_lines(env.home());

  const Reply scan = env.run("migrate_scan");
  ASSERT_EQ(scan.kind, Reply::Kind::Ok) << text(scan);
  EXPECT_EQ(scan.value["target"], "kovrani");
  EXPECT_EQ(scan.value["jsonl_files"], 2);
  EXPECT_EQ(scan.value["jsonl_to_change"], 2);
  // Both conversations are seeded under openai while the target is kovrani, so the two files and
  // their two index rows all count as changes.
  EXPECT_EQ(scan.value["sqlite_rows_to_change"], 2);
  EXPECT_EQ(scan.value["providers"]["openai"], 2) << text(scan);
  EXPECT_EQ(scan.value["codex_running"], Json::array());
  EXPECT_EQ(scan.value["backups"], Json::array());

  // Codex running: the scan still answers and names it.
  env.processes().table = {{41, "codex"}};
  // The process table belongs to Env, so a row of PID 41 and name codex is enough to be reported
  // as "codex (PID 41)"; no process is started.
  const Reply running = env.run("migrate_scan");
  ASSERT_EQ(running.kind, Reply::Kind::Ok) << text(running);
  EXPECT_EQ(running.value["codex_running"], Json::array({"codex (PID 41)"}));
  // The row would stay for the next command, so it is taken out before the dry run.
  env.processes().table.clear();

  const Reply dry = env.run("migrate_run", Json{{"rewriteJsonl", true}, {"dryRun", true}});
  ASSERT_EQ(dry.kind, Reply::Kind::Ok) << text(dry);
  // The keys are compared as a sequence, which pins their order and rules out extra ones. The
  // expected order is not alphabetical, so a JSON type that sorts its keys would fail here.
  std::vector<std::string> keys;
  for (const auto& [k, v] : dry.value.items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"backup_dir", "sqlite_rows_updated", "jsonl_files_rewritten",
                                             "jsonl_files_skipped", "offsets_adjusted", "warnings"}));
  // The key is present and null, not left out, because a dry run makes no backup.
  EXPECT_EQ(dry.value["backup_dir"], Json(nullptr));
  // The dry run plans every file and row the scan counted, no more, no less.
  EXPECT_EQ(dry.value["jsonl_files_rewritten"], scan.value["jsonl_to_change"]) << text(dry);
  EXPECT_EQ(dry.value["sqlite_rows_updated"], scan.value["sqlite_rows_to_change"]) << text(dry);
  EXPECT_EQ(codex_commands_test::first_lines(env.home()), lines);
  EXPECT_EQ(codex_commands_test::thread_providers(env.home()).begin()->second, "openai");
  EXPECT_FALSE(fs::exists(env.home() / "provider_migration_backups"));

  // A real run is refused before anything, whatever the rewrite flag says.
  for (bool rewrite : {true, false}) {
    // dryRun false alone decides the refusal: both values of rewriteJsonl end in the same code and
    // message.
    const Reply real = env.run("migrate_run", Json{{"rewriteJsonl", rewrite}, {"dryRun", false}});
    ASSERT_EQ(real.kind, Reply::Kind::Failed) << text(real);
    EXPECT_EQ(real.value["code"], "CONFIG_AMBIGUOUS");
    EXPECT_EQ(real.value["message"], "请在聊天记录迁移窗口重新预览并确认后执行");
  }
  // A call without dryRun is taken neither as a dry run nor as a real one. An argument error
  // carries a plain string, not an object with code and message, hence the get<std::string>()
  // below.
  const Reply missing = env.run("migrate_run", Json{{"rewriteJsonl", true}});
  ASSERT_EQ(missing.kind, Reply::Kind::ArgumentError);
  EXPECT_NE(missing.value.get<std::string>().find("missing required key dryRun"), std::string::npos);
  EXPECT_EQ(codex_commands_test::first_lines(env.home()), lines);
}

// A backup of the provider migration is restored only from the assistant's
// own folder, named as its direct child; everything else is refused before
// any file changes.
TEST(MigrateCommands, RestoreTakesOnlyADirectChildOfTheAssistantsBackups) {
  Env env;
  codex_commands_test::seed_conversations(env.home(), "openai");
  const auto lines = codex_commands_test::first_lines(env.home());
  // The migrate_run command refuses a real run, so the backup to restore is made by calling the
  // engine directly.
  auto ran = kovra_migrate::run({env.home(), "kovrani", true, false});
  ASSERT_TRUE(ran.ok()) << ran.error().to_string();
  ASSERT_TRUE(ran->backup_dir);
  const fs::path backup = *ran->backup_dir;
  // The cases below build their paths around this layout, with "older" one level too high,
  // "deeper" one level too low and "linked" beside the backup.
  ASSERT_EQ(backup.parent_path(), env.home() / "provider_migration_backups" / "kovrani");
  const auto migrated = codex_commands_test::first_lines(env.home());
  // If the migration had changed nothing, a restore that did nothing would look the same as one
  // that worked.
  ASSERT_NE(migrated, lines);

  // These folders really exist, so their refusal comes from where they lie and not from a path
  // that cannot be found.
  const fs::path outside = env.dir().path() / "elsewhere";
  fs::create_directories(outside);
  fs::create_directories(env.home() / "provider_migration_backups" / "older");
  fs::create_directories(backup / "deeper");
  // By its spelling this is a direct child, but it leads to the folder outside. It has to be
  // refused with the same message as that folder.
  fs::create_directory_symlink(outside, env.home() / "provider_migration_backups" / "kovrani" / "linked");
  // The wrong places that exist give CONFIG_RESTORE_FAILED, while "../x" and the child that was
  // never created give IO, where the message is left open.
  struct Case {
    std::string dir;
    std::string code;
    std::string message;  // empty: any
  } cases[] = {
      {"../x", "IO", ""},
      {outside.string(), "CONFIG_RESTORE_FAILED", "请选择当前助手创建的新版迁移备份；旧版备份不会自动恢复。"},
      {(env.home() / "provider_migration_backups" / "older").string(), "CONFIG_RESTORE_FAILED",
       "请选择当前助手创建的新版迁移备份；旧版备份不会自动恢复。"},
      {(backup / "deeper").string(), "CONFIG_RESTORE_FAILED", "迁移备份路径无效。"},
      {(env.home() / "provider_migration_backups" / "kovrani" / "linked").string(), "CONFIG_RESTORE_FAILED",
       "请选择当前助手创建的新版迁移备份；旧版备份不会自动恢复。"},
      {(env.home() / "provider_migration_backups" / "kovrani" / "missing").string(), "IO", ""},
  };
  for (const Case& c : cases) {
    const Reply r = env.run("migrate_restore", Json{{"dir", c.dir}});
    ASSERT_EQ(r.kind, Reply::Kind::Failed) << c.dir << " " << text(r);
    EXPECT_EQ(r.value["code"], c.code) << c.dir << " " << text(r);
    if (!c.message.empty()) {
      EXPECT_EQ(r.value["message"], c.message) << c.dir;
    }
    // The home has to stay in its migrated state after every refusal, so the comparison is with
    // the lines taken after the migration, not with the seeded ones.
    EXPECT_EQ(codex_commands_test::first_lines(env.home()), migrated) << c.dir;
  }

  // Codex running: refused with the names.
  env.processes().table = {{42, "codex"}};
  // The path is now the real backup, so it is the row for PID 42 that stops the restore.
  const Reply running = env.run("migrate_restore", Json{{"dir", backup.string()}});
  ASSERT_EQ(running.kind, Reply::Kind::Failed);
  EXPECT_EQ(running.value["code"], "CODEX_RUNNING");
  EXPECT_EQ(running.value["params"]["processes"], Json::array({"codex (PID 42)"}));
  env.processes().table.clear();

  // One conversation deleted in the session browser since: the other comes
  // back, and the answer names the one that could not.
  const std::string gone = kovra_migrate_test::uuid(2);
  const auto sessions = kovra_app::sessions::SessionLibrary::standard();
  const auto listed = sessions.list();
  ASSERT_TRUE(listed.ok()) << listed.error().to_string();
  std::string browser_id;
  // Deleting takes the id the listing gives, not the conversation's own session id, so the entry
  // is looked up by session id first.
  for (const auto& s : listed->sessions) {
    if (s.session_id == gone) browser_id = s.id;
  }
  const auto deleted = sessions.delete_with_revision(browser_id, std::nullopt);
  ASSERT_TRUE(deleted.ok()) << deleted.error().to_string();
  // This folder was put into the backup for the refusal case above; removing it leaves the backup
  // as the engine made it.
  fs::remove_all(backup / "deeper");
  const Reply restored = env.run("migrate_restore", Json{{"dir", backup.string()}});
  ASSERT_EQ(restored.kind, Reply::Kind::Ok) << text(restored);
  EXPECT_EQ(restored.value["count"], 3) << text(restored);  // two rows and one file
  ASSERT_EQ(restored.value["missing"].size(), 1u) << text(restored);
  EXPECT_EQ(restored.value["missing"][0]["thread_id"], gone);
  // Only the two ends of the path are pinned: it is relative, starting at sessions/, and finishes
  // with the rollout's file name.
  const std::string path = restored.value["missing"][0]["path"];
  EXPECT_TRUE(path.starts_with("sessions/") && path.ends_with(kovra_migrate_test::rollout_name(gone))) << path;
  auto others = lines;
  // Of the two seeded files one is expected back with its old first line. The deleted one must not
  // reappear, so its entry is removed from the expected map.
  others.erase(kovra_migrate_test::rollout_name(gone));
  ASSERT_EQ(others.size(), 1u);
  EXPECT_EQ(codex_commands_test::first_lines(env.home()), others);
  EXPECT_EQ(codex_commands_test::thread_providers(env.home()).begin()->second, "openai");
  kovra_migrate_test::expect_sound_databases(env.home());
}

}  // namespace
