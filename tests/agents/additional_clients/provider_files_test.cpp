// Copilot, CodeBuddy and ZCode provider files: plans, restores, the entry rules.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "agents/additional_clients/ccs_group_c.h"
#include "agents/additional_clients/codebuddy_restore.h"
#include "agents/additional_clients/entry_rules.h"
#include "support/temp_dir.h"

namespace c = kovra_agents::additional_clients::ccs_group_c;
namespace rules = kovra_agents::additional_clients::entry_rules;
using c::Json;
using c::Text;

namespace {

// Ends in `/v1` on purpose: Copilot and ZCode store the address unchanged, while CodeBuddy extends
// it to a full endpoint.
const char* kUrl = "https://relay.example.com/v1";

// Turns a result into one comparable text, so a case accepted by mistake fails with "accepted"
// next to the expected message. The second overload serves the restores, whose value may be
// absent.
std::string refusal(const kovra_core::Result<std::string>& r) { return r.ok() ? "accepted" : r.error().message(); }
std::string refusal(const kovra_core::Result<Text>& r) { return r.ok() ? "accepted" : r.error().message(); }

// Takes the value without a check, so it is meant for texts that are valid strict JSON. Member
// order survives parsing, and several tests below depend on that.
Json parsed(const std::string& text) { return *c::parse_strict(text); }

// For plans that must succeed; a refusal has no value to take. Refusals are tested through
// `c::plan` directly.
std::string copilot(const Text& current, const char* format = "openai_responses", bool replace = false) {
  return *c::plan("copilot", current, kUrl, "sk-1", "gpt-5", format, replace);
}

}  // namespace

TEST(CopilotPlan, NewFileHoldsTheProviderAndItsModel) {
  // Fixes the exact bytes, because the restore compares the file on disk with the written text
  // before it looks at single entries.
  EXPECT_EQ(copilot(std::nullopt),
            "{\n  \"providers\": [\n    {\n      \"name\": \"kovra_desktop\",\n      \"type\": \"openai\",\n"
            "      \"baseUrl\": \"https://relay.example.com/v1\",\n      \"apiKey\": \"sk-1\",\n"
            "      \"wireApi\": \"responses\"\n    }\n  ],\n  \"models\": [\n    {\n      \"id\": \"gpt-5\",\n"
            "      \"provider\": \"kovra_desktop\"\n    }\n  ]\n}");
  // An empty file is planned like a missing one, whereas a file holding one blank is refused as
  // unparsable below.
  EXPECT_EQ(copilot(std::string()), copilot(std::nullopt));
  const Json chat = parsed(copilot(std::nullopt, "openai_chat"));
  EXPECT_EQ(chat["providers"][0]["wireApi"], "completions");
  const Json anthropic = parsed(copilot(std::nullopt, "anthropic"));
  EXPECT_EQ(anthropic["providers"][0]["type"], "anthropic");
  // `wireApi` belongs to the `openai` type; an `anthropic` provider must be written without it.
  EXPECT_FALSE(anthropic["providers"][0].contains("wireApi"));
}

TEST(CopilotPlan, KeepsTheUsersEntriesAndOrder) {
  // Each odd value sits at a limit: 4294967295 is the largest token count accepted, 1.0 must not
  // turn into 1, and `websockets` is valid because `wireApi` is `responses`. Without that member
  // the same transport is refused below.
  const std::string file = R"({"models": [{"id": "m", "provider": "mine", "maxPromptTokens": 4294967295}],
    "extra": {"k": 1.0}, "providers": [{"name": "mine", "baseUrl": "https://x", "transport": "websockets",
    "wireApi": "responses", "headers": {"a": "b"}}]})";
  const Json out = parsed(copilot(file));
  ASSERT_EQ(out.size(), 3u);
  // `models` stood first in the file and must stay first, although a new file begins with
  // `providers`.
  EXPECT_EQ(out.begin().key(), "models");
  EXPECT_EQ(out["models"][0]["id"], "m");
  EXPECT_EQ(out["models"][1]["provider"], "kovra_desktop");
  EXPECT_EQ(out["providers"][1]["name"], "kovra_desktop");
  EXPECT_TRUE(out["extra"]["k"].is_number_float());

  // Reconnecting: the provider is replaced whole in place, every model of it
  // goes and one new model is appended.
  const std::string mine = R"({"providers": [{"name": "kovra_desktop", "baseUrl": "https://old", "note": "x"},
    {"name": "mine", "baseUrl": "https://x"}], "models": [{"id": "a", "provider": "kovra_desktop"},
    {"id": "b", "provider": "mine"}, {"id": "c", "provider": "kovra_desktop"}]})";
  EXPECT_EQ(refusal(c::plan("copilot", mine, kUrl, "k", "m", "openai_chat", false)),
            "Copilot 已有同名供应商，请先检查原配置。");
  // The same file passes once replacing is allowed. Of the models a, b and c, the two that belong
  // to `kovra_desktop` go, so b moves to the front and m follows it.
  const Json again = parsed(*c::plan("copilot", mine, kUrl, "k", "m", "openai_chat", true));
  EXPECT_EQ(again["providers"][0]["baseUrl"], kUrl);
  // `note` was in the old entry; its absence shows that the provider was replaced rather than
  // merged.
  EXPECT_FALSE(again["providers"][0].contains("note"));
  ASSERT_EQ(again["models"].size(), 2u);
  EXPECT_EQ(again["models"][0]["id"], "b");
  EXPECT_EQ(again["models"][1]["id"], "m");
}

