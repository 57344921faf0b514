#include "agents/additional_clients/claude_desktop.h"

#include <filesystem>
#include <string>

#include <gtest/gtest.h>

#include "agents/additional_clients/client_files.h"
#include "agents/additional_clients/client_json.h"
#include "platform/app_locations.h"
#include "support/fs_faults.h"
#include "support/temp_dir.h"

namespace kovra_agents::additional_clients {
namespace {

// Writes a file, creating its folders.
void put(const std::filesystem::path& p, const std::string& bytes) {
  std::filesystem::create_directories(p.parent_path());
  kovra_test::write_file(p, bytes);
}

namespace fs = std::filesystem;
using kovra_core::ErrorCode;

class ClaudeDesktop : public ::testing::Test {
 protected:
  ClaudeDesktop() {
    kovra_platform::app_locations::Locations l;
    l.claude = {dir / "apps" / "Claude"};
    l.claude_support = dir / "support";
    l.antigravity_policy = dir / "policy.json";
    kovra_platform::app_locations::set_override(l);
  }
  ~ClaudeDesktop() override {
    kovra_platform::app_locations::set_override(std::nullopt);
    test_hooks::before_recheck() = nullptr;
  }
  DesktopPaths paths() {
    auto p = desktop_paths();
    EXPECT_TRUE(p.ok());
    return *p;
  }
  kovra_test::TempDir dir;
};

const std::vector<std::string> kModels = {"claude-opus-4", "claude-opus-4", "gpt-4o", "claude-haiku-4"};

TEST_F(ClaudeDesktop, CatalogueSortsDedupsAndPutsChosenFirst) {
  EXPECT_EQ(claude_model_catalog("claude-sonnet-4", kModels),
            (std::vector<std::string>{"claude-sonnet-4", "claude-haiku-4", "claude-opus-4"}));
  EXPECT_EQ(claude_model_catalog("gpt-4o", kModels), (std::vector<std::string>{"claude-haiku-4", "claude-opus-4"}));
}

TEST_F(ClaudeDesktop, FreshPlanGolden) {
  auto r = desktop_plan({std::nullopt, std::nullopt, std::nullopt, std::nullopt}, "https://relay.example//", "sk-1",
                        "claude-sonnet-4", kModels);
  ASSERT_TRUE(r.ok()) << r.error().to_string();
  EXPECT_EQ((*r)[0], "{\n  \"deploymentMode\": \"3p\"\n}");
  EXPECT_EQ((*r)[1], "{\n  \"deploymentMode\": \"3p\"\n}");
  EXPECT_EQ((*r)[2], R"({
  "inferenceProvider": "gateway",
  "inferenceGatewayBaseUrl": "https://relay.example",
  "inferenceGatewayApiKey": "sk-1",
  "inferenceGatewayAuthScheme": "bearer",
  "disableDeploymentModeChooser": true,
  "modelDiscoveryEnabled": false,
  "inferenceModels": [
    {
      "name": "claude-sonnet-4"
    },
    {
      "name": "claude-haiku-4"
    },
    {
      "name": "claude-opus-4"
    }
  ]
})");
  EXPECT_EQ((*r)[3], R"({
  "entries": [
    {
      "id": "00000000-0000-4000-8000-000000157211",
      "name": "Kovra Desktop"
    }
  ],
  "appliedId": "00000000-0000-4000-8000-000000157211"
})");
}

