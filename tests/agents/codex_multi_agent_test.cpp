#include "agents/codex_multi_agent.h"

#include <string>

#include <gtest/gtest.h>

#include "codex_support.h"

namespace {

namespace ma = kovra_agents::codex_multi_agent;
namespace toml = kovra_core::toml;
using kovra_agents_test::tomllib;
using kovra_core::ErrorCode;
using kovra_core::json::Json;
using kovra_core::settings::CodexMultiAgent;

toml::Document parse(const std::string& text) {
  return toml::Document::parse(text).value();
}

// apply, then let `edit` change the text as a user would, then restore.
std::string round_trip(const std::string& text, CodexMultiAgent s,
                       const std::function<std::string(std::string)>& edit) {
  toml::Document doc = parse(text);
  std::optional<Json> receipt = ma::apply(doc, s).value();
  toml::Document edited = parse(edit(doc.to_string()));
  EXPECT_TRUE(ma::restore(edited, receipt).ok());
  return edited.to_string();
}

std::string replace(std::string s, const std::string& from, const std::string& to) {
  const std::size_t at = s.find(from);
  EXPECT_NE(at, std::string::npos) << from;
  if (at != std::string::npos) s.replace(at, from.size(), to);
  return s;
}

TEST(CodexMultiAgent, NoSettingsTouchesNothing) {
  const std::string text = "a = 1 # x\n";
  toml::Document doc = parse(text);
  EXPECT_FALSE(ma::apply(doc, std::nullopt).value());
  EXPECT_EQ(doc.to_string(), text);
  EXPECT_TRUE(ma::verify("not = = toml", std::nullopt).ok());
  EXPECT_TRUE(ma::restore(doc, std::nullopt).ok());
}

TEST(CodexMultiAgent, EnablingOnAPlainFile) {
  toml::Document doc = parse("model = \"m\"\n");
  std::optional<Json> receipt = ma::apply(doc, CodexMultiAgent{true, 6}).value();
  EXPECT_EQ(doc.to_string(),
            "model = \"m\"\n\n[features]\nmulti_agent = true\n\n[agents]\nenabled = true\n"
            "max_threads = 6\n");
  ASSERT_TRUE(receipt);
  EXPECT_EQ(*receipt, Json::parse(R"({"scopes":[{"profile":null,"fields":[
      {"table":"features","key":"multi_agent","before":null,"after":" true"},
      {"table":"agents","key":"enabled","before":null,"after":" true"},
      {"table":"agents","key":"max_threads","before":null,"after":" 6"},
      {"table":"agents","key":"max_concurrent_threads_per_session","before":null,"after":null}]}]})"));
  EXPECT_TRUE(ma::verify(doc.to_string(), CodexMultiAgent{true, 6}).ok());
  EXPECT_FALSE(ma::verify(doc.to_string(), CodexMultiAgent{true, 7}).ok());
  EXPECT_FALSE(ma::verify(doc.to_string(), CodexMultiAgent{false, 6}).ok());
  // restore leaves the sections it made, empty.
  ASSERT_TRUE(ma::restore(doc, receipt).ok());
  EXPECT_EQ(doc.to_string(), "model = \"m\"\n\n[features]\n\n[agents]\n");
}

TEST(CodexMultiAgent, ReplacedValueKeepsPlaceSpacingAndComment) {
  const std::string text =
      "[agents]\nmax_threads =   2 # small machine\nenabled = false\n"
      "max_concurrent_threads_per_session = 4 # old name\nother = 1\n";
  toml::Document doc = parse(text);
  std::optional<Json> receipt = ma::apply(doc, CodexMultiAgent{true, 8}).value();
  const std::string out = doc.to_string();
  EXPECT_EQ(out,
            "[agents]\nmax_threads =   8 # small machine\nenabled = true\nother = 1\n\n"
            "[features]\nmulti_agent = true\n");
  EXPECT_EQ((*receipt)["scopes"][0]["fields"][3]["before"], " 4 # old name");
  // While the old key is there the settings do not verify.
  EXPECT_FALSE(ma::verify(text, CodexMultiAgent{true, 8}).ok());
  // Nothing changed since: everything comes back, the old key included.
  ASSERT_TRUE(ma::restore(doc, receipt).ok());
  Json back = *tomllib(doc.to_string());
  EXPECT_EQ(back["agents"], Json::parse(R"({"max_threads":2,"enabled":false,"other":1,
                                             "max_concurrent_threads_per_session":4})"));
  EXPECT_NE(doc.to_string().find("max_threads =   2 # small machine"), std::string::npos);
}

TEST(CodexMultiAgent, ProfileScopeGetsInlineTables) {
  const std::string text = "profile = \"work\"\n[profiles.work]\nmodel = \"o3\"\n";
  toml::Document doc = parse(text);
  std::optional<Json> receipt = ma::apply(doc, CodexMultiAgent{true, 3}).value();
  EXPECT_NE(doc.to_string().find("[profiles.work]\nmodel = \"o3\"\nfeatures = { multi_agent = true }\n"
                                 "agents = { enabled = true, max_threads = 3 }\n"),
            std::string::npos)
      << doc.to_string();
  ASSERT_EQ((*receipt)["scopes"].size(), 2u);
  EXPECT_EQ((*receipt)["scopes"][1]["profile"], "work");
  EXPECT_TRUE(ma::verify(doc.to_string(), CodexMultiAgent{true, 3}).ok());

  // Disabling removes the keys from both scopes; restoring puts them back.
  toml::Document off = parse(doc.to_string());
  std::optional<Json> off_receipt = ma::apply(off, CodexMultiAgent{false, 3}).value();
  EXPECT_TRUE(ma::verify(off.to_string(), CodexMultiAgent{false, 3}).ok());
  ASSERT_TRUE(ma::restore(off, off_receipt).ok());
  EXPECT_EQ(*tomllib(off.to_string()), *tomllib(doc.to_string()));
}