// Each row breaks one rule, with the model `m` and replacing off throughout. The first rows vary
// the key, address and format, and the later ones damage the existing file: the plan checks the
// user's entries too and refuses a file it finds invalid.
TEST(CopilotPlan, Refusals) {
  struct Case {
    const char* file;
    const char* key;
    const char* url;
    const char* format;
    const char* message;
  };
  // The token rows probe the range from outside: 4294967296 is one above the largest 32-bit value,
  // -1 lies below zero and 1.5 is not an integer. A repeated member name, a byte order mark and a
  // trailing comment each make the text unparsable.
  const Case cases[] = {
      {"{}", " ", kUrl, "anthropic", "密钥或模型无效。"},
      {"{}", "k\t1", kUrl, "anthropic", "密钥或模型无效。"},
      {"{}", "k", "relay", "anthropic", "接口地址无效。"},
      {"{}", "k", "http://relay.example.com", "anthropic", "接口地址必须为安全的 HTTPS 地址。"},
      {"{}", "k", "https://relay.example.com/#", "anthropic", "接口地址必须为安全的 HTTPS 地址。"},
      {" ", "k", kUrl, "anthropic", "客户端配置无法解析，已保留原文件。"},
      {"\xEF\xBB\xBF{}", "k", kUrl, "anthropic", "客户端配置无法解析，已保留原文件。"},
      {"{\"a\":1,\"a\":2}", "k", kUrl, "anthropic", "客户端配置无法解析，已保留原文件。"},
      {"{} // c", "k", kUrl, "anthropic", "客户端配置无法解析，已保留原文件。"},
      {"[]", "k", kUrl, "anthropic", "客户端配置格式无效。"},
      {"{}", "k", kUrl, "gemini_native", "Copilot CLI 不支持此协议。"},
      {R"({"providers": {}})", "k", kUrl, "anthropic", "Copilot 配置列表格式无效。"},
      {R"({"providers": [1]})", "k", kUrl, "anthropic", "Copilot 供应商格式无效。"},
      {R"({"providers": [{"name": "a", "baseUrl": "u", "type": "gemini"}]})", "k", kUrl, "anthropic",
       "Copilot 供应商协议格式无效。"},
      {R"({"providers": [{"name": "a", "baseUrl": "u", "apiKey": 1}]})", "k", kUrl, "anthropic",
       "Copilot 供应商字段类型无效。"},
      {R"({"providers": [{"name": "a", "baseUrl": "u", "headers": {"x": 1}}]})", "k", kUrl, "anthropic",
       "Copilot 供应商扩展字段无效。"},
      {R"({"providers": [{"name": "a/b", "baseUrl": "u"}]})", "k", kUrl, "anthropic", "Copilot 供应商名称无效。"},
      {R"({"providers": [{"name": "a", "baseUrl": "u"}, {"name": "a", "baseUrl": "v"}]})", "k", kUrl, "anthropic",
       "Copilot 供应商重复或缺少地址。"},
      {R"({"providers": [{"name": "a", "baseUrl": " "}]})", "k", kUrl, "anthropic", "Copilot 供应商重复或缺少地址。"},
      {R"({"providers": [{"name": "a", "baseUrl": "u", "transport": "websockets"}]})", "k", kUrl, "anthropic",
       "Copilot 现有供应商协议格式无效。"},
      {R"({"models": ["m"]})", "k", kUrl, "anthropic", "Copilot 模型格式无效。"},
      {R"({"models": [{"id": "m", "provider": "a", "name": 2}]})", "k", kUrl, "anthropic", "Copilot 模型字段类型无效。"},
      {R"({"models": [{"id": "m", "provider": "a", "maxOutputTokens": 4294967296}]})", "k", kUrl, "anthropic",
       "Copilot 模型令牌数无效。"},
      {R"({"models": [{"id": "m", "provider": "a", "maxOutputTokens": -1}]})", "k", kUrl, "anthropic",
       "Copilot 模型令牌数无效。"},
      {R"({"models": [{"id": "m", "provider": "a", "maxOutputTokens": 1.5}]})", "k", kUrl, "anthropic",
       "Copilot 模型令牌数无效。"},
      {R"({"models": [{"id": "m", "provider": "a", "metadata": []}]})", "k", kUrl, "anthropic",
       "Copilot 模型扩展字段无效。"},
      {R"({"models": [{"id": "", "provider": "a"}]})", "k", kUrl, "anthropic", "Copilot 模型编号无效。"},
      {R"({"models": [{"id": "m"}]})", "k", kUrl, "anthropic", "Copilot 模型缺少供应商。"},
      // A model of a provider that does not exist stops the plan, even
      // though it has nothing to do with the system's entry.
      {R"({"models": [{"id": "m", "provider": "gone"}]})", "k", kUrl, "anthropic",
       "Copilot 模型重复或引用了不存在的供应商。"},
  };
  for (const Case& k : cases) {
    EXPECT_EQ(refusal(c::plan("copilot", std::string(k.file), k.url, k.key, "m", k.format, false)), k.message)
        << k.file;
  }
  // ZCode files go through `plan_zcode`; the general plan does not know that name.
  EXPECT_EQ(refusal(c::plan("zcode", std::nullopt, kUrl, "k", "m", "anthropic", false)), "不支持此客户端配置。");
  // The key is written untrimmed; 0 tokens is a count.
  const std::string zero = R"({"providers": [{"name": "a", "baseUrl": "u"}], "models": [{"id": "m", "provider": "a",
    "maxPromptTokens": 0}]})";
  // Index 1 is the new provider, since the existing `a` keeps its place in front.
  EXPECT_EQ(parsed(*c::plan("copilot", zero, kUrl, "k ", "m", "anthropic", false))["providers"][1]["apiKey"], "k ");
}