TEST_F(ClaudeDesktop, PlanKeepsUserValuesAndCapsModels) {
  std::vector<std::string> many;
  for (int i = 0; i < 250; ++i) many.push_back("claude-opus-4-" + std::to_string(1000 + i));
  const DesktopSnapshot snapshot = {
      R"({"other":1,"deploymentMode":"1p"})", std::nullopt,
      R"({"disableDeploymentModeChooser":false,"modelDiscoveryEnabled":true})",
      R"({"entries":[{"id":"user"},{"id":"00000000-0000-4000-8000-000000157211","name":"x","extra":2}]})"};
  auto r = desktop_plan(snapshot, "https://relay.example", "k", "claude-sonnet-4-5", many);
  ASSERT_TRUE(r.ok()) << r.error().to_string();
  EXPECT_EQ((*r)[0], "{\n  \"other\": 1,\n  \"deploymentMode\": \"3p\"\n}");
  const auto entry = kovra_core::json::parse((*r)[2])->value();
  EXPECT_EQ(entry["disableDeploymentModeChooser"], false);
  EXPECT_EQ(entry["modelDiscoveryEnabled"], false);
  ASSERT_EQ(entry["inferenceModels"].size(), 200u);
  EXPECT_EQ(entry["inferenceModels"][0]["name"], "claude-sonnet-4-5");
  const auto index = kovra_core::json::parse((*r)[3])->value();
  EXPECT_EQ(index["entries"].dump(),
            R"([{"id":"user"},{"id":"00000000-0000-4000-8000-000000157211","name":"Kovra Desktop","extra":2}])");
}

TEST_F(ClaudeDesktop, PlanRefusals) {
  auto bad_model = desktop_plan({"not json", std::nullopt, std::nullopt, std::nullopt}, "https://r", "k", "gpt-4o", {});
  ASSERT_FALSE(bad_model.ok());
  EXPECT_EQ(bad_model.error().message(), "Claude Desktop 不支持此模型名称，请选择兼容的 Claude 模型。");
  auto bad_index =
      desktop_plan({std::nullopt, std::nullopt, std::nullopt, R"({"entries":null})"}, "https://r", "k", "claude-opus-4", {});
  ASSERT_FALSE(bad_index.ok());
  EXPECT_EQ(bad_index.error().message(), "Claude 配置库索引格式无效，已保留原文件。");
}

TEST_F(ClaudeDesktop, FingerprintIgnoresOtherMembers) {
  const DesktopSnapshot a = {R"({"deploymentMode":"3p"})", std::nullopt,
                             R"({"inferenceGatewayApiKey":"k","disableDeploymentModeChooser":true})", std::nullopt};
  DesktopSnapshot b = a;
  b[0] = R"({"deploymentMode":"3p","theme":"dark"})";
  b[2] = R"({"inferenceGatewayApiKey":"k","disableDeploymentModeChooser":false})";
  DesktopSnapshot c = a;
  c[2] = R"({"inferenceGatewayApiKey":"k2"})";
  EXPECT_EQ(*desktop_snapshot_fingerprint(a), *desktop_snapshot_fingerprint(b));
  EXPECT_NE(*desktop_snapshot_fingerprint(a), *desktop_snapshot_fingerprint(c));
  EXPECT_FALSE(desktop_snapshot_fingerprint({std::nullopt}).ok());
}

TEST_F(ClaudeDesktop, LinkedFolderStopsEverything) {
  fs::create_directories(dir / "elsewhere");
  fs::create_directories(dir / "support");
  fs::create_directory_symlink(dir / "elsewhere", dir / "support" / "Claude-3p");
  for (auto r : {desktop_paths().ok() ? std::string() : desktop_paths().error().message(),
                 fingerprint("claude_desktop").ok() ? std::string() : fingerprint("claude_desktop").error().message()}) {
    EXPECT_EQ(r, "Claude 配置目录不是普通目录，已停止操作。");
  }
}

