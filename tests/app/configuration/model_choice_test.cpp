// Automatic model choice: ranks per family, requests, preferences, aliases.
#include <gtest/gtest.h>

#include "app/configuration/model_choice.h"

namespace {

using namespace kovra_app::configuration;

// Each case passes the family as a flag, since the same name can rank in one family and not in the
// other: "gpt-5" has rank 1 with claude false and none with claude true.
TEST(ModelChoice, Ranks) {
  struct Case {
    const char* model;
    bool claude;
    // No value means the name has no automatic rank, which differs from rank 0, the best one.
    std::optional<unsigned> rank;
  };
  // "claude-opus-haiku" names two tiers and gets rank 1, so opus wins over haiku. "opus-4" has no
  // rank because the claude part is absent.
  const Case cases[] = {
      {"gpt-5-codex", false, 0u},   {"gpt-5", false, 1u},         {"o4-mini", false, 2u},
      {"gpt-4o", false, 3u},        {"gpt-4", false, std::nullopt}, {"GPT-5", false, 1u},
      {"openai/gpt-5-codex", false, 0u}, {"gpt-5-search-api", false, std::nullopt},
      {"gpt-realtime", false, std::nullopt}, {"gpt-4o-mini-tts", false, std::nullopt},
      {"claude-opus-4-1", true, 1u}, {"claude-sonnet-4-5", true, 2u}, {"claude-3-5-haiku", true, 3u},
      {"claude-instant", true, std::nullopt}, {"anthropic/claude-opus-4", true, 1u},
      {"opus-4", true, std::nullopt}, {"claude-opus-haiku", true, 1u}, {"gpt-5", true, std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(automatic_model_rank(c.model, c.claude), c.rank) << c.model;
}

TEST(ModelChoice, Choices) {
  EXPECT_EQ(choose_model({"gpt-4o", "gpt-5", "gpt-5-codex"}, std::nullopt, {}, false).value(), "gpt-5-codex");
  // With no request or preference, the later entry wins here, so list order does not decide.
  EXPECT_EQ(choose_model({"gpt-5", "gpt-5.1"}, std::nullopt, {}, false).value(), "gpt-5.1");
  EXPECT_EQ(choose_model({"gpt-5", "gpt-4o"}, " gpt-4o ", {}, false).value(), "gpt-4o");
  // A request that is not in the list fails and never falls back to the ranked gpt-5-codex.
  auto missing = choose_model({"gpt-5-codex"}, "gpt-4o", {}, false);
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().message(), "指定模型不可用于所选密钥。请选择可用模型，或使用自动选择模型。");
  // A preferred model without a rank counts only as an alias.
  EXPECT_EQ(choose_model({"kimi-k2", "gpt-5"}, std::nullopt, {"kimi-k2"}, false).value(), "gpt-5");
  EXPECT_EQ(choose_model_with_aliases({"kimi-k2", "gpt-5"}, std::nullopt, {"kimi-k2"}, false, {"kimi-k2"}).value(),
            "kimi-k2");
  // A ranked preference beats a better rank: gpt-4o (3) is chosen over gpt-5-codex (0), after its
  // leading space is dropped.
  EXPECT_EQ(choose_model({"gpt-5-codex", "gpt-4o"}, std::nullopt, {" gpt-4o"}, false).value(), "gpt-4o");
  EXPECT_EQ(choose_model({}, std::nullopt, {}, true).error().message(),
            "所选密钥没有可自动接入 Claude Code 的 Claude 模型，请切换分组或手动选择已确认兼容的模型。");
  EXPECT_EQ(choose_model({"claude-x"}, std::nullopt, {}, false).error().message(),
            "所选密钥没有可接入 Codex App 的 Responses 模型，请检查 auto 分组权限或手动选择兼容模型。");
}

}  // namespace