// The arguments are the current text, the text before the connection and the text that was
// written. If current and written agree, the earlier text comes back unchanged; if they differ,
// the entries are taken apart one by one.
TEST(CopilotRestore, TakesOutOnlyTheSystemsEntries) {
  const std::string before = R"({"providers": [{"name": "kovra_desktop", "baseUrl": "https://mine"}],
    "models": [{"id": "x", "provider": "kovra_desktop"}], "theme": "dark"})";
  const std::string written = *c::plan("copilot", before, kUrl, "k", "m", "anthropic", true);
  EXPECT_EQ(*c::restore_copilot(written, before, written), before);  // byte for byte
  // An empty optional inside a successful result tells the caller to remove the file; that is not
  // an error.
  EXPECT_EQ(*c::restore_copilot(written, std::nullopt, written), std::nullopt);

  // The user's own additions stay; the earlier own entries come back at the end.
  Json edited = parsed(written);
  edited["providers"].push_back(Json::object({{"name", "p"}, {"baseUrl", "https://p"}}));
  edited["models"].insert(edited["models"].begin(), Json::object({{"id", "q"}, {"provider", "p"}}));
  // Providers go from [`kovra_desktop`, p] to [p, the user's earlier `kovra_desktop`], and models
  // from [q, m] to [q, x]. The two dereferences unwrap the result and then the optional text.
  const Json restored = parsed(**c::restore_copilot(edited.dump(), before, written));
  EXPECT_EQ(restored["providers"][0]["name"], "p");
  EXPECT_EQ(restored["providers"][1]["baseUrl"], "https://mine");
  EXPECT_EQ(restored["models"][0]["id"], "q");
  EXPECT_EQ(restored["models"][1]["id"], "x");
  EXPECT_EQ(restored["theme"], "dark");

  // No file before: a file left with nothing else is removed; a member of
  // the user's keeps it with empty lists.
  const std::string fresh = copilot(std::nullopt);
  Json reordered = parsed(fresh);
  // `dump()` without indentation gives the same content in other bytes, so the direct comparison
  // fails and the result has to come from removing the entries.
  EXPECT_EQ(*c::restore_copilot(reordered.dump(), std::nullopt, fresh), std::nullopt);
  // One foreign member is enough to keep the file, even though both lists end up empty.
  reordered["user"] = true;
  EXPECT_EQ(**c::restore_copilot(reordered.dump(), std::nullopt, fresh),
            "{\n  \"providers\": [],\n  \"models\": [],\n  \"user\": true\n}");
}

