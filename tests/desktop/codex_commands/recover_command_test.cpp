// The move of Codex and its older conversations to the site's relay or to
// the official login, through the dispatcher: the relay checks before any
// write, the transition on a Codex home the real Codex CLI wrote, the new
// state in the settings, and the refusals that leave everything as it was.
#include <gtest/gtest.h>

#include "agents/codex_connection.h"
#include "app/configuration/migration/plan.h"
#include "app/configuration/migration/transition.h"
#include "core/atomic.h"
#include "core/paths.h"
#include "core/store/settings.h"
#include "desktop/codex_commands/commands_env.h"
#include "support/codex_peer.h"
#include "support/fs_faults.h"
#include "support/subprocess.h"

namespace {

using codex_commands_test::Env;
using codex_commands_test::Json;
using codex_commands_test::Reply;
using codex_commands_test::text;
namespace fs = std::filesystem;
namespace migration = kovra_app::migration;

// The form that counts as an official sign-in, with an access token and a refresh token. Without
// it a move to the official login is refused, as the "no official sign-in" case shows.
constexpr const char* kOfficialAuth = R"({"tokens":{"access_token":"a","refresh_token":"r"}})";

// Reads the provider through the migration code's own parser, so the tests do not depend on how
// config.toml is laid out.
std::string provider_of(const fs::path& home) {
  return migration::configured_target(kovra_test::read_file(home / "config.toml")).value();
}

// Returns a copy, so a state taken before a command can be compared with one taken after it. The
// codex entry has to exist, since at() throws otherwise.
kovra_core::settings::AgentState codex_state(const Env& env) { return env.app().settings.read()->agents.at("codex"); }

// The Codex CLI records a conversation under a provider of its own; `marker`
// other than that provider is then written into its first line and index
// row, as an older set-up left them.
void to_the_site_then_resume(const std::string& marker) {
  // The helper runs once for each marker, and the trace tells which run a failure belongs to.
  SCOPED_TRACE(marker);
  const std::optional<std::string> cli = kovra_test::codex_cli();
  // An absent CLI is a failure, not a skip. The ASSERT leaves only this helper, so the test still
  // goes on to the next marker.
  ASSERT_TRUE(cli) << "the Codex CLI is not installed: run scripts/setup.sh";
  Env env;
  const fs::path home = env.home();
  // The CLI works in Env's own home, so the conversation it records lies where the commands will
  // look for it.
  kovra_test::CodexRunner codex{*cli, home, env.dir().path() / "user",
                                 kovra_test::codex_ca_env(env.dir().path() / "ca.pem")};
  // The configuration names this variable and the key itself is only in the runner's environment,
  // so the older provider works for the first turn.
  codex.env["KOVRA_TEST_OLD_KEY"] = "sk-older-provider";
  // The conversation as Codex kept it under another provider.
  kovra_test::write_file(home / "config.toml",
                         kovra_test::codex_relay_config("gpt-5", "older", env.relay().base(), "KOVRA_TEST_OLD_KEY"));
  // The phrase is looked for again at the end, in the request the resumed conversation sends.
  auto first = codex({"exec", "--skip-git-repo-check", "REMEMBER-THE-WORD-ZEBRA"});
  ASSERT_EQ(first.exit_code, 0) << first.err;
  // The CLI itself has already recorded "older", so only another marker needs the files changed by
  // hand.
  if (marker != "older") {
    for (const auto& e : fs::recursive_directory_iterator(home / "sessions")) {
      if (!e.is_regular_file() || e.path().extension() != ".jsonl") continue;
      std::string bytes = kovra_test::read_file(e.path());
      const std::string recorded = "\"model_provider\":\"older\"";
      const std::size_t at = bytes.find(recorded);
      // One comparison covers two things: the text exists and it lies in the first line. If it is
      // absent, find gives npos, which is less than nothing, so the replace below is never reached
      // with a bad position.
      ASSERT_LT(at, bytes.find('\n')) << bytes.substr(0, 400);
      // Only the first occurrence is replaced. From "older" to "openai" the line grows by one byte
      // and the rest of the file moves along.
      bytes.replace(at, recorded.size(), "\"model_provider\":\"" + marker + "\"");
      kovra_test::write_file(e.path(), bytes);
    }
    for (const auto& e : fs::directory_iterator(home)) {
      const std::string name = e.path().filename().string();
      if (!name.starts_with("state_") || !name.ends_with(".sqlite")) continue;
      // The statement has no WHERE, so every row takes the marker and the index agrees with the
      // first lines.
      const auto updated = kovra_test::run_process(
          {"/usr/bin/sqlite3", e.path().string(), "UPDATE threads SET model_provider='" + marker + "';"});
      ASSERT_EQ(updated.exit_code, 0) << updated.err;
    }
  }
  for (const auto& [id, provider] : codex_commands_test::thread_providers(home)) ASSERT_EQ(provider, marker) << id;
  // A fingerprint of files that are no longer there.
  ASSERT_TRUE(env.app()
                  .update_settings([](auto& s) {
                    // The binding starts out stale, so the comparison after the move can hold only
                    // if the move wrote a new fingerprint.
                    s.agents.at("codex").applied_binding->configuration_fingerprint = "codex-connection-v2:old";
                  })
                  .ok());
  const auto binding_before = *codex_state(env).applied_binding;
  // Counted after the first turn, because that turn went through the same relay and would
  // otherwise pass for the check made by the move.
  const std::size_t relay_before = env.relay().requests();

  const Reply r = env.run("migration_recover", Json{{"target", "site"}});
  ASSERT_EQ(r.kind, Reply::Kind::Ok) << text(r);
  // The exact number depends on what the CLI wrote, so only a lower bound is set.
  EXPECT_GE(r.value["threads_recovered"], 1) << text(r);
  EXPECT_EQ(r.value["issue_count"], 0) << text(r);
  EXPECT_GT(env.relay().requests(), relay_before) << "the relay was not checked";
  for (const auto& [file, line] : codex_commands_test::first_lines(home)) {
    EXPECT_NE(line.find("\"model_provider\":\"kovrani\""), std::string::npos) << file << ": " << line;
  }
  for (const auto& [id, provider] : codex_commands_test::thread_providers(home)) EXPECT_EQ(provider, "kovrani") << id;
  kovra_migrate_test::expect_sound_databases(home);
  EXPECT_EQ(provider_of(home), "kovrani");

  const auto state = codex_state(env);
  // Connected and not unmanaged: after a move to the site the assistant looks after Codex, the
  // reverse of a move to the official login.
  EXPECT_TRUE(state.connected);
  EXPECT_FALSE(state.unmanaged_after_migration);
  EXPECT_EQ(state.model, std::optional<std::string>(codex_commands_test::kModel));
  ASSERT_TRUE(state.applied_binding);
  // The binding now names the files the move wrote.
  EXPECT_EQ(state.applied_binding->configuration_fingerprint,
            kovra_agents::codex_connection::fingerprint_optional(kovra_test::read_file(home / "config.toml"),
                                                                 std::nullopt));
  // Checked before the comparison, because an empty time would also differ from the earlier one
  // and hide that nothing was verified.
  ASSERT_TRUE(state.applied_binding->verified_at);
  EXPECT_NE(state.applied_binding->verified_at, binding_before.verified_at);
  // Memory and the file on disk must hold the same entry, so the new state survives a restart.
  EXPECT_EQ(kovra_core::settings::Settings::load().value().agents.at("codex"), state);
  env.expect_no_canary("migration to the site");

  // The number of requests so far. More of them afterwards proves that the last one belongs to the
  // resumed turn.
  const std::size_t seen = env.relay().responses().size();
  auto resumed = codex({"exec", "--skip-git-repo-check", "resume", "--last", "AND-NOW-THE-SECOND"});
  ASSERT_EQ(resumed.exit_code, 0) << resumed.err;
  const auto requests = env.relay().responses();
  ASSERT_GT(requests.size(), seen);
  // The runner's environment still carries the older provider's key, so the site's key can only
  // have come from the configuration the move left behind.
  EXPECT_EQ(requests.back().header("authorization"), std::string("Bearer ") + codex_commands_test::kCanary);
  EXPECT_NE(requests.back().body.find("AND-NOW-THE-SECOND"), std::string::npos);
  // Finding both phrases in one request shows that the CLI found the moved conversation and
  // continued it, and did not start a new one.
  EXPECT_NE(requests.back().body.find("REMEMBER-THE-WORD-ZEBRA"), std::string::npos) << "the earlier turn was lost";
}

TEST(MigrationRecoverCommand, ToTheSiteMovesAConversationTheCodexCliThenResumes) {
  // Another relay's provider, and the official one of a Codex used before
  // the site.
  for (const std::string marker : {"older", "openai"}) to_the_site_then_resume(marker);
}

TEST(MigrationRecoverCommand, ToTheOfficialLoginAsksTheRelayNothingAndKeepsTheBinding) {
  Env env;
  codex_commands_test::seed_conversations(env.home(), "kovrani");
  kovra_test::write_file(env.home() / "auth.json", kOfficialAuth);
  const auto before = codex_state(env);
  // Read just before the command; the equality below then means that not a single request was
  // made.
  const std::size_t relay_before = env.relay().requests();

  const Reply r = env.run("migration_recover", Json{{"target", "official"}});
  ASSERT_EQ(r.kind, Reply::Kind::Ok) << text(r);
  EXPECT_EQ(r.value["threads_recovered"], 2) << text(r);
  EXPECT_EQ(env.relay().requests(), relay_before);
  EXPECT_EQ(provider_of(env.home()), "openai");
  for (const auto& [file, line] : codex_commands_test::first_lines(env.home())) {
    EXPECT_NE(line.find("\"model_provider\":\"openai\""), std::string::npos) << file << ": " << line;
  }
  const auto threads = codex_commands_test::thread_providers(env.home());
  // The loop below would pass on an empty map, so the number of rows is fixed first.
  EXPECT_EQ(threads.size(), 2u);
  for (const auto& [id, provider] : threads) EXPECT_EQ(provider, "openai") << id;
  kovra_migrate_test::expect_sound_databases(env.home());
  const auto after = codex_state(env);
  // Codex is no longer connected, yet the binding and the model stay as they were, so what is
  // known of the site connection is not lost.
  EXPECT_FALSE(after.connected);
  EXPECT_TRUE(after.unmanaged_after_migration);
  EXPECT_EQ(after.applied_binding, before.applied_binding);
  EXPECT_EQ(after.model, before.model);
}

// A conversation the real Codex CLI recorded through the site's relay goes
// back to the official login: its first line and index row name "openai",
// the databases stay sound, and the relay is not asked.
TEST(MigrationRecoverCommand, ToTheOfficialLoginMovesWhatTheCodexCliRecordedThroughTheSite) {
  const std::optional<std::string> cli = kovra_test::codex_cli();
  ASSERT_TRUE(cli) << "the Codex CLI is not installed: run scripts/setup.sh";
  Env env;
  const fs::path home = env.home();
  kovra_test::CodexRunner codex{*cli, home, env.dir().path() / "user",
                                 kovra_test::codex_ca_env(env.dir().path() / "ca.pem")};
  // No configuration is written here: the one Env starts with already leads to the site, which is
  // why the CLI records the conversation under kovrani.
  auto first = codex({"exec", "--skip-git-repo-check", "REMEMBER-THE-WORD-ZEBRA"});
  ASSERT_EQ(first.exit_code, 0) << first.err;
  const auto recorded = codex_commands_test::thread_providers(home);
  // Without at least one row the loop below would prove nothing.
  ASSERT_FALSE(recorded.empty());
  for (const auto& [id, provider] : recorded) ASSERT_EQ(provider, "kovrani") << id;
  // Written only after the CLI has run, so the recorded turn was made without an official sign-in.
  kovra_test::write_file(home / "auth.json", kOfficialAuth);
  const auto before = codex_state(env);
  // The recorded turn itself used the relay, so the count has to be taken after it.
  const std::size_t relay_before = env.relay().requests();

  const Reply r = env.run("migration_recover", Json{{"target", "official"}});
  ASSERT_EQ(r.kind, Reply::Kind::Ok) << text(r);
  EXPECT_GE(r.value["threads_recovered"], 1) << text(r);
  EXPECT_EQ(r.value["issue_count"], 0) << text(r);
  EXPECT_EQ(env.relay().requests(), relay_before);
  EXPECT_EQ(provider_of(home), "openai");
  const auto lines = codex_commands_test::first_lines(home);
  // Guards the loop in the same way: an empty map would let it pass without looking at a line.
  ASSERT_FALSE(lines.empty());
  for (const auto& [file, line] : lines) {
    EXPECT_NE(line.find("\"model_provider\":\"openai\""), std::string::npos) << file << ": " << line;
  }
  for (const auto& [id, provider] : codex_commands_test::thread_providers(home)) EXPECT_EQ(provider, "openai") << id;
  kovra_migrate_test::expect_sound_databases(home);
  const auto after = codex_state(env);
  EXPECT_TRUE(after.unmanaged_after_migration);
  EXPECT_EQ(after.applied_binding, before.applied_binding);
  env.expect_no_canary("migration of a Codex CLI conversation to the official login");
}

// The conversations are moved and config.toml written; only the settings
// file could not be saved: a success that says so, with the change kept in
// memory and the file as it was.
TEST(MigrationRecoverCommand, AFailedSettingsSaveIsAnIssueOfTheSuccess) {
  Env env;
  codex_commands_test::seed_conversations(env.home(), "kovrani");
  kovra_test::write_file(env.home() / "auth.json", kOfficialAuth);
  const std::string file = kovra_test::read_file(kovra_core::paths::settings_path());
  // The same failure as in the test of codex_switch_official, with the opposite outcome. There the
  // whole switch is undone; here the two conversations stay moved and the failed save is reported
  // beside them.
  kovra_test::FailRenameTo fail("/settings.json");
  Reply r;
  {
    kovra_core::atomic::ScopedFsOps faults(fail);
    r = env.run("migration_recover", Json{{"target", "official"}});
  }
  ASSERT_EQ(r.kind, Reply::Kind::Ok) << text(r);
  EXPECT_EQ(r.value["threads_recovered"], 2);
  // The one issue has to appear in three places that agree: the total, the tally by code and the
  // list.
  EXPECT_EQ(r.value["issue_count"], 1) << text(r);
  EXPECT_EQ(r.value["issue_counts"], Json({{"ASSISTANT_STATE_SAVE_FAILED", 1}}));
  ASSERT_EQ(r.value["issues"].size(), 1u);
  EXPECT_EQ(r.value["issues"][0]["item_id"], "assistant-state");
  EXPECT_EQ(r.value["issues"][0]["message"], "对话和 Codex 配置已处理，但助手状态保存失败；请重新打开助手检查。");
  EXPECT_EQ(provider_of(env.home()), "openai");
  // Memory already has the new state while the file below still has its old bytes, so the two
  // differ until a later save succeeds.
  EXPECT_TRUE(codex_state(env).unmanaged_after_migration);
  EXPECT_EQ(kovra_test::read_file(kovra_core::paths::settings_path()), file);
}

TEST(MigrationRecoverCommand, RefusalsLeaveFilesAndSettingsAsTheyWere) {
  struct Case {
    std::string name;
    std::string target;
    // Sets the scene; what it returns lives until the answer.
    std::function<std::shared_ptr<void>(Env&)> scene;
    std::string code;
    std::string message;  // empty: the relay's own error
    // Tells whether the refusal comes before or after the relay is asked. The first four cases
    // must stop without a request, the last four only after one.
    bool relay_asked;
  } cases[] = {
      {"managed by a connection mode, and Codex running", "site",
       [](Env& env) -> std::shared_ptr<void> {
         // Two obstacles are set together, and the expected message names the connection mode, so
         // that check comes before the one for a running Codex. EXPECT is used because ASSERT
         // returns nothing and would not compile in a lambda that returns a value.
         EXPECT_TRUE(env.app().update_settings([](auto& s) { s.connection_modes["codex"].mode = "direct"; }).ok());
         env.processes().table = {{9, "codex"}};
         return nullptr;
       },
       "CONFIG_AMBIGUOUS", "此客户端正在由接入模式管理，请先在接入配置中恢复原始配置，再执行此操作。", false},
      {"Codex running", "site",
       [](Env& env) -> std::shared_ptr<void> {
         env.processes().table = {{9, "codex"}};
         return nullptr;
       },
       "CODEX_RUNNING", "请先保存工作并完全退出 Codex，再迁移对话。", false},
      {"no official sign-in", "official", [](Env&) -> std::shared_ptr<void> { return nullptr; }, "CONFIG_AMBIGUOUS",
       "请先在 Codex 登录官方 ChatGPT 会员账号，再退出 Codex 并重试检查。不会把 API 密钥当作会员登录。", false},
      {"key replaced", "site",
       [](Env& env) -> std::shared_ptr<void> {
         // Only the vault's value under the binding's handle changes; the settings still describe
         // the earlier key, and the command has to notice the difference before it asks the relay.
         const std::string handle = codex_state(env).applied_binding->vault_handle;
         EXPECT_TRUE(env.app().vault->set(handle, "sk-replaced-0123456789").ok());
         return nullptr;
       },
       "CONFIG_AMBIGUOUS", "本站密钥已改变，请重新连接后迁移。", false},
      {"model no longer listed", "site",
       [](Env& env) -> std::shared_ptr<void> {
         // The relay now lists a single model other than the saved one, which can be found out
         // only by asking it.
         env.relay().set_models({"gpt-other"});
         return nullptr;
       },
       "CONFIG_AMBIGUOUS", "已保存的模型不再可用，请先在首页重新连接 Codex。", true},
      {"relay refuses the key", "site",
       [](Env& env) -> std::shared_ptr<void> {
         env.relay().set_status(401);
         return nullptr;
       },
       "", "", true},
      {"transition lock held by another process", "site",
       [](Env& env) -> std::shared_ptr<void> {
         // The relay has been asked by the time this refusal comes, so the lock is tried after the
         // relay checks, not before them.
         return codex_commands_test::hold_lock(env.home() / migration::kTransitionLockName);
       },
       "CONFIG_AMBIGUOUS", "另一个助手正在迁移 Codex 对话，请稍后重试。", true},
      {"home moved between plan and write", "site",
       [](Env& env) -> std::shared_ptr<void> {
         // The path is captured by value, because the callback runs during the command, when this
         // lambda has long returned.
         const fs::path dir = env.dir().path();
         // The callback runs when the relay is asked for its models, after the command has looked
         // at the home and before it writes. The old path then still opens the same files, but
         // through a link to another folder, and that alone must stop the move.
         env.relay().on_models([dir] {
           fs::rename(dir / "codex", dir / "codex-moved");
           fs::create_directory_symlink(dir / "codex-moved", dir / "codex");
         });
         return nullptr;
       },
       "CONFIG_AMBIGUOUS", "Codex 数据目录在检查期间发生变化，请重试。", true},
  };
  for (const Case& c : cases) {
    Env env;
    codex_commands_test::seed_conversations(env.home(), "openai");
    const std::string config = kovra_test::read_file(env.home() / "config.toml");
    const auto lines = codex_commands_test::first_lines(env.home());
    auto scene = c.scene(env);
    // Taken after the scene, because the connection mode case changes the settings itself. The
    // config and the first lines are taken before it, since no scene may alter them.
    const auto settings = *env.app().settings.read();
    const std::size_t relay_before = env.relay().requests();
    const Reply r = env.run("migration_recover", Json{{"target", c.target}});
    scene.reset();
    ASSERT_EQ(r.kind, Reply::Kind::Failed) << c.name << " " << text(r);
    if (!c.code.empty()) {
      EXPECT_EQ(r.value["code"], c.code) << c.name << " " << text(r);
      EXPECT_EQ(r.value["message"], c.message) << c.name;
      EXPECT_FALSE(r.value.contains("params")) << c.name << " " << text(r);
    } else {
      // The relay's own wording is not pinned; it only has to arrive as a proper error and not as
      // an internal one.
      EXPECT_NE(r.value["code"], "INTERNAL") << c.name << " " << text(r);
    }
    // Compares two truths, not numbers: a case fails both when the relay is asked too early and
    // when it is not asked at all.
    EXPECT_EQ(env.relay().requests() > relay_before, c.relay_asked) << c.name;
    // In the moved home case this path is the link put there by the callback, so the files are
    // read through it at their new place.
    const fs::path home = env.dir().path() / "codex";
    EXPECT_EQ(kovra_test::read_file(home / "config.toml"), config) << c.name;
    EXPECT_EQ(codex_commands_test::first_lines(home), lines) << c.name;
    EXPECT_EQ(*env.app().settings.read(), settings) << c.name;
    env.expect_no_canary(c.name);
  }
  Env env;
  // The target has to match exactly and has no default, so "Site" and an empty request are both
  // argument errors.
  EXPECT_EQ(env.run("migration_recover", Json{{"target", "Site"}}).kind, Reply::Kind::ArgumentError);
  EXPECT_EQ(env.run("migration_recover", Json::object()).kind, Reply::Kind::ArgumentError);
}

}  // namespace
