/*
 * Tests how the Antigravity client is configured for a relay: address normalisation, the JSON
 * planned for its config file, conflict checks, detection and the write to disk. The relay and
 * plan tests work on strings alone, while the others use temporary folders. Refusals are checked
 * through refused(), which pins the error code and hands back the message for comparison. The
 * apply tests also use the returned record of a write, either to roll it back or as the previous
 * connection of the next one.
 */
#include "agents/additional_clients/antigravity.h"

#include <filesystem>
#include <string>

#include <gtest/gtest.h>

#include "agents/additional_clients/client_json.h"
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
namespace ag = antigravity;
using kovra_core::ErrorCode;

// Overrides the process-wide locations for one scope. The destructor clears the override instead
// of restoring an earlier one, so these scopes must not be nested.
struct Locations {
  explicit Locations(kovra_platform::app_locations::Locations l) { kovra_platform::app_locations::set_override(l); }
  ~Locations() { kovra_platform::app_locations::set_override(std::nullopt); }
};

// Call only after checking that the result failed. EXPECT is used because gtest's ASSERT macros
// cannot return from a function with a value; a wrong code is reported and the message is still
// compared.
std::string refused(const kovra_core::KovraError& e) {
  EXPECT_EQ(e.code(), ErrorCode::ConfigAmbiguous);
  return e.message();
}

TEST(AntigravityRelay, NormalisesAndRefuses) {
  struct Case {
    const char* in;
    const char* out;  // nullptr: refused with `message`
    const char* message;
  };
  // The accepted cases drop outer spaces, the default port, upper case in the host and one
  // trailing version segment. Just one goes: /v1/v1 keeps its first /v1, and /api/v1beta becomes
  // /api.
  const Case cases[] = {
      {"https://relay.example/v1/", "https://relay.example", nullptr},
      {"  https://Relay.Example:443/api/v1beta  ", "https://relay.example/api", nullptr},
      {"https://relay.example/v1/v1", "https://relay.example/v1", nullptr},
      {"https://relay.example", "https://relay.example", nullptr},
      {"http://relay.example", nullptr, "Antigravity 线路必须使用有效的 HTTPS 地址。"},
      {"https://u@relay.example", nullptr, "Antigravity 线路必须使用有效的 HTTPS 地址。"},
      {"https://relay.example/?q=1", nullptr, "Antigravity 线路必须使用有效的 HTTPS 地址。"},
      {"https://relay.example/#f", nullptr, "Antigravity 线路必须使用有效的 HTTPS 地址。"},
      {"not a url", nullptr, "Antigravity 线路地址无效。"},
  };
  for (const Case& c : cases) {
    auto r = ag::validate_relay(c.in);
    if (c.out) {
      // ASSERT leaves the test here, so a failed result is never dereferenced below.
      ASSERT_TRUE(r.ok()) << c.in << ": " << r.error().to_string();
      EXPECT_EQ(*r, c.out) << c.in;
    } else {
      ASSERT_FALSE(r.ok()) << c.in;
      EXPECT_EQ(refused(r.error()), c.message) << c.in;
    }
  }
}

TEST(AntigravityPlan, FreshFileGolden) {
  auto r = ag::plan(std::nullopt, "https://relay.example/v1", "sk-1", "gemini-2.5-pro");
  ASSERT_TRUE(r.ok()) << r.error().to_string();
  // Compares the whole text, so member order, two-space indentation and the lack of a final
  // newline all count. The relay went in with /v1 and comes out without it, so plan() normalises
  // the address itself.
  EXPECT_EQ(*r, R"({
  "gateway": {
    "enabled": true,
    "url": "https://relay.example",
    "apiKey": "sk-1",
    "wireProtocol": "genai",
    "customHeaders": {
      "x-goog-api-key": "sk-1"
    }
  },
  "models": {
    "list": [
      {
        "modelId": "gemini-2.5-pro"
      }
    ],
    "defaultModelId": "gemini-2.5-pro"
  }
})");
}