// Each edit touches what the system wrote: a changed key, a second model of its provider, and its
// model removed. Restoring then could discard the user's work, so the restore stops and leaves the
// decision to them.
TEST(CopilotRestore, RefusesAfterAnEditOfTheSystemsEntries) {
  const std::string written = copilot(std::nullopt);
  Json key = parsed(written);
  key["providers"][0]["apiKey"] = "other";
  Json second = parsed(written);
  second["models"].push_back(Json::object({{"id", "z"}, {"provider", "kovra_desktop"}}));
  Json dropped = parsed(written);
  dropped["models"] = Json::array();
  for (const Json& edit : {key, second, dropped}) {
    EXPECT_EQ(refusal(c::restore_copilot(edit.dump(), std::nullopt, written)), "Copilot 受管配置已被修改，已停止恢复。");
  }
  // A file that has since been deleted counts as changed as well, even though there was none
  // before the connection.
  EXPECT_EQ(refusal(c::restore_copilot(std::nullopt, std::nullopt, written)), "Copilot 受管配置已被修改，已停止恢复。");
  EXPECT_EQ(refusal(c::restore_copilot(std::string("{"), std::nullopt, written)), "Copilot 配置无法解析，已停止恢复。");
  EXPECT_EQ(refusal(c::restore_copilot(std::string(R"({"models": 1})"), std::nullopt, written)),
            "Copilot 配置列表无效，已停止恢复。");
  // A before text that is not JSON comes back verbatim from an untouched file.
  EXPECT_EQ(*c::restore_copilot(written, std::string("not json"), written), std::string("not json"));
}

TEST(CodeBuddyPlan, EntryUrlAndAvailableModels) {
  struct Case {
    const char* base;
    const char* url;
  };
  const Case urls[] = {
      {"https://h.example/v1/", "https://h.example/v1/chat/completions"},
      {"https://h.example/v1", "https://h.example/v1/chat/completions"},
      {"https://h.example", "https://h.example/v1/chat/completions"},
      {"https://h.example//", "https://h.example/v1/chat/completions"},
      {"https://h.example/api", "https://h.example/api/v1/chat/completions"},
      {"https://h.example/V1", "https://h.example/V1/v1/chat/completions"},
  };
  for (const Case& k : urls) {
    const Json out = parsed(*c::plan("codebuddy", std::nullopt, k.base, "k", "m", "openai_chat", false));
    EXPECT_EQ(out["models"][0]["url"], k.url) << k.base;
  }
  // No `availableModels` appears in a new file: the list is extended where it exists and is not
  // created.
  EXPECT_EQ(*c::plan("codebuddy", std::nullopt, kUrl, "k", "m", "openai_chat", false),
            "{\n  \"models\": [\n    {\n      \"id\": \"m\",\n      \"name\": \"m\",\n      \"vendor\": \"Kovra\",\n"
            "      \"url\": \"https://relay.example.com/v1/chat/completions\",\n      \"apiKey\": \"k\",\n"
            "      \"supportsToolCall\": true\n    }\n  ]\n}");

  struct Listed {
    const char* available;
    const char* after;
  };
  // An empty list stays empty, a list without the model gets it at the end, and a list that
  // already names it is left alone so that no duplicate arises.
  const Listed lists[] = {{"[]", "[]"}, {"[\"a\"]", "[\"a\",\"m\"]"}, {"[\"m\"]", "[\"m\"]"}};
  for (const Listed& k : lists) {
    const std::string file = std::string("{\"availableModels\": ") + k.available + "}";
    EXPECT_EQ(parsed(*c::plan("codebuddy", file, kUrl, "k", "m", "openai_chat", false))["availableModels"].dump(),
              k.after);
  }
  // Taking over an entry of the same id keeps its other keys in their places.
  const std::string own = R"({"models": [{"extra": 1, "id": "m", "vendor": "x"}]})";
  EXPECT_EQ(refusal(c::plan("codebuddy", own, kUrl, "k", "m", "openai_chat", false)),
            "CodeBuddy 已有同名模型，请先检查原配置。");
  const Json taken = parsed(*c::plan("codebuddy", own, kUrl, "k", "m", "openai_chat", true));
  // `extra` is still the first key, so the entry was updated in place and not rebuilt; `vendor` is
  // overwritten with the plan's value.
  EXPECT_EQ(taken["models"][0].begin().key(), "extra");
  EXPECT_EQ(taken["models"][0]["vendor"], "Kovra");
}

