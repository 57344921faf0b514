// The entries of the multi-provider clients: the API formats each client
// accepts, OpenCode's provider entry on real JSONC texts, and the reading of
// Gemini CLI's ".env" names and "settings.json".
#include "app/configuration/local_providers/client_entries.h"

#include "core/formats/jsonc.h"

#include <gtest/gtest.h>

namespace {

namespace clients = kovra_app::configuration::local_providers::clients;
using kovra_core::settings::LocalProvider;

LocalProvider provider(std::string format = "openai_chat") {
  LocalProvider p;
  p.agent = "opencode";
  p.id = "p1";
  p.name = "Relay";
  p.base_url = "https://relay.test/v1";
  p.model = "gpt-9";
  p.api_format = std::move(format);
  return p;
}

TEST(ClientEntries, ApiFormatTable) {
  struct Case {
    const char* client;
    std::optional<std::string> requested;
    const char* result;  // nullptr: refused with `message`
    const char* message;
  } cases[] = {
      {"claude", std::nullopt, "anthropic", nullptr},
      {"claude", "openai_chat", nullptr, "API 协议与客户端不兼容，请重新选择。"},
      {"opencode", "", "openai_chat", nullptr},
      {"opencode", "gemini_native", "gemini_native", nullptr},
      {"qoder", "gemini_native", nullptr, "API 协议与客户端不兼容，请重新选择。"},
      {"qoder", "anthropic", "anthropic", nullptr},
      {"codex", std::nullopt, "openai_responses", nullptr},
      {"grokbuild", "openai_chat", nullptr, "API 协议与客户端不兼容，请重新选择。"},
      {"gemini", std::nullopt, "gemini_native", nullptr},
      {"codebuddy", "openai_chat", "openai_chat", nullptr},
      {"opencode", "OpenAI_Chat", nullptr, "API 协议与客户端不兼容，请重新选择。"},
      {"nobody", std::nullopt, nullptr, "不支持的服务商客户端。"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.client) + " " + c.requested.value_or("<none>"));
    auto r = clients::api_format(c.client, c.requested);
    if (c.result != nullptr) {
      ASSERT_TRUE(r.ok()) << r.error().to_string();
      EXPECT_EQ(*r, c.result);
    } else {
      ASSERT_FALSE(r.ok());
      EXPECT_EQ(r.error().message(), c.message);
    }
  }
  EXPECT_EQ(clients::package("openai_responses"), "@ai-sdk/openai");
  EXPECT_EQ(clients::package("anthropic"), "@ai-sdk/anthropic");
  EXPECT_EQ(clients::package("gemini_native"), "@ai-sdk/google");
  EXPECT_EQ(clients::package("other"), "@ai-sdk/openai-compatible");
}

TEST(ClientEntries, OpenCodePlanKeepsCommentsAndReplacesOnlyItsOwnEntry) {
  const std::string jsonc =
      "{\n"
      "  // the user's own provider\n"
      "  \"provider\": {\n"
      "    \"mine\": {\"npm\": \"x\"},\n"
      "  },\n"
      "  \"model\": \"mine/a\",\n"
      "}\n";
  auto planned = clients::opencode_plan(jsonc, provider("anthropic"), "sk-1", false);
  ASSERT_TRUE(planned.ok()) << planned.error().to_string();
  EXPECT_NE(planned->find("// the user's own provider"), std::string::npos) << *planned;
  auto value = kovra_core::jsonc::parse_json5(*planned);
  ASSERT_TRUE(value.ok());
  EXPECT_EQ((*value)["model"], "kovra_desktop/gpt-9");
  EXPECT_EQ((*value)["provider"]["mine"]["npm"], "x");
  EXPECT_EQ((*value)["provider"]["kovra_desktop"].dump(),
            R"({"name":"Relay","npm":"@ai-sdk/anthropic","options":{"baseURL":"https://relay.test/v1","apiKey":"sk-1"},"models":{"gpt-9":{"name":"gpt-9"}}})");

  // The entry is now ours: a second switch replaces it whole, user keys too;
  // without a binding the same file is refused.
  std::string touched = *planned;
  touched.replace(touched.find("\"name\": \"Relay\""), 15, "\"name\": \"Relay\", \"extra\": 1");
  auto second = clients::opencode_plan(touched, provider(), "sk-2", true);
  ASSERT_TRUE(second.ok()) << second.error().to_string();
  EXPECT_EQ(second->find("extra"), std::string::npos);
  auto refused = clients::opencode_plan(touched, provider(), "sk-2", false);
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().message(), clients::kOpenCodeSameNameMessage);
}

