#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "agents/codex.h"
#include "codex_support.h"

namespace {

namespace codex = kovra_agents::codex;
using kovra_agents_test::fixture;
using kovra_agents_test::spec;
using kovra_agents_test::tomllib;
using kovra_core::ErrorCode;
using kovra_core::json::Json;
using kovra_core::settings::CodexMultiAgent;

std::vector<std::string> keep_lines(const std::string& text) {
  std::vector<std::string> out;
  std::size_t pos = 0;
  while ((pos = text.find("# keep", pos)) != std::string::npos) {
    std::size_t end = text.find_first_of("\r\n", pos);
    out.push_back(text.substr(pos, end - pos));
    pos = end;
  }
  return out;
}

TEST(CodexPlan, FixtureCorpus) {
  struct Case {
    const char* file;
    bool full_access;
    std::optional<CodexMultiAgent> multi_agent;
  };
  const Case cases[] = {
      {"plain_with_comments.toml", false, std::nullopt},
      {"plain_with_comments.toml", true, CodexMultiAgent{true, 6}},
      {"other_providers_and_profiles.toml", false, CodexMultiAgent{true, 3}},
      {"other_providers_and_profiles.toml", true, std::nullopt},
      {"crlf_windows.toml", true, CodexMultiAgent{true, 4}},
      {"legacy_alias.toml", false, std::nullopt},
      {"multi_agent_and_numbers.toml", false, CodexMultiAgent{false, 8}},
      {"multi_agent_and_numbers.toml", true, CodexMultiAgent{true, 8}},
      {"empty_and_comments_only.toml", false, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.file + std::string(c.full_access ? " full" : "") +
                 (c.multi_agent ? " multi" : ""));
    const std::string before = fixture(c.file);
    ASSERT_FALSE(before.empty());
    kovra_agents::ConnectSpec s = spec();
    s.full_access = c.full_access;
    s.codex_multi_agent = c.multi_agent;
    s.model_reasoning_effort = "high";
    auto p = codex::plan(before, s);
    ASSERT_TRUE(p.ok()) << p.error().to_string();
    EXPECT_EQ(p->before, before);
    EXPECT_FALSE(p->creates_file);

    std::optional<Json> parsed = tomllib(p->after);
    ASSERT_TRUE(parsed) << p->after;
    EXPECT_EQ((*parsed)["model"], "gpt-5-codex");
    EXPECT_EQ((*parsed)["model_provider"], "kovra");
    EXPECT_EQ((*parsed)["preferred_auth_method"], "apikey");
    EXPECT_EQ((*parsed)["localeOverride"], "zh-CN");
    EXPECT_EQ((*parsed)["model_reasoning_effort"], "high");
    EXPECT_FALSE(parsed->contains("service_tier"));
    EXPECT_EQ(parsed->contains("approval_policy"), c.full_access);
    if (c.full_access) {
      EXPECT_EQ((*parsed)["approval_policy"], "never");
      EXPECT_EQ((*parsed)["sandbox_mode"], "danger-full-access");
    }
    const Json& provider = (*parsed)["model_providers"]["kovra"];
    EXPECT_EQ(provider["base_url"], "https://relay.example.com/v1");
    EXPECT_EQ(provider["wire_api"], "responses");
    EXPECT_EQ(provider["supports_websockets"], true);
    EXPECT_EQ(provider["experimental_bearer_token"], "sk-relay-0123456789");
    EXPECT_EQ(provider["requires_openai_auth"], false);
    EXPECT_FALSE(provider.contains("env_key"));
    EXPECT_FALSE(provider.contains("env_key_instructions"));

    // Everything the plan does not name survives, comments included.
    for (const std::string& line : keep_lines(before)) {
      EXPECT_NE(p->after.find(line), std::string::npos) << line;
    }
    if (before.find("\r\n") != std::string::npos) {
      for (std::size_t i = 0; i < p->after.size(); ++i) {
        if (p->after[i] == '\n') {
          EXPECT_TRUE(i > 0 && p->after[i - 1] == '\r') << i;
        }
      }
    }
    // Planning the planned text again changes nothing.
    auto again = codex::plan(p->after, s);
    ASSERT_TRUE(again.ok()) << again.error().to_string();
    EXPECT_EQ(again->after, p->after);
  }
}

TEST(CodexPlan, NoFileCreatesTheManagedKeysAndRecordsNulls) {
  auto p = codex::plan(std::nullopt, spec());
  ASSERT_TRUE(p.ok()) << p.error().to_string();
  EXPECT_TRUE(p->creates_file);
  EXPECT_EQ(p->before, "");
  EXPECT_EQ(p->after,
            "model = \"gpt-5-codex\"\n"
            "localeOverride = \"zh-CN\"\n"
            "model_provider = \"kovra\"\n"
            "preferred_auth_method = \"apikey\"\n"
            "\n"
            "[model_providers.kovra]\n"
            "name = \"Kovra\"\n"
            "base_url = \"https://relay.example.com/v1\"\n"
            "wire_api = \"responses\"\n"
            "supports_websockets = true\n"
            "experimental_bearer_token = \"sk-relay-0123456789\"\n"
            "requires_openai_auth = false\n");
  Json expected = Json::object();
  for (std::string_view k : codex::kManagedRootKeys) expected[std::string(k)] = nullptr;
  expected["model_providers.kovra"] = nullptr;
  EXPECT_EQ(p->prior_values, expected);
}

TEST(CodexPlan, DecorationOfReplacedValues) {
  const std::string before =
      "model = \"old\"   # my model\n"
      "approval_policy = \"on-request\" # ask me\n"
      "sandbox_mode = \"read-only\"\n"
      "model_reasoning_effort = 5 # odd\n";
  kovra_agents::ConnectSpec s = spec();
  s.full_access = true;
  auto full = codex::plan(before, s);
  ASSERT_TRUE(full.ok()) << full.error().to_string();
  EXPECT_NE(full->after.find("model = \"gpt-5-codex\"   # my model\n"), std::string::npos);
  EXPECT_NE(full->after.find("approval_policy = \"never\"\n"), std::string::npos);
  EXPECT_EQ(full->after.find("ask me"), std::string::npos);
  EXPECT_EQ(full->prior_values["model"], "old");
  EXPECT_EQ(full->prior_values["model_reasoning_effort"], Json::object({{"__toml_item", " 5 # odd"}}));

  s.full_access = false;
  auto limited = codex::plan(before, s);
  ASSERT_TRUE(limited.ok());
  EXPECT_EQ(limited->after.find("approval_policy"), std::string::npos);
  EXPECT_EQ(limited->after.find("sandbox_mode"), std::string::npos);
  EXPECT_EQ(limited->prior_values["approval_policy"], "on-request");
  EXPECT_EQ(limited->prior_values["sandbox_mode"], "read-only");
}

TEST(CodexPlan, ExistingProviderLosesEnvKeyAndKeepsItsOtherKeys) {
  auto p = codex::plan(fixture("legacy_alias.toml"), spec());
  ASSERT_TRUE(p.ok()) << p.error().to_string();
  Json parsed = *tomllib(p->after);
  const Json& kovra = parsed["model_providers"]["kovra"];
  EXPECT_EQ(kovra["http_headers"], Json::object({{"X-Team", "blue"}}));
  EXPECT_FALSE(kovra.contains("env_key"));
  // The alias follows the provider table.
  Json alias = kovra;
  alias["name"] = "Kovra legacy route: kovra";
  EXPECT_EQ(parsed["model_providers"]["custom"], alias);
  EXPECT_TRUE(p->prior_values["model_providers.custom"].is_string());
  EXPECT_NE(p->prior_values["model_providers.kovra"].get<std::string>().find("env_key"),
            std::string::npos);
}

TEST(CodexPlan, LegacyAliasRefreshedOnlyWhenItsNameMatches) {
  const std::string base =
      "[model_providers.custom]\nname = \"NAME\"\nbase_url = \"https://x/v1\"\n";
  struct Case {
    std::string name;
    std::string provider;
    bool refreshed;
  };
  const Case cases[] = {
      {"Kovra legacy route: kovra", "kovra", true},
      {"Kovra legacy route: other", "kovra", false},
      {"My own provider", "kovra", false},
      {"Kovra legacy route: custom", "custom", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name + " / " + c.provider);
    std::string text = base;
    text.replace(text.find("NAME"), 4, c.name);
    kovra_agents::ConnectSpec s = spec();
    s.provider_id = c.provider;
    auto p = codex::plan(text, s);
    ASSERT_TRUE(p.ok()) << p.error().to_string();
    EXPECT_EQ(p->prior_values.contains("model_providers.custom") && c.provider != "custom",
              c.refreshed);
    Json custom = (*tomllib(p->after))["model_providers"]["custom"];
    EXPECT_EQ(custom["base_url"] == "https://relay.example.com/v1", c.refreshed || c.provider == "custom");
  }
}

TEST(CodexPlan, ProviderSwitchKeepsModelSettingsAndMovesTheProfileModel) {
  const std::string before = fixture("other_providers_and_profiles.toml") +
                             "\napproval_policy = \"untrusted\"\n";
  // (appended under [profiles.fast]; the root keeps none of the five)
  kovra_agents::ConnectSpec s = spec();
  s.full_access = true;
  s.service_tier = "fast";
  auto p = codex::plan_provider(before, s, "http://127.0.0.1:8080/api/");
  ASSERT_TRUE(p.ok()) << p.error().to_string();
  Json parsed = *tomllib(p->after);
  EXPECT_EQ(parsed["model_providers"]["kovra"]["base_url"], "http://127.0.0.1:8080/api/");
  EXPECT_FALSE(parsed.contains("approval_policy"));
  EXPECT_FALSE(parsed.contains("service_tier"));
  EXPECT_EQ(parsed["profiles"]["work"]["model"], "gpt-5-codex");
  EXPECT_EQ(parsed["profiles"]["fast"]["approval_policy"], "untrusted");
  EXPECT_EQ(p->prior_values["__local_profile_model"], Json::object({{"name", "work"}, {"value", "o3"}}));

  auto missing = codex::plan_provider("profile = \"gone\"\n", s, "http://x/v1");
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().message(), "active profile is missing or invalid");
  auto plain = codex::plan_provider("model = \"a\"\n", s, "http://x/v1");
  ASSERT_TRUE(plain.ok());
  EXPECT_FALSE(plain->prior_values.contains("__local_profile_model"));
}

