/*
 * Exercises planning and undoing client configuration edits, with each refusal pinned to its exact
 * message. A DSH plan takes the current credentials and a list of profiles and returns new text
 * for both, the key going into the credentials and the provider into each profile. The restore
 * functions then compare the current text, the text from before and the planned text to remove
 * just what was added. The other tests cover the URL, key and model checks, the paths taken from
 * the environment, and the root patch that could override a profile. Most cases are tables, so a
 * new rule usually means a new row.
 */
#include "agents/additional_clients/ccs_group_c.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

namespace c = kovra_agents::additional_clients::ccs_group_c;
namespace yaml = kovra_core::yaml;
using c::Json;
using c::Text;

namespace {

const char* kUrl = "https://relay.example.com/v1";

// Takes the error and not the Result, so a caller must first know that the call failed.
std::string message(const kovra_core::KovraError& e) { return e.message(); }

}  // namespace

TEST(CcsGroupC, ValidateCommon) {
  struct Case {
    const char* url;
    const char* key;
    const char* model;
    const char* refusal;  // nullptr: accepted
  };
  // Two messages are told apart: text that is not a URL at all gets the short one, while a URL
  // that parses but breaks a rule shares the longer one with a bad key or model. The scheme may be
  // in capitals. A bare "?" or "#" is refused although nothing follows it. The bytes C2 85 are the
  // control character U+0085, so the key check reaches beyond ASCII.
  const Case cases[] = {
      {"https://relay.example.com/v1", "sk", "m", nullptr},
      {"HTTPS://relay.example.com", "sk", "m", nullptr},
      {"http://relay.example.com", "sk", "m", "接口地址、密钥或模型无效。"},
      {"https://u:p@relay.example.com", "sk", "m", "接口地址、密钥或模型无效。"},
      {"https://relay.example.com/?", "sk", "m", "接口地址、密钥或模型无效。"},
      {"https://relay.example.com/#", "sk", "m", "接口地址、密钥或模型无效。"},
      {"https://relay.example.com", "sk\n", "m", "接口地址、密钥或模型无效。"},
      {"https://relay.example.com", "sk", "   ", "接口地址、密钥或模型无效。"},
      {"https://relay.example.com", "sk\xC2\x85", "m", "接口地址、密钥或模型无效。"},
      {"not a url", "sk", "m", "接口地址无效。"},
  };
  for (const Case& k : cases) {
    auto r = c::validate_common(k.url, k.key, k.model);
    if (k.refusal == nullptr) {
      EXPECT_TRUE(r.ok()) << k.url;
    } else {
      ASSERT_FALSE(r.ok()) << k.url;
      EXPECT_EQ(message(r.error()), k.refusal) << k.url;
    }
  }
}

TEST(CcsGroupC, PathsFollowTheEnvironment) {
  // Set but empty counts as unset, so the path comes from COPILOT_HOME.
  setenv("COPILOT_PROVIDERS_CONFIG", "", 1);
  setenv("COPILOT_HOME", "/tmp/cop", 1);
  EXPECT_EQ(*c::path("copilot"), "/tmp/cop/providers.json");
  // Once it has a value this variable wins over COPILOT_HOME: the relative path is refused even
  // though COPILOT_HOME still holds a usable absolute one.
  setenv("COPILOT_PROVIDERS_CONFIG", "rel/providers.json", 1);
  EXPECT_EQ(message(c::path("copilot").error()), "客户端配置路径必须是绝对路径。");
  // setenv changes the whole process, so a value left behind would reach the tests that run later.
  unsetenv("COPILOT_PROVIDERS_CONFIG");
  unsetenv("COPILOT_HOME");
  setenv("CODEBUDDY_CONFIG_DIR", "/tmp/cb", 1);
  EXPECT_EQ(*c::path("codebuddy"), "/tmp/cb/models.json");
  unsetenv("CODEBUDDY_CONFIG_DIR");
  // dsh has no single file for path() to name; its credentials and profiles go through plan_dsh
  // instead.
  EXPECT_EQ(message(c::path("dsh").error()), "不支持此客户端配置。");
}

