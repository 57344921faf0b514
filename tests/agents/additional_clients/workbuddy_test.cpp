#include "agents/additional_clients/workbuddy.h"

#include <filesystem>
#include <string>

#include <gtest/gtest.h>

#include "agents/additional_clients/client_files.h"
#include "agents/additional_clients/client_json.h"
#include "core/backup.h"
#include "platform/app_locations.h"
#include "support/temp_dir.h"

namespace kovra_agents::additional_clients {
namespace {

// Writes a file, creating its folders.
void put(const std::filesystem::path& p, const std::string& bytes) {
  std::filesystem::create_directories(p.parent_path());
  kovra_test::write_file(p, bytes);
}

namespace fs = std::filesystem;
namespace wb = workbuddy;
using kovra_core::json::Json;

class WorkBuddy : public ::testing::Test {
 protected:
  ~WorkBuddy() override { test_hooks::before_recheck() = nullptr; }
  kovra_test::TempDir dir;
  fs::path config = dir / "wb";
  kovra_test::EnvGuard a{"WORKBUDDY_CONFIG_DIR", config.string()};
  kovra_test::EnvGuard b{"CODEBUDDY_CONFIG_DIR", std::nullopt};
  fs::path models() const { return config / "models.json"; }
};

TEST_F(WorkBuddy, DirectoryFallsBackThroughEmptyVariables) {
  kovra_test::EnvGuard home("HOME", dir.path().string());
  {
    kovra_test::EnvGuard x("WORKBUDDY_CONFIG_DIR", "");
    kovra_test::EnvGuard y("CODEBUDDY_CONFIG_DIR", "/cb");
    EXPECT_EQ(wb::directory(), fs::path("/cb"));
    kovra_test::EnvGuard z("CODEBUDDY_CONFIG_DIR", "");
    EXPECT_EQ(wb::directory(), dir.path() / ".workbuddy");
  }
  auto relative = wb::resolved_directory("rel/dir");
  ASSERT_FALSE(relative.ok());
  EXPECT_EQ(relative.error().message(), "WorkBuddy 配置目录必须是绝对路径。");
}

TEST_F(WorkBuddy, MissingFolderResolvesBelowCanonicalAncestor) {
  fs::create_directories(dir / "real");
  fs::create_directory_symlink(dir / "real", dir / "link");
  auto r = wb::resolved_directory(dir / "link" / "a" / "b");
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(*r, fs::canonical(dir / "real") / "a" / "b");
  put(dir / "file", "x");
  EXPECT_EQ(wb::resolved_directory(dir / "file").error().message(), "WorkBuddy 配置路径不是目录。");
  fs::create_directory_symlink(dir / "gone", dir / "dangling");
  EXPECT_EQ(wb::resolved_directory(dir / "dangling").error().message(),
            "WorkBuddy 配置目录无法访问，请检查目录联接的目标是否存在。");
}

TEST_F(WorkBuddy, PlanGoldenFromEmpty) {
  auto r = wb::plan(std::nullopt, "https://relay.example//", "sk", "glm-4");
  ASSERT_TRUE(r.ok()) << r.error().to_string();
  EXPECT_EQ(*r, R"([
  {
    "id": "glm-4",
    "name": "kovrani · glm-4",
    "url": "https://relay.example/v1/chat/completions",
    "apiKey": "sk",
    "vendor": "Custom",
    "useCustomProtocol": false,
    "supportsToolCall": true,
    "disabled": false,
    "tags": [
      "custom",
      "kovra-managed:kovrani"
    ]
  }
])");
}

TEST_F(WorkBuddy, PlanShapesTagsAndRefusals) {
  const std::string object_doc =
      R"({"models":[{"id":"glm-4","tags":["kovra-managed:old","mine"],"extra":1},{"id":"x"}],"availableModels":["x"]})";
  auto owned = wb::plan(std::string(object_doc).replace(object_doc.find("kovra-managed:old"), 17, "kovra-managed:kovrani"),
                        "https://r", "k", "glm-4");
  ASSERT_TRUE(owned.ok()) << owned.error().to_string();
  const Json doc = kovra_core::json::parse(*owned)->value();
  EXPECT_EQ(doc["models"][0]["tags"].dump(), R"(["mine","custom","kovra-managed:kovrani"])");
  EXPECT_EQ(doc["models"][0]["extra"], 1);
  EXPECT_EQ(doc["availableModels"].dump(), R"(["x","glm-4"])");

  const std::pair<std::string, const char*> cases[] = {
      {object_doc, "WorkBuddy 已有同名模型，请先检查原配置。"},
      {R"([{"id":"glm-4","tags":["kovra-managed:kovrani"]},{"id":"glm-4"}])", "WorkBuddy 中存在重复模型编号，请先整理重复项。"},
      {R"({"other":[]})", "WorkBuddy 模型配置格式不支持，已保留原文件。"},
      {"", "WorkBuddy 模型配置无法解析，已保留原文件。"},
      {std::string(4 * 1024 * 1024 + 1, ' '), "WorkBuddy 模型配置过大，已保留原文件。"},
  };
  for (const auto& [text, message] : cases) {
    auto r = wb::plan(text, "https://r", "k", "glm-4");
    ASSERT_FALSE(r.ok()) << text.substr(0, 80);
    EXPECT_EQ(r.error().message(), message);
  }
}

TEST_F(WorkBuddy, FingerprintFollowsOnlyOwnedRowsConnectionMembers) {
  const std::string base =
      R"([{"id":"b","url":"u","apiKey":"k","disabled":false,"tags":["kovra-managed:kovrani"]},{"id":"a","tags":["kovra-managed:kovrani"]},{"id":"z"}])";
  const std::string reordered =
      R"([{"id":"z"},{"id":"a","tags":["kovra-managed:kovrani"],"name":"renamed"},{"id":"b","url":"u","apiKey":"k","disabled":false,"tags":["kovra-managed:kovrani","x"]}])";
  const std::string disabled =
      R"([{"id":"b","url":"u","apiKey":"k","disabled":true,"tags":["kovra-managed:kovrani"]},{"id":"a","tags":["kovra-managed:kovrani"]}])";
  EXPECT_EQ(*wb::rows_fingerprint(base), *wb::rows_fingerprint(reordered));
  EXPECT_NE(*wb::rows_fingerprint(base), *wb::rows_fingerprint(disabled));
  EXPECT_EQ(wb::rows_fingerprint(R"([{"id":"z"}])").error().message(), "WorkBuddy 的助手接入配置已移除。");
}

TEST_F(WorkBuddy, TargetFingerprintIsPathAndBytes) {
  const fs::path p = "/x/models.json";
  EXPECT_EQ(*wb::target_fingerprint_of(p, std::string("{}")),
            kovra_core::backup::sha256_hex(R"(["/x/models.json",[123,125]])"));
  EXPECT_EQ(*wb::target_fingerprint_of(p, std::nullopt), kovra_core::backup::sha256_hex(R"(["/x/models.json",null])"));
  std::string all;
  for (int i = 0; i < 256; ++i) all += static_cast<char>(i);
  Json bytes = Json::array();
  for (int i = 0; i < 256; ++i) bytes.push_back(i);
  EXPECT_EQ(*wb::target_fingerprint_of(p, all),
            kovra_core::backup::sha256_hex(*kovra_core::json::to_compact(Json::array({p.string(), bytes}))));
  EXPECT_EQ(wb::target_fingerprint_of("/x/\xff", std::nullopt).error().code(), kovra_core::ErrorCode::Internal);
}

TEST_F(WorkBuddy, ConnectReconnectAndOwnership) {
  auto first = apply_with_receipt("workbuddy", "https://relay.example", "k1", "glm-4", {}, std::nullopt, std::nullopt);
  ASSERT_TRUE(first.ok()) << first.error().to_string();
  EXPECT_FALSE(first->files[0].original.has_value());
  // Reconnecting with the same model needs the earlier record.
  auto blind = apply_with_receipt("workbuddy", "https://relay.example", "k2", "glm-4", {}, std::nullopt, std::nullopt);
  ASSERT_FALSE(blind.ok());
  EXPECT_EQ(blind.error().message(), "WorkBuddy 已有同名模型且无法确认归属，请先检查原配置。");
  auto again =
      apply_with_receipt("workbuddy", "https://relay.example", "k2", "glm-4", {}, *fingerprint("workbuddy"), *first);
  ASSERT_TRUE(again.ok()) << again.error().to_string();
  EXPECT_EQ(again->files[0].original, first->files[0].written);
  EXPECT_EQ(kovra_core::json::parse(kovra_test::read_file(models()))->value().size(), 1u);
  // The user edits the file: the earlier record no longer vouches for it.
  put(models(), R"([{"id":"glm-4","tags":["kovra-managed:kovrani"]},{"id":"mine"}])");
  auto edited = apply_with_receipt("workbuddy", "https://relay.example", "k3", "glm-4", {}, std::nullopt, *again);
  ASSERT_FALSE(edited.ok());
  EXPECT_EQ(edited.error().message(), "WorkBuddy 配置已由其他程序修改，未覆盖；请先恢复或检查配置。");
}

TEST_F(WorkBuddy, AReconnectionWithAnotherModelReplacesTheEarlierRowAndKey) {
  const std::string mine = "[\n  {\"id\": \"mine\", \"apiKey\": \"user\"}\n]\n";
  put(models(), mine);
  auto first = apply_with_receipt("workbuddy", "https://relay.example", "key-one", "gpt-5", {}, std::nullopt,
                                  std::nullopt);
  ASSERT_TRUE(first.ok()) << first.error().to_string();
  auto second = apply_with_receipt("workbuddy", "https://relay.example", "key-two", "claude-sonnet-4-5", {},
                                   std::nullopt, *first);
  ASSERT_TRUE(second.ok()) << second.error().to_string();
  const std::string now = kovra_test::read_file(models());
  EXPECT_EQ(now.find("key-one"), std::string::npos) << now;
  EXPECT_EQ(now.find("gpt-5"), std::string::npos) << now;
  const Json rows = kovra_core::json::parse(now)->value();
  ASSERT_EQ(rows.size(), 2u) << now;
  EXPECT_EQ(rows[0]["apiKey"], "user");
  EXPECT_EQ(rows[1]["id"], "claude-sonnet-4-5");
  EXPECT_EQ(rows[1]["apiKey"], "key-two");
  // Undone with the first connection's original, the user's file is back.
  second->retain_original(*first);
  ASSERT_TRUE(second->rollback().ok());
  EXPECT_EQ(kovra_test::read_file(models()), mine);
}

TEST_F(WorkBuddy, ModelPresentBeforeFirstConnectionIsNeverTakenOver) {
  const std::string mine = R"([{"id":"glm-4","tags":["kovra-managed:kovrani"]}])";
  put(models(), mine);
  ConfigUndo previous({UndoFile{models(), mine, mine}});
  auto r = apply_with_receipt("workbuddy", "https://r", "k", "glm-4", {}, std::nullopt, previous);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message(), "WorkBuddy 原始配置已有同名模型，未覆盖。");
}