TEST_F(ClaudeDesktop, ApplyConfigureReconfigureAndRestore) {
  const DesktopPaths p = paths();
  // Written pretty, as a reconnection's merged original is.
  const std::string theme = "{\n  \"theme\": \"dark\"\n}";
  put(p[0], theme);
  const std::string before = *fingerprint("claude_desktop");
  auto first = apply_with_receipt("claude_desktop", "https://relay.example", "k1", "claude-opus-4", kModels, before,
                                  std::nullopt);
  ASSERT_TRUE(first.ok()) << first.error().to_string();
  ASSERT_EQ(first->files.size(), 4u);
  EXPECT_EQ(first->files[0].original, theme);
  EXPECT_FALSE(first->files[2].original.has_value());
  for (const UndoFile& f : first->files) EXPECT_EQ(kovra_test::read_file(f.path), f.written);
  // The outdated fingerprint writes nothing.
  auto stale = apply_with_receipt("claude_desktop", "https://relay.example", "k2", "claude-opus-4", kModels, before,
                                  std::nullopt);
  ASSERT_FALSE(stale.ok());
  EXPECT_EQ(stale.error().message(), "客户端配置已变化，请刷新后重试。");
  // A second connection, then its record keeps the first originals.
  auto second = apply_with_receipt("claude_desktop", "https://relay.example", "k2", "claude-opus-4", kModels,
                                   *fingerprint("claude_desktop"), std::nullopt);
  ASSERT_TRUE(second.ok());
  second->retain_original(*first);
  ASSERT_TRUE(second->rollback().ok());
  EXPECT_EQ(kovra_test::read_file(p[0]), theme);
  for (std::size_t i = 1; i < 4; ++i) EXPECT_FALSE(fs::exists(p[i])) << p[i];
}

TEST_F(ClaudeDesktop, FailedWriteRollsBackToIdenticalBytes) {
  const DesktopPaths p = paths();
  put(p[0], "{ \"a\" : 1 }");
  put(p[1], "{}");
  kovra_test::FailRenameTo fail("_meta.json");
  kovra_core::atomic::ScopedFsOps ops(fail);
  auto r = apply_with_receipt("claude_desktop", "https://relay.example", "k", "claude-opus-4", {}, std::nullopt,
                              std::nullopt);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().code(), ErrorCode::Io);
  EXPECT_TRUE(r.error().message().starts_with("写入 Claude 桌面配置 " + p[3].string() + " 失败：")) << r.error().message();
  EXPECT_EQ(kovra_test::read_file(p[0]), "{ \"a\" : 1 }");
  EXPECT_EQ(kovra_test::read_file(p[1]), "{}");
  EXPECT_FALSE(fs::exists(p[2]));
  EXPECT_FALSE(fs::exists(p[3]));
}

TEST_F(ClaudeDesktop, FileChangedDuringWriteIsRefusedAndRolledBack) {
  const DesktopPaths p = paths();
  test_hooks::before_recheck() = [&](const fs::path& at) {
    if (at == p[2]) put(p[2], "{}");
  };
  auto r = apply_with_receipt("claude_desktop", "https://relay.example", "k", "claude-opus-4", {}, std::nullopt,
                              std::nullopt);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message(), "Claude 配置在写入期间发生变化，请重试。");
  EXPECT_FALSE(fs::exists(p[0]));
  EXPECT_FALSE(fs::exists(p[1]));
  EXPECT_EQ(kovra_test::read_file(p[2]), "{}");
}

TEST_F(ClaudeDesktop, DetectionAndInstallHandOff) {
  EXPECT_FALSE(detect_claude_desktop().installed);
  auto refused = install_claude_desktop();
  ASSERT_FALSE(refused.ok());
  EXPECT_TRUE(refused.error().message().starts_with("请先从 ")) << refused.error().message();
  EXPECT_TRUE(refused.error().message().ends_with("/download 安装 Claude 桌面端。"));
  fs::create_directories(dir / "apps" / "Claude");
  auto found = install_claude_desktop();
  ASSERT_TRUE(found.ok());
  EXPECT_TRUE(found->installed);
  EXPECT_EQ(found->path, (dir / "apps" / "Claude").string());
}

TEST(ClientFiles, UnknownClientsAreRefused) {
  for (const char* client : {"codex_cli", "pi", ""}) {
    auto f = fingerprint(client);
    ASSERT_FALSE(f.ok());
    EXPECT_EQ(f.error().message(), "未知客户端。");
    auto a = apply_with_receipt(client, "https://r", "k", "m", {}, std::nullopt, std::nullopt);
    ASSERT_FALSE(a.ok());
    EXPECT_EQ(a.error().message(), "未知客户端。");
  }
}

}  // namespace
}  // namespace kovra_agents::additional_clients
