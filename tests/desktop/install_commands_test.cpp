// The install, launch and view commands through the dispatcher over a real
// application object, with a fake Node.js, npm and terminal on PATH.
#include "desktop/install_commands.h"

#include <gtest/gtest.h>

#include <future>

#include "agents/manifest.h"
#include "app/additional_clients/page.h"
#include "app/configuration/agents/agents_fixture.h"
#include "desktop/agent_support.h"

namespace {

namespace fs = std::filesystem;
using kovra_desktop::commands::Reply;
using kovra_test::PageJson;

// Supplies the fake programs on top of AgentsFixture, which brings the members used but not
// declared here, such as dir_, app, table and call. The scripts are written before the commands
// are registered, so they are in place when a test makes its first call.
struct InstallCommandsTest : ::testing::Test, kovra_test::AgentsFixture {
  void SetUp() override {
    start_agents();
    kovra_agents_app_test::write_fake_node_and_npm(fakebin());
    // A terminal that only leaves a mark that it was started.
    kovra_agents_app_test::write_script(fakebin() / "x-terminal-emulator",
                                        "touch '" + started().string() + "'");
    kovra_desktop::register_install_commands(table, state);
  }

  fs::path fakebin() const { return dir_ / "fakebin"; }
  // Exists only once the fake terminal has run, which lets a test tell a refused launch from a
  // started one.
  fs::path started() const { return dir_ / "terminal-started"; }

  // Drains what is already queued and keeps the stages of install_progress events. It does not
  // wait: any status other than Value ends the loop, so call it after the install has returned.
  // Events read here are gone for later calls on the same receiver.
  std::vector<std::string> progress(kovra_app::EventReceiver& events) {
    std::vector<std::string> out;
    for (;;) {
      auto got = events.try_recv();
      if (got.status != kovra_core::runtime::RecvStatus::Value) break;
      PageJson e = kovra_app::event_json(*got.value);
      if (e["kind"] == "install_progress") out.push_back(e["stage"]);
    }
    return out;
  }

