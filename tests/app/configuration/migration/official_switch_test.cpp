// The move back to the official login on a real application object: the
// quick official plan written through the connection-mode service under the
// transition lock, whether a login is still needed, and its refusals.
#include "app/configuration/migration/official_switch.h"

#include <gtest/gtest.h>

#include "app/local_proxy/manager.h"
#include "app/state.h"
#include "migrate/lock.h"
#include "platform/process_source.h"
#include "support/temp_dir.h"
#include "migrate/codex_home.h"

namespace {

namespace fs = std::filesystem;
namespace migration = kovra_app::migration;
using kovra_app::state::App;
using kovra_test::read_file;
using kovra_test::write_file;

// The trailing comment stands for the user's own text: a switch must keep it, and a refused switch
// must leave the whole string unchanged.
constexpr const char* kRelayConfig = "model = \"gpt-relay\"\nmodel_provider = \"kovra\"\n# mine\n";

class OfficialSwitch : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(dir_ / "codex");
    fs::create_directories(dir_ / "home");
    ASSERT_TRUE(kovra_core::settings::Settings::defaults().save().ok());
    write_file(dir_ / "codex" / "config.toml", kRelayConfig);
    auto created = App::create();
    ASSERT_TRUE(created.ok()) << created.error().to_string();
    app_ = *created;
  }
  // Stops the proxy while the other members, including the app and the temporary folder, still
  // exist.
  void TearDown() override { proxy_.stop(); }

  kovra_core::Result<migration::OfficialSwitchResult> run() {
    kovra_app::configuration::local_providers::modes::Seams seams;
    // This seam reports no running Codex, so the CodexRunning refusal below has to come from the
    // fake process source instead.
    seams.codex_running = [] { return std::vector<std::string>{}; };
    return migration::switch_official_locked(*app_, proxy_, seams);
  }
  std::string config() const { return read_file(dir_ / "codex" / "config.toml"); }

  kovra_test::TempDir dir_;
  kovra_test::EnvGuard codex_{"CODEX_HOME", (dir_ / "codex").string()};
  kovra_test::EnvGuard claude_{"CLAUDE_CONFIG_DIR", (dir_ / "claude").string()};
  kovra_test::EnvGuard data_{"KOVRA_DATA_DIR", (dir_ / "data").string()};
  kovra_test::EnvGuard vault_file_{"KOVRA_VAULT_FILE", (dir_ / "vault.json").string()};
  kovra_test::EnvGuard home_{"HOME", (dir_ / "home").string()};
  // Declared before scoped_, which holds on to it, so it is also destroyed after scoped_.
  kovra_migrate_test::FakeProcessSource processes_;
  kovra_platform::ScopedProcessSource scoped_{processes_};
  // The lambda runs at once to build the options, turning the system proxy off so that the
  // machine's own proxy setting plays no part.
  kovra_app::local_proxy::Manager proxy_{[] {
    kovra_app::local_proxy::Manager::Options o;
    o.http.use_system_proxy = false;
    return o;
  }()};
  std::shared_ptr<App> app_;
};

TEST_F(OfficialSwitch, WritesTheOfficialConfigAndSaysWhetherALoginIsNeeded) {
  auto r = run();
  ASSERT_TRUE(r.ok()) << r.error().to_string();
  EXPECT_EQ(r->to_json().dump(), R"({"login_required":true,"state_saved":true})");
  EXPECT_EQ(*migration::configured_target(config()), "openai");
  EXPECT_NE(config().find("# mine"), std::string::npos);
  const auto settings = *app_->settings.read();
  EXPECT_TRUE(settings.agents.at("codex").unmanaged_after_migration);
  EXPECT_FALSE(settings.agents.at("codex").connected);

  // The first run rewrote the config, so the relay version is put back to give the second run the
  // same move to make. The only new input file is a login with both tokens, which turns
  // login_required to false.
  write_file(dir_ / "codex" / "config.toml", kRelayConfig);
  write_file(dir_ / "codex" / "auth.json", R"({"tokens":{"access_token":"a","refresh_token":"r"}})");
  auto logged_in = run();
  ASSERT_TRUE(logged_in.ok()) << logged_in.error().to_string();
  EXPECT_FALSE(logged_in->login_required);
}

TEST_F(OfficialSwitch, Refusals) {
  {
    auto held = kovra_migrate::try_lock(dir_ / "codex" / migration::kTransitionLockName);
    // Two things are checked: the call succeeded, and it really obtained the lock. The lock is let
    // go at the end of the block, so the later refusals are reached for their own reasons.
    ASSERT_TRUE(held.ok() && *held);
    EXPECT_EQ(run().error().message(), "另一个助手正在迁移 Codex 对话，请稍后重试。");
  }
  write_file(dir_ / "codex" / "auth.json", R"({"OPENAI_API_KEY":"sk-1"})");
  EXPECT_EQ(run().error().message(), "当前 Codex 使用全局 API 密钥，请先在 Codex 中退出 API 密钥登录并登录 ChatGPT。");
  // The key file has to go first, or the next run could be refused for the API key again instead
  // of for a running Codex.
  fs::remove(dir_ / "codex" / "auth.json");
  // Earlier runs may already have used the source, so the threshold is set relative to its count:
  // after 4 calls it becomes 5, and Codex appears from the next call on.
  processes_.running_from = processes_.calls + 1;
  EXPECT_EQ(run().error().code(), kovra_core::ErrorCode::CodexRunning);
  // Checked after all three refusals, so none of them may have touched the file.
  EXPECT_EQ(config(), kRelayConfig);
}

}  // namespace
