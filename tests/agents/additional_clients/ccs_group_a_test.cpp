// Group A writers: Kimi, Grok (TOML), Qoder (JSON with comments), mcode (YAML).
#include "agents/additional_clients/ccs_group_a.h"

#include <gtest/gtest.h>

#include <string>

#include "support/oracles.h"
#include "support/temp_dir.h"

namespace a = kovra_agents::additional_clients::ccs_group_a;
using a::Text;
using Json = kovra_core::json::Json;

namespace {

const char* kUrl = "https://relay.example.com/v1";
// One text covers a bad URL, key or model, a conflicting file and an unsupported protocol or
// client, so a test that matches it cannot tell these causes apart.
const char* kRefused = "客户端配置无效、存在冲突或不支持此协议，已停止写入。";
// Separate from kRefused because the user can cure it by entering the model's real maximum context
// as a positive integer.
const char* kContext = "请填写该模型的实际最大上下文（正整数）。";

// Folds success and refusal into one string, so a table row can expect either "accepted" or an
// exact message without a second column.
std::string message(const kovra_core::Result<std::string>& r) { return r.ok() ? "accepted" : r.error().message(); }
std::string message(const kovra_core::Result<Text>& r) { return r.ok() ? "accepted" : r.error().message(); }

// Puts the arguments that vary most first and reorders them for plan_with_context. The default
// context of 200000 matters: Kimi and Grok need a positive one, so leaving it out would hide the
// refusal a test is after.
kovra_core::Result<std::string> plan(const char* client, const Text& current, const char* protocol = "openai_responses",
                                     bool replace = false, std::optional<std::int64_t> context = 200000,
                                     const char* url = kUrl, const char* key = "sk-1", const char* model = "m1") {
  return a::plan_with_context(client, current, url, key, model, protocol, replace, context);
}

}  // namespace

TEST(GroupAPlan, CommonChecksComeFirst) {
  struct Case {
    const char* client;
    const char* url;
    const char* key;
    const char* model;
    // nullopt means that no context was given, which is different from 0: qoder and mcode accept
    // nullopt, while grokbuild asks for a number.
    std::optional<std::int64_t> context;
    const char* message;
  };
  // Each row breaks one rule, except the first, which breaks two to pin the order of the checks:
  // plain http with context 0 reports the URL. The others cover user info, a query, a tab in the
  // key, a blank model, a context that is not positive, and a client outside this group.
  const Case cases[] = {
      {"kimi", "http://relay.example.com", "k", "m", 0, kRefused},  // the URL wins over the context
      {"kimi", "https://u@relay.example.com", "k", "m", 1, kRefused},
      {"kimi", "https://relay.example.com?q", "k", "m", 1, kRefused},
      {"kimi", kUrl, "k\t", "m", 1, kRefused},
      {"kimi", kUrl, "k", " ", 1, kRefused},
      {"kimi", kUrl, "k", "m", 0, kContext},
      {"kimi", kUrl, "k", "m", -5, kContext},
      {"grokbuild", kUrl, "k", "m", std::nullopt, kContext},
      {"qoder", kUrl, "k", "m", std::nullopt, "accepted"},
      {"mcode", kUrl, "k", "m", std::nullopt, "accepted"},
      {"copilot", kUrl, "k", "m", 1, kRefused},
  };
  for (const Case& k : cases) {
    // The protocol is fixed to openai_responses, which the four clients of this group in the table
    // accept, so no row is refused because of the protocol.
    EXPECT_EQ(message(plan(k.client, std::nullopt, "openai_responses", false, k.context, k.url, k.key, k.model)),
              k.message)
        << k.client << " " << k.url;
  }
  // The byte 0xFF never occurs in UTF-8, so the current file is refused before it can be edited.
  EXPECT_EQ(message(plan("qoder", std::string("\xFF"))), kRefused);
}