TEST(ClientEntries, OpenCodePlanRefusals) {
  struct Case {
    std::optional<std::string> text;
    LocalProvider p;
    std::string secret;
    std::string_view message;
  } cases[] = {
      // References are refused before the text is read, even when it is broken.
      {"{ not json", [] { auto p = provider(); p.base_url = "{env:RELAY}"; return p; }(), "k",
       clients::kOpenCodeReferenceMessage},
      {"{}", [] { auto p = provider(); p.model = "{file:/m}"; return p; }(), "k", clients::kOpenCodeReferenceMessage},
      {"{}", provider(), "{env:KEY}", clients::kOpenCodeReferenceMessage},
      {R"({"provider": []})", provider(), "k", clients::kOpenCodeNotObjectMessage},
      {R"({"providers": 1})", provider(), "k", clients::kOpenCodeNotObjectMessage},
      {R"({"providers": {"kovra_desktop": {}}})", provider(), "k", clients::kOpenCodeSameNameMessage},
      {R"({"enabled_providers": []})", provider(), "k", clients::kOpenCodeListsMessage},
      {R"({"enabled_providers": ["other"]})", provider(), "k", clients::kOpenCodeListsMessage},
      {R"({"disabled_providers": ["kovra_desktop"]})", provider(), "k", clients::kOpenCodeListsMessage},
      {R"({"disabled_providers": "x"})", provider(), "k", clients::kOpenCodeListsMessage},
      {"{}", provider("claude_desktop"), "k", clients::kIncompatibleFormatMessage},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text.value_or("<absent>"));
    auto r = clients::opencode_plan(c.text, c.p, c.secret, false);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().message(), c.message);
  }
  // Lists that allow the entry pass and stay as they are.
  auto allowed = clients::opencode_plan(
      R"({"enabled_providers": ["kovra_desktop"], "disabled_providers": ["x"]})", provider(), "k", false);
  ASSERT_TRUE(allowed.ok()) << allowed.error().to_string();
  EXPECT_NE(allowed->find(R"("enabled_providers": ["kovra_desktop"])"), std::string::npos) << *allowed;
  auto fresh = clients::opencode_plan(std::nullopt, provider(), "k", false);
  ASSERT_TRUE(fresh.ok());
  auto value = kovra_core::jsonc::parse_json5(*fresh);
  ASSERT_TRUE(value.ok());
  EXPECT_EQ(value->size(), 2u);
}

TEST(ClientEntries, EnvNamesAndSettingsObjects) {
  struct Case {
    const char* line;
    const char* name;
    bool managed;
  } cases[] = {
      {"export GEMINI_MODEL = 'x'", "GEMINI_MODEL", true},
      {"   GEMINI_API_KEY  ", "GEMINI_API_KEY", true},
      {"#GEMINI_API_KEY=1", "#GEMINI_API_KEY", false},
      {"exportGEMINI_MODEL=1", "exportGEMINI_MODEL", false},
      {"GOOGLE_GENAI_USE_VERTEXAI=false\n", "GOOGLE_GENAI_USE_VERTEXAI", true},
      {"OTHER=GEMINI_API_KEY", "OTHER", false},
      {"", "", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    EXPECT_EQ(clients::env_name(c.line), c.name);
    EXPECT_EQ(clients::managed_env_line(c.line), c.managed);
  }
  EXPECT_EQ(clients::json_object(std::nullopt)->dump(), "{}");
  EXPECT_EQ(clients::json_object(std::string(R"({"b":1,"a":2})"))->dump(), R"({"b":1,"a":2})");
  EXPECT_EQ(clients::json_object(std::string("[]")).error().message(), clients::kGeminiNotObjectMessage);
  EXPECT_EQ(clients::json_object(std::string("{} // c")).error().message(),
            clients::kGeminiInvalidJsonMessage);
}

}  // namespace
