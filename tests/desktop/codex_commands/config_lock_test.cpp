// The configuration lock of the Codex-home commands: each call that locks
// takes it exactly once, on its main path and on every early refusal, in
// the one layer that owns the orchestration; the read-only views and a
// refused real migration take none. A second take would wait for itself:
// the environment's watchdog turns that hang into a failure.
#include <gtest/gtest.h>

#include <algorithm>
#include <condition_variable>
#include <mutex>

#include "app/chat_repair.h"
#include "app/codex_recovery.h"
#include "app/configuration/legacy_repair.h"
#include "app/configuration/migration/transition.h"
#include "core/atomic.h"
#include "desktop/codex_commands/commands_env.h"
#include "migrate/engine.h"
#include "platform/process_source.h"

namespace {

using codex_commands_test::Env;
using codex_commands_test::Json;
using codex_commands_test::Reply;
using codex_commands_test::text;
namespace fs = std::filesystem;
using Kind = Reply::Kind;

// A command's arguments and whatever must live until it answers.
struct Scene {
  // Starts as an empty object, so a scene without arguments still passes an object to the command.
  Json args = Json::object();
  // Type-erased, since scenes keep different things: a process holding a lock, or replaced file
  // operations. The tests declare the scene after Env, so this is released while the temporary
  // folder still exists.
  std::shared_ptr<void> keep;
};
using Prepare = std::function<Scene(Env&)>;

Scene none(Env&) { return {}; }
// The arguments are captured by value because the returned function is stored in a static table
// and outlives this call.
Prepare with(Json args) {
  return [args](Env&) { return Scene{args, nullptr}; };
}
// Only the fake process table changes; no process is started. The entry is there before the
// command begins.
Prepare codex_running(Json args = Json::object()) {
  return [args](Env& env) {
    env.processes().table = {{11, "codex"}};
    return Scene{args, nullptr};
  };
}

// The recorded provider is "openai" although Env has connected Codex to the site; that mismatch
// gives the legacy repair something to change.
const std::string kLegacyFirst =
    "{\"timestamp\":\"2025-03-01T08:15:02.118Z\",\"type\":\"session_meta\",\"payload\":{\"id\":\"t1\","
    "\"cwd\":\"/work\",\"model_provider\":\"openai\"}}\n";
const std::string kChatId = "00000000-0000-4000-8000-000000000001";

void legacy_session(Env& env) {
  fs::create_directories(env.home() / "sessions/2025/03/01");
  kovra_test::write_file(env.home() / "sessions/2025/03/01/rollout-2025-03-01T08-15-02-t1.jsonl", kLegacyFirst + "{}\n");
}
// The chat id appears both in the file name and in the session_meta line. chat_backup() depends on
// the repair finding something to change in the second record, because it expects a backup id.
void broken_chat(Env& env) {
  fs::create_directories(env.home() / "sessions/a");
  kovra_test::write_file(env.home() / ("sessions/a/rollout-2025-03-01T08-15-02-" + kChatId + ".jsonl"),
                         "{\"type\":\"session_meta\",\"payload\":{\"id\":\"" + kChatId +
                             "\"}}\n{\"type\":\"response_item\",\"payload\":{\"type\":\"function_call_output\","
                             "\"id\":\"" + std::string(120, 'x') +
                             "\",\"name\":\"send_message_to_thread\",\"namespace\":\"codex_app\","
                             "\"output\":\"<codex_delegation>hi</codex_delegation>\"}}\n");
}
// Calls the migration engine directly, because the migrate_run command refuses a real run. If the
// engine fails, the folder is passed as an empty string, so the row goes on and reports instead of
// dereferencing a missing backup.
Scene migration_backup(Env& env) {
  codex_commands_test::seed_conversations(env.home(), "openai");
  auto ran = kovra_migrate::run({env.home(), "kovrani", true, false});
  EXPECT_TRUE(ran.ok() && ran->backup_dir);
  return {Json{{"dir", ran.ok() && ran->backup_dir ? ran->backup_dir->string() : ""}}, nullptr};
}
// The token comes from a real scan of the same home that the command will work on; a made-up one
// is refused, as the "stale token" rows show.
Scene legacy_token(Env& env) {
  legacy_session(env);
  auto view = kovra_app::legacy_repair::scan(env.app());
  EXPECT_TRUE(view.ok());
  return {Json{{"scanToken", view.ok() ? view->scan_token : ""}}, nullptr};
}
// Scans, repairs with the token from that scan, and hands over the id of the backup the repair
// made, so the command has a real repair to undo.
Scene legacy_backup(Env& env) {
  const Scene token = legacy_token(env);
  auto done = kovra_app::legacy_repair::run(env.app(), token.args["scanToken"].get<std::string>());
  EXPECT_TRUE(done.ok() && done->backup_id) << (done.ok() ? done->to_json().dump() : done.error().to_string());
  return {Json{{"backupId", done.ok() && done->backup_id ? *done->backup_id : ""}}, nullptr};
}
Scene chat_token(Env& env) {
  broken_chat(env);
  auto view = kovra_app::chat_repair::scan(env.app());
  EXPECT_TRUE(view.ok());
  return {Json{{"scanToken", view.ok() ? view->scan_token : ""}}, nullptr};
}
// Same chain as legacy_backup(), for the chat repair: without a repair that changed something
// there would be no backup id to restore.
Scene chat_backup(Env& env) {
  const Scene token = chat_token(env);
  auto done = kovra_app::chat_repair::run(env.app(), token.args["scanToken"].get<std::string>());
  EXPECT_TRUE(done.ok() && done->backup_id) << (done.ok() ? done->to_json().dump() : done.error().to_string());
  return {Json{{"backupId", done.ok() && done->backup_id ? *done->backup_id : ""}}, nullptr};
}
// The conversations start under "openai", so moving to the site has work to do; to_official()
// seeds the opposite case.
Scene to_site(Env& env) {
  codex_commands_test::seed_conversations(env.home(), "openai");
  return {Json{{"target", "site"}}, nullptr};
}
// The tokens in auth.json stand for an official sign-in; without one this target is refused, as
// the "no official sign-in" row expects.
Scene to_official(Env& env) {
  codex_commands_test::seed_conversations(env.home(), "kovrani");
  kovra_test::write_file(env.home() / "auth.json", R"({"tokens":{"access_token":"a","refresh_token":"r"}})");
  return {Json{{"target", "official"}}, nullptr};
}
// Seeds no conversations, since the row expects a refusal because of the connection mode.
Scene mode_managed(Env& env) {
  EXPECT_TRUE(env.app().update_settings([](auto& s) { s.connection_modes["codex"].mode = "direct"; }).ok());
  return {Json{{"target", "site"}}, nullptr};
}
// The relay still answers 200, but its list no longer holds gpt-5, the model Env connected Codex
// with.
Scene unlisted_model(Env& env) {
  env.relay().set_models({"gpt-other"});
  return to_site(env);
}
Scene transition_held(Env& env) {
  return {Json::object(), codex_commands_test::hold_lock(env.home() / kovra_app::migration::kTransitionLockName)};
}
Scene api_key_login(Env& env) {
  kovra_test::write_file(env.home() / "auth.json", R"({"OPENAI_API_KEY":"sk-global"})");
  return {};
}
// Overwrites the secret under the handle that the applied binding recorded. The settings still
// name the same handle, so the change shows only in the stored value.
Scene key_replaced(Env& env) {
  Scene scene = to_site(env);
  const std::string handle = env.app().settings.read()->agents.at("codex").applied_binding->vault_handle;
  EXPECT_TRUE(env.app().vault->set(handle, "sk-replaced-0123456789").ok());
  return scene;
}
// Conversations are seeded as for a normal move, so the held lock is the one thing that differs
// from the "to the site" row.
Scene site_transition_held(Env& env) {
  Scene scene = to_site(env);
  scene.keep = codex_commands_test::hold_lock(env.home() / kovra_app::migration::kTransitionLockName);
  return scene;
}
Scene relay_refuses(Env& env) {
  // Set only now, after Env's constructor has connected Codex, so the refusal meets the command
  // and not the setup.
  env.relay().set_status(401);
  return to_site(env);
}
// Moves the home while the command waits for the model list, which places the change in the middle
// of its checks. The hook fits a single model request: a second rename would try to put the link
// over the moved folder and throw.
Scene site_home_moved(Env& env) {
  const fs::path dir = env.dir().path();
  env.relay().on_models([dir] {
    fs::rename(dir / "codex", dir / "codex-moved");
    fs::create_directory_symlink(dir / "codex-moved", dir / "codex");
  });
  return to_site(env);
}
Scene switch_home_moved(Env& env) {
  // Written before the replaced file operations are installed, so preparing the file cannot set
  // off the move.
  kovra_test::write_file(env.home() / "auth.json", R"({"tokens":{"access_token":"a","refresh_token":"r"}})");
  // `ops` is declared before `scoped`, which refers to it, so the replacement is withdrawn before
  // the object it points to is destroyed. Keeping both in the scene leaves them active while the
  // command runs.
  struct Moving {
    codex_commands_test::MoveHomeAfterPlanning ops;
    kovra_core::atomic::ScopedFsOps scoped{ops};
    explicit Moving(const fs::path& dir) : ops(dir) {}
  };
  return {Json::object(), std::make_shared<Moving>(env.dir().path())};
}
// Replaces the whole file that connecting Codex produced with a single model line, while the saved
// settings still describe the connection.
Scene config_edited(Env& env) {
  kovra_test::write_file(env.home() / "config.toml", "model = \"gpt-5\"\n");
  return {};
}
Scene repair_lock_held(Env& env) {
  // The token is fetched before the lock is taken, so it is valid and the refusal can be traced to
  // the held lock.
  Scene scene = legacy_token(env);
  scene.keep = codex_commands_test::hold_lock(env.home() / ".kovra-401-repair.lock");
  return scene;
}
// Runs `prepare`, then shows a Codex process to the command.
Prepare then_codex_running(Prepare prepare) {
  return [prepare](Env& env) {
    Scene scene = prepare(env);
    // Set after `prepare`, so the scans and repairs done in preparation see no Codex process and
    // are not refused themselves.
    env.processes().table = {{12, "codex"}};
    return scene;
  };
}
Scene recovery_token(Env& env) {
  broken_chat(env);
  auto view = kovra_app::codex_recovery::scan(env.app(), kovra_app::codex_recovery::Deps{});
  EXPECT_TRUE(view.ok()) << (view.ok() ? "" : view.error().to_string());
  return {Json{{"scanToken", view.ok() ? view->scan_token : ""}}, nullptr};
}
// A chat-repair backup is restored here through the recovery command, which takes the id with a
// "history:" prefix: id b1 is passed as "history:b1".
Scene recovery_backup(Env& env) {
  const Scene backup = chat_backup(env);
  return {Json{{"backupId", "history:" + backup.args["backupId"].get<std::string>()}}, nullptr};
}
// Removes only the settings record; the files in the Codex home stay as the connection left them.
Scene never_connected(Env& env) {
  EXPECT_TRUE(env.app().update_settings([](auto& s) { s.agents.erase("codex"); }).ok());
  return {};
}

// One expected outcome. `command` and `prepare` drive the run, while `path` only labels failure
// messages.
struct Row {
  std::string command;
  std::string path;
  Prepare prepare;
  // Expected growth of the lock's counter during the command alone. In the table, argument errors
  // have 0, since they are refused before the lock, while a refusal that needs the home or
  // settings read has 1.
  std::uint64_t takes;
  Kind kind;
  // The refusal's text; empty: not checked here.
  std::string message = {};
};

// Every Codex-home command on its main path and its early refusals. Rows
// for further commands of the kind go here.
const std::vector<Row>& rows() {
  // Built on the first call and shared by both tests that walk it. Rows store functions, not
  // scenes, so nothing is prepared until a test calls one with its own Env.
  static const std::vector<Row> table = {
      {"migrate_scan", "main", none, 0, Kind::Ok},
      {"migrate_run", "dry run", with({{"rewriteJsonl", true}, {"dryRun", true}}), 1, Kind::Ok},
      {"migrate_run", "real run refused", with({{"rewriteJsonl", true}, {"dryRun", false}}), 0, Kind::Failed},
      {"migrate_restore", "main", migration_backup, 1, Kind::Ok},
      {"migrate_restore", "outside the backups", with({{"dir", "../x"}}), 1, Kind::Failed},
      {"migrate_restore", "Codex running", then_codex_running(migration_backup), 1, Kind::Failed},
      {"migrate_restore", "no folder", none, 0, Kind::ArgumentError},
      {"migration_recovery_status", "site", with({{"target", "site"}}), 0, Kind::Ok},
      {"migration_recovery_status", "official, no sign-in", with({{"target", "official"}}), 0, Kind::Ok},
      {"migration_recover", "to the site", to_site, 1, Kind::Ok},
      {"migration_recover", "to the official login", to_official, 1, Kind::Ok},
      {"migration_recover", "managed by a mode", mode_managed, 1, Kind::Failed},
      {"migration_recover", "Codex running", codex_running({{"target", "site"}}), 1, Kind::Failed},
      {"migration_recover", "no official sign-in", with({{"target", "official"}}), 1, Kind::Failed},
      {"migration_recover", "model not listed", unlisted_model, 1, Kind::Failed},
      {"migration_recover", "key replaced", key_replaced, 1, Kind::Failed, "本站密钥已改变，请重新连接后迁移。"},
      {"migration_recover", "transition lock held", site_transition_held, 1, Kind::Failed,
       "另一个助手正在迁移 Codex 对话，请稍后重试。"},
      {"migration_recover", "relay refuses the key", relay_refuses, 1, Kind::Failed},
      {"migration_recover", "home moved", site_home_moved, 1, Kind::Failed,
       "Codex 数据目录在检查期间发生变化，请重试。"},
      {"migration_recover", "target misspelt", with({{"target", "Site"}}), 0, Kind::ArgumentError},
      {"codex_switch_official", "main", none, 1, Kind::Ok},
      {"codex_switch_official", "Codex running", codex_running(), 1, Kind::Failed},
      {"codex_switch_official", "transition lock held", transition_held, 1, Kind::Failed},
      {"codex_switch_official", "API-key login", api_key_login, 1, Kind::Failed},
      {"codex_switch_official", "home moved", switch_home_moved, 1, Kind::Failed, "Codex 数据目录已变化，请重试。"},
      {"codex_legacy_repair_scan", "main", none, 1, Kind::Ok},
      {"codex_legacy_repair_scan", "never connected", never_connected, 1, Kind::Failed},
      {"codex_legacy_repair_scan", "config edited by hand", config_edited, 1, Kind::Failed,
       "当前线路或认证信息与已保存记录不一致，请在工具配置中确认"},
      {"codex_legacy_repair_run", "main", legacy_token, 1, Kind::Ok},
      {"codex_legacy_repair_run", "stale token", with({{"scanToken", "stale"}}), 1, Kind::Failed},
      {"codex_legacy_repair_run", "no token", none, 0, Kind::ArgumentError},
      {"codex_legacy_repair_run", "Codex running", then_codex_running(legacy_token), 1, Kind::Failed},
      {"codex_legacy_repair_run", "repair lock held", repair_lock_held, 1, Kind::Failed,
       "另一个旧对话修复操作正在运行，请等待完成。"},
      {"codex_legacy_repair_restore", "main", legacy_backup, 1, Kind::Ok},
      {"codex_legacy_repair_restore", "foreign id", with({{"backupId", "../x"}}), 1, Kind::Failed},
      {"codex_chat_repair_scan", "main", none, 1, Kind::Ok},
      {"codex_chat_repair_run", "main", chat_token, 1, Kind::Ok},
      {"codex_chat_repair_run", "stale token", with({{"scanToken", "stale"}}), 1, Kind::Failed},
      {"codex_chat_repair_run", "Codex running", then_codex_running(chat_token), 1, Kind::Failed},
      {"codex_chat_repair_run", "no token", none, 0, Kind::ArgumentError},
      {"codex_chat_repair_restore", "main", chat_backup, 1, Kind::Ok},
      {"codex_chat_repair_restore", "foreign id", with({{"backupId", "../x"}}), 1, Kind::Failed},
      {"codex_recovery_scan", "main", none, 1, Kind::Ok},
      {"codex_recovery_run", "main", recovery_token, 1, Kind::Ok},
      {"codex_recovery_run", "stale token", with({{"scanToken", "stale"}}), 1, Kind::Failed},
      {"codex_recovery_run", "no token", none, 0, Kind::ArgumentError},
      {"codex_recovery_restore", "main", recovery_backup, 1, Kind::Ok},
      {"codex_recovery_restore", "history id outside", with({{"backupId", "history:../x"}}), 1, Kind::Failed},
      {"codex_recovery_restore", "unknown kind", with({{"backupId", "x"}}), 1, Kind::Failed},
      {"codex_recovery_restore", "foreign CA id", with({{"backupId", "tls:ca-a/b"}}), 1, Kind::Failed},
      {"codex_recovery_reopen", "main", none, 1, Kind::Ok},
      {"codex_recovery_reopen", "Codex running", codex_running(), 1, Kind::Ok},
  };
  return table;
}

TEST(ConfigLock, EachCallTakesItAtMostOnce) {
  for (const Row& row : rows()) {
    // A new environment for each row, so files, settings and the relay's status do not carry over
    // to the next.
    Env env;
    Scene scene = row.prepare(env);
    // Read after prepare(), so locks taken while building the scene are not counted against the
    // command.
    const std::uint64_t before = env.app().config_lock.takes();
    const Reply r = env.run(row.command, scene.args);
    EXPECT_EQ(env.app().config_lock.takes() - before, row.takes) << row.command << " (" << row.path << ")";
    EXPECT_EQ(r.kind, row.kind) << row.command << " (" << row.path << "): " << text(r);
    if (!row.message.empty()) {
      EXPECT_EQ(r.value["message"], row.message) << row.command << " (" << row.path << "): " << text(r);
    }
    // The guard that try_lock() returns is a temporary and is released at the end of this
    // statement, so the check itself does not keep the lock.
    EXPECT_TRUE(env.app().config_lock.try_lock().has_value()) << row.command << " left the lock held";
    env.expect_no_canary(row.command + " (" + row.path + ")");
  }
}

// While another holder has the lock, each locking command waits on each of
// its successful paths; it answers once the lock is free again.
TEST(ConfigLock, LockingCommandsWaitForTheHolder) {
  for (const Row& row : rows()) {
    // Refusals and commands that never lock are left out: migrate_scan would answer at once. A
    // second successful path, such as reopening with Codex running, is still tested.
    if (row.takes != 1 || row.kind != Kind::Ok) continue;
    Env env;
    // Preparation comes before the lock is taken: a helper that locks on this thread would
    // otherwise wait for our own guard, with no watchdog to end it.
    Scene scene = row.prepare(env);
    kovra_app::state::ConfigLock& lock = env.app().config_lock;
    // Held in an optional so that reset() can release it in the middle of the scope.
    std::optional<kovra_app::state::ConfigLock::Guard> held = lock.lock();
    // Already includes our own take: if it reads 3 here, the command's attempt brings it to 4.
    const std::uint64_t taken = lock.takes();
    std::future<Reply> reply = env.start(row.command, scene.args);
    // A take is counted before it waits: the command has reached the lock
    // once the count moves, and must not answer until the lock is free.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    // The 1 ms wait doubles as the pause between polls. The loop ends when the count moves, when
    // the command answers too early, or after 30 seconds; the two checks below tell these cases
    // apart.
    while (lock.takes() == taken && std::chrono::steady_clock::now() < deadline &&
           reply.wait_for(std::chrono::milliseconds(1)) == std::future_status::timeout) {
    }
    EXPECT_EQ(lock.takes(), taken + 1) << row.command << " did not wait for the lock";
    // Gives a command that ignores the lock another 20 ms to answer, which would show here as a
    // ready future.
    EXPECT_EQ(reply.wait_for(std::chrono::milliseconds(20)), std::future_status::timeout)
        << row.command << " answered while the lock was held";
    // Must come before wait(), or the command would stay blocked until the watchdog ended the
    // process.
    held.reset();
    const Reply r = env.wait(row.command, reply);
    EXPECT_EQ(r.kind, Kind::Ok) << row.command << ": " << text(r);
  }
}

// The watchdog itself: a body that takes the lock a second time hangs, and
// the hang ends the test process as a failure instead of blocking the run.
TEST(ConfigLockDeathTest, ASecondTakeEndsTheRunAsAFailure) {
  // This style runs the test binary again for the child instead of continuing in a bare fork,
  // which matters because Env starts threads.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        Env env;
        env.watchdog = std::chrono::seconds(2);
        kovra_app::state::App* app = &env.app();
        env.replace("migrate_scan", [app](const kovra_desktop::commands::Args&) -> kovra_core::Result<Json> {
          auto first = app->config_lock.lock();
          // `first` is still in scope, so this line waits for a guard held by its own thread and
          // the return below is never reached. Exit code 1 and the matched text both come from
          // Env::wait().
          auto second = app->config_lock.lock();
          return Json(nullptr);
        });
        env.run("migrate_scan");
      },
      ::testing::ExitedWithCode(1), "migrate_scan has not answered");
}

