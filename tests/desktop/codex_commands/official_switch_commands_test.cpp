// Codex back to its official login and the migration status, through the
// dispatcher: the switch ends Codex's route in the real proxy and writes
// config.toml and the settings together without touching a conversation.
#include <gtest/gtest.h>

#include <algorithm>
#include <mutex>
#include <stdexcept>

#include "app/configuration/local_providers/local_providers.h"
#include "app/configuration/migration/plan.h"
#include "app/configuration/migration/transition.h"
#include "app/local_proxy/config.h"
#include "app/local_proxy/manager.h"
#include "core/atomic.h"
#include "core/paths.h"
#include "core/runtime/step_hook.h"
#include "core/store/settings.h"
#include "desktop/codex_commands/commands_env.h"
#include "platform/process_source.h"
#include "support/fs_faults.h"

namespace {

using codex_commands_test::Env;
using codex_commands_test::Json;
using codex_commands_test::Reply;
using codex_commands_test::text;
namespace fs = std::filesystem;
namespace lp = kovra_app::configuration::local_providers;
namespace migration = kovra_app::migration;

// Stores a provider in two halves: the entry in the settings, and its key in the vault under the
// handle the entry carries. For id "a" that gives model-a and the handle local-provider-key-a. A
// failed ASSERT here leaves only this helper, and the caller carries on.
void add_provider(Env& env, const std::string& id) {
  lp::LocalProvider p;
  p.id = id;
  p.revision = "r1";
  p.agent = "codex";
  p.name = "Provider " + id;
  p.base_url = "https://" + id + ".example.com/v1";
  p.model = "model-" + id;
  p.vault_handle = "local-provider-key-" + id;
  // The entry is assigned under its id, so a second call with the same id replaces the first
  // provider.
  ASSERT_TRUE(env.app().update_settings([&](kovra_core::settings::Settings& s) { s.local_providers[id] = p; }));
  ASSERT_TRUE(env.app().vault->set(p.vault_handle, "sk-local-provider-0123456789"));
}

// Codex served through the local proxy: route mode with one provider.
void route_codex(Env& env) {
  add_provider(env, "a");
  // The view is asked first because the apply request has to hand back its two fingerprints as the
  // config and state it expects to find.
  const Reply view = env.run("connection_mode_view", Json{{"client", "codex"}});
  ASSERT_EQ(view.kind, Reply::Kind::Ok) << text(view);
  const Reply applied = env.run("apply_connection_mode",
                                Json{{"req",
                                      {{"client", "codex"},
                                       {"mode", "route"},
                                       {"default_provider", "a"},
                                       {"members", Json::array({"a"})},
                                       {"expected_config", view.value["config_fingerprint"]},
                                       {"expected_state", view.value["state_fingerprint"]}}}});
  ASSERT_EQ(applied.kind, Reply::Kind::Ok) << text(applied);
  // The tests that check whether the proxy stops or keeps serving depend on it really running at
  // this point.
  ASSERT_TRUE(env.proxy().manager->running());
}

// Uses the migration code's own reading of config.toml, so the tests and the commands agree on
// what counts as the configured provider. The result is unwrapped without a check, so the file has
// to be readable as a configuration.
std::string provider_of(const Env& env) {
  return migration::configured_target(kovra_test::read_file(env.home() / "config.toml")).value();
}

TEST(OfficialSwitchCommand, EndsTheRouteStopsTheProxyAndLeavesConversationsAlone) {
  Env env;
  codex_commands_test::seed_conversations(env.home(), "kovrani");
  route_codex(env);
  // Taken after the route is applied, so a later difference can only come from the switch.
  const auto lines = codex_commands_test::first_lines(env.home());
  const auto threads = codex_commands_test::thread_providers(env.home());
  // Without this the check for "openai" after the switch could hold although nothing was switched.
  ASSERT_NE(provider_of(env), "openai");

  const Reply r = env.run("codex_switch_official");
  ASSERT_EQ(r.kind, Reply::Kind::Ok) << text(r);
  // The whole answer is compared as text, so an added field fails too. A login is required because
  // no official sign-in has been written to auth.json yet.
  EXPECT_EQ(r.value.dump(), R"({"login_required":true,"state_saved":true})");
  EXPECT_EQ(provider_of(env), "openai");
  // Codex was the only client routed here, so once its route ends the proxy is expected to stop.
  EXPECT_FALSE(env.proxy().manager->running());
  const auto proxy = kovra_app::local_proxy::parse_config(kovra_test::read_file(kovra_app::local_proxy::path()));
  ASSERT_TRUE(proxy.ok());
  EXPECT_FALSE(proxy->routes.contains("codex"));
  // Settings in memory and on disk agree with config.toml.
  for (const auto& s : {*env.app().settings.read(), kovra_core::settings::Settings::load().value()}) {
    // The mode entry is erased, not set to another mode, while the agent entry stays: at("codex")
    // would throw if it had been removed as well.
    EXPECT_FALSE(s.connection_modes.contains("codex"));
    EXPECT_FALSE(s.agents.at("codex").connected);
    EXPECT_TRUE(s.agents.at("codex").unmanaged_after_migration);
  }
  // The conversations keep kovrani although config.toml now names openai. Moving them is the work
  // of migration_recover, not of this command.
  EXPECT_EQ(codex_commands_test::first_lines(env.home()), lines);
  EXPECT_EQ(codex_commands_test::thread_providers(env.home()), threads);
  kovra_migrate_test::expect_sound_databases(env.home());
  env.expect_no_canary("switch");

  // With an official sign-in no login is needed.
  kovra_test::write_file(env.home() / "auth.json", R"({"tokens":{"access_token":"a","refresh_token":"r"}})");
  // Switching when Codex is already on the official provider succeeds again; only the sign-in in
  // auth.json changes the answer.
  const Reply again = env.run("codex_switch_official");
  ASSERT_EQ(again.kind, Reply::Kind::Ok) << text(again);
  EXPECT_EQ(again.value["login_required"], false);
}

// config.toml, the proxy's configuration and the settings are one change:
// when the settings file cannot be written after the other two were, both
// are put back, the proxy keeps serving Codex and the settings stay as they
// were, in memory and on disk.
TEST(OfficialSwitchCommand, AFailedSettingsWriteUndoesTheWholeSwitch) {
  Env env;
  codex_commands_test::seed_conversations(env.home(), "kovrani");
  route_codex(env);
  // The three files are kept as raw bytes, so a rollback that wrote back an equivalent but
  // differently formatted file would fail.
  const std::string config = kovra_test::read_file(env.home() / "config.toml");
  const std::string proxy = kovra_test::read_file(kovra_app::local_proxy::path());
  const std::string file = kovra_test::read_file(kovra_core::paths::settings_path());
  // This is a copy, so it does not follow later changes to the settings in memory.
  const auto settings = *env.app().settings.read();
  const auto lines = codex_commands_test::first_lines(env.home());

  // Only the rename onto settings.json is made to fail, which lets config.toml and the proxy's
  // configuration be written first.
  kovra_test::FailRenameTo fail("/settings.json");
  std::mutex m;
  std::vector<std::string> steps;
  // Declared outside the block so the answer outlives the failing file operations. They end with
  // the block, before the files are checked and the switch is tried again.
  Reply r;
  {
    kovra_core::atomic::ScopedFsOps faults(fail);
    kovra_core::step_hook::Scoped watch([&](std::string_view step) {
      // The lock keeps the list whole if steps are reported from more than one thread, and
      // emplace_back copies the name because a string_view does not own its text.
      std::lock_guard lock(m);
      steps.emplace_back(step);
    });
    r = env.run("codex_switch_official");
  }
  ASSERT_EQ(r.kind, Reply::Kind::Failed) << text(r);
  EXPECT_EQ(r.value["code"], "IO") << text(r);
  // The client files were written before the settings write failed.
  EXPECT_NE(std::find(steps.begin(), steps.end(), "client-written"), steps.end());
  // Since "client-written" was seen, equal bytes here mean the files were put back, not that they
  // were never written.
  EXPECT_EQ(kovra_test::read_file(env.home() / "config.toml"), config);
  EXPECT_EQ(kovra_test::read_file(kovra_app::local_proxy::path()), proxy);
  EXPECT_EQ(kovra_test::read_file(kovra_core::paths::settings_path()), file);
  EXPECT_EQ(*env.app().settings.read(), settings);
  ASSERT_TRUE(env.proxy().manager->running());
  // The running proxy is asked as well as its file: the route must still be in the configuration
  // it is serving.
  EXPECT_EQ(env.proxy().manager->status()->config.routes.count("codex"), 1u);
  EXPECT_EQ(codex_commands_test::first_lines(env.home()), lines);

  // Once the file can be written the same switch goes through.
  const Reply again = env.run("codex_switch_official");
  ASSERT_EQ(again.kind, Reply::Kind::Ok) << text(again);
  EXPECT_EQ(provider_of(env), "openai");
  EXPECT_FALSE(env.proxy().manager->running());
}

TEST(OfficialSwitchCommand, RefusalsWriteNothing) {
  struct Case {
    std::string name;
    // Sets up the obstacle and returns whatever has to stay alive while the command runs, or null
    // if nothing does. A shared_ptr<void> made from a typed one still runs the right destructor,
    // so each scene can return a type of its own.
    std::function<std::shared_ptr<void>(Env&)> scene;
    std::string code;
    std::string message;
  } cases[] = {
      {"Codex running",
       [](Env& env) -> std::shared_ptr<void> {
         // A real process named codex, seen by the real process table.
         struct Running {
           // The order of the members matters. They are destroyed in reverse, so the scoped
           // replacement ends before the table it refers to, and the codex process is the last to
           // go.
           codex_commands_test::FakeCodex codex;
           kovra_platform::ProcProcessSource table;
           kovra_platform::ScopedProcessSource scoped{table};
           explicit Running(const fs::path& dir) : codex(dir) {}
         };
         fs::create_directories(env.dir().path() / "bin");
         return std::make_shared<Running>(env.dir().path() / "bin");
       },
       "CODEX_RUNNING", "请先保存工作并完全退出 Codex，再迁移对话。"},
      {"transition lock held by another process",
       [](Env& env) -> std::shared_ptr<void> {
         // The lock has the name and the folder the transition itself uses, so holding it is the
         // same as another assistant being in the middle of a move.
         return codex_commands_test::hold_lock(env.home() / migration::kTransitionLockName);
       },
       "CONFIG_AMBIGUOUS", "另一个助手正在迁移 Codex 对话，请稍后重试。"},
      {"global API key",
       [](Env& env) -> std::shared_ptr<void> {
         // The file holds an API key and no tokens, and that must not pass for a ChatGPT sign-in.
         kovra_test::write_file(env.home() / "auth.json", R"({"OPENAI_API_KEY":"sk-global"})");
         return nullptr;
       },
       "CONFIG_AMBIGUOUS", "当前 Codex 使用全局 API 密钥，请先在 Codex 中退出 API 密钥登录并登录 ChatGPT。"},
      {"home moved between plan and write",
       [](Env& env) -> std::shared_ptr<void> {
         // A complete sign-in is written so that the moved home is the only obstacle left in this
         // scene.
         kovra_test::write_file(env.home() / "auth.json", R"({"tokens":{"access_token":"a","refresh_token":"r"}})");
         struct Moving {
           // The operations come before the scope that refers to them, so they are still there
           // when the scope ends.
           codex_commands_test::MoveHomeAfterPlanning ops;
           kovra_core::atomic::ScopedFsOps scoped{ops};
           explicit Moving(const fs::path& dir) : ops(dir) {}
         };
         return std::make_shared<Moving>(env.dir().path());
       },
       "CONFIG_AMBIGUOUS", "Codex 数据目录已变化，请重试。"},
  };
  for (const Case& c : cases) {
    // Every case gets its own Env, so a moved home or a held lock cannot reach the next one.
    Env env;
    route_codex(env);
    const std::string config = kovra_test::read_file(env.home() / "config.toml");
    const auto settings = *env.app().settings.read();
    auto scene = c.scene(env);
    const Reply r = env.run("codex_switch_official");
    // The scene is released before the checks, so the files are read with the ordinary file
    // operations again.
    scene.reset();
    ASSERT_EQ(r.kind, Reply::Kind::Failed) << c.name << " " << text(r);
    EXPECT_EQ(r.value["code"], c.code) << c.name;
    EXPECT_EQ(r.value["message"], c.message) << c.name;
    // Holds for the running Codex too: unlike migrate_restore, this command does not list the
    // processes in params.
    EXPECT_FALSE(r.value.contains("params")) << c.name << ": " << text(r);
    EXPECT_EQ(kovra_test::read_file(env.home() / "config.toml"), config) << c.name;
    EXPECT_EQ(*env.app().settings.read(), settings) << c.name;
    EXPECT_TRUE(env.proxy().manager->running()) << c.name;
  }
}

TEST(MigrationStatusCommand, ReportsWithoutFailingOnABadPlan) {
  Env env;
  // A fresh Env already has Codex connected to the site with its key, so this target can migrate
  // without further set-up.
  const Reply site = env.run("migration_recovery_status", Json{{"target", "site"}});
  ASSERT_EQ(site.kind, Reply::Kind::Ok) << text(site);
  EXPECT_EQ(site.value["target_provider"], "kovrani");
  EXPECT_EQ(site.value["auth_status"], "已找到本站 Codex 密钥，迁移前将验证连接");
  EXPECT_EQ(site.value["can_migrate"], true);

  // No official sign-in: the plan's refusal is the reason, not a failure.
  env.processes().table = {{7, "codex"}};
  // Two obstacles exist at once, the absent sign-in and PID 7. The sign-in becomes the blocking
  // reason and the process is still listed on its own.
  const Reply official = env.run("migration_recovery_status", Json{{"target", "official"}});
  ASSERT_EQ(official.kind, Reply::Kind::Ok) << text(official);
  EXPECT_EQ(official.value["target_provider"], "openai");
  EXPECT_EQ(official.value["auth_status"], "接入条件尚未满足");
  EXPECT_EQ(official.value["blocking_reason"],
            "请先在 Codex 登录官方 ChatGPT 会员账号，再退出 Codex 并重试检查。不会把 API 密钥当作会员登录。");
  EXPECT_EQ(official.value["running_processes"], Json::array({"codex (PID 7)"}));
  EXPECT_EQ(official.value["can_migrate"], false);
  // The same process with the site as target: there is no sign-in to ask for, so the running Codex
  // is now the reason.
  const Reply running = env.run("migration_recovery_status", Json{{"target", "site"}});
  EXPECT_EQ(running.value["blocking_reason"], "请保存工作并完全退出 Codex，再重试检查。");

  // The target is matched with its case, and an unknown one is an argument error, not a status
  // with a reason.
  const Reply capital = env.run("migration_recovery_status", Json{{"target", "Site"}});
  EXPECT_EQ(capital.kind, Reply::Kind::ArgumentError) << text(capital);

  // A process table that cannot be read is the status's one failure.
  struct Unreadable final : kovra_platform::ProcessSource {
    std::vector<kovra_platform::ProcessName> processes() override { throw std::runtime_error("no /proc"); }
    std::optional<std::string> executable(pid_t) override { return std::nullopt; }
  } unreadable;
  // Takes the place of Env's own table until the end of the test. The source is declared first and
  // so outlives the scope that refers to it.
  kovra_platform::ScopedProcessSource scoped(unreadable);
  const Reply unknown = env.run("migration_recovery_status", Json{{"target", "site"}});
  ASSERT_EQ(unknown.kind, Reply::Kind::Failed) << text(unknown);
  // The whole value is compared: no half-filled status comes back, and the exception's text "no
  // /proc" does not reach the answer.
  EXPECT_EQ(unknown.value, Json::parse(R"({"code":"CONFIG_AMBIGUOUS","message":"无法检查 Codex 运行状态。"})"));
}

}  // namespace