  // The fake directory comes first so its node and npm win over installed ones, while the system
  // directories still provide tools such as touch. dir_ belongs to a base class, so it is ready
  // when this member is initialised.
  kovra_test::EnvGuard path_{"PATH", (dir_ / "fakebin").string() + ":/usr/bin:/bin"};
  kovra_test::EnvGuard registry_{"CODEX_SETUP_NPM_REGISTRY", std::nullopt};
  kovra_test::EnvGuard shell_{"SHELL", "/bin/bash"};
};

TEST_F(InstallCommandsTest, InstallsReportTheirStagesInOrder) {
  namespace clients = kovra_app::additional_clients;
  // The additional clients' view detected just now, before Codex was there.
  *clients::cache().lock() = clients::CachedDetections{kovra_core::runtime::SystemClock().now(), {}};
  // Subscribed before the install starts, so the first stage is not missed.
  auto events = app->subscribe();
  const Reply codex = call("install_codex");
  ASSERT_EQ(codex.kind, Reply::Kind::Ok) << codex.to_wire();
  // Their next view detects the new Codex CLI instead of reusing that.
  EXPECT_FALSE(clients::cache().lock()->has_value());
  EXPECT_EQ(codex.value["cli"]["version"], "0.50.0");
  EXPECT_EQ(codex.value["version"], "0.50.0");
  EXPECT_FALSE(codex.value.contains("desktop"));
  const std::vector<std::string> stages = progress(events);
  ASSERT_FALSE(stages.empty());
  // Only the first and last stages are pinned; those between may change without breaking the test.
  EXPECT_EQ(stages.front(), "checking");
  EXPECT_EQ(stages.back(), "desktop-checking");

  const Reply claude = call("install_claude");
  ASSERT_EQ(claude.kind, Reply::Kind::Ok) << claude.to_wire();
  EXPECT_EQ(claude.value["path"], (dir_ / "home/.kovra/bin/claude").string());
  EXPECT_EQ(claude.value["version"], "2.1.351");
  // The receipts of both programs the installs placed.
  EXPECT_EQ(kovra_agents::manifest::Manifest::load()->binaries.size(), 2u);
}

// Calls the service directly and then through the command under the same failing npm, and compares
// the two errors. No message is spelled out, so the texts can change as long as the command passes
// them on.
TEST_F(InstallCommandsTest, AFailedInstallIsTheServicesErrorUnchanged) {
  // Still answers --version with 10.9.0, so npm looks present and usable; any other first argument
  // fails with exit code 1. The failure therefore comes from the install step and not from
  // detection.
  kovra_agents_app_test::write_script(fakebin() / "npm",
                                      "case \"$1\" in --version) echo 10.9.0; exit 0;; esac\n"
                                      "echo 'npm failed' >&2; exit 1");
  const auto direct = kovra_app::agents::install_claude(*app);
  ASSERT_FALSE(direct.ok());
  const Reply door = call("install_claude");
  ASSERT_NE(door.kind, Reply::Kind::Ok);
  EXPECT_EQ(door.value["code"], PageJson(std::string(kovra_core::error::wire_name(direct.error().code()))));
  EXPECT_EQ(door.value["message"], direct.error().message());
  // Neither of the two failed attempts may leave a receipt behind.
  EXPECT_TRUE(kovra_agents::manifest::Manifest::load()->binaries.empty());
}

TEST_F(InstallCommandsTest, LaunchChecksTheToolAndItsConnectionFirst) {
  {
    // The test holds the configuration lock while another thread makes the call. An answer within
    // 30 seconds shows that an unsupported tool is turned away without waiting for that lock.
    auto held = app->config_lock.lock();
    auto answer = std::async(std::launch::async, [&] { return call("launch_agent", {{"agent", "gemini"}}); });
    ASSERT_EQ(answer.wait_for(std::chrono::seconds(30)), std::future_status::ready);
    EXPECT_EQ(answer.get().value["message"], "仅支持启动 Codex App 或 Claude Code");
  }
  EXPECT_EQ(call("launch_agent", {{"agent", "codex"}}).value["message"], "请先保存此工具的连接配置");

  // Saves a connection in two steps, as apply needs the id that preview returns. Without a saved
  // connection the launch below would stop at the earlier check and never reach the comparison
  // with the file.
  const Reply preview = call("preview_agent_config", {{"req", request("claude")}});
  ASSERT_EQ(preview.kind, Reply::Kind::Ok) << preview.to_wire();
  ASSERT_EQ(call("apply_agent_config", {{"previewId", preview.value["preview_id"]}}).kind, Reply::Kind::Ok);
  // Edited by hand: no longer the saved connection.
  kovra_test::write_bytes(claude_dir() / "settings.json", "{\n  \"env\": {}\n}\n");
  EXPECT_EQ(call("launch_agent", {{"agent", "claude"}}).value["message"],
            "当前线路或认证信息与已保存记录不一致，请在工具配置中确认");
  // All three launches were refused, so the terminal script must not have left its mark.
  EXPECT_FALSE(fs::exists(started()));
}

TEST_F(InstallCommandsTest, TheAgentsViewShowsTheToolsAndTheirDrift) {
  const Reply r = call("agents_view", {{"forceRefresh", true}});
  ASSERT_EQ(r.kind, Reply::Kind::Ok) << r.to_wire();
  for (const char* key : {"codex", "claude", "node", "npm", "env_conflicts", "configuration_drift"}) {
    EXPECT_TRUE(r.value.contains(key)) << key;
  }
  EXPECT_EQ(r.value["codex_desktop_applicable"], false);
  EXPECT_EQ(r.value["configuration_drift"], PageJson({{"codex", false}, {"claude", false}}));
  // Without forceRefresh the cached probe answers the same view.
  const Reply cached = call("agents_view");
  ASSERT_EQ(cached.kind, Reply::Kind::Ok) << cached.to_wire();
  // Compares the whole view, so a field that changes on each call would break this check.
  EXPECT_EQ(cached.value, r.value);
}

}  // namespace