// A process table that holds its first callers until a second one comes in
// (or a few seconds pass), and records how many were inside at once.
class Meeting final : public kovra_platform::ProcessSource {
 public:
  // Reports an empty table, so Codex never appears to be running, and uses the call only to detect
  // overlap. If two commands overlap, the second caller raises inside_ to 2 and wakes the first;
  // if they run in turn, each held caller times out and most_ stays 1.
  std::vector<kovra_platform::ProcessName> processes() override {
    std::unique_lock lock(m_);
    ++inside_;
    most_ = std::max(most_, inside_);
    cv_.notify_all();
    // wait_for() releases m_ while it waits, which is what lets a second caller in. Only the first
    // two calls are held, so later ones add no delay.
    if (++calls_ <= 2) cv_.wait_for(lock, std::chrono::seconds(3), [this] { return inside_ > 1; });
    --inside_;
    return {};
  }
  std::optional<std::string> executable(pid_t) override { return std::nullopt; }
  int most() {
    std::lock_guard lock(m_);
    return most_;
  }

 private:
  // Guards the three counters below, which are changed from the threads of both commands.
  std::mutex m_;
  std::condition_variable cv_;
  int inside_ = 0;
  // Highest value inside_ has reached; it never goes down, so a short overlap is still visible at
  // the end.
  int most_ = 0;
  int calls_ = 0;
};

TEST(ConfigLock, TwoRepairCommandsSentTogetherRunOneAfterTheOther) {
  Env env;
  legacy_session(env);
  broken_chat(env);
  Meeting meeting;
  // Takes the place of the process source that Env installed. Declared after both Env and
  // `meeting`, it is undone before either is destroyed.
  kovra_platform::ScopedProcessSource scoped(meeting);
  std::future<Reply> legacy = env.start("codex_legacy_repair_scan");
  // Started before either reply is awaited; waiting for the first one here would put the commands
  // in sequence and prove nothing.
  std::future<Reply> chat = env.start("codex_chat_repair_scan");
  EXPECT_EQ(env.wait("codex_legacy_repair_scan", legacy).kind, Kind::Ok);
  EXPECT_EQ(env.wait("codex_chat_repair_scan", chat).kind, Kind::Ok);
  // Exactly 1 also shows that the process table was consulted: with no call at all, most() would
  // be 0 and the check would fail.
  EXPECT_EQ(meeting.most(), 1) << "the two repairs read the Codex home at the same time";
}

}  // namespace
