// The Codex options of a platform provider written into real config.toml
// texts (root, active profile as a table or an inline table, comments kept),
// and the effective address of a saved provider.
#include <gtest/gtest.h>

#include "app/configuration/local_providers/platform_options.h"

namespace {

namespace pf = kovra_app::configuration::local_providers::platform;
using kovra_core::settings::LocalProvider;
using kovra_core::settings::PlatformBinding;
using kovra_core::settings::ProviderAdvanced;

ProviderAdvanced all_options() {
  ProviderAdvanced a;
  a.reasoning_effort = "high";
  a.approval_policy = "never";
  a.sandbox_mode = "workspace-write";
  a.model_context_window = 200000;
  a.model_auto_compact_token_limit = 150000;
  a.claude_opus_model = "ignored";
  return a;
}

std::string applied(const std::string& text, const ProviderAdvanced& a,
                    const std::optional<std::string>& review, std::string* error = nullptr) {
  auto doc = kovra_core::toml::Document::parse(text);
  EXPECT_TRUE(doc.ok());
  auto r = pf::options::apply_codex(*doc, a, review);
  if (!r.ok()) {
    if (error != nullptr) *error = r.error().message();
    return {};
  }
  return doc->to_string();
}

TEST(CodexOptions, WritesTheRootAndTheActiveProfileKeepingComments) {
  const std::string text =
      "# my codex\n"
      "model = \"gpt-9\"\n"
      "model_reasoning_effort = \"low\" # was low\n"
      "profile = \"work\"\n"
      "\n"
      "[profiles.work]\n"
      "model = \"gpt-9\"\n"
      "\n"
      "[profiles.home]\n"
      "model = \"x\"\n";
  EXPECT_EQ(applied(text, all_options(), "gpt-9-review"),
            "# my codex\n"
            "model = \"gpt-9\"\n"
            "model_reasoning_effort = \"high\" # was low\n"
            "profile = \"work\"\n"
            "review_model = \"gpt-9-review\"\n"
            "approval_policy = \"never\"\n"
            "sandbox_mode = \"workspace-write\"\n"
            "model_context_window = 200000\n"
            "model_auto_compact_token_limit = 150000\n"
            "\n"
            "[profiles.work]\n"
            "model = \"gpt-9\"\n"
            "model_reasoning_effort = \"high\"\n"
            "review_model = \"gpt-9-review\"\n"
            "approval_policy = \"never\"\n"
            "sandbox_mode = \"workspace-write\"\n"
            "model_context_window = 200000\n"
            "model_auto_compact_token_limit = 150000\n"
            "\n"
            "[profiles.home]\n"
            "model = \"x\"\n");
  ProviderAdvanced one;
  one.sandbox_mode = "read-only";
  EXPECT_EQ(applied("profile = \"p\"\nprofiles = { p = { model = \"m\" } }\n", one, std::nullopt),
            "profile = \"p\"\nprofiles = { p = { model = \"m\", sandbox_mode = \"read-only\" } }\n"
            "sandbox_mode = \"read-only\"\n");
}

TEST(CodexOptions, NothingToWriteLeavesTheTextAndAMissingProfileIsRefused) {
  const std::string text = "# c\nprofile = 3\n[x]\na = 1\n";
  EXPECT_EQ(applied(text, ProviderAdvanced{}, std::nullopt), text);
  for (const char* bad : {"profile = \"gone\"\n", "profile = \"p\"\nprofiles = 1\n",
                          "profile = \"p\"\n[profiles]\np = 2\n"}) {
    SCOPED_TRACE(bad);
    std::string error;
    EXPECT_EQ(applied(bad, all_options(), std::nullopt, &error), "");
    EXPECT_EQ(error, "Codex 当前 profile 无效，请先修复客户端配置。");
  }
}

TEST(CodexOptions, EffectiveBase) {
  LocalProvider p;
  p.base_url = "https://Relay.Test/api/v1/";
  p.api_format = "openai_chat";
  EXPECT_EQ(*pf::effective_base(p), p.base_url);  // no platform binding
  p.platform = PlatformBinding{};
  EXPECT_EQ(*pf::effective_base(p), "https://relay.test/api/v1");
  p.api_format = "anthropic";
  EXPECT_EQ(*pf::effective_base(p), "https://relay.test/api");
  p.platform->line_base_url = "https://relay.test";
  EXPECT_EQ(*pf::effective_base(p), p.base_url);
  p.platform->line_base_url.reset();
  p.base_url = "not a url";
  EXPECT_EQ(pf::effective_base(p).error().message(), "平台线路地址无效。");
}

}  // namespace