TEST(CodexPlan, Refusals) {
  struct Case {
    const char* text;
    ErrorCode code;
    const char* message_start;
  };
  const Case cases[] = {
      {"model = ", ErrorCode::ConfigAmbiguous, "config.toml does not parse: TOML parse error"},
      {"[model_providers]\nkovra = 3\n", ErrorCode::ConfigAmbiguous, "model provider kovra is not a table"},
      {"model_providers = { other = { name = \"o\" } }\n", ErrorCode::ConfigAmbiguous,
       "model_providers is an inline table"},
      {"[features]\n", ErrorCode::ConfigAmbiguous, "子智能体数量必须是大于 0 的整数。"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    kovra_agents::ConnectSpec s = spec();
    if (std::string_view(c.text) == "[features]\n") s.codex_multi_agent = CodexMultiAgent{true, 0};
    auto p = codex::plan(std::string(c.text), s);
    ASSERT_FALSE(p.ok());
    EXPECT_EQ(p.error().code(), c.code);
    EXPECT_TRUE(p.error().message().starts_with(c.message_start)) << p.error().message();
  }
  auto empty_key = codex::plan(std::nullopt, spec(""));
  ASSERT_FALSE(empty_key.ok());
  EXPECT_EQ(empty_key.error().code(), ErrorCode::CredentialMissingInConfig);
}

TEST(CodexPlan, Preflight) {
  const std::string provider = "model_provider = \"kovra\"\n[model_providers.kovra]\n";
  struct Case {
    std::string text;
    bool allow;
    std::optional<ErrorCode> code;
  };
  const Case cases[] = {
      {"model = \"x\"\n", false, std::nullopt},
      {"model_provider = \"other\"\n", false, std::nullopt},
      {"model_provider = \"kovra\"\n", false, ErrorCode::ConfigAmbiguous},
      {provider + "experimental_bearer_token = \"k\"\n", false, std::nullopt},
      {provider + "env_key = \"K\"\n", false, std::nullopt},
      {provider + "experimental_bearer_token = \"\"\n", false, ErrorCode::CredentialMissingInConfig},
      {provider + "requires_openai_auth = true\n", true, std::nullopt},
      {provider + "requires_openai_auth = true\n", false, ErrorCode::OfficialAuthFallbackRefused},
      {provider + "requires_openai_auth = \"yes\"\n", true, ErrorCode::CredentialMissingInConfig},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    auto r = codex::preflight_with_auth(c.text, "kovra", c.allow);
    EXPECT_EQ(r.ok(), !c.code.has_value());
    if (c.code && !r.ok()) {
      EXPECT_EQ(r.error().code(), *c.code);
    }
  }
  EXPECT_TRUE(codex::preflight_with_auth("model_provider = \"openai\"\n", "openai", false).ok());
}

TEST(CodexPlan, PreviewShowsNoSecret) {
  auto p = codex::plan(std::string("model = 5\n[windows]\nsandbox = \"elevated\"\n"), spec());
  ASSERT_TRUE(p.ok());
  std::optional<std::string> preview = codex::managed_preview(
      "model = 5.5\nmodel_provider = \"kovra\"\n[model_providers.kovra]\nname = \"Kovra\"\n"
      "experimental_bearer_token = \"sk-secret\"\nrequires_openai_auth = false\n"
      "[windows]\nsandbox = \"elevated\"\n[agents]\nmax_threads = \"many\"\nenabled = true\n",
      "kovra");
  ASSERT_TRUE(preview);
  EXPECT_EQ(preview->find("sk-secret"), std::string::npos);
  EXPECT_EQ(preview->find("model ="), std::string::npos);
  EXPECT_EQ(preview->find("many"), std::string::npos);
  Json parsed = *tomllib(*preview);
  EXPECT_EQ(parsed["model_provider"], "kovra");
  EXPECT_EQ(parsed["model_providers"]["kovra"],
            Json::object({{"name", "Kovra"}, {"requires_openai_auth", false}}));
  EXPECT_EQ(parsed["windows"]["sandbox"], "elevated");
  EXPECT_EQ(parsed["agents"]["enabled"], true);
  EXPECT_FALSE(codex::managed_preview("model = ", "kovra"));
}

}  // namespace
