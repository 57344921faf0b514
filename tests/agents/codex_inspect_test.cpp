#include <string>

#include <gtest/gtest.h>

#include "agents/codex.h"
#include "codex_support.h"

namespace {

namespace codex = kovra_agents::codex;
using kovra_test::write_file;

class CodexInspect : public kovra_agents_test::CodexHome {};

TEST_F(CodexInspect, AuthJson) {
  auto none = codex::inspect_auth_json();
  ASSERT_TRUE(none.ok());
  EXPECT_EQ(none.value(), codex::AuthJsonState{});
  struct Case {
    const char* text;
    bool has_key;
    std::optional<std::string> mode;
    bool tokens;
    std::optional<std::string> error_start;
  };
  const Case cases[] = {
      {"[]", false, std::nullopt, false, std::string("auth.json is not a JSON object")},
      {"  \n", false, std::nullopt, false, std::string("auth.json is invalid JSON: ")},
      {R"({"OPENAI_API_KEY":"  "})", false, std::nullopt, false, std::nullopt},
      {R"({"OPENAI_API_KEY":7})", false, std::nullopt, false, std::nullopt},
      {R"({"OPENAI_API_KEY":"sk-1","auth_mode":"apikey"})", true, std::string("apikey"), false,
       std::nullopt},
      {R"({"auth_mode":"chatgpt","tokens":null})", false, std::string("chatgpt"), false, std::nullopt},
      {R"({"auth_mode":3,"tokens":{}})", false, std::nullopt, true, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    write_file(auth(), c.text);
    auto st = codex::inspect_auth_json();
    ASSERT_TRUE(st.ok());
    EXPECT_TRUE(st->exists);
    EXPECT_EQ(st->has_api_key, c.has_key);
    EXPECT_EQ(st->auth_mode, c.mode);
    EXPECT_EQ(st->has_chatgpt_tokens, c.tokens);
    EXPECT_EQ(st->parse_error.has_value(), c.error_start.has_value());
    if (c.error_start && st->parse_error) {
      EXPECT_TRUE(st->parse_error->starts_with(*c.error_start)) << *st->parse_error;
      EXPECT_GT(st->parse_error->size(), c.error_start->size() - 1);
    }
  }
}

TEST_F(CodexInspect, Config) {
  const std::string relay = "https://relay.example.com/";
  struct Case {
    const char* name;
    std::string config;
    std::optional<std::string> auth;
    const char* expected_provider;
    bool provisioned;
    bool leak;
    bool missing;
  };
  auto provider = [](const std::string& body) {
    return "model_provider = \"kovra\"\n[model_providers.kovra]\n" + body;
  };
  const std::string chatgpt = R"({"auth_mode":"chatgpt"})";
  const Case cases[] = {
      {"no model_provider", "model = \"x\"\n", std::nullopt, "kovra", false, false, false},
      {"no model_provider, openai expected", "model = \"x\"\n", std::nullopt, "openai", false,
       false, true},
      {"base plus /v1/", provider("base_url = \"https://relay.example.com/v1/\"\n"
                                  "experimental_bearer_token = \"k\"\n"),
       std::nullopt, "kovra", true, false, false},
      {"base plus /v1 twice", provider("base_url = \"https://relay.example.com/v1/v1\"\n"
                                       "experimental_bearer_token = \"k\"\n"),
       std::nullopt, "kovra", true, false, false},
      {"other path", provider("base_url = \"https://relay.example.com/api/v1\"\n"
                              "experimental_bearer_token = \"k\"\n"),
       std::nullopt, "kovra", false, false, false},
      {"empty token", provider("base_url = \"https://relay.example.com/v1\"\n"
                               "experimental_bearer_token = \"\"\n"),
       std::nullopt, "kovra", false, false, true},
      {"env_key alone", provider("base_url = \"https://relay.example.com/v1\"\nenv_key = \"K\"\n"),
       std::nullopt, "kovra", true, false, false},
      {"leak with chatgpt login", provider("requires_openai_auth = true\n"), chatgpt, "kovra",
       false, true, false},
      {"no leak with ChatGPT spelled otherwise", provider("requires_openai_auth = true\n"),
       std::string(R"({"auth_mode":"ChatGPT"})"), "kovra", false, false, false},
      {"no leak with apikey", provider("requires_openai_auth = true\n"),
       std::string(R"({"auth_mode":"apikey"})"), "kovra", false, false, false},
      {"unreadable auth.json clears the leak", provider("requires_openai_auth = true\n"),
       std::string("{"), "kovra", false, false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    write_file(config(), c.config);
    std::filesystem::remove(auth());
    if (c.auth) write_file(auth(), *c.auth);
    auto st = codex::inspect_config(c.expected_provider, relay);
    ASSERT_TRUE(st.ok());
    EXPECT_TRUE(st->exists);
    EXPECT_EQ(st->installer_provisioned, c.provisioned);
    EXPECT_EQ(st->chatgpt_leak_risk, c.leak);
    EXPECT_EQ(st->credential_missing, c.missing);
  }
  write_file(config(), "model = ");
  auto broken = codex::inspect_config("kovra", relay);
  ASSERT_TRUE(broken.ok());
  EXPECT_TRUE(broken->parse_error);
  EXPECT_FALSE(broken->model);
}

}  // namespace