TEST(AntigravityPlan, KeepsOtherMembersAndListedModel) {
  // The model "m" is already listed but is not the default, and the key header is present in
  // another letter case with an old value.
  const std::string current =
      R"({"theme":"dark","models":{"defaultModelId":"x","list":[{"modelId":"m","label":"M"}]},)"
      R"("gateway":{"customHeaders":{"X-Goog-Api-Key":"old"},"extra":1}})";
  auto r = ag::plan(current, "https://relay.example", "k", "m");
  ASSERT_TRUE(r.ok()) << r.error().to_string();
  const auto doc = kovra_core::json::parse(*r);
  ASSERT_TRUE(doc.ok());
  const auto& v = doc->value();
  // The first member is still first, so the user's order survives the rewrite.
  EXPECT_EQ(v.begin().key(), "theme");
  // A model already in the list is not added a second time.
  EXPECT_EQ(v["models"]["list"].size(), 1u);
  EXPECT_EQ(v["models"]["defaultModelId"], "m");
  EXPECT_EQ(v["gateway"]["extra"], 1);
  // Comparing the whole object shows that the old header was replaced; a case-sensitive update
  // would leave both spellings side by side.
  EXPECT_EQ(v["gateway"]["customHeaders"].dump(), R"({"x-goog-api-key":"k"})");
}

TEST(AntigravityPlan, Refusals) {
  // The last case is an empty file, which is refused as unparsable, unlike std::nullopt, which
  // stands for no file and starts a fresh one.
  const std::pair<std::string, const char*> cases[] = {
      {R"({"gateway":{"customHeaders":{"x-other":"1"}}})", "Antigravity 已设置自定义请求头，请先检查并移除后再切换线路。"},
      {R"({"gateway":{"customHeaders":[]}})", "Antigravity 自定义请求头格式无效。"},
      {R"({"gateway":[]})", "Antigravity 配置字段类型无效，已保留原文件。"},
      {R"({"models":{"list":{}}})", "Antigravity 模型列表格式无效，已保留原文件。"},
      {"[]", "工具配置必须是 JSON 对象。"},
      {"", "现有配置无法解析，已保留原文件。"},
  };
  for (const auto& [text, message] : cases) {
    auto r = ag::plan(text, "https://relay.example", "k", "m");
    ASSERT_FALSE(r.ok()) << text;
    EXPECT_EQ(refused(r.error()), message) << text;
  }
  // Everything else is valid here, so the key of a single space must be the cause: blank counts as
  // missing.
  auto blank = ag::plan(std::nullopt, "https://relay.example", " ", "m");
  ASSERT_FALSE(blank.ok());
  EXPECT_EQ(refused(blank.error()), "Antigravity 密钥或模型无效。");
}

TEST(AntigravityConflicts, EnvironmentAndPolicy) {
  kovra_test::TempDir dir;
  kovra_platform::app_locations::Locations l;
  // Nothing exists at this path yet, so the first check finds no policy. It also needs a
  // surrounding environment without the gateway variables.
  l.antigravity_policy = dir / "admin_settings.json";
  Locations scoped(l);
  EXPECT_TRUE(ag::ensure_no_conflicts().ok());
  {
    // A lower-case name with an empty value is already a conflict. The inner block ends the guard
    // before the policy is tested.
    kovra_test::EnvGuard env("agy_llm_gateway_url", "");
    auto r = ag::ensure_no_conflicts();
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(refused(r.error()), "检测到 Antigravity 网关环境变量，请先检查并移除后再配置。");
  }
  // The link's target does not exist, so a check that follows links, such as fs::exists(), would
  // miss it; the link itself must count as a policy.
  fs::create_symlink(dir / "nowhere", l.antigravity_policy);
  auto r = ag::ensure_no_conflicts();
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(refused(r.error()), "检测到 Antigravity 管理员策略，请先检查策略后再配置。");
}

TEST(AntigravityDetect, NeedsProductJsonAsRegularFile) {
  kovra_test::TempDir dir;
  kovra_platform::app_locations::Locations l;
  // The first candidate is missing, so detection has to go on to the second.
  l.antigravity = {dir / "missing", dir / "Antigravity"};
  Locations scoped(l);
  fs::create_directories(dir / "Antigravity" / "resources" / "app");
  // The folders alone do not count as an installation.
  EXPECT_FALSE(ag::detect().installed);
  put(dir / "Antigravity" / "resources" / "app" / "product.json", "{}");
  const Detection d = ag::detect();
  EXPECT_TRUE(d.installed);
  EXPECT_EQ(d.path, (dir / "Antigravity").string());
  EXPECT_EQ(d.evidence, std::vector<std::string>{"Antigravity Desktop installation"});
}

