// The configuration side of the legacy repair: which Codex set-ups count as
// the verified relay binding, the alias entry it plans, and the proof that
// nothing else in config.toml changes (checked again by Python's tomllib).
#include "migrate/legacy_repair/config.h"

#include <gtest/gtest.h>

#include "core/formats/json.h"
#include "legacy_home.h"
#include "support/oracles.h"

namespace {

namespace config = kovra_migrate::legacy_repair::config;
using kovra_legacy_test::auth_file_config;
using kovra_legacy_test::auth_json;
using kovra_legacy_test::bearer_config;
using kovra_legacy_test::kKey;
using kovra_legacy_test::target;
using kovra_migrate::legacy_repair::legacy;

std::string outcome(const kovra_core::Result<std::string>& r) { return r.ok() ? "<ok>" : r.error().message(); }

// The relay entry of a config in bearer form, its body replaced.
std::string provider(const std::string& body, const std::string& top = "model_provider = \"kovra\"\n") {
  return top + "[model_providers.kovra]\nname = \"Kovra\"\nwire_api = \"responses\"\n" + body;
}

constexpr const char* kBearer = "requires_openai_auth = false\nexperimental_bearer_token = \"sk-legacy-0123456789abcdef\"\n";

// tomllib's reading of `text` without model_providers.custom.
kovra_core::json::Json without_custom(const std::string& text) {
  auto tree = kovra_test::tomllib(text);
  EXPECT_TRUE(tree.has_value()) << text;
  if (!tree) return nullptr;
  if (tree->contains("model_providers")) (*tree)["model_providers"].erase("custom");
  return *tree;
}

TEST(LegacyConfig, LegacyValuesAreExactlyTwo) {
  EXPECT_TRUE(legacy("openai"));
  EXPECT_TRUE(legacy("OpenAI"));
  for (const char* v : {"OPENAI", "Openai", "openAI", " openai", "openai ", "custom", ""}) EXPECT_FALSE(legacy(v)) << v;
}

TEST(LegacyConfig, EndpointNormalisation) {
  struct Case {
    const char* in;
    const char* out;  // or the refusal
  } cases[] = {
      {"https://relay.example.com", "https://relay.example.com/v1"},
      {"https://relay.example.com/", "https://relay.example.com/v1"},
      {"https://RELAY.example.com:443/v1/", "https://relay.example.com/v1"},
      {"https://relay.example.com/v1//", "https://relay.example.com/v1"},
      {"https://relay.example.com/api", "https://relay.example.com/api/v1"},
      {"https://relay.example.com:8443/v1", "https://relay.example.com:8443/v1"},
      {"https://relay.example.com/v1?x=1", "旧对话修复只适用于已确认的 HTTPS 中转 Responses 接口。"},
      {"https://relay.example.com/v1?", "旧对话修复只适用于已确认的 HTTPS 中转 Responses 接口。"},
      {"https://relay.example.com/v1#f", "旧对话修复只适用于已确认的 HTTPS 中转 Responses 接口。"},
      {"https://u:p@relay.example.com/v1", "旧对话修复只适用于已确认的 HTTPS 中转 Responses 接口。"},
      {"https://:p@relay.example.com/v1", "旧对话修复只适用于已确认的 HTTPS 中转 Responses 接口。"},
      {"http://relay.example.com/v1", "旧对话修复只适用于已确认的 HTTPS 中转 Responses 接口。"},
      {"https://api.openai.com/v1", "旧对话修复只适用于已确认的 HTTPS 中转 Responses 接口。"},
      {"https://API.OpenAI.com", "旧对话修复只适用于已确认的 HTTPS 中转 Responses 接口。"},
      {"not a url", "已保存的接口地址无效。"},
      {"", "已保存的接口地址无效。"},
  };
  for (const Case& c : cases) {
    auto r = config::endpoint(c.in);
    if (r.ok()) {
      EXPECT_EQ(*r, c.out) << c.in;
    } else {
      EXPECT_EQ(r.error().message(), c.out) << c.in;
      EXPECT_EQ(r.error().code(), kovra_core::ErrorCode::ConfigAmbiguous);
    }
  }
}

TEST(LegacyConfig, RefusalsOfTheSetUp) {
  const std::string auth = auth_json();
  const std::string other_auth = auth_json("sk-other");
  struct Case {
    std::string name;
    std::string config;
    const std::string* auth;
    std::string message;  // "<ok>" when accepted
  } cases[] = {
      {"bearer form", bearer_config(), nullptr, "<ok>"},
      {"auth file form", auth_file_config(), &auth, "<ok>"},
      {"not utf-8", "model = \"\xff\"\n", nullptr, "Codex 配置不是有效 UTF-8，未修改。"},
      {"not toml", "model_provider = \n", nullptr, "Codex 配置无法解析，请先在工具配置中确认。"},
      {"other provider", provider(kBearer, "model_provider = \"other\"\n"), nullptr,
       "当前服务商与助手已验证记录不一致，请先确认 Codex 连接。"},
      {"no provider", provider(kBearer, ""), nullptr, "当前服务商与助手已验证记录不一致，请先确认 Codex 连接。"},
      {"no entry", "model_provider = \"kovra\"\n[model_providers.x]\nname = \"x\"\n", nullptr,
       "当前中转服务商配置缺失。"},
      {"entry not a table", "model_provider = \"kovra\"\nmodel_providers.kovra = 1\n", nullptr,
       "当前服务商不是 Responses 接口，未修改旧对话。"},
      {"chat wire", "model_provider = \"kovra\"\n[model_providers.kovra]\nwire_api = \"chat\"\n", nullptr,
       "当前服务商不是 Responses 接口，未修改旧对话。"},
      {"no base", provider(kBearer), nullptr, "当前中转地址缺失。"},
      {"query", provider("base_url = \"https://relay.example.com/v1?a=b\"\n" + std::string(kBearer)), nullptr,
       "旧对话修复只适用于已确认的 HTTPS 中转 Responses 接口。"},
      {"root path equals /v1", provider("base_url = \"https://relay.example.com\"\n" + std::string(kBearer)), nullptr,
       "<ok>"},
      {"/v1/ equals /v1", provider("base_url = \"https://relay.example.com/v1/\"\n" + std::string(kBearer)), nullptr,
       "<ok>"},
      {"other relay", provider("base_url = \"https://other.example/v1\"\n" + std::string(kBearer)), nullptr,
       "当前接口与已验证线路不一致，请先确认 Codex 连接。"},
      {"env_key", provider("base_url = \"https://relay.example.com/v1\"\nenv_key = \"K\"\n" + std::string(kBearer)),
       nullptr, "当前服务商使用其他认证方式，请先通过助手重新连接。"},
      {"env_http_headers",
       provider("base_url = \"https://relay.example.com/v1\"\nenv_http_headers = {}\n" + std::string(kBearer)), nullptr,
       "当前服务商使用其他认证方式，请先通过助手重新连接。"},
      {"token, auth unset",
       provider("base_url = \"https://relay.example.com/v1\"\nexperimental_bearer_token = \"sk-legacy-0123456789abcdef\"\n"),
       nullptr, "当前认证与助手已验证记录不一致，请先重新连接 Codex。"},
      {"token with requires true",
       provider("base_url = \"https://relay.example.com/v1\"\nrequires_openai_auth = true\n"
                "experimental_bearer_token = \"sk-legacy-0123456789abcdef\"\n"),
       &auth, "当前认证与助手已验证记录不一致，请先重新连接 Codex。"},
      {"other token",
       provider("base_url = \"https://relay.example.com/v1\"\nrequires_openai_auth = false\n"
                "experimental_bearer_token = \"sk-other\"\n"),
       nullptr, "当前认证与助手已验证记录不一致，请先重新连接 Codex。"},
      {"requires false without token",
       provider("base_url = \"https://relay.example.com/v1\"\nrequires_openai_auth = false\n"), nullptr,
       "当前认证与助手已验证记录不一致，请先重新连接 Codex。"},
      {"auth file missing", auth_file_config(), nullptr, "当前认证配置缺失，请先重新连接 Codex。"},
      {"auth file with another key", auth_file_config(), &other_auth,
       "旧式认证与已验证密钥不一致，请先通过助手重新连接。"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(outcome(config::plan(c.config, c.auth, target())), c.message) << c.name;
  }
}

TEST(LegacyConfig, AuthFileMembers) {
  struct Case {
    std::string auth;
    std::string message;
  } cases[] = {
      {R"({"OPENAI_API_KEY":"sk-legacy-0123456789abcdef"})", "<ok>"},
      {R"({"OPENAI_API_KEY":"sk-legacy-0123456789abcdef","tokens":null,"auth_mode":"apikey"})", "<ok>"},
      {R"({"OPENAI_API_KEY":"sk-legacy-0123456789abcdef","auth_mode":3})", "<ok>"},
      {R"({"OPENAI_API_KEY":"sk-legacy-0123456789abcdef","auth_mode":"chatgpt"})",
       "旧式认证与已验证密钥不一致，请先通过助手重新连接。"},
      {R"({"OPENAI_API_KEY":"sk-legacy-0123456789abcdef","tokens":{}})",
       "旧式认证与已验证密钥不一致，请先通过助手重新连接。"},
      {R"({"OPENAI_API_KEY":"sk-other"})", "旧式认证与已验证密钥不一致，请先通过助手重新连接。"},
      {R"({"OPENAI_API_KEY":null})", "旧式认证与已验证密钥不一致，请先通过助手重新连接。"},
      {"{not json", "当前认证配置无法解析，请先重新连接 Codex。"},
  };
  for (const Case& c : cases) EXPECT_EQ(outcome(config::plan(auth_file_config(), &c.auth, target())), c.message) << c.auth;
}

TEST(LegacyConfig, TargetIsCheckedBeforeTheFileIsRead) {
  for (const char* id : {"custom", "openai", "OpenAI", "ollama", "lmstudio"}) {
    auto t = target();
    t.provider_id = id;
    EXPECT_EQ(outcome(config::plan("not toml at all =", nullptr, t)), "请先在助手中连接 Codex，确认中转服务商与密钥。") << id;
  }
  EXPECT_EQ(outcome(config::plan("not toml at all =", nullptr, target("kovrani", ""))),
            "请先在助手中连接 Codex，确认中转服务商与密钥。");
}

TEST(LegacyConfig, AliasIsAnExactCopyAndNothingElseMoves) {
  const std::string auth = auth_json();
  for (const auto& [input, auth_bytes] : std::vector<std::pair<std::string, const std::string*>>{
           {bearer_config(), nullptr}, {auth_file_config(), &auth}}) {
    auto planned = config::plan(input, auth_bytes, target());
    ASSERT_TRUE(planned.ok()) << planned.error().to_string();
    ASSERT_NE(*planned, input);
    // The independent reader sees the input plus model_providers.custom.
    EXPECT_EQ(without_custom(*planned), without_custom(input)) << *planned;
    auto tree = kovra_test::tomllib(*planned);
    ASSERT_TRUE(tree);
    kovra_core::json::Json expected = (*tree)["model_providers"]["kovra"];
    expected["name"] = "Kovra legacy route: kovra";
    EXPECT_EQ((*tree)["model_providers"]["custom"], expected) << *planned;
    // Planning its own output changes nothing.
    auto again = config::plan(*planned, auth_bytes, target());
    ASSERT_TRUE(again.ok());
    EXPECT_EQ(*again, *planned);
    EXPECT_TRUE(*config::has_owned_alias(*planned, target()));
    EXPECT_FALSE(*config::has_owned_alias(input, target()));
  }
}

TEST(LegacyConfig, ByteOrderMarks) {
  const std::string marked = "\xEF\xBB\xBF\xEF\xBB\xBF" + bearer_config();
  auto planned = config::plan(marked, nullptr, target());
  ASSERT_TRUE(planned.ok()) << planned.error().to_string();
  EXPECT_FALSE(planned->starts_with("\xEF\xBB\xBF"));
  // Already holding the exact alias: the input comes back with its marks.
  const std::string done = "\xEF\xBB\xBF\xEF\xBB\xBF" + *planned;
  auto again = config::plan(done, nullptr, target());
  ASSERT_TRUE(again.ok());
  EXPECT_EQ(*again, done);
}

TEST(LegacyConfig, ExistingCustomEntries) {
  const std::string base = bearer_config();
  struct Case {
    std::string custom;
    std::string message;
  } cases[] = {
      {"[model_providers.custom]\nname = \"Mine\"\nbase_url = \"https://mine.example/v1\"\n",
       "custom 服务商已有用户配置，为保护其线路和认证设置，未进行覆盖。"},
      {"[model_providers.custom]\nname = \"Mine\"\n", "<ok>"},
      {"[model_providers.custom]\nbase_url = \"https://api.openai.com/v1///\"\n", "<ok>"},
      {"[model_providers.custom]\nbase_url = \"https://api.openai.com/v1\"\nexperimental_bearer_token = \"sk-x\"\n",
       "custom 服务商使用其他密钥，未覆盖用户配置。"},
      {"[model_providers.custom]\nexperimental_bearer_token = \"sk-legacy-0123456789abcdef\"\n", "<ok>"},
      {"[model_providers.custom]\nname = \"Kovra legacy route: kovra\"\nbase_url = \"https://old.example/v1\"\n"
       "experimental_bearer_token = \"sk-old\"\n",
       "<ok>"},
      {"[model_providers.custom]\nname = \"Kovra legacy route: other\"\nbase_url = \"https://old.example/v1\"\n",
       "custom 服务商已有用户配置，为保护其线路和认证设置，未进行覆盖。"},
  };
  for (const Case& c : cases) {
    const std::string input = base + "\n" + c.custom;
    auto planned = config::plan(input, nullptr, target());
    EXPECT_EQ(outcome(planned), c.message) << c.custom;
    if (!planned.ok()) continue;
    EXPECT_EQ(without_custom(*planned), without_custom(input));
    auto tree = kovra_test::tomllib(*planned);
    ASSERT_TRUE(tree);
    EXPECT_EQ((*tree)["model_providers"]["custom"]["base_url"], "https://relay.example.com/v1") << *planned;
    EXPECT_EQ((*tree)["model_providers"]["custom"]["experimental_bearer_token"], kKey);
  }
  auto other = target();
  other.provider_id = "other";
  EXPECT_FALSE(*config::has_owned_alias(base + "[model_providers.custom]\nname = \"Kovra legacy route: kovra\"\n", other));
}

TEST(LegacyConfig, InlineProviderTables) {
  const std::string input =
      "model_provider = \"kovra\"\nmodel_providers = { kovra = { name = \"K\", base_url = "
      "\"https://relay.example.com/v1\", wire_api = \"responses\", requires_openai_auth = false, "
      "experimental_bearer_token = \"sk-legacy-0123456789abcdef\" } }\n";
  auto planned = config::plan(input, nullptr, target());
  ASSERT_TRUE(planned.ok()) << planned.error().to_string();
  EXPECT_EQ(without_custom(*planned), without_custom(input));
  auto tree = kovra_test::tomllib(*planned);
  ASSERT_TRUE(tree);
  EXPECT_EQ((*tree)["model_providers"]["custom"]["name"], "Kovra legacy route: kovra");
}

}  // namespace
