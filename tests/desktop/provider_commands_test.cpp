// The local-provider and gateway commands through the dispatcher over the
// real application object: decoding texts, the shut doors, deletion of a
// provider Codex uses and of one no client uses, and the tray refresh after
// each change.
#include "desktop/provider_commands.h"

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>

#include "app/configuration/local_providers/local_providers.h"
#include "desktop/dispatcher.h"
#include "desktop/real_app_state.h"
#include "support/temp_dir.h"

namespace {

namespace lp = kovra_app::configuration::local_providers;
using kovra_desktop::Dispatcher;
using kovra_desktop::commands::CommandTable;
using kovra_desktop::commands::Json;
using kovra_desktop::commands::Reply;

class ProviderCommandsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::filesystem::create_directories(dir_ / "codex");
    kovra_test::write_file(dir_ / "codex" / "config.toml", "model = \"o3\"\n");
    auto state = kovra_desktop::RealAppState::create();
    ASSERT_TRUE(state.ok()) << state.error().to_string();
    state_ = *state;
    table_ = CommandTable::standard();
    kovra_desktop::register_provider_commands(table_, state_, [this] { ++refreshes_; });
  }

  Reply run(std::string_view name, const Json& args) {
    return Dispatcher::run(*table_.find(name), args);
  }

  lp::ProviderView save(std::string agent, std::string name) {
    lp::SaveProvider r;
    r.agent = std::move(agent);
    r.name = std::move(name);
    r.base_url = "https://api.example.com/v1";
    r.model = "gpt-5";
    r.api_key = "sk-commands-0123456789";
    auto held = state_->app()->config_lock.lock();
    auto v = lp::save_bound_locked(*state_->app(), r, std::nullopt);
    EXPECT_TRUE(v.ok()) << v.error().to_string();
    return *v;
  }

  kovra_test::TempDir dir_;
  kovra_test::EnvGuard codex_{"CODEX_HOME", (dir_ / "codex").string()};
  kovra_test::EnvGuard claude_{"CLAUDE_CONFIG_DIR", (dir_ / "claude").string()};
  kovra_test::EnvGuard data_{"KOVRA_DATA_DIR", (dir_ / "data").string()};
  kovra_test::EnvGuard vault_{"KOVRA_VAULT_FILE", (dir_ / "vault.json").string()};
  std::shared_ptr<kovra_desktop::RealAppState> state_;
  CommandTable table_;
  std::atomic<int> refreshes_{0};
};

TEST_F(ProviderCommandsTest, ListSwitchAndDeleteThroughTheDispatcher) {
  save("codex", "a");
  save("codex", "B");
  save("claude", "c");
  auto all = run("list_local_providers", Json::object());
  ASSERT_EQ(all.kind, Reply::Kind::Ok) << all.value.dump();
  ASSERT_EQ(all.value.size(), 3u);
  EXPECT_EQ(all.value[0]["profile"]["agent"], "claude");
  EXPECT_EQ(all.value[1]["profile"]["name"], "B");
  EXPECT_EQ(all.value[2]["profile"]["name"], "a");
  EXPECT_FALSE(all.value[0]["profile"].contains("vault_handle"));
  EXPECT_EQ(run("list_local_providers", Json{{"agent", "gemini"}}).value, Json::array());

  // The switch command is the connection modes' alone (mode_commands_test);
  // Codex is made to use "a" directly.
  EXPECT_FALSE(table_.find("switch_local_provider")->handler);
  const Json a = all.value[2];
  auto switched = lp::switch_provider(
      *state_->app(), {a["profile"]["id"].get<std::string>(), a["profile"]["revision"].get<std::string>(),
                       a["config_fingerprint"].get<std::string>()});
  ASSERT_TRUE(switched.ok()) << switched.error().to_string();

  auto used = run("delete_local_provider",
                  Json{{"id", a["profile"]["id"]}, {"expectedRevision", a["profile"]["revision"]}});
  ASSERT_EQ(used.kind, Reply::Kind::Failed);
  EXPECT_EQ(used.value["code"], "CONFIG_AMBIGUOUS");
  EXPECT_EQ(used.value["message"], "此服务商仍被客户端使用，请先切换到其他服务商或断开连接。");
  EXPECT_FALSE(used.value.contains("params"));
  EXPECT_EQ(refreshes_, 1);

  const Json c = all.value[0];
  auto deleted = run("delete_local_provider",
                     Json{{"id", c["profile"]["id"]}, {"expectedRevision", c["profile"]["revision"]}});
  ASSERT_EQ(deleted.kind, Reply::Kind::Ok) << deleted.value.dump();
  EXPECT_EQ(deleted.value, Json(nullptr));
}

TEST_F(ProviderCommandsTest, ShutDoorsAndDecodingTexts) {
  const Json full = {{"agent", "codex"},   {"name", "n"},   {"base_url", "https://a.example"},
                     {"model", "m"},       {"api_key", "k"}};
  struct Case {
    const char* command;
    Json args;
    Reply::Kind kind;
    std::string text;  // the error message, or a part of the decoding text
  } cases[] = {
      {"save_local_provider", Json{{"req", full}}, Reply::Kind::Failed,
       "新建接入必须绑定 Kovra 平台个人密钥，请使用平台服务商表单。"},
      {"save_local_provider", Json{{"req", {{"agent", "codex"}}}}, Reply::Kind::ArgumentError,
       "`req` for command `save_local_provider`"},
      {"import_local_provider", Json{{"agent", "codex"}, {"name", "n"}}, Reply::Kind::Failed,
       "不再导入新的第三方服务商，请选择平台个人密钥。"},
      {"import_local_provider", Json{{"agent", "codex"}}, Reply::Kind::ArgumentError,
       "missing required key name"},
      {"restore_local_client", Json{{"req", {{"id", "x"}, {"expected_revision", "r"},
                                             {"expected_config", "c"}}}},
       Reply::Kind::Failed, "服务商已删除，请刷新。"},
      {"save_provider_gateway", Json{{"input", {{"name", "g"}, {"clients", Json::object()}}}},
       Reply::Kind::Failed, "历史统一网关连接字段只读，请在接入配置中新增平台服务商。"},
      {"save_provider_gateway", Json{{"input", {{"clients", Json::object()}}}},
       Reply::Kind::ArgumentError, "`input` for command `save_provider_gateway`"},
      {"delete_provider_gateway", Json{{"id", "g"}, {"expectedRevision", "r"}}, Reply::Kind::Failed,
       "统一网关已移除，请刷新。"},
      {"list_provider_gateways", Json::object(), Reply::Kind::Ok, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.command);
    Reply r = run(c.command, c.args);
    ASSERT_EQ(r.kind, c.kind) << r.value.dump();
    if (c.kind == Reply::Kind::Failed) {
      EXPECT_EQ(r.value["message"], c.text);
    }
    if (c.kind == Reply::Kind::ArgumentError) {
      EXPECT_NE(r.value.get<std::string>().find(c.text), std::string::npos) << r.value;
    }
  }
  auto codex = save("codex", "p");
  auto restore = run("restore_local_client",
                     Json{{"req", {{"id", codex.profile.id}, {"expected_revision", codex.profile.revision},
                                   {"expected_config", codex.config_fingerprint}}}});
  EXPECT_EQ(restore.value["message"], "服务商已变化或客户端不支持此恢复入口。");
}

}  // namespace