// gtest builds a new fixture for each test, so each starts with its own folder and no config file.
// `dir` must stay declared before `file`, whose initialiser uses it.
class AntigravityApply : public ::testing::Test {
 protected:
  kovra_test::TempDir dir;
  fs::path file = dir / ".gemini/config/config.json";
};

TEST_F(AntigravityApply, FirstWriteCreatesFoldersAndRollsBackToAbsent) {
  auto r = antigravity_apply(file, "https://relay.example", "k", "m", std::nullopt);
  ASSERT_TRUE(r.ok()) << r.error().to_string();
  ASSERT_EQ(r->files.size(), 1u);
  // No original is recorded, which is why the rollback below deletes the file instead of writing
  // old bytes back.
  EXPECT_FALSE(r->files[0].original.has_value());
  EXPECT_EQ(kovra_test::read_file(file), r->files[0].written);
  // Exactly 0600: the file holds the key, so group and others get no access.
  EXPECT_EQ(fs::status(file).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);
  ASSERT_TRUE(r->rollback().ok());
  EXPECT_FALSE(fs::exists(file));
}

TEST_F(AntigravityApply, ModelListEditedSinceLastConnectionIsRefused) {
  auto first = antigravity_apply(file, "https://relay.example", "k", "m", std::nullopt);
  ASSERT_TRUE(first.ok());
  // An edit elsewhere in the file does not stop a reconnection.
  std::string text = first->files[0].written;
  // Position 1 is just after the opening brace; the text stays valid JSON because another member
  // follows the comma.
  text.insert(1, "\n  \"theme\": 1,");
  put(file, text);
  // Passing the first record as the previous connection lets the changed key through, since the
  // model list is still the one written then.
  ASSERT_TRUE(antigravity_apply(file, "https://relay.example", "k2", "m", *first).ok());
  // The model list the user edited does.
  put(file, R"({"models":{"list":[{"modelId":"mine"}]}})");
  auto r = antigravity_apply(file, "https://relay.example", "k", "m", *first);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(refused(r.error()), "Antigravity 模型列表已由其他程序修改，未覆盖；请先检查原配置。");
  // A refusal must leave the user's file byte for byte as it was.
  EXPECT_EQ(kovra_test::read_file(file), R"({"models":{"list":[{"modelId":"mine"}]}})");
}

TEST_F(AntigravityApply, FileRecreatedWhilePlanningIsRefused) {
  put(file, "{}");
  // The hook runs inside antigravity_apply(), before it checks the file again, and so plays
  // another program writing at that moment.
  test_hooks::before_recheck() = [&](const fs::path&) {
    fs::remove(file);
    put(file, "{}");  // same bytes, but written again: still equal
  };
  // Content decides, not the identity of the file: one replaced by the same bytes is accepted.
  EXPECT_TRUE(antigravity_apply(file, "https://relay.example", "k", "m", std::nullopt).ok());
  test_hooks::before_recheck() = [&](const fs::path&) { put(file, R"({"a":1})"); };
  auto r = antigravity_apply(file, "https://relay.example", "k", "m", std::nullopt);
  // The hook is global and captures this fixture by reference. Clearing it before the ASSERT keeps
  // an early exit from leaving it to later tests.
  test_hooks::before_recheck() = nullptr;
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(refused(r.error()), "Antigravity 配置在写入期间发生变化，请重试。");
  EXPECT_EQ(kovra_test::read_file(file), R"({"a":1})");
}

TEST_F(AntigravityApply, LinkedFolderIsRefused) {
  fs::create_directories(dir / "real");
  fs::create_directories(dir / ".gemini");
  // The target is a real, usable folder, so only the link itself can cause the refusal.
  fs::create_directory_symlink(dir / "real", dir / ".gemini/config");
  auto r = antigravity_apply(file, "https://relay.example", "k", "m", std::nullopt);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(refused(r.error()), "Antigravity 配置目录不是普通目录。");
  // Shows that nothing was written through the link before the refusal.
  EXPECT_TRUE(fs::is_empty(dir / "real"));
}

}  // namespace
}  // namespace kovra_agents::additional_clients
