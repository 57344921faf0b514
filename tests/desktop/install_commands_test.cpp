// The install, launch and view commands through the dispatcher over a real
// application object, with recording installers and terminal.
#include "desktop/install_commands.h"

#include <gtest/gtest.h>

#include <future>

#include "desktop/agent_support.h"

namespace {

namespace fs = std::filesystem;
namespace install = kovra_agents::install;
using kovra_desktop::commands::Reply;
using kovra_test::PageJson;

struct InstallCommandsTest : ::testing::Test, kovra_test::AgentsFixture {
  void SetUp() override {
    start_agents();
    kovra_desktop::agents::InstallCommandOptions o;
    o.install_codex_cli = [](const install::NpmInstallOptions& n) -> kovra_core::Result<install::CodexInstallResult> {
      n.progress({"npm-install-npmjs", 0, std::nullopt});
      return install::CodexInstallResult{"/home/u/.kovra/bin/codex", "0.50.0", "npmjs"};
    };
    o.install_claude = [this](const install::NpmInstallOptions& n) -> kovra_core::Result<install::CodexInstallResult> {
      n.progress({"npm-install-npmjs", 0, std::nullopt});
      if (fail_claude) return kovra_core::KovraError(kovra_core::ErrorCode::Io, "npm failed");
      return install::CodexInstallResult{"/home/u/.kovra/bin/claude", "2.0.1", "npmjs"};
    };
    o.start_terminal = [this](const fs::path& exe, const fs::path& home) -> kovra_core::Result<void> {
      started.push_back(exe.string() + " in " + home.string());
      return {};
    };
    kovra_desktop::register_install_commands(table, state, o);
  }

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

  bool fail_claude = false;
  std::vector<std::string> started;
};

TEST_F(InstallCommandsTest, InstallsReportTheirStagesInOrder) {
  auto events = app->subscribe();
  const Reply codex = call("install_codex");
  ASSERT_EQ(codex.kind, Reply::Kind::Ok) << codex.to_wire();
  EXPECT_EQ(codex.value["cli"]["version"], "0.50.0");
  EXPECT_FALSE(codex.value.contains("desktop"));
  EXPECT_EQ(progress(events), (std::vector<std::string>{"npm-install-npmjs", "desktop-checking"}));

  const Reply claude = call("install_claude");
  ASSERT_EQ(claude.kind, Reply::Kind::Ok) << claude.to_wire();
  EXPECT_EQ(claude.value["path"], "/home/u/.kovra/bin/claude");
  fail_claude = true;
  EXPECT_EQ(call("install_claude").value["message"], "npm failed");
}

TEST_F(InstallCommandsTest, LaunchChecksTheToolAndItsConnectionFirst) {
  {
    auto held = app->config_lock.lock();
    auto answer = std::async(std::launch::async, [&] { return call("launch_agent", {{"agent", "gemini"}}); });
    ASSERT_EQ(answer.wait_for(std::chrono::seconds(30)), std::future_status::ready);
    EXPECT_EQ(answer.get().value["message"], "仅支持启动 Codex App 或 Claude Code");
  }
  EXPECT_EQ(call("launch_agent", {{"agent", "codex"}}).value["message"], "请先保存此工具的连接配置");

  const Reply preview = call("preview_agent_config", {{"req", request("claude")}});
  ASSERT_EQ(preview.kind, Reply::Kind::Ok) << preview.to_wire();
  ASSERT_EQ(call("apply_agent_config", {{"previewId", preview.value["preview_id"]}}).kind, Reply::Kind::Ok);
  // Edited by hand: no longer the saved connection.
  kovra_test::write_bytes(claude_dir() / "settings.json", "{\n  \"env\": {}\n}\n");
  EXPECT_EQ(call("launch_agent", {{"agent", "claude"}}).value["message"],
            "当前线路或认证信息与已保存记录不一致，请在工具配置中确认");
  EXPECT_TRUE(started.empty());
}

TEST_F(InstallCommandsTest, TheAgentsViewShowsTheToolsAndTheirDrift) {
  const Reply r = call("agents_view", {{"forceRefresh", true}});
  ASSERT_EQ(r.kind, Reply::Kind::Ok) << r.to_wire();
  for (const char* key : {"codex", "claude", "node", "npm", "env_conflicts", "configuration_drift"}) {
    EXPECT_TRUE(r.value.contains(key)) << key;
  }
  EXPECT_EQ(r.value["codex_desktop_app_applicable"], false);
  EXPECT_EQ(r.value["configuration_drift"], PageJson({{"codex", false}, {"claude", false}}));
}

}  // namespace