TEST(GroupAPlan, Kimi) {
  // With no file yet the plan writes a complete one. The protocol gemini_native turns into the
  // provider type "google-genai" checked below.
  const std::string fresh = *plan("kimi", std::nullopt, "gemini_native");
  const Json v = *kovra_test::tomllib(fresh);
  EXPECT_EQ(v["default_model"], "kovra_desktop/selected");
  // Comparing the dumped text pins the order of the keys as well as their values: type, base_url,
  // api_key is not alphabetical.
  EXPECT_EQ(v["providers"]["kovra_desktop"].dump(),
            R"({"type":"google-genai","base_url":"https://relay.example.com/v1","api_key":"sk-1"})");
  EXPECT_EQ(v["models"]["kovra_desktop/selected"]["max_context_size"], 200000);

  struct Case {
    const char* file;
    const char* message;
  };
  // The first three rows have a key of the wrong kind where the plan must write. The next two
  // already hold the provider or model entry, which is a conflict while replace is false. The last
  // is not valid TOML.
  const Case cases[] = {
      {"[default_model]\nx = 1\n", kRefused},
      {"default_model = 3\n", kRefused},
      {"providers = [1]\n", kRefused},
      {"[providers.kovra_desktop]\ntype = \"x\"\n", kRefused},
      {"[models.\"kovra_desktop/selected\"]\nmodel = \"x\"\n", kRefused},
      {"a = \n", kRefused},
  };
  for (const Case& k : cases) EXPECT_EQ(message(plan("kimi", std::string(k.file))), k.message) << k.file;

  // Replacing keeps the entry's place and the rest of the file.
  const std::string own = "# top\n[providers.kovra_desktop] # mine\ntype = \"openai\"\n\n[other]\nx = 1\n";
  // Here replace is true, so the existing entry is rewritten instead of refused. The checks show
  // that its header keeps its own comment and still stands before [other], and that the type
  // changes from openai to anthropic.
  const std::string replaced = *plan("kimi", own, "anthropic", true);
  EXPECT_LT(replaced.find("[providers.kovra_desktop] # mine"), replaced.find("[other]"));
  EXPECT_EQ((*kovra_test::tomllib(replaced))["providers"]["kovra_desktop"]["type"], "anthropic");
  // An inline parent stays inline.
  const std::string inline_parent = "providers = { other = { type = \"openai\" } }\n";
  // TOML does not allow an inline table to be extended by a later [providers.kovra_desktop]
  // header, so the new entry has to go inside the braces. A parser that accepts the result shows
  // that it did.
  const Json iv = *kovra_test::tomllib(*plan("kimi", inline_parent));
  EXPECT_EQ(iv["providers"]["other"]["type"], "openai");
  EXPECT_EQ(iv["providers"]["kovra_desktop"]["api_key"], "sk-1");
}

TEST(GroupAPlan, Grok) {
  // Grok is refused for openai_chat and accepted for openai_responses, which is written as
  // api_backend "responses".
  EXPECT_EQ(message(plan("grokbuild", std::nullopt, "openai_chat")), kRefused);
  const Json v = *kovra_test::tomllib(*plan("grokbuild", std::nullopt));
  EXPECT_EQ(v["models"]["default"], "kovra_desktop");
  EXPECT_EQ(v["model"]["kovra_desktop"].dump(),
            R"({"model":"m1","name":"m1","base_url":"https://relay.example.com/v1","api_key":"sk-1",)"
            R"("api_backend":"responses","context_window":200000})");
  EXPECT_EQ(message(plan("grokbuild", std::string("[models]\ndefault = 1\n"))), kRefused);
  // An empty table already counts as taken: the conflict depends on the entry being there, not on
  // what it holds. The same file passes once replace is true.
  EXPECT_EQ(message(plan("grokbuild", std::string("[model.kovra_desktop]\n"))), kRefused);
  EXPECT_TRUE(plan("grokbuild", std::string("[model.kovra_desktop]\n"), "openai_responses", true).ok());
}

TEST(GroupAPlan, Qoder) {
  // A file of nothing but whitespace is treated like a missing one, so the plan writes a full
  // object instead of failing to parse.
  const Json v = *kovra_test::json5_read(*plan("qoder_cn", std::string(" \n"), "anthropic"));
  // The selected model is the provider's id and the model joined by a slash, "kovra_desktop/m1",
  // so the two parts of the file must agree.
  EXPECT_EQ(v.dump(),
            R"({"providers":{"kovra_desktop":{"displayName":"Kovra","type":"openai-compatible","protocol":"anthropic",)"
            R"("baseUrl":"https://relay.example.com/v1","apiKey":"sk-1","model":"m1","models":[{"model":"m1"}]}},)"
            R"("model":{"name":"kovra_desktop/m1"}})");
  EXPECT_EQ(message(plan("qoder", std::nullopt, "gemini_native")), kRefused);
  // A leading byte order mark is accepted in front of otherwise valid content.
  EXPECT_TRUE(plan("qoder", std::string("\xEF\xBB\xBF{}")).ok());
  // With a repeated key, readers may disagree on which value counts, so an edit to one copy could
  // go unseen; the plan refuses. The next two rows have a model that is not an object and a name
  // that is not a string.
  EXPECT_EQ(message(plan("qoder", std::string(R"({"providers": {}, "providers": {}})"))), kRefused);
  EXPECT_EQ(message(plan("qoder", std::string(R"({"model": "m"})"))), kRefused);
  EXPECT_EQ(message(plan("qoder", std::string(R"({"model": {"name": 1}})"))), kRefused);
  EXPECT_EQ(message(plan("qoder", std::string(R"({"providers": {"kovra_desktop": {}}})"))), kRefused);
  // The editor's own refusal comes through unchanged.
  auto broken = plan("qoder", std::string("{ /* open"));
  ASSERT_FALSE(broken.ok());
  EXPECT_NE(broken.error().message(), kRefused);
}

TEST(GroupAPlan, Mcode) {
  // An empty string, unlike nullopt, is a file that exists without content; the result is still
  // the full document expected below.
  const std::string fresh = *plan("mcode", std::string(""), "openai_chat");
  const Json expected = Json::parse(
      R"({"custom_provider":{"kovra_desktop":{"name":"Kovra","kind":"custom","enabled":true,"api":"openai-completions",)"
      R"("options":{"baseURL":"https://relay.example.com/v1","apiKey":"sk-1"},"models":{"m1":{"name":"m1"}}}}})");
  // Two separate YAML readers must give the same value, since readers differ in how they resolve
  // unquoted scalars.
  EXPECT_EQ(*kovra_test::yaml_npm(fresh), expected);
  EXPECT_EQ(*kovra_test::pyyaml(fresh), expected);
  // Keys that read back as something else are quoted.
  const std::string odd = *a::plan_with_context("mcode", std::nullopt, kUrl, "123", "true: #x", "anthropic", false,
                                                std::nullopt);
  const Json ov = *kovra_test::yaml_npm(odd);
  EXPECT_EQ(ov["custom_provider"]["kovra_desktop"]["options"]["apiKey"], "123");
  EXPECT_EQ(ov["custom_provider"]["kovra_desktop"]["models"]["true: #x"]["name"], "true: #x");

  struct Case {
    const char* file;
    const char* message;
  };
  // A default naming this provider is accepted when it is the planned m1 and refused when it is
  // another model, which the new entry would not offer. Anchors, aliases and explicit tags are
  // refused even on unrelated keys. The remaining refusals are values of the wrong kind, an entry
  // already present, and YAML that does not parse.
  const Case cases[] = {
      {"defaultModel: kovra_desktop/other\n", kRefused},
      {"defaultModel: kovra_desktop/m1\n", "accepted"},
      {"defaultLightModel: other/m2\n", "accepted"},
      {"defaultModel: [a]\n", kRefused},
      {"a: &x 1\nb: *x\n", kRefused},
      {"a: !!str 1\n", kRefused},
      {"!!str a: 1\n", kRefused},
      {"- a\n", kRefused},
      {"custom_provider: [a]\n", kRefused},
      {"custom_provider:\n  kovra_desktop: {}\n", kRefused},
      {"a: [\n", kRefused},
  };
  for (const Case& k : cases) EXPECT_EQ(message(plan("mcode", std::string(k.file))), k.message) << k.file;
  EXPECT_EQ(message(plan("mcode", std::nullopt, "gemini_native")), kRefused);
}

TEST(GroupARestore, RefusalsAndBeforeEntries) {
  // Untouched: the before bytes verbatim, even when they are not UTF-8.
  const std::string written = *plan("kimi", std::nullopt);
  // restore takes the current file, the text from before and the text the plan wrote. When the
  // first and last are equal it hands back the earlier bytes without decoding them, so even 0xFF
  // survives.
  EXPECT_EQ(*a::restore("kimi", written, std::string("\xFF"), written), std::string("\xFF"));
  // A file deleted after the plan is refused and not created again.
  EXPECT_EQ(message(a::restore("kimi", std::nullopt, std::nullopt, written)), kRefused);
  // An edit inside the system's sub-table.
  std::string edited = written;
  edited.replace(edited.find("sk-1"), 4, "sk-2");
  EXPECT_EQ(message(a::restore("kimi", edited, std::nullopt, written)), kRefused);
  // The file's own default_model comes back.
  const std::string before = "default_model = \"x/y\"\n";
  const std::string w2 = *plan("kimi", before);
  // The added note makes the current text differ from the written one, so the edit has to be
  // undone key by key. The provider and model tables go, and default_model returns from
  // "kovra_desktop/selected" to "x/y".
  const std::string r2 = **a::restore("kimi", w2 + "\n# note\n", before, w2);
  EXPECT_EQ(*kovra_test::tomllib(r2), Json::parse(R"({"default_model":"x/y"})"));

  // Qoder puts back a provider of the same name that was there before...
  const std::string qb = R"({"providers": {"kovra_desktop": {"mine": true}}})";
  const std::string qw = *plan("qoder", qb, "openai_chat", true);
  // One extra newline is enough to leave the verbatim path. The earlier provider comes back, and
  // the model selection that the plan added is gone.
  const Json qr = *kovra_test::json5_read(**a::restore("qoder", qw + "\n", qb, qw));
  EXPECT_EQ(qr.dump(), R"({"providers":{"kovra_desktop":{"mine":true}}})");
  // ...mcode refuses in the same case, and while defaultModel names it.
  const std::string mb = "custom_provider:\n  kovra_desktop: {name: mine}\n";
  const std::string mw = *plan("mcode", mb, "openai_chat", true);
  EXPECT_EQ(message(a::restore("mcode", mw + "# x\n", mb, mw)), kRefused);
  const std::string mw2 = *plan("mcode", std::nullopt, "openai_chat");
  // Removing the provider here would leave the user's defaultModel pointing at an entry that no
  // longer exists.
  EXPECT_EQ(message(a::restore("mcode", mw2 + "defaultModel: kovra_desktop/m1\n", std::nullopt, mw2)), kRefused);
}

TEST(GroupAPath, FoldersFromTheEnvironment) {
  kovra_test::TempDir dir;
  kovra_test::EnvGuard home("HOME", dir.path().string());
  // An empty variable counts as unset, so kimi falls back to the folder under HOME.
  kovra_test::EnvGuard kimi("KIMI_CODE_HOME", "");
  kovra_test::EnvGuard minimax("MINIMAX_DATA_DIR", std::nullopt);
  kovra_test::EnvGuard mavis("MAVIS_DATA_DIR", "/opt/mavis");
  // Moves qoder but not qoder_cn, which still resolves under HOME below.
  kovra_test::EnvGuard qoder("QODER_CONFIG_DIR", "/q");
  EXPECT_EQ(*a::path("kimi"), (dir.path() / ".kimi-code" / "config.toml").string());
  EXPECT_EQ(*a::path("mcode"), "/opt/mavis/config.yaml");
  EXPECT_EQ(*a::path("qoder"), "/q/settings.json");
  EXPECT_EQ(*a::path("qoder_cn"), (dir.path() / ".qoder-cn" / "settings.json").string());
  EXPECT_EQ(*a::path("grokbuild"), (dir.path() / ".grok" / "config.toml").string());
  // A second guard on the same variable. Locals are destroyed in reverse order, so this one ends
  // before the guard that set the empty value.
  kovra_test::EnvGuard relative("KIMI_CODE_HOME", "rel");
  EXPECT_EQ(message(a::path("kimi")), kRefused);
  EXPECT_EQ(message(a::path("pi")), kRefused);
  // A home that is not absolute would name a file in the working directory.
  kovra_test::EnvGuard relative_home("HOME", ".");
  EXPECT_EQ(message(a::path("grokbuild")), kRefused);
}