TEST(DshPlan, NewFilesAndEditsKeepTheRest) {
  // Each pair is a profile's target and its current text, nullopt for a file that does not exist.
  // The results in profiles come back in the order of the pairs.
  auto plan = c::plan_dsh(std::nullopt, {{"headless", std::nullopt}}, kUrl, "sk-1", "deepseek-chat", "openai_chat");
  ASSERT_TRUE(plan.ok()) << message(plan.error());
  const Json profile = *yaml::read_json(plan->profiles[0]);
  // A new headless profile gets two entries, the provider plugin and an enabled credentials store.
  // For web a disabled store is accepted, as the refusal test shows.
  ASSERT_EQ(profile.size(), 2u);
  EXPECT_EQ(profile[0]["config"]["providers"]["kovra-desktop"]["api"], "openai-completions");
  EXPECT_EQ(profile[1], Json::parse(R"({"id":"credentials","disabled":false})"));
  // The key is stored here under the reference KOVRA_DESKTOP_DSH, next to the version and an empty
  // records map that a new file needs.
  EXPECT_TRUE(yaml::same_value(*yaml::read_json(plan->credentials),
                               Json::parse(R"({"version":1,"refs":{"KOVRA_DESKTOP_DSH":"sk-1"},"records":{}})")));

  const std::string user = "\xEF\xBB\xBF# mine\n- id: llm-pi-ai  # keep\n  config:\n    providers:\n      ds: {api: x}\n"
                           "- id: mcp\n  config: !!js \"function(){}\"\n";
  const std::string creds = "version: 1\nrefs:\n  OTHER: o   # note\nrecords: {a: 1}\n";
  auto edited = c::plan_dsh(creds, {{"web", user}}, kUrl, "sk-1", "m", "anthropic");
  ASSERT_TRUE(edited.ok()) << message(edited.error());
  const std::string& out = edited->profiles[0];
  // The offset 3 skips the byte order mark. The 73 bytes cover four whole lines and the ds line up
  // to its "x", so a change to the comments or the indentation there would show.
  EXPECT_EQ(out.substr(0, 73), user.substr(3, 73));  // BOM dropped, the user's lines as they were
  EXPECT_NE(out.find("- id: mcp\n  config: !!js \"function(){}\"\n"), std::string::npos);
  // The new reference follows OTHER at the same indentation, and the comment and the records map
  // written in braces keep their form.
  EXPECT_EQ(edited->credentials, "version: 1\nrefs:\n  OTHER: o   # note\n  KOVRA_DESKTOP_DSH: sk-1\nrecords: {a: 1}\n");
}

// Another plugin's "!!js" values are recognised by the tag they resolve to
// under the document's own %TAG directives; a "%TAG" line in a block
// scalar's text is no directive.
TEST(DshPlan, TagsResolveAgainstTheDirectives) {
  struct Case {
    const char* profile;
    bool accepted;
  };
  // A handle stands for a prefix: with !e! declared as tag:yaml.org,2002: the tag !e!js is the
  // same as !!js. Redefining !! gives !!js another meaning, an undeclared !e! has none, and !js is
  // a local tag, so those are refused. The last row has the right tag but on llm-pi-ai, the entry
  // the plan must edit.
  const Case cases[] = {
      {"%TAG !e! tag:yaml.org,2002:\n---\n- id: mcp\n  config: !e!js \"function(){}\"\n", true},
      {"- id: mcp\n  config: !<tag:yaml.org,2002:js> \"function(){}\"\n", true},
      {"- id: mcp\n  note: |\n    %TAG !! tag:example.com,2000:\n  config: !!js \"function(){}\"\n", true},
      {"%YAML 1.2\n# mine\n---\n- id: mcp\n  config: !!js \"function(){}\"\n", true},
      {"%TAG !! tag:example.com,2000:\n---\n- id: mcp\n  config: !!js \"function(){}\"\n", false},
      {"- id: mcp\n  config: !e!js \"function(){}\"\n", false},
      {"- id: mcp\n  config: !js \"function(){}\"\n", false},
      {"%TAG !e! tag:yaml.org,2002:\n---\n- id: llm-pi-ai\n  config: !e!js {providers: {}}\n", false},
  };
  for (const Case& k : cases) {
    auto r = c::plan_dsh(std::nullopt, {{"web", std::string(k.profile)}}, kUrl, "sk", "m", "openai_chat");
    EXPECT_EQ(r.ok(), k.accepted) << k.profile << (r.ok() ? "" : message(r.error()));
    // The expectation above does not stop the loop, so the outcome is tested again before error()
    // or profiles is read.
    if (!k.accepted && !r.ok()) {
      EXPECT_EQ(message(r.error()), "DSH 配置包含无法安全修改的 YAML 引用或标签。") << k.profile;
    }
    if (k.accepted && r.ok()) {
      // Ten bytes are enough to show that the start was not rewritten: "%TAG !e! t" for the first
      // row, or the whole line "- id: mcp" with its newline for the second.
      EXPECT_EQ(r->profiles[0].substr(0, 10), std::string(k.profile).substr(0, 10));
    }
  }
}

