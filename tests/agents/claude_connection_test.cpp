#include "agents/claude_connection.h"

#include <string>

#include <gtest/gtest.h>

#include "codex_support.h"

namespace kovra_agents::claude_connection {
namespace {

const std::string kBound =
    R"({"model":"opus","env":{"ANTHROPIC_BASE_URL":"https://relay.example.com","ANTHROPIC_AUTH_TOKEN":"sk-1","ANTHROPIC_MODEL":"m"}})";

TEST(ClaudeFingerprint, KnownDigests) {
  // sha256 of {"env":{}} and of null, computed outside.
  EXPECT_EQ(settings_hash("{}"),
            "claude-settings-v1:573050e3f36c1d9fcc8a6bf8a640431322b0cfb94b2bdc99c9016c7c7ea1593b");
  EXPECT_EQ(config_hash(std::nullopt),
            "claude-config-v1:74234e98afe7498fb5daf1f36ac2d78acc339464f950703b8c019892f982b90b");
}

// Files with nested values, numbers in every form, escapes and non-ASCII
// keys: the canonical JSON must match the independent derivation
// (tests/tools/derive_fingerprints.py) byte for byte.
TEST(ClaudeFingerprint, GoldenValuesOfRealisticFiles) {
  const auto file = [](const char* name) {
    return kovra_test::read_file(std::filesystem::path(KOVRA_FIXTURES_DIR) / "claude" /
                                 "fingerprints" / name);
  };
  const std::string settings = file("settings.json");
  const std::string config = file("config.json");
  ASSERT_FALSE(settings.empty());
  ASSERT_FALSE(config.empty());
  using kovra_agents_test::golden;
  EXPECT_EQ(settings_hash(settings), golden("claude_settings"));
  EXPECT_EQ(config_hash(std::string_view(config)), golden("claude_config"));
  EXPECT_EQ(config_hash(std::nullopt), golden("claude_config_absent"));
  EXPECT_EQ(fingerprint(settings, std::string_view(config)), golden("claude_connection"));
  EXPECT_EQ(fingerprint(settings, std::nullopt), golden("claude_connection_config_absent"));
  EXPECT_NE(golden("claude_settings"), "");
}

TEST(ClaudeFingerprint, OnlyTheConnectionSubsetCounts) {
  const std::string base = *settings_hash(kBound);
  struct Case {
    std::string settings;
    bool same;
  } cases[] = {
      {R"({"model":"sonnet","theme":"dark","env":{"ANTHROPIC_AUTH_TOKEN":"sk-1","ANTHROPIC_BASE_URL":"https://relay.example.com","ANTHROPIC_MODEL":"x","ANTHROPIC_DEFAULT_OPUS_MODEL":"o","ANTHROPIC_DEFAULT_SONNET_MODEL":"s","ANTHROPIC_DEFAULT_HAIKU_MODEL":"h","FOO":"1"}})",
       true},
      {R"({"env":{"ANTHROPIC_BASE_URL":"https://relay.example.com","ANTHROPIC_AUTH_TOKEN":"sk-1","ANTHROPIC_API_KEY":null}})",
       true},
      {R"({"apiKeyHelper":null,"env":{"ANTHROPIC_BASE_URL":"https://relay.example.com","ANTHROPIC_AUTH_TOKEN":"sk-1"}})",
       true},
      {R"({"env":{"ANTHROPIC_BASE_URL":"https://other.example.com","ANTHROPIC_AUTH_TOKEN":"sk-1"}})",
       false},
      {R"({"env":{"ANTHROPIC_BASE_URL":"https://relay.example.com","ANTHROPIC_AUTH_TOKEN":"sk-1","CLOUD_ML_REGION":"x"}})",
       false},
      {R"({"apiKeyHelper":"","env":{"ANTHROPIC_BASE_URL":"https://relay.example.com","ANTHROPIC_AUTH_TOKEN":"sk-1"}})",
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.settings);
    ASSERT_TRUE(settings_hash(c.settings));
    EXPECT_EQ(*settings_hash(c.settings) == base, c.same);
  }
  EXPECT_EQ(settings_hash("[1]"), std::nullopt);
  EXPECT_EQ(settings_hash("{"), std::nullopt);
  EXPECT_EQ(settings_hash(R"({"env":"x"})"), std::nullopt);
  EXPECT_EQ(settings_hash(R"({"env":null})"), settings_hash("{}"));
}

TEST(ClaudeFingerprint, ConfigLoginValue) {
  const std::optional<std::string> none = config_hash(std::nullopt);
  for (const char* same : {"{}", R"({"primaryApiKey":null})", R"({"primaryApiKey":"any","x":1})"}) {
    EXPECT_EQ(config_hash(std::string_view(same)), none) << same;
  }
  EXPECT_NE(config_hash(std::string_view(R"({"primaryApiKey":"sk-own"})")), none);
  EXPECT_EQ(config_hash(std::string_view("not json")), std::nullopt);
  EXPECT_EQ(config_hash(std::string_view("[]")), std::nullopt);
  EXPECT_EQ(fingerprint(kBound, std::string_view("not json")), std::nullopt);
  const std::optional<std::string> combined = fingerprint(kBound, std::nullopt);
  ASSERT_TRUE(combined);
  EXPECT_EQ(combined->rfind("claude-connection-v1:", 0), 0u);
  EXPECT_EQ(combined->size(), std::string("claude-connection-v1:").size() + 64);
  EXPECT_EQ(fingerprint(kBound, std::string_view("{}")), combined);
}

TEST(ClaudeBinding, Table) {
  struct Case {
    std::string settings;
    std::optional<std::string> config;
    std::string relay;
    std::string key;
    bool matches;
  } cases[] = {
      {kBound, std::nullopt, "https://relay.example.com", "sk-1", true},
      {kBound, R"({"primaryApiKey":"any"})", "https://RELAY.example.com:443//", "sk-1", true},
      {kBound, R"({"primaryApiKey":"sk-own"})", "https://relay.example.com", "sk-1", false},
      {kBound, "oops", "https://relay.example.com", "sk-1", false},
      {kBound, std::nullopt, "https://relay.example.com", " sk-1 ", false},
      {kBound, std::nullopt, "https://relay.example.com", "  ", false},
      {kBound, std::nullopt, "https://relay.example.com?x=1", "sk-1", false},
      {kBound, std::nullopt, "https://relay.example.com/v1", "sk-1", false},
      {R"({"env":{"ANTHROPIC_BASE_URL":"https://relay.example.com/","ANTHROPIC_AUTH_TOKEN":"sk-1","AWS_PROFILE":null}})",
       std::nullopt, "https://relay.example.com", "sk-1", true},
      {R"({"env":{"ANTHROPIC_BASE_URL":"https://relay.example.com","ANTHROPIC_AUTH_TOKEN":"sk-1","ANTHROPIC_API_KEY":"k"}})",
       std::nullopt, "https://relay.example.com", "sk-1", false},
      {R"({"apiKeyHelper":"","env":{"ANTHROPIC_BASE_URL":"https://relay.example.com","ANTHROPIC_AUTH_TOKEN":"sk-1"}})",
       std::nullopt, "https://relay.example.com", "sk-1", false},
      {R"({"model":"x"})", std::nullopt, "https://relay.example.com", "sk-1", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.settings + " | " + c.relay + " | " + c.key);
    std::optional<std::string_view> config;
    if (c.config) config = *c.config;
    EXPECT_EQ(connection_matches_binding(c.settings, config, c.relay, c.key), c.matches);
  }
}

}  // namespace
}  // namespace kovra_agents::claude_connection