// Replacing does not lift every refusal. Two entries with the same id stay ambiguous, and an entry
// with its own authentication or protocol member is not taken over. Those member names are matched
// in any case, as `Authorization` and `API` show.
TEST(CodeBuddyPlan, Refusals) {
  struct Case {
    const char* file;
    const char* format;
    bool replace;
    const char* message;
  };
  const Case cases[] = {
      {"{}", "openai_responses", false, "CodeBuddy 需要 OpenAI Chat 格式。"},
      {R"({"models": {}})", "openai_chat", false, "CodeBuddy 模型列表格式无效。"},
      {R"({"models": [{"id": "m"}, {"id": "m"}]})", "openai_chat", true, "CodeBuddy 已有同名模型，请先检查原配置。"},
      {R"({"models": [{"id": "m", "Authorization": "x"}]})", "openai_chat", true,
       "CodeBuddy 模型含有自定义认证或协议，请先检查原配置。"},
      {R"({"models": [{"id": "m", "API": "x"}]})", "openai_chat", true,
       "CodeBuddy 模型含有自定义认证或协议，请先检查原配置。"},
      {R"({"availableModels": "m"})", "openai_chat", false, "CodeBuddy 可用模型列表格式无效。"},
  };
  for (const Case& k : cases) {
    EXPECT_EQ(refusal(c::plan("codebuddy", std::string(k.file), kUrl, "k", "m", k.format, k.replace)), k.message)
        << k.file;
  }
}

TEST(CodeBuddyRestore, UndoesTheModelKeepingTheRest) {
  namespace cb = kovra_agents::additional_clients::codebuddy_restore;
  // Strict parsing would reject this text because of its comment. It serves as the earlier text
  // for an untouched file, where it has to come back byte for byte.
  const std::string before = "{\n  // mine\n  \"models\": [{\"id\": \"a\"}],\n  \"availableModels\": [\"a\"]\n}\n";
  // A file with comments is never planned on (strict JSON); start from its JSON form.
  const std::string plain = R"({"models": [{"id": "a"}], "availableModels": ["a"]})";
  const std::string written = *c::plan("codebuddy", plain, kUrl, "k", "m", "openai_chat", false);
  EXPECT_EQ(*cb::restore(written, before, written, "m"), before);
  EXPECT_EQ(*cb::restore(written, std::nullopt, written, "m"), std::nullopt);

  // The user moved the model to the front and added one of their own.
  Json moved = parsed(written);
  // A copy, not a reference: the next line erases the element it is read from.
  const Json mine = moved["models"][1];
  moved["models"].erase(1);
  moved["models"].insert(moved["models"].begin(), mine);
  moved["models"].push_back(Json::object({{"id", "b"}}));
  // Adds a byte order mark, as an editor may do on saving. This restore accepts it, while the
  // Copilot plan refuses one.
  const std::string moved_text = "\xEF\xBB\xBF" + moved.dump(2);
  const Json out = parsed(**cb::restore(moved_text, plain, written, "m"));
  // The current models are m, a and b. The entry is found by its id and not by its place, so
  // taking out m leaves a and b, and the name added to `availableModels` goes too.
  EXPECT_EQ(out.dump(), R"({"models":[{"id":"a"},{"id":"b"}],"availableModels":["a"]})");
  EXPECT_EQ((**cb::restore(moved_text, plain, written, "m")).substr(0, 1), "{");  // the mark is dropped

  // A model of the same id the file held before comes back at that place.
  const std::string had = R"({"models": [{"id": "m", "name": "own"}]})";
  // Written over an empty list, while `had` is passed as the earlier text, so the entry coming
  // back can be told apart from the one being removed.
  const std::string over = *c::plan("codebuddy", R"({"models": []})", kUrl, "k", "m", "openai_chat", false);
  Json extra = parsed(over);
  // The extra member makes the text differ from the written one; otherwise the earlier text would
  // be returned whole and the entry rules would go untested.
  extra["user"] = 1;
  EXPECT_EQ(parsed(**cb::restore(extra.dump(), had, over, "m")).dump(),
            R"({"models":[{"id":"m","name":"own"}],"user":1})");

  // The listing stays when the file listed the model before.
  const std::string listed = R"({"availableModels": ["m", "x"]})";
  const std::string w2 = *c::plan("codebuddy", listed, kUrl, "k", "m", "openai_chat", false);
  Json e2 = parsed(w2);
  e2["user"] = 1;
  // m was listed before the connection, so it stays in the list. `models` did not exist before, so
  // it disappears instead of remaining as an empty list.
  EXPECT_EQ(parsed(**cb::restore(e2.dump(), listed, w2, "m")).dump(), R"({"availableModels":["m","x"],"user":1})");
}