TEST(DshPlan, Refusals) {
  struct Case {
    Text creds;
    std::string target;
    Text profile;
    const char* refusal;
  };
  // The version must be the integer 1, so 1.0, the string '1' and a missing version are refused
  // alike. The row with "{broken" has faults in both files and reports the credentials, which
  // shows they are checked before the profile. A !!js value is refused under a key other than
  // config, and an alias even between two unrelated plugins.
  const Case cases[] = {
      {"version: 2\n", "web", std::nullopt, "DeepSeek Harness 凭据版本不支持。"},
      {"version: 1.0\n", "web", std::nullopt, "DeepSeek Harness 凭据版本不支持。"},
      {"version: '1'\n", "web", std::nullopt, "DeepSeek Harness 凭据版本不支持。"},
      {"refs: {}\n", "web", std::nullopt, "DeepSeek Harness 凭据版本不支持。"},
      {"version: 1\nrefs: [a]\n", "web", std::nullopt, "DeepSeek Harness 凭据引用格式无效。"},
      {"version: 1\nrefs: {KOVRA_DESKTOP_DSH: x}\n", "web", "{broken", "DeepSeek Harness 凭据编号已被占用。"},
      {std::nullopt, "home", std::nullopt, "不支持 DeepSeek Harness 档案。"},
      {std::nullopt, "web", "a: 1\n", "DeepSeek Harness 档案必须是列表。"},
      {std::nullopt, "web", "- id: llm-pi-ai\n- id: llm-pi-ai\n", "DeepSeek Harness 档案含重复插件。"},
      {std::nullopt, "web", "- id: llm-pi-ai\n  disabled: true\n", "DSH 档案已禁用供应商插件，请先在客户端启用。"},
      {std::nullopt, "web", "- id: llm-pi-ai\n  config: [1]\n", "DeepSeek Harness 插件设置无效。"},
      {std::nullopt, "web", "- id: llm-pi-ai\n  config: {providers: 1}\n", "DeepSeek Harness 供应商格式无效。"},
      {std::nullopt, "web", "- id: llm-pi-ai\n  config: {providers: {kovra-desktop: 1}}\n",
       "DeepSeek Harness 供应商编号已被占用。"},
      {std::nullopt, "headless", "- id: credentials\n  disabled: true\n",
       "DeepSeek Harness headless 凭据存储已禁用或重复，请先检查配置。"},
      {std::nullopt, "headless", "- id: credentials\n- id: credentials\n",
       "DeepSeek Harness headless 凭据存储已禁用或重复，请先检查配置。"},
      {std::nullopt, "web", "- id: llm-pi-ai\n  config: !!js {providers: {}}\n",
       "DSH 配置包含无法安全修改的 YAML 引用或标签。"},
      {std::nullopt, "web", "- id: x\n  y: !!js a\n", "DSH 配置包含无法安全修改的 YAML 引用或标签。"},
      {std::nullopt, "web", "- id: x\n  config: &a {}\n- id: y\n  config: *a\n",
       "DSH 配置包含无法安全修改的 YAML 引用或标签。"},
  };
  for (const Case& k : cases) {
    auto r = c::plan_dsh(k.creds, {{k.target, k.profile}}, kUrl, "sk", "m", "openai_chat");
    ASSERT_FALSE(r.ok()) << k.refusal;
    EXPECT_EQ(message(r.error()), k.refusal) << (k.profile ? *k.profile : "");
  }
  // Accepted: a disabled flag that is false or not a boolean; a web profile's credential stores.
  for (const char* ok : {"- id: llm-pi-ai\n  disabled: false\n", "- id: llm-pi-ai\n  disabled: 'yes'\n",
                         "- id: credentials\n  disabled: true\n"}) {
    EXPECT_TRUE(c::plan_dsh(std::nullopt, {{"web", std::string(ok)}}, kUrl, "sk", "m", "openai_chat").ok()) << ok;
  }
  EXPECT_EQ(message(c::plan_dsh(std::nullopt, {{"web", std::nullopt}}, kUrl, "sk", "m", "gemini_native").error()),
            "客户端不支持此协议。");
}

