#include "agents/codex_migration.h"

#include <string>

#include <gtest/gtest.h>

#include "core/formats/toml.h"

namespace kovra_agents::codex_migration {
namespace {

using kovra_core::ErrorCode;

std::string api_url() { return "https://" + std::string(official_api_hosts()[0]) + "/v1"; }
std::string chatgpt_url() {
  return "https://" + std::string(official_chatgpt_hosts()[0]) + "/backend-api/";
}

ConnectSpec site_spec(std::string relay = "https://relay.example.com") {
  ConnectSpec spec;
  spec.provider_id = "kovrani";
  spec.provider_name = "Kovrani";
  spec.relay_base_url = std::move(relay);
  spec.key = kovra_core::SecretString(std::string_view("sk-site"));
  spec.model = "gpt-5";
  return spec;
}

void expect_error(const Result<std::string>& r, ErrorCode code, const std::string& message) {
  ASSERT_FALSE(r.ok()) << *r;
  EXPECT_EQ(r.error().code(), code);
  EXPECT_EQ(r.error().message(), message);
  EXPECT_TRUE(r.error().params().empty());
}

std::string refused(const std::string& name) {
  return "Codex migration is blocked by an incompatible " + name + " override";
}

// The official hosts are build settings whose defaults are the public names.
TEST(OfficialHosts, DefaultToThePublicNames) {
  const auto api = official_api_hosts();
  ASSERT_EQ(api.size(), 3u);
  EXPECT_EQ(api[0], "api.openai.com");
  EXPECT_EQ(api[1], "us.api.openai.com");
  EXPECT_EQ(api[2], "eu.api.openai.com");
  const auto chatgpt = official_chatgpt_hosts();
  ASSERT_EQ(chatgpt.size(), 2u);
  EXPECT_EQ(chatgpt[0], "chatgpt.com");
  EXPECT_EQ(chatgpt[1], "chat.openai.com");
}

TEST(SitePlan, EmptyConfigGetsSelectionAndOneProviderSection) {
  Result<std::string> r = site_plan("", site_spec("https://relay.example.com/"));
  ASSERT_TRUE(r.ok()) << r.error().to_string();
  EXPECT_EQ(*r,
            "model_provider = \"kovrani\"\n"
            "model = \"gpt-5\"\n"
            "preferred_auth_method = \"apikey\"\n"
            "\n"
            "[model_providers.kovrani]\n"
            "name = \"Kovrani\"\n"
            "base_url = \"https://relay.example.com/v1\"\n"
            "wire_api = \"responses\"\n"
            "supports_websockets = true\n"
            "experimental_bearer_token = \"sk-site\"\n"
            "requires_openai_auth = false\n");
}

TEST(SitePlan, KeepsCommentsAndReplacesSelectionInPlace) {
  const std::string config =
      "# my settings\n"
      "model = \"o3\"  # fast\n"
      "model_reasoning_effort = \"high\" # think\n"
      "forced_login_method = \"chatgpt\"\n"
      "openai_base_url = \"https://elsewhere.example.com/v1\"\n"
      "\n"
      "[model_providers.kovrani]\n"
      "env_key = \"OLD\"\n"
      "name = \"Old\"\n"
      "\n"
      "[tui]\n"
      "theme = \"dark\"\n";
  ConnectSpec spec = site_spec();
  Result<std::string> r = site_plan(config, spec);
  ASSERT_TRUE(r.ok()) << r.error().to_string();
  // Without a reasoning effort in the connection it goes; openai_base_url is not
  // checked towards the site.
  EXPECT_EQ(*r,
            "# my settings\n"
            "model = \"gpt-5\"  # fast\n"
            "openai_base_url = \"https://elsewhere.example.com/v1\"\n"
            "model_provider = \"kovrani\"\n"
            "preferred_auth_method = \"apikey\"\n"
            "\n"
            "[model_providers.kovrani]\n"
            "name = \"Kovrani\"\n"
            "base_url = \"https://relay.example.com/v1\"\n"
            "wire_api = \"responses\"\n"
            "supports_websockets = true\n"
            "experimental_bearer_token = \"sk-site\"\n"
            "requires_openai_auth = false\n"
            "\n"
            "[tui]\n"
            "theme = \"dark\"\n");

  spec.model_reasoning_effort = "low";
  r = site_plan(config, spec);
  ASSERT_TRUE(r.ok());
  EXPECT_NE(r->find("model_reasoning_effort = \"low\" # think\n"), std::string::npos) << *r;
}

TEST(SitePlan, Refusals) {
  struct Case {
    std::string config;
    std::string relay;
    std::string provider;
    ErrorCode code;
    std::string message;
  } cases[] = {
      {"", "https://relay.example.com/v1", "kovrani", ErrorCode::ConfigAmbiguous,
       "Codex site relay must be an HTTPS origin"},
      {"", "http://relay.example.com", "kovrani", ErrorCode::ConfigAmbiguous,
       "Codex site relay must be an HTTPS origin"},
      {"", "https://relay.example.com/?a=1", "kovrani", ErrorCode::ConfigAmbiguous,
       "Codex site relay must be an HTTPS origin"},
      {"", "not a url", "kovrani", ErrorCode::ConfigAmbiguous,
       "Codex site relay must be an HTTPS origin"},
      {"", "https://relay.example.com", "openai", ErrorCode::ConfigAmbiguous,
       "Codex site migration requires a non-built-in provider, verified key, and model"},
      {"", "https://relay.example.com", " ", ErrorCode::ConfigAmbiguous,
       "Codex site migration requires a non-built-in provider, verified key, and model"},
      {"model = ", "https://relay.example.com", "kovrani", ErrorCode::ConfigAmbiguous,
       "Codex config.toml is invalid TOML; no changes were made"},
      {"profile = \"work\"\n", "https://relay.example.com", "kovrani", ErrorCode::ConfigAmbiguous,
       "Codex active profile is missing or external; migrate its configuration first"},
      {"profile = 3\n", "https://relay.example.com", "kovrani", ErrorCode::ConfigAmbiguous,
       "Codex profile must name an existing configuration profile"},
      {"profile = \"w\"\n[profiles.w]\nprofile = \"x\"\n", "https://relay.example.com", "kovrani",
       ErrorCode::ConfigAmbiguous, "Codex active profile contains unsupported routing overrides"},
      {"model_providers = 1\n", "https://relay.example.com", "kovrani", ErrorCode::ConfigAmbiguous,
       "Codex model_providers is not a table"},
      {"model_providers = { kovrani = \"x\" }\n", "https://relay.example.com", "kovrani",
       ErrorCode::ConfigAmbiguous, "Codex destination provider is not a table"},
      {"chatgpt_base_url = \"https://evil.example.com/\"\n", "https://relay.example.com",
       "kovrani", ErrorCode::OfficialAuthFallbackRefused, refused("chatgpt_base_url")},
      {"experimental_realtime_ws_base_url = \"wss://relay.example.com/\"\n",
       "https://relay.example.com", "kovrani", ErrorCode::OfficialAuthFallbackRefused,
       refused("experimental_realtime_ws_base_url")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.config + " | " + c.relay + " | " + c.provider);
    ConnectSpec spec = site_spec(c.relay);
    spec.provider_id = c.provider;
    expect_error(site_plan(c.config, spec), c.code, c.message);
  }
}

TEST(SitePlan, ActiveProfileAndInlineProviders) {
  const std::string config =
      "profile = \"w\"\n"
      "model_providers = { other = { name = \"O\" } }\n"
      "[profiles.w]\n"
      "model = \"o3\"\n"
      "service_tier = \"flex\"\n";
  Result<std::string> r = site_plan(config, site_spec());
  ASSERT_TRUE(r.ok()) << r.error().to_string();
  Result<kovra_core::toml::Document> doc = kovra_core::toml::Document::parse(*r);
  ASSERT_TRUE(doc.ok()) << *r;
  const kovra_core::toml::Table* w = doc->root().get_table("profiles")->get_table("w");
  EXPECT_EQ(*w->get("model")->as_string(), "gpt-5");
  EXPECT_EQ(*w->get("model_provider")->as_string(), "kovrani");
  EXPECT_FALSE(w->contains("service_tier"));
  const kovra_core::toml::Table* providers = doc->root().get_table("model_providers");
  EXPECT_TRUE(providers->is_inline());
  EXPECT_EQ(*providers->get_table("kovrani")->get("experimental_bearer_token")->as_string(),
            "sk-site");
  EXPECT_TRUE(providers->contains("other"));
}

TEST(OfficialPlan, EmptyConfigSelectsOpenaiWithChatgpt) {
  Result<std::string> r = official_plan("");
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(*r, "model_provider = \"openai\"\npreferred_auth_method = \"chatgpt\"\n");
}

TEST(OfficialPlan, ForcedLoginIsRewrittenOnlyWhenPresent) {
  Result<std::string> r = official_plan(
      "model = \"gpt-5\"\nmodel_provider = \"kovrani\" # relay\nforced_login_method = \"api\"\n"
      "[model_providers.kovrani]\nname = \"K\"\n");
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(*r,
            "model_provider = \"openai\" # relay\nforced_login_method = \"chatgpt\"\n"
            "preferred_auth_method = \"chatgpt\"\n[model_providers.kovrani]\nname = \"K\"\n");
}

TEST(OfficialPlan, OverridesOfTheOpenaiProviderAndRoutes) {
  struct Case {
    std::string config;
    std::optional<std::string> refusal;  // nullopt: accepted
  } cases[] = {
      {"[model_providers.openai]\nbase_url = \"" + api_url() + "\"\nrequires_openai_auth = true\n",
       std::nullopt},
      {"[model_providers.openai]\nenv_key = \"MY_KEY\"\n", "model_providers.openai.env_key"},
      {"[model_providers.openai]\nquery_params = {}\nauth = 1\n", "model_providers.openai.auth"},
      {"[model_providers.openai]\nbase_url = \"https://relay.example.com/v1\"\n",
       "model_providers.openai.base_url"},
      {"[model_providers.openai]\nbase_url = \"https://" + std::string(official_api_hosts()[0]) +
           "\"\n",
       "model_providers.openai.base_url"},
      {"[model_providers.openai]\nrequires_openai_auth = false\n",
       "model_providers.openai.requires_openai_auth"},
      {"[model_providers.openai]\nwire_api = \"chat\"\n", "model_providers.openai.wire_api"},
      {"chatgpt_base_url = \"" + chatgpt_url() + "\"\n", std::nullopt},
      {"chatgpt_base_url = \"https://chat.evil.example.com/backend-api/\"\n", "chatgpt_base_url"},
      {"openai_base_url = \"" + api_url() + "/\"\n", std::nullopt},
      {"openai_base_url = \"https://relay.example.com/v1\"\n", "openai_base_url"},
      {"openai_base_url = \"" + api_url() + "?x=1\"\n", "openai_base_url"},
      {"openai_base_url = \"https://u:p@" + std::string(official_api_hosts()[1]) + "/v1\"\n",
       "openai_base_url"},
      {"openai_base_url = \"https://" + std::string(official_api_hosts()[2]) + ":8443/v1\"\n",
       "openai_base_url"},
      {"experimental_realtime_ws_base_url = \"wss://relay.example.com\"\n",
       "experimental_realtime_ws_base_url"},
      {"profile = \"p\"\n[profiles.p]\nchatgpt_base_url = \"http://x.example.com\"\n",
       "chatgpt_base_url"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.config);
    Result<std::string> r = official_plan(c.config);
    if (!c.refusal) {
      ASSERT_TRUE(r.ok()) << r.error().to_string();
      // An accepted override is kept as it was.
      EXPECT_NE(r->find(c.config.substr(c.config.find('\n') + 1)), std::string::npos) << *r;
    } else {
      expect_error(r, ErrorCode::OfficialAuthFallbackRefused, refused(*c.refusal));
    }
  }
  expect_error(official_plan("model_providers = { openai = 1 }\n"), ErrorCode::ConfigAmbiguous,
               "Codex openai provider is not a table");
}

TEST(OfficialPlanForSite, RemovesTheSitesProvidersRoutesAndConvertsTheirProfiles) {
  const std::string config =
      "model_provider = \"kovrani\"\n"
      "model = \"gpt-5\"\n"
      "experimental_realtime_ws_base_url = \"wss://cdn.relay.example.com/v1/realtime\"\n"
      "\n"
      "[model_providers.kovrani]\n"
      "base_url = \"https://relay.example.com/v1\"\n"
      "\n"
      "[model_providers.mirror]\n"
      "base_url = \"https://cdn.relay.example.com/any/path\"\n"
      "\n"
      "[model_providers.mine]\n"
      "base_url = \"https://mine.example.com/v1\"\n"
      "\n"
      "[profiles.a]\n"
      "model_provider = \"mirror\"\n"
      "model = \"x\"\n"
      "\n"
      "[profiles.b]\n"
      "model_provider = \"mine\"\n"
      "model = \"y\"\n";
  Result<std::string> r = official_plan_for_site(
      config, "kovrani", {"https://relay.example.com/", "https://cdn.relay.example.com"});
  ASSERT_TRUE(r.ok()) << r.error().to_string();
  EXPECT_EQ(*r,
            "model_provider = \"openai\"\n"
            "preferred_auth_method = \"chatgpt\"\n"
            "\n"
            "\n"
            "\n"
            "[model_providers.mine]\n"
            "base_url = \"https://mine.example.com/v1\"\n"
            "\n"
            "[profiles.a]\n"
            "model_provider = \"openai\"\n"
            "preferred_auth_method = \"chatgpt\"\n"
            "\n"
            "[profiles.b]\n"
            "model_provider = \"mine\"\n"
            "model = \"y\"\n");
}

TEST(OfficialPlanForSite, RoutesOnTheRelayAreRemovedBeforeTheOfficialChecks) {
  const std::string config =
      "openai_base_url = \"https://relay.example.com/v1\"\n"
      "[profiles.p]\n"
      "model = \"gpt-5\"\n";
  Result<std::string> r = official_plan_for_site(config, "kovrani", {"https://relay.example.com"});
  ASSERT_TRUE(r.ok()) << r.error().to_string();
  // The root used "openai" through the relay route, so the profile without a
  // provider of its own is converted too.
  EXPECT_EQ(*r,
            "model_provider = \"openai\"\npreferred_auth_method = \"chatgpt\"\n"
            "[profiles.p]\nmodel_provider = \"openai\"\npreferred_auth_method = \"chatgpt\"\n");
  // The same route in official_plan is refused.
  expect_error(official_plan(config), ErrorCode::OfficialAuthFallbackRefused,
               refused("openai_base_url"));
}

TEST(OfficialPlanForSite, Refusals) {
  struct Case {
    std::string config;
    std::string provider;
    std::vector<std::string> relays;
    std::string message;
  } cases[] = {
      {"", "openai", {}, "Codex cleanup requires a non-built-in site provider id"},
      {"", "  ", {}, "Codex cleanup requires a non-built-in site provider id"},
      {"", "kovrani", {"::"}, "Codex cleanup relay must be an HTTPS origin"},
      {"", "kovrani", {api_url()}, "Codex cleanup relay must be a non-official HTTPS origin"},
      {"", "kovrani", {"https://" + std::string(official_chatgpt_hosts()[1])},
       "Codex cleanup relay must be a non-official HTTPS origin"},
      {"", "kovrani", {"https://relay.example.com/v1"},
       "Codex cleanup relay must be a non-official HTTPS origin"},
      {"profiles = 1\n", "kovrani", {}, "Codex profiles is not a table"},
      {"[profiles]\np = 1\n", "kovrani", {}, "Codex profile is not a table"},
      {"[profiles.p]\nmodel_provider = \"kovrani\"\nmodel_providers = {}\n", "kovrani", {},
       "Codex site profile contains unsupported routing overrides"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.config + " | " + c.provider);
    expect_error(official_plan_for_site(c.config, c.provider, c.relays), ErrorCode::ConfigAmbiguous,
                 c.message);
  }
  // Letter case matters for the built-in identifiers.
  EXPECT_TRUE(official_plan_for_site("", "OpenAI", {}).ok());
}

TEST(ValidateEnvironment, Table) {
  struct Case {
    bool official;
    std::vector<std::pair<std::string, std::string>> env;
    std::optional<std::string> refusal;
  } cases[] = {
      {true, {{"openai_api_key", "sk-1"}}, "OPENAI_API_KEY"},
      {true, {{"OPENAI_API_KEY", "  "}}, std::nullopt},
      {false, {{"OPENAI_API_KEY", "sk-1"}}, std::nullopt},
      {true, {{"CODEX_API_KEY", "k"}}, "CODEX_API_KEY"},
      {false, {{"Codex_Profile", "work"}}, "CODEX_PROFILE"},
      {true, {{"CODEX_PROFILE", "work"}}, "CODEX_PROFILE"},
      {true, {{"OPENAI_BASE_URL", api_url()}}, std::nullopt},
      {true, {{"OPENAI_BASE_URL", "https://relay.example.com/v1"}}, "OPENAI_BASE_URL"},
      {false, {{"OPENAI_BASE_URL", "https://relay.example.com/v1"}}, std::nullopt},
      {false, {{"CHATGPT_BASE_URL", "https://evil.example.com"}}, "CHATGPT_BASE_URL"},
      {true, {{"CODEX_CHATGPT_BASE_URL", chatgpt_url()}}, std::nullopt},
      {true, {{"HOME", "/x"}, {"CODEX_API_KEY", "a"}, {"CODEX_PROFILE", "b"}}, "CODEX_API_KEY"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.env.front().first);
    Result<void> r = validate_environment(c.official, c.env);
    if (!c.refusal) {
      EXPECT_TRUE(r.ok()) << r.error().to_string();
    } else {
      ASSERT_FALSE(r.ok());
      EXPECT_EQ(r.error().code(), ErrorCode::OfficialAuthFallbackRefused);
      EXPECT_EQ(r.error().message(), refused(*c.refusal));
    }
  }
}

TEST(ValidateProjectConfig, Table) {
  struct Case {
    std::string config;
    std::optional<std::string> message;
  } cases[] = {
      {"[tui]\ntheme = \"x\"\n", std::nullopt},
      {"[profiles.p]\nservice_tier = \"flex\"\n",
       "Codex project configuration overrides service_tier; remove this project setting before "
       "migration"},
      {"model = \"x\"\nmodel_provider = \"y\"\n",
       "Codex project configuration overrides model_provider; remove this project setting "
       "before migration"},
      {"a = ", "Codex project config.toml is invalid TOML; no changes were made"},
      {"profiles = []\n", "Codex project profiles is not a table"},
      {"profiles = { p = 2 }\n", "Codex project profile is not a table"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.config);
    Result<void> r = validate_project_config(c.config);
    if (!c.message) {
      EXPECT_TRUE(r.ok());
    } else {
      ASSERT_FALSE(r.ok());
      EXPECT_EQ(r.error().code(), ErrorCode::ConfigAmbiguous);
      EXPECT_EQ(r.error().message(), *c.message);
    }
  }
}

}  // namespace
}  // namespace kovra_agents::codex_migration