TEST(CodeBuddyRestore, Refusals) {
  namespace cb = kovra_agents::additional_clients::codebuddy_restore;
  const std::string plain = R"({"availableModels": ["a"]})";
  const std::string written = *c::plan("codebuddy", plain, kUrl, "k", "m", "openai_chat", false);
  Json renamed = parsed(written);
  renamed["models"][0]["name"] = "other";
  Json unlisted = parsed(written);
  // Taking the model off the list counts as a change even though its entry is untouched, since the
  // plan had added it there.
  unlisted["availableModels"] = Json::array({"a"});
  // The four current texts are a renamed entry, a list without the model, a missing file and JSON
  // with a comment. They share one message: a file that cannot be read is treated like a changed
  // one.
  for (const Text& current : {Text(renamed.dump()), Text(unlisted.dump()), Text(), Text("{\"models\": [] // c\n}")}) {
    EXPECT_EQ(refusal(cb::restore(current, plain, written, "m")), "CodeBuddy 模型已变化，已保留现有配置。");
  }
  EXPECT_EQ(refusal(cb::restore(renamed.dump(), plain, written, " ")), "CodeBuddy 模型已变化，已保留现有配置。");
}

TEST(ZcodePlan, NewAndExistingFiles) {
  // The complete text of a new file. The protocol name is translated, `openai_chat` to
  // `openai-chat-completions`, and the model is entered both as a personal model and in the order.
  EXPECT_EQ(*c::plan_zcode(std::nullopt, kUrl, "k", "m", "openai_chat", false),
            R"({
  "schemaVersion": 1,
  "config": {
    "modelConfigRules": {
      "providerModelRules": [],
      "manualProviderModelRules": []
    },
    "providerConfigRules": {
      "providerRules": [
        {
          "providerId": "kovra-desktop",
          "providerName": "kovrani",
          "enabled": true,
          "config": {
            "group": "standard-personal",
            "access": {
              "type": "api-key",
              "apiKey": "k"
            },
            "personalModelIds": [
              "m"
            ],
            "modelOrder": [
              "m"
            ],
            "api": {
              "type": "openai-chat-completions",
              "baseUrl": "https://relay.example.com/v1"
            }
          }
        }
      ]
    }
  }
})");
  const Json appended = parsed(*c::plan_zcode(std::string(R"({"config": {}, "x": 1})"), kUrl, "k", "m", "anthropic", false));
  // A missing version is added to an existing file as its last member, so the user's members are
  // not moved; in a new file it comes first.
  EXPECT_EQ(std::prev(appended.end()).key(), "schemaVersion");

  const std::string own = R"({"config": {"providerConfigRules": {"providerRules": [{"providerId": "u"},
    {"providerId": "kovra-desktop", "mine": 1}]}, "modelConfigRules": {"providerModelRules": [],
    "manualProviderModelRules": []}}})";
  EXPECT_EQ(refusal(c::plan_zcode(own, kUrl, "k", "m", "anthropic", false)), "ZCode 供应商编号已被占用。");
  const Json replaced = parsed(*c::plan_zcode(own, kUrl, "k", "m", "anthropic", true));
  // The rule keeps index 1 behind the user's `u`. It is exchanged whole, so the earlier `mine`
  // does not survive.
  const Json& rule = replaced["config"]["providerConfigRules"]["providerRules"][1];
  EXPECT_FALSE(rule.contains("mine"));
  EXPECT_EQ(rule["config"]["api"]["type"], "anthropic-messages");

  struct Case {
    const char* file;
    const char* message;
  };
  // The version must be the integer 1: 1.0 is refused because it is a floating-point number. A
  // missing `modelConfigRules` is filled in, as the `{"config": {}}` plan above shows, but one
  // with just one of its two lists is refused as incomplete.
  const Case cases[] = {
      {R"({"schemaVersion": 2})", "ZCode 配置版本不支持。"},
      {R"({"schemaVersion": 1.0})", "ZCode 配置版本不支持。"},
      {"{", "ZCode 配置无法解析。"},
      {"[1]", "ZCode 配置格式无效。"},
      {R"({"config": []})", "ZCode 配置字段无效。"},
      {R"({"config": {"modelConfigRules": 1}})", "ZCode 模型规则无效。"},
      {R"({"config": {"modelConfigRules": {"providerModelRules": []}}})", "ZCode 模型规则不完整。"},
      {R"({"config": {"providerConfigRules": []}})", "ZCode 供应商规则无效。"},
      {R"({"config": {"providerConfigRules": {"providerRules": {}}}})", "ZCode 供应商列表无效。"},
  };
  for (const Case& k : cases) {
    EXPECT_EQ(refusal(c::plan_zcode(std::string(k.file), kUrl, "k", "m", "anthropic", false)), k.message) << k.file;
  }
  EXPECT_EQ(refusal(c::plan_zcode(std::nullopt, kUrl, "k", "m", "gemini_native", false)), "客户端不支持此协议。");
  // ZCode answers a bad address, key or model with one shared message, where Copilot tells the
  // address from the key and model.
  EXPECT_EQ(refusal(c::plan_zcode(std::nullopt, "http://x", "k", "m", "anthropic", false)), "接口地址、密钥或模型无效。");
}