TEST_F(WorkBuddy, RetargetedLinkAndChangedFileAreRefused) {
  fs::create_directories(dir / "one");
  fs::create_directories(dir / "two");
  fs::create_directory_symlink(dir / "one", config);
  auto target = wb::inspect();
  ASSERT_TRUE(target.ok()) << target.error().to_string();
  EXPECT_EQ(target->resolved, fs::canonical(dir / "one"));
  fs::remove(config);
  fs::create_directory_symlink(dir / "two", config);
  auto moved = std::move(*target).apply_with_previous("https://r", "k", "m", std::nullopt);
  ASSERT_FALSE(moved.ok());
  EXPECT_EQ(moved.error().message(), "WorkBuddy 配置目录位置在操作期间发生变化，请重试。");
  EXPECT_TRUE(fs::is_empty(dir / "one"));

  auto second = wb::inspect();
  ASSERT_TRUE(second.ok());
  test_hooks::before_recheck() = [&](const fs::path& p) { put(p, "[]"); };
  auto changed = std::move(*second).apply_with_previous("https://r", "k", "m", std::nullopt);
  ASSERT_FALSE(changed.ok());
  EXPECT_EQ(changed.error().message(), "WorkBuddy 配置正在变化，请重试。");
  EXPECT_EQ(kovra_test::read_file(dir / "two" / "models.json"), "[]");
}

