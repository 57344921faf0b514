// The legacy and chat repair commands through the dispatcher, over the
// repair services of a real application object whose Codex connection the
// configuration engine applied: scan, run under the scan's token, restore,
// and the refusals that keep the Codex home as it was.
#include <gtest/gtest.h>

#include "desktop/codex_commands/commands_env.h"
#include "support/temp_dir.h"

namespace {

using codex_commands_test::Env;
using codex_commands_test::Json;
using codex_commands_test::Reply;
using codex_commands_test::text;
namespace fs = std::filesystem;

// Opening line of a rollout file. Its model_provider is "openai", while the scan of the same home
// reports "kovrani" as the provider. The newline belongs to the constant, so the test can append
// "{}\n" as a second line and compare the whole file byte for byte.
const std::string kLegacyFirst =
    "{\"timestamp\":\"2025-03-01T08:15:02.118Z\",\"type\":\"session_meta\",\"payload\":{\"id\":\"t1\","
    "\"cwd\":\"/work\",\"model_provider\":\"openai\"}}\n";

// Backup identifiers that name no backup of the active site: a parent
// step, an absolute path and a folder that is a symbolic link.
// `prefix` goes before each, as the recovery centre names its history backups.
void expect_foreign_ids_refused(Env& env, const std::string& command, const fs::path& site_backups,
                                const fs::path& watched, const std::string& prefix = "") {
  // Whatever the file holds now is what each refusal must leave. The callers pass one that is
  // already repaired, so a restore that went through would show as a change.
  const std::string before = kovra_test::read_file(watched);
  const fs::path elsewhere = env.dir().path() / "elsewhere";
  fs::create_directories(elsewhere);
  fs::create_directories(site_backups);
  // The link sits inside the site's own backup folder and leads to a directory that exists, so
  // neither the identifier's spelling nor an existence check gives it away. The call throws if
  // "linked" is already there, so one Env can run this helper once for a given backup folder.
  fs::create_directory_symlink(elsewhere, site_backups / "linked");
  for (const std::string& id : {std::string("../x"), elsewhere.string(), std::string("linked")}) {
    const Reply r = env.run(command, Json{{"backupId", prefix + id}});
    ASSERT_EQ(r.kind, Reply::Kind::Failed) << command << " " << id << " " << text(r);
    // The dispatcher answers an exception that escapes a handler with INTERNAL, so another code
    // here shows a deliberate refusal.
    EXPECT_NE(r.value["code"], "INTERNAL") << id << " " << text(r);
    EXPECT_EQ(kovra_test::read_file(watched), before) << id;
  }
  EXPECT_TRUE(fs::is_empty(elsewhere));
}

TEST(LegacyRepairCommands, ScanRunAndRestore) {
  Env env;
  const fs::path session = env.home() / "sessions/2025/03/01/rollout-2025-03-01T08-15-02-t1.jsonl";
  fs::create_directories(session.parent_path());
  kovra_test::write_file(session, kLegacyFirst + "{}\n");
  const std::string config = kovra_test::read_file(env.home() / "config.toml");

  const Reply scan = env.run("codex_legacy_repair_scan");
  ASSERT_EQ(scan.kind, Reply::Kind::Ok) << text(scan);
  EXPECT_EQ(scan.value["needs_repair"], true);
  EXPECT_EQ(scan.value["session_files"], 1);
  EXPECT_EQ(scan.value["provider"], "kovrani");
  const std::string token = scan.value["scan_token"];

  // An argument refused before the handler carries a plain string as its value, not a record with
  // code and message.
  const Reply missing = env.run("codex_legacy_repair_run");
  ASSERT_EQ(missing.kind, Reply::Kind::ArgumentError);
  EXPECT_NE(missing.value.get<std::string>().find("missing required key scanToken"), std::string::npos);

  // Each row puts at most one obstacle in the way and tries the run. The last two rows carry the
  // valid token, so the obstacle alone explains their refusal. Two of the three share the code
  // CONFIG_AMBIGUOUS, and the message is what tells them apart.
  struct Refusal {
    std::string name;
    // Returns a guard whose release undoes the scene. The shared_ptr<void> hides the guard's type,
    // so a held lock, a cleanup function and nullptr, for no scene, fit the same field.
    std::function<std::shared_ptr<void>()> scene;
    std::string token;
    std::string code;
    std::string message;
  } refusals[] = {
      {"stale token", [] { return nullptr; }, "0123", "CONFIG_AMBIGUOUS",
       "配置或旧对话在扫描后发生变化，请重新扫描后再修复。"},
      {"Codex running",
       [&] {
         env.processes().table = {{31, "codex"}};
         // A shared_ptr built from a null pointer and a deleter still calls the deleter when its
         // last owner lets go, so clearing the table needs no object to own.
         return std::shared_ptr<void>(nullptr, [&](void*) { env.processes().table.clear(); });
       },
       token, "CODEX_RUNNING", "请先保存工作并完全退出 Codex，再执行旧对话修复或恢复。不会强制结束进程。"},
      {"repair lock held by another process",
       [&]() -> std::shared_ptr<void> { return codex_commands_test::hold_lock(env.home() / ".kovra-401-repair.lock"); },
       token, "CONFIG_AMBIGUOUS", "另一个旧对话修复操作正在运行，请等待完成。"},
  };
  for (const Refusal& c : refusals) {
    auto scene = c.scene();
    const Reply r = env.run("codex_legacy_repair_run", Json{{"scanToken", c.token}});
    scene.reset();
    ASSERT_EQ(r.kind, Reply::Kind::Failed) << c.name << " " << text(r);
    EXPECT_EQ(r.value["code"], c.code) << c.name;
    EXPECT_EQ(r.value["message"], c.message) << c.name;
    // Demands the process list for CODEX_RUNNING and its absence for the other rows. The check for
    // "params" must come first: indexing a const Json with a missing key is undefined.
    EXPECT_EQ(r.value.contains("params") && r.value["params"].contains("processes"), c.code == "CODEX_RUNNING") << c.name << " " << text(r);
    EXPECT_EQ(kovra_test::read_file(session), kLegacyFirst + "{}\n") << c.name;
  }

  const Reply done = env.run("codex_legacy_repair_run", Json{{"scanToken", token}});
  ASSERT_EQ(done.kind, Reply::Kind::Ok) << text(done);
  EXPECT_EQ(done.value["status"], "completed");
  const std::string repaired = kovra_test::read_file(session);
  // A run that changed nothing would make the byte comparison after the restore pass by itself, so
  // the test stops here.
  ASSERT_NE(repaired, kLegacyFirst + "{}\n");
  const Reply nothing_left = env.run("codex_legacy_repair_scan");
  ASSERT_EQ(nothing_left.kind, Reply::Kind::Ok) << text(nothing_left);
  // With nothing left to repair, a run under the fresh scan's token is a success with its own
  // status, not an error.
  EXPECT_EQ(env.run("codex_legacy_repair_run", Json{{"scanToken", nothing_left.value["scan_token"]}}).value["status"],
            "already_repaired");

  expect_foreign_ids_refused(env, "codex_legacy_repair_restore", env.home() / "kovra_401_backups" / "kovrani",
                             session);
  const Reply restored = env.run("codex_legacy_repair_restore", Json{{"backupId", done.value["backup_id"]}});
  ASSERT_EQ(restored.kind, Reply::Kind::Ok) << text(restored);
  EXPECT_EQ(restored.value["status"], "restored");
  EXPECT_EQ(kovra_test::read_file(session), kLegacyFirst + "{}\n");
  EXPECT_EQ(kovra_test::read_file(env.home() / "config.toml"), config);
  env.expect_no_canary("legacy repair");
}

TEST(LegacyRepairCommands, ANeverConnectedCodexIsRefusedBeforeTheHomeIsRead) {
  Env env;
  ASSERT_TRUE(env.app().update_settings([](kovra_core::settings::Settings& s) { s.agents.erase("codex"); }).ok());
  const Reply r = env.run("codex_legacy_repair_scan");
  ASSERT_EQ(r.kind, Reply::Kind::Failed) << text(r);
  EXPECT_EQ(r.value["code"], "CONFIG_AMBIGUOUS");
  // The code is the same as for a stale token, so the message is what shows that the missing
  // connection caused the refusal.
  EXPECT_EQ(r.value["message"], "请先保存此工具的连接配置");
}

TEST(ChatRepairCommands, ScanRunAndRestore) {
  Env env;
  const std::string id = "00000000-0000-4000-8000-000000000001";
  const fs::path chat = kovra_migrate_test::write_notification_chat(env.home(), id);
  const std::string before = kovra_test::read_file(chat);

  // A running Codex does not block the scan, which lists it: the row {5, "codex"} comes back as
  // "codex (PID 5)". The run under that scan's token is what gets refused.
  env.processes().table = {{5, "codex"}};
  const Reply scan = env.run("codex_chat_repair_scan");
  ASSERT_EQ(scan.kind, Reply::Kind::Ok) << text(scan);
  EXPECT_EQ(scan.value["repairable_records"], 1);
  EXPECT_EQ(scan.value["running_processes"], Json::array({"codex (PID 5)"}));
  const Reply running = env.run("codex_chat_repair_run", Json{{"scanToken", scan.value["scan_token"]}});
  ASSERT_EQ(running.kind, Reply::Kind::Failed);
  EXPECT_EQ(running.value["code"], "CODEX_RUNNING");
  EXPECT_TRUE(running.value["params"].contains("processes")) << text(running);
  // Cleared before the stale token is tried, so that the next refusal can be put down to the
  // token.
  env.processes().table.clear();

  const Reply stale = env.run("codex_chat_repair_run", Json{{"scanToken", "stale"}});
  ASSERT_EQ(stale.kind, Reply::Kind::Failed);
  EXPECT_EQ(stale.value["message"], "诊断后聊天内容或索引已变化，请重新扫描。");
  EXPECT_EQ(kovra_test::read_file(chat), before);

  // The token was issued while Codex ran and has been through a refused run since. It still holds,
  // as the chat has not changed.
  const Reply repaired = env.run("codex_chat_repair_run", Json{{"scanToken", scan.value["scan_token"]}});
  ASSERT_EQ(repaired.kind, Reply::Kind::Ok) << text(repaired);
  EXPECT_EQ(repaired.value["status"], "repaired");
  const std::string after = kovra_test::read_file(chat);
  ASSERT_NE(after, before);

  expect_foreign_ids_refused(env, "codex_chat_repair_restore", env.home() / "chat_diagnostic_backups" / "kovrani",
                             chat);
  const Reply restored = env.run("codex_chat_repair_restore", Json{{"backupId", repaired.value["backup_id"]}});
  ASSERT_EQ(restored.kind, Reply::Kind::Ok) << text(restored);
  EXPECT_EQ(restored.value["status"], "restored");
  EXPECT_EQ(kovra_test::read_file(chat), before);
}

// The recovery centre repairs the chat and restores it from its history
// backup; an identifier is a history backup of the active site, or a
// certificate backup's well-formed name, or it is refused.
TEST(RecoveryCentreCommands, RepairThenRestoreOnlyTheSitesOwnBackup) {
  Env env;
  const std::string id = "00000000-0000-4000-8000-000000000002";
  const fs::path chat = kovra_migrate_test::write_notification_chat(env.home(), id);
  const std::string before = kovra_test::read_file(chat);

  const Reply scan = env.run("codex_recovery_scan");
  ASSERT_EQ(scan.kind, Reply::Kind::Ok) << text(scan);
  const Reply run = env.run("codex_recovery_run", Json{{"scanToken", scan.value["scan_token"]}});
  ASSERT_EQ(run.kind, Reply::Kind::Ok) << text(run);
  ASSERT_EQ(run.value["changes"].size(), 1u) << text(run);
  ASSERT_NE(kovra_test::read_file(chat), before);
  std::string backup;
  // The prefix of the id tells the kinds of backup apart. Should several begin with "history:",
  // the last one wins; if none does, the string stays empty and the test stops.
  for (const Json& row : run.value["backups"]) {
    if (row["id"].get<std::string>().starts_with("history:")) backup = row["id"].get<std::string>();
  }
  ASSERT_FALSE(backup.empty()) << text(run);
  const std::string repaired = kovra_test::read_file(chat);

  expect_foreign_ids_refused(env, "codex_recovery_restore", env.home() / "chat_diagnostic_backups" / "kovrani", chat,
                             "history:");
  // The first two have the "tls:" prefix but a slash in the name, as in "ca-a/b" and "ca-../x".
  // The other two name no kind: "x" has no prefix and "history" lacks the colon. Each pair has its
  // own code and message.
  struct Refusal {
    std::string id;
    std::string code;
    std::string message;
  } refusals[] = {
      {"tls:ca-a/b", "CONFIG_AMBIGUOUS", "无效的 CA 备份标识。"},
      {"tls:ca-../x", "CONFIG_AMBIGUOUS", "无效的 CA 备份标识。"},
      {"x", "CONFIG_RESTORE_FAILED", "备份编号无效。"},
      {"history", "CONFIG_RESTORE_FAILED", "备份编号无效。"},
  };
  for (const Refusal& c : refusals) {
    const Reply r = env.run("codex_recovery_restore", Json{{"backupId", c.id}});
    ASSERT_EQ(r.kind, Reply::Kind::Failed) << c.id << " " << text(r);
    EXPECT_EQ(r.value["code"], c.code) << c.id;
    EXPECT_EQ(r.value["message"], c.message) << c.id;
  }
  EXPECT_EQ(kovra_test::read_file(chat), repaired);

  const Reply restored = env.run("codex_recovery_restore", Json{{"backupId", backup}});
  ASSERT_EQ(restored.kind, Reply::Kind::Ok) << text(restored);
  EXPECT_EQ(restored.value["status"], "restored");
  EXPECT_EQ(restored.value["restart_required"], true);
  EXPECT_EQ(kovra_test::read_file(chat), before);
  env.expect_no_canary("recovery centre");
}

}  // namespace