TEST(ZcodeRestore, RestoresOrRefusesReferences) {
  const std::string written = *c::plan_zcode(std::nullopt, kUrl, "k", "m", "anthropic", false);
  EXPECT_EQ(*c::restore_zcode(written, std::nullopt, written), std::nullopt);
  // Something else changed: only the rule goes.
  Json other = parsed(written);
  other["config"]["providerConfigRules"]["providerRules"].push_back(Json::object({{"providerId", "u"}}));
  // The rule list is [`kovra-desktop`, u] before the restore. The system's rule goes and u stays,
  // and the objects created around them remain because the file now holds something of the user's.
  EXPECT_EQ(parsed(**c::restore_zcode(other.dump(), std::nullopt, written)).dump(),
            R"({"schemaVersion":1,"config":{"modelConfigRules":{"providerModelRules":[],"manualProviderModelRules":[]},)"
            R"("providerConfigRules":{"providerRules":[{"providerId":"u"}]}}})");
  // The before file's own rule comes back at the index.
  const std::string before = R"({"config": {"providerConfigRules": {"providerRules": [{"providerId": "kovra-desktop",
    "own": true}, {"providerId": "b"}]}, "modelConfigRules": {"providerModelRules": [], "manualProviderModelRules": []}}})";
  const std::string w2 = *c::plan_zcode(before, kUrl, "k", "m", "anthropic", true);
  Json e2 = parsed(w2);
  // An unrelated member keeps the texts from being equal, which forces the restore to work on the
  // rule itself.
  e2["x"] = 1;
  EXPECT_EQ(parsed(**c::restore_zcode(e2.dump(), before, w2))["config"]["providerConfigRules"]["providerRules"][0]["own"],
            true);

  // Three edits leave the rule as written but refer to its id from the provider order, the default
  // selection and a model rule. Removing the rule would leave those references pointing at
  // nothing. The last two change its key and add a second rule with the same id.
  Json order = parsed(written);
  order["config"]["providerOrder"] = Json::array({"kovra-desktop"});
  Json selection = parsed(written);
  selection["config"]["defaultModelSelection"] = Json::object({{"providerId", "kovra-desktop"}});
  Json model_rule = parsed(written);
  model_rule["config"]["modelConfigRules"]["manualProviderModelRules"].push_back(
      Json::object({{"providerId", "kovra-desktop"}}));
  Json key = parsed(written);
  key["config"]["providerConfigRules"]["providerRules"][0]["config"]["access"]["apiKey"] = "x";
  Json twice = parsed(written);
  twice["config"]["providerConfigRules"]["providerRules"].push_back(twice["config"]["providerConfigRules"]["providerRules"][0]);
  const std::string changed = "ZCode 供应商配置已变化或仍被引用，已保留现有配置。";
  for (const Json& edit : {order, selection, model_rule, key, twice}) {
    EXPECT_EQ(refusal(c::restore_zcode(edit.dump(), std::nullopt, written)), changed) << edit.dump();
  }
  EXPECT_EQ(refusal(c::restore_zcode(std::nullopt, std::nullopt, written)), changed);
  // The update check ignores the order, and the references unless the model changes.
  EXPECT_TRUE(c::validate_zcode_for_update(order.dump(), std::nullopt, written, true).ok());
  EXPECT_TRUE(c::validate_zcode_for_update(selection.dump(), std::nullopt, written, false).ok());
  EXPECT_FALSE(c::validate_zcode_for_update(selection.dump(), std::nullopt, written, true).ok());
  EXPECT_FALSE(c::validate_zcode_for_update(key.dump(), std::nullopt, written, false).ok());
}