TEST(CodexMultiAgent, UserChangedThreadLimitsAreHeldBackTogether) {
  const std::string text =
      "[features]\nmulti_agent = false\n[agents]\nenabled = false\nmax_threads = 2\n"
      "max_concurrent_threads_per_session = 4\n";
  // The user changed max_threads after connecting: multi_agent and enabled
  // go back, neither thread limit does.
  Json changed = *tomllib(round_trip(text, CodexMultiAgent{true, 8}, [](std::string s) {
    return replace(s, "max_threads = 8", "max_threads = 12");
  }));
  EXPECT_EQ(changed["features"]["multi_agent"], false);
  EXPECT_EQ(changed["agents"], Json::parse(R"({"enabled":false,"max_threads":12})"));

  // The user deleted the agents table: only multi_agent comes back.
  const std::string deleted = round_trip(text, CodexMultiAgent{true, 8}, [](std::string s) {
    return s.substr(0, s.find("[agents]"));
  });
  Json d = *tomllib(deleted);
  EXPECT_EQ(d["features"]["multi_agent"], false);
  EXPECT_FALSE(d.contains("agents"));
}

TEST(CodexMultiAgent, Refusals) {
  struct Case {
    const char* text;
    CodexMultiAgent settings;
    const char* message;
  };
  const Case cases[] = {
      {"features = true\n", {true, 2}, "Codex multi-agent configuration contains a non-table section"},
      {"profile = \"gone\"\n", {true, 2},
       "Codex active profile is missing or external; its multi-agent settings cannot be changed "
       "safely"},
      {"profile = \" work \"\n[profiles.work]\n", {true, 2},
       "Codex active profile is missing or external; its multi-agent settings cannot be changed "
       "safely"},
      {"profile = \"  \"\n", {true, 2}, "Codex profile must name an existing inline configuration profile"},
      {"profile = \"p\"\n[profiles.p]\nprofile = \"q\"\n", {true, 2},
       "Codex active profile contains an unsupported nested profile"},
      {"profile = \"p\"\n[profiles.p]\nagents = 1\n", {false, 2},
       "Codex multi-agent configuration contains a non-table section"},
      {"a = 1\n", {true, 0}, "子智能体数量必须是大于 0 的整数。"},
  };
  for (const Case& c : cases) {
    toml::Document doc = parse(c.text);
    auto r = ma::apply(doc, c.settings);
    ASSERT_FALSE(r.ok()) << c.text;
    EXPECT_EQ(r.error().code(), ErrorCode::ConfigAmbiguous);
    EXPECT_EQ(r.error().message(), c.message) << c.text;
    EXPECT_EQ(doc.to_string(), c.text);  // refused before any change
  }
  EXPECT_EQ(ma::verify("x = ", CodexMultiAgent{true, 2}).error().message(),
            "Codex config.toml is invalid TOML");
}

TEST(CodexMultiAgent, RestoreRefusalsAndSkips) {
  toml::Document doc = parse("[agents]\nmax_threads = 1\n");
  const Json unmanaged = Json::parse(R"({"scopes":[{"profile":null,"fields":[
      {"table":"agents","key":"name","before":null,"after":null}]}]})");
  EXPECT_EQ(ma::restore(doc, unmanaged).error().message(),
            "Codex multi-agent undo receipt contains an unmanaged field");
  EXPECT_EQ(ma::restore(doc, Json::parse(R"({"scopes":[{"fields":[{"key":"x"}]}]})")).error().message(),
            "Codex multi-agent undo receipt is invalid");
  const Json bad_prior = Json::parse(R"({"scopes":[{"profile":null,"fields":[
      {"table":"agents","key":"max_threads","before":" = =","after":" 1"}]}]})");
  EXPECT_EQ(ma::restore(doc, bad_prior).error().message(), "Codex multi-agent prior value is invalid");
  // A receipt in array form, for a profile that is gone: skipped.
  const Json gone = Json::parse(R"({"scopes":[["p",[["agents","max_threads"," 4"," 1"]]]]})");
  ASSERT_TRUE(ma::restore(doc, gone).ok());
  EXPECT_EQ(doc.to_string(), "[agents]\nmax_threads = 1\n");
}

TEST(CodexMultiAgent, Preview) {
  toml::Document source = parse(
      "profile = \"p\"\n[agents]\nmax_threads = \"many\"\nenabled = true\n"
      "[profiles.p]\nfeatures = { multi_agent = true }\n");
  toml::Document preview;
  ASSERT_TRUE(ma::append_preview(source, preview).ok());
  Json shown = *tomllib(preview.to_string());
  EXPECT_EQ(shown, Json::parse(R"({"agents":{"enabled":true},"profile":"p",
                                   "profiles":{"p":{"features":{"multi_agent":true}}}})"));
  toml::Document none;
  ASSERT_TRUE(ma::append_preview(parse("model = \"x\"\n"), none).ok());
  EXPECT_EQ(none.to_string(), "");
}

}  // namespace