TEST(DshHomePatch, Check) {
  struct Case {
    Text text;
    const char* refusal;
  };
  const char* overrides = "DSH 根目录补丁覆盖供应商配置或禁用了供应商插件，请先检查根目录 cordis.patch.yml。";
  // A null config and disabled: false change nothing and pass, but an empty map for config already
  // counts as an override. "~" is YAML's null and is treated as an empty patch. The last row is
  // one byte over the limit and consists of spaces, which pass as blank when short, so the size
  // alone refuses it.
  const Case cases[] = {
      {std::nullopt, nullptr},
      {"\xEF\xBB\xBF\xEF\xBB\xBF  \n", nullptr},
      {"~\n", nullptr},
      {"- id: llm-pi-ai\n  config: null\n  disabled: false\n", nullptr},
      {"- id: llm-pi-ai\n  config: {}\n", overrides},
      {"- id: llm-pi-ai\n  disabled: !!bool true\n", overrides},
      {"a: 1\n", "DSH 根目录补丁必须是列表。"},
      {"- [\n", "DSH 根目录补丁无法解析。"},
      {"\xFF", "DSH 根目录补丁编码无效。"},
      {std::string(c::kMaxFileBytes + 1, ' '), "DSH 根目录补丁过大。"},
  };
  for (const Case& k : cases) {
    auto r = c::check_dsh_home_patch(k.text);
    if (k.refusal == nullptr) {
      EXPECT_TRUE(r.ok());
    } else {
      ASSERT_FALSE(r.ok()) << k.refusal;
      EXPECT_EQ(message(r.error()), k.refusal);
    }
  }
  // The dereference opens the Result, and the assertion is on the boolean inside. A missing
  // profile answers false and is not an error.
  EXPECT_TRUE(*c::dsh_profile_provider_disabled("- id: llm-pi-ai\n  disabled: true\n"));
  EXPECT_FALSE(*c::dsh_profile_provider_disabled(std::nullopt));
}

TEST(DshRestore, UndoesOnlyWhatThePlanAdded) {
  const std::string before = "# mine\n- id: llm-pi-ai\n  config:\n    providers:\n      ds: {api: x}\n";
  // The web profile had content before and the headless one did not exist, so one plan covers both
  // ways of undoing.
  auto plan = c::plan_dsh(std::nullopt, {{"web", before}, {"headless", std::nullopt}}, kUrl, "sk", "m", "openai_chat");
  ASSERT_TRUE(plan.ok());
  const std::string& web = plan->profiles[0];
  const std::string& headless = plan->profiles[1];
  // Untouched: the bytes from before, or no file.
  EXPECT_EQ(*c::restore_dsh_profile(web, before, web), before);
  // A successful Result that holds an empty optional means that there should be no file, which
  // differs from a file with empty text.
  EXPECT_FALSE(c::restore_dsh_profile(headless, std::nullopt, headless)->has_value());
  EXPECT_FALSE(c::restore_dsh_credentials(plan->credentials, std::nullopt, plan->credentials)->has_value());
  // A user's unrelated edit stays; the added entries go.
  auto r = c::restore_dsh_profile(web + "- id: extra\n", before, web);
  ASSERT_TRUE(r.ok()) << r.error().message();
  EXPECT_EQ(**r, before + "- id: extra\n");
  // The plan created this file, but the user's note keeps it from being dropped. With both added
  // entries gone, an empty list stands in their place so that the profile is still a list.
  auto h = c::restore_dsh_profile("# note\n" + headless, std::nullopt, headless);
  ASSERT_TRUE(h.ok()) << h.error().message();
  EXPECT_EQ(**h, "# note\n[]\n");
  // The added comment likewise keeps the file: the reference is removed, while the version, an
  // empty refs and records stay.
  auto cr = c::restore_dsh_credentials(plan->credentials + "# added\n", std::nullopt, plan->credentials);
  ASSERT_TRUE(cr.ok()) << cr.error().message();
  EXPECT_TRUE(yaml::same_value(*yaml::read_json(**cr), Json::parse(R"({"version":1,"refs":{},"records":{}})")));
  // Refusals: deleted file, the system's own entry edited.
  const char* changed = "DSH 档案在应用后发生变化，已保留当前文件。";
  EXPECT_EQ(c::restore_dsh_profile(std::nullopt, before, web).error().message(), changed);
  std::string edited = web;
  // The 20 is the length of "displayName: kovrani". Should the planned text stop containing it,
  // find returns npos and replace throws, so the test cannot pass on an unedited copy.
  edited.replace(edited.find("displayName: kovrani"), 20, "displayName: mine");
  EXPECT_EQ(c::restore_dsh_profile(edited, before, web).error().message(), changed);
  std::string store = headless;
  // Switching the added credentials store off counts as an edit to the plan's own entry, so the
  // restore refuses and does not discard the user's change.
  store.replace(store.find("disabled: false"), 15, "disabled: true");
  EXPECT_EQ(c::restore_dsh_profile(store, std::nullopt, headless).error().message(), changed);
  std::string key = plan->credentials;
  // Replaces the 21 characters of the reference and its key "sk", as a user would when entering
  // another key; the restore must not delete that one.
  key.replace(key.find("KOVRA_DESKTOP_DSH: sk"), 21, "KOVRA_DESKTOP_DSH: other");
  EXPECT_EQ(c::restore_dsh_credentials(key, std::nullopt, plan->credentials).error().message(),
            "DSH 凭据在应用后发生变化，已保留当前文件。");
}