TEST(EntryRules, MatchingAndContainers) {
  const Json list = Json::parse(R"([{"name": "kovra_desktop"}, {"name": 1}, {"x": "kovra_desktop"}, "kovra_desktop",
    {"name": "kovra_desktop"}])");
  // Positions 0 and 4 match. Entry 1 has a number under `name`, entry 2 holds the text under
  // another member, and entry 3 is a bare string. Those are skipped without an error.
  EXPECT_EQ(rules::positions(&list, "name", "kovra_desktop"), (std::vector<std::size_t>{0, 4}));
  // A null list stands for a container the file does not have and gives no positions.
  EXPECT_TRUE(rules::positions(nullptr, "name", "x").empty());
  Json doc = Json::object({{"a", 1}});
  // An existing member is returned as it is, even when its kind differs from the default, so
  // checking the kind is left to the caller. The next call shows that a missing member is
  // inserted.
  EXPECT_EQ(rules::member_or(doc, "a", Json::array()), 1);
  rules::member_or(doc, "b", Json::array());
  EXPECT_EQ(doc.dump(), R"({"a":1,"b":[]})");
  Json strings = Json::parse(R"(["m", 1, "n", "m"])");
  // Both copies of `m` go in one call, and the number between them is kept and does not disturb
  // the comparison.
  rules::remove_string(strings, "m");
  EXPECT_EQ(strings.dump(), R"([1,"n"])");
}

TEST(CopilotEnvironment, ProviderBaseUrlOverridesTheFile) {
  // Clears the variable first, so a value set on the developer's machine cannot decide the
  // outcome.
  kovra_test::EnvGuard unset("COPILOT_PROVIDER_BASE_URL", std::nullopt);
  EXPECT_TRUE(c::ensure_no_copilot_environment_conflict().ok());
  // An empty value counts as not set and causes no conflict.
  kovra_test::EnvGuard empty("COPILOT_PROVIDER_BASE_URL", "");
  EXPECT_TRUE(c::ensure_no_copilot_environment_conflict().ok());
  // A non-empty value is refused even for a local address: what counts is that the variable is
  // set, not where it points.
  kovra_test::EnvGuard set("COPILOT_PROVIDER_BASE_URL", "http://localhost:11434");
  EXPECT_EQ(c::ensure_no_copilot_environment_conflict().error().message(),
            "检测到 COPILOT_PROVIDER_BASE_URL 环境变量；Copilot 会忽略供应商文件，请先检查并移除该变量。");
}