TEST(WorkBuddyDetection, CandidatesAndVersionFile) {
  kovra_test::TempDir dir;
  kovra_platform::app_locations::Locations l;
  l.workbuddy = {dir / "none", dir / "WorkBuddy", dir / "WorkBuddyAI"};
  kovra_platform::app_locations::set_override(l);
  EXPECT_FALSE(wb::detect().installed);
  fs::create_directories(dir / "WorkBuddyAI");
  fs::create_directories(dir / "WorkBuddy");
  put(dir / "WorkBuddy" / "version", "  1.2.3\n");
  Detection d = wb::detect();
  EXPECT_TRUE(d.installed);
  EXPECT_EQ(d.path, (dir / "WorkBuddy").string());
  EXPECT_EQ(d.version, "1.2.3");
  EXPECT_EQ(d.evidence, std::vector<std::string>{"应用目录"});
  for (const std::string& bad : {std::string(96, '1'), std::string(), std::string("1\n2")}) {
    put(dir / "WorkBuddy" / "version", bad);
    EXPECT_FALSE(wb::detect().version.has_value()) << bad;
  }
  // A single-file app counts, without a version.
  fs::remove_all(dir / "WorkBuddy");
  put(dir / "WorkBuddy", "binary");
  d = wb::detect();
  EXPECT_TRUE(d.installed);
  EXPECT_FALSE(d.version.has_value());
  kovra_platform::app_locations::set_override(std::nullopt);
}

}  // namespace
}  // namespace kovra_agents::additional_clients
