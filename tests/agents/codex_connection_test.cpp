#include "agents/codex_connection.h"

#include <string>

#include <gtest/gtest.h>

#include "agents/canonical_json.h"
#include "codex_support.h"

namespace {

namespace cc = kovra_agents::codex_connection;
namespace canonical_json = kovra_agents::canonical_json;
using kovra_agents_test::fixture;
using kovra_agents_test::golden;
using kovra_core::json::Json;

// Values stored in users' manifests and settings; they must never change.
// tests/tools/derive_fingerprints.py derives them independently (Python's
// tomllib, json and hashlib) over the fixture files.
TEST(CodexFingerprint, GoldenValues) {
  const std::string config = fixture("fingerprints/connected.toml");
  const std::string auth = fixture("fingerprints/user_key_auth.json");
  ASSERT_FALSE(config.empty());
  ASSERT_FALSE(auth.empty());
  EXPECT_EQ(cc::config_hash(config),
            "codex-config-v2:d41523ed625d47edc9c3825e9b0e41894d4abe9c566e7c70fc165e35dec1baa8");
  EXPECT_EQ(cc::config_hash(config), golden("codex_config"));
  EXPECT_EQ(cc::auth_hash(auth), golden("codex_auth"));
  EXPECT_EQ(cc::auth_hash_optional(std::nullopt), golden("codex_auth_absent"));
  EXPECT_EQ(cc::fingerprint_optional(config, auth), golden("codex_connection"));
  EXPECT_EQ(cc::fingerprint_optional(config, std::nullopt), golden("codex_connection_auth_absent"));
  EXPECT_EQ(cc::legacy_config_hash(config), golden("codex_legacy_config"));
  EXPECT_EQ(cc::legacy_auth_hash(auth), golden("codex_legacy_auth"));
  EXPECT_EQ(cc::legacy_fingerprint(config, auth), golden("codex_legacy_connection"));
}

TEST(CodexFingerprint, WhatChangesTheConfigFingerprint) {
  const std::string base =
      "model = \"a\"\nmodel_provider = \"kovra\"\n"
      "[model_providers.kovra]\nbase_url = \"https://r/v1\"\nwire_api = \"responses\"\n"
      "experimental_bearer_token = \"k\"\n";
  const std::string same[] = {
      "model = \"other\"\nmodel_provider = \"kovra\"\n"
      "[model_providers.kovra]\nbase_url = \"https://r/v1\"\nwire_api = \"responses\"\n"
      "experimental_bearer_token = \"k\"\n",
      "# comment\nmodel_provider   =   \"kovra\" # why\nmodel = \"a\"\n\n"
      "[tui]\nx = 1\n[model_providers.kovra]\nexperimental_bearer_token = \"k\"\n"
      "wire_api = \"responses\"\nbase_url = \"https://r/v1\"\nname = \"ignored\"\n"
      "[model_providers.unrelated]\nbase_url = \"x\"\n",
      "model = \"a\"\r\nmodel_provider = \"kovra\"\r\n"
      "model_providers.kovra = { base_url = \"https://r/v1\", wire_api = \"responses\", "
      "experimental_bearer_token = \"k\" }\r\n",
  };
  for (const std::string& text : same) EXPECT_EQ(cc::config_hash(text), cc::config_hash(base)) << text;
  const std::string different[] = {
      "model_provider = \"kovra\"\n[model_providers.kovra]\nbase_url = \"https://s/v1\"\n"
      "wire_api = \"responses\"\nexperimental_bearer_token = \"k\"\n",
      "model_provider = \"other\"\n[model_providers.kovra]\nbase_url = \"https://r/v1\"\n"
      "wire_api = \"responses\"\nexperimental_bearer_token = \"k\"\n",
  };
  EXPECT_NE(cc::config_hash(different[0]), cc::config_hash(base));
  EXPECT_NE(cc::config_hash(different[1]), cc::config_hash(base));
  EXPECT_NE(cc::config_hash("forced_login_method = \"chatgpt\"\n" + base), cc::config_hash(base));
  // Nothing named anywhere: the built-in provider, no provider member.
  EXPECT_EQ(cc::config_hash(""), cc::config_hash("[model_providers.kovra]\nbase_url = \"x\"\n"));
}

TEST(CodexFingerprint, UnreadableInputs) {
  const char* const no_config[] = {
      "profile = \"gone\"\n",
      "profile = \"p\"\n[profiles]\n",
      "profile = 3\n[profiles.p]\n",
      "profile = \"p\"\nprofiles = { p = 1 }\n",
      "model_provider = 3\n",
      "model_provider = \"x\"\nmodel_providers = { x = \"not a table\" }\n",
      "not toml",
      "model = \"\xff\"\n",
  };
  for (const char* text : no_config) EXPECT_FALSE(cc::config_hash(text)) << text;
  // The legacy hash only needs readable TOML.
  EXPECT_TRUE(cc::legacy_config_hash("profile = \"gone\"\n"));
  EXPECT_TRUE(cc::legacy_config_hash("model_provider = 3\n"));
  EXPECT_FALSE(cc::legacy_config_hash("model = \"\xff\"\n"));

  const std::optional<std::string> scoped = cc::auth_hash_optional(std::nullopt);
  EXPECT_EQ(cc::auth_hash("{}"), scoped);
  EXPECT_EQ(cc::auth_hash(R"({"OPENAI_API_KEY":" \t "})"), scoped);
  EXPECT_EQ(cc::auth_hash(R"({"OPENAI_API_KEY":5})"), scoped);
  EXPECT_FALSE(cc::auth_hash("null"));
  EXPECT_FALSE(cc::auth_hash("[]"));
  EXPECT_FALSE(cc::fingerprint_optional("model = 1\n", std::string_view("null")));
  EXPECT_EQ(cc::auth_hash(R"({"OPENAI_API_KEY":"k","auth_mode":null})"),
            cc::auth_hash(R"({"OPENAI_API_KEY":"k"})"));
  EXPECT_NE(cc::auth_hash(R"({"OPENAI_API_KEY":"k","auth_mode":"chatgpt"})"),
            cc::auth_hash(R"({"OPENAI_API_KEY":"k"})"));
}

TEST(CodexFingerprint, CanonicalJson) {
  struct Case {
    Json value;
    const char* text;
  };
  const Case cases[] = {
      {Json::parse(R"({"b":1,"a":{"d":[3,{"z":1,"y":2}],"c":null}})"),
       R"({"a":{"c":null,"d":[3,{"y":2,"z":1}]},"b":1})"},
      {Json("q\"\\/\b\t\n\f\r\x01\x1f\x7f é"), "\"q\\\"\\\\/\\b\\t\\n\\f\\r\\u0001\\u001f\x7f é\""},
      {Json(1.0), "1.0"},
      {Json(-2.5), "-2.5"},
      {Json(0.1), "0.1"},
      {Json(1e16), "1e16"},
      {Json(1.5e16), "1.5e16"},
      {Json(123456789012345.0), "123456789012345.0"},
      {Json(1e-5), "0.00001"},
      {Json(1e-7), "1e-7"},
      {Json(-1.25e-9), "-1.25e-9"},
      {Json(0.0), "0.0"},
      {Json(std::int64_t{-42}), "-42"},
      {Json(true), "true"},
  };
  for (const Case& c : cases) EXPECT_EQ(canonical_json::serialize(c.value), c.text) << c.text;
}

TEST(CodexBinding, SameRelay) {
  struct Case {
    const char* a;
    const char* b;
    bool same;
  };
  const Case cases[] = {
      {"https://relay.example.com/v1", "https://relay.example.com/v1//", true},
      {"HTTPS://Relay.Example.com:443/v1", "https://relay.example.com/v1", true},
      {"https://relay.example.com/v1", "https://relay.example.com/v2", false},
      {"https://relay.example.com/v1?x=1", "https://relay.example.com/v1?x=1", false},
      {"https://relay.example.com/v1#f", "https://relay.example.com/v1#f", false},
      {"https://u:p@relay.example.com/v1", "https://u:p@relay.example.com/v1", false},
      {"not a url", "not a url", false},
  };
  for (const Case& c : cases) EXPECT_EQ(cc::same_relay(c.a, c.b), c.same) << c.a << " " << c.b;
}

TEST(CodexBinding, MatchesBinding) {
  const std::string head = "model_provider = \"kovra\"\n";
  const std::string table =
      "[model_providers.kovra]\nbase_url = \"https://relay.example.com/v1\"\n"
      "wire_api = \"responses\"\n";
  const std::string bearer = head + table + "experimental_bearer_token = \"sk-k\"\n";
  const std::string via_auth = head + table + "requires_openai_auth = true\n";
  const std::string good_auth = R"({"OPENAI_API_KEY":"sk-k","auth_mode":"apikey"})";
  struct Case {
    const char* name;
    std::string config;
    std::optional<std::string> auth;
    const char* relay;
    const char* key;
    bool match;
  };
  const Case cases[] = {
      {"bearer", bearer, std::nullopt, "https://relay.example.com//", "sk-k", true},
      {"bearer, padded key", bearer, std::nullopt, "https://relay.example.com", " sk-k ", false},
      {"bearer, empty key", bearer, std::nullopt, "https://relay.example.com", " ", false},
      {"other relay", bearer, std::nullopt, "https://other.example.com", "sk-k", false},
      {"bearer and requires_openai_auth", bearer + "requires_openai_auth = true\n", std::nullopt,
       "https://relay.example.com", "sk-k", false},
      {"neither", head + table, std::string(good_auth), "https://relay.example.com", "sk-k", false},
      {"headers", bearer + "http_headers = { a = \"b\" }\n", std::nullopt,
       "https://relay.example.com", "sk-k", false},
      {"empty env_key", bearer + "env_key = \"\"\n", std::nullopt, "https://relay.example.com",
       "sk-k", true},
      {"chatgpt login forced", "forced_login_method = \"chatgpt\"\n" + bearer, std::nullopt,
       "https://relay.example.com", "sk-k", false},
      {"auth.json key", via_auth, std::string(good_auth), "https://relay.example.com", "sk-k", true},
      {"auth.json with tokens", via_auth,
       std::string(R"({"OPENAI_API_KEY":"sk-k","tokens":{}})"), "https://relay.example.com",
       "sk-k", false},
      {"auth.json missing", via_auth, std::nullopt, "https://relay.example.com", "sk-k", false},
      {"keyring store", "cli_auth_credentials_store = \"keyring\"\n" + via_auth,
       std::string(good_auth), "https://relay.example.com", "sk-k", false},
      {"profile missing", "profile = \"p\"\n" + bearer, std::nullopt,
       "https://relay.example.com", "sk-k", false},
  };
  for (const Case& c : cases) {
    std::optional<std::string_view> auth;
    if (c.auth) auth = *c.auth;
    EXPECT_EQ(cc::matches_binding(c.config, auth, "kovra", c.relay, c.key), c.match) << c.name;
  }
  EXPECT_TRUE(cc::matches_api_binding(bearer, std::nullopt, "kovra",
                                      "https://relay.example.com/v1", "sk-k"));
  EXPECT_FALSE(cc::matches_api_binding(bearer, std::nullopt, "", "https://relay.example.com/v1",
                                       "sk-k"));
}

}  // namespace
