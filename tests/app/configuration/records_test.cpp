// The preview protocol's records, the table of parked previews, the small
// validators, and the masking of keys in errors.
#include <gtest/gtest.h>

#include "app/configuration/records.h"
#include "app/configuration/sanitize.h"

namespace {

using namespace kovra_app::configuration;
using kovra_core::ErrorCode;
using kovra_core::KovraError;
namespace json = kovra_core::json;

// Smallest entry for the table: expires_at is compared with the time given to insert, and tag
// tells the test which entry came back.
struct FakePending {
  std::int64_t expires_at = 0;
  int tag = 0;
};

TEST(PendingTable, ExpiredAtThisSecondIsGoneAndANinthPreviewClearsTheRest) {
  PendingTable<FakePending> table;
  // The last argument is the current time, passed in rather than read from a clock, which makes
  // the boundary exact.
  table.insert("old", {1000, 1}, 990);
  table.insert("boundary", {1005, 2}, 990);
  ASSERT_EQ(table.size(), 2u);
  // Expiry equal to now counts as expired; later is alive.
  table.insert("fresh", {1300, 3}, 1005);
  // At 1005 both "old" (1000) and "boundary" (1005) are dropped during the insert, so only "fresh"
  // is left.
  EXPECT_EQ(table.size(), 1u);
  EXPECT_FALSE(table.take("boundary").has_value());
  EXPECT_EQ(table.take("fresh")->tag, 3);

  // All eight expire at 2000 and now is 1500, so none can leave by age. The ninth insert therefore
  // empties a full table of live entries and then stores its own.
  for (int i = 0; i < 8; ++i) table.insert("p" + std::to_string(i), {2000, i}, 1500);
  EXPECT_EQ(table.size(), 8u);
  table.insert("ninth", {2000, 9}, 1500);
  EXPECT_EQ(table.size(), 1u);
  EXPECT_EQ(table.take("ninth")->tag, 9);
}

TEST(PendingTable, APreviewIdServesOnce) {
  PendingTable<FakePending> table;
  table.insert("op", {100, 1}, 0);
  EXPECT_TRUE(table.take("op").has_value());
  // Taking an entry removes it, so a repeated apply with the same id finds nothing.
  EXPECT_FALSE(table.take("op").has_value());
}

TEST(ConfigRequest, ReadsStrictlyWithDefaults) {
  // Stops before the closing brace so that each case can append its own members.
  const char* base =
      R"({"target_tools":["codex"],"credential_ref":{"source":"user","issuer":"i","subject":"s","id":7,"local_handle":null},"model":" gpt ")";
  // An unknown member is ignored and a null relay line reads as absent. The model keeps its
  // surrounding spaces, so trimming is not the reader's job.
  auto r = json::read_text<ConfigRequest>(std::string(base) + R"(,"relay_line_id":null,"extra":1})");
  ASSERT_TRUE(r.ok()) << r.error().to_string();
  EXPECT_EQ(r->model, " gpt ");
  EXPECT_FALSE(r->codex_cli_only);
  EXPECT_FALSE(r->relay_line_id.has_value());
  EXPECT_EQ(r->credential_ref.id, 7);

  // The first three texts extend the accepted base by one fault each, so that fault is what gets
  // them refused.
  const std::vector<std::string> refused = {
      std::string(base) + R"(,"make_default":null})",   // booleans take no null
      std::string(base) + R"(,"full_access":"yes"})",
      std::string(base) + R"(,"model":"again"})",        // key given twice
      R"({"target_tools":["codex"],"model":"m"})",        // credential missing
  };
  for (const std::string& text : refused) {
    EXPECT_FALSE(json::read_text<ConfigRequest>(text).ok()) << text;
  }
  // A run request may leave out the credential that the plain request insists on.
  auto run = json::read_text<ConfigRunRequest>(R"({"target_tools":["claude"]})");
  ASSERT_TRUE(run.ok()) << run.error().to_string();
  EXPECT_FALSE(run->credential_ref.has_value());
}

TEST(ConfigTargetResult, WritesEveryKeyInOrder) {
  ConfigTargetResult t;
  // Only the agent is set. A fresh result already reads "failed" with nothing written, so a path
  // that forgets to fill it in cannot report success.
  t.agent = "codex";
  EXPECT_EQ(json::to_compact(t.to_json()).value(),
            R"({"applied_config":null,"agent":"codex","status":"failed","configuration_written":false,)"
            R"("verified":false,"rollback":"not_needed","backup_id":null,"error":null,"diagnostics_report":null})");
  ConfigApplyResult result{"op-1", {t}, true, {}};
  const Json j = result.to_json();
  // Members keep the order in which they were written instead of being sorted, or
  // "default_updated" would come first.
  EXPECT_EQ(j.begin().key(), "operation_id");
  EXPECT_EQ(j["default_updated"], true);
}

TEST(Validators, AgentsMultiAgentAndScope) {
  EXPECT_TRUE(validate_agent("codex").ok());
  EXPECT_TRUE(validate_agent("claude").ok());
  // The match is exact: a capital letter, the longer name claude_code and the empty string are all
  // refused.
  for (const char* bad : {"gemini", "claude_code", "", "Codex"}) {
    auto r = validate_agent(bad);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().message(), "此工具尚不支持配置");
  }
  kovra_core::settings::CodexMultiAgent multi{true, 4};
  EXPECT_TRUE(validate_multi_agent({"claude"}, std::nullopt).ok());
  // The setting needs codex among the targets. Leaving it out is fine for any target here, and a
  // mixed list containing codex passes.
  EXPECT_EQ(validate_multi_agent({"claude"}, multi).error().message(), "多智能体设置仅适用于 Codex。");
  EXPECT_TRUE(validate_multi_agent({"claude", "codex"}, multi).ok());
  // Zero threads is refused even when codex is the target.
  multi.max_threads = 0;
  EXPECT_FALSE(validate_multi_agent({"codex"}, multi).ok());

  // Two empty fingerprints are equal and still refused, so a confirmation that was never filled in
  // does not count as a match.
  EXPECT_FALSE(ensure_confirmed_scope("", "").ok());
  EXPECT_FALSE(ensure_confirmed_scope("a", "b").ok());
  EXPECT_TRUE(ensure_confirmed_scope("a", "a").ok());

  // The two scopes differ only in the state of /x: absent in one, present with a fingerprint in
  // the other. A file that appears after the preview thus changes the scope.
  auto one = scope_fingerprint("line", "https://r", {}, {{"/x", std::nullopt}}, std::nullopt);
  auto two = scope_fingerprint("line", "https://r", {}, {{"/x", "ab"}}, std::nullopt);
  ASSERT_TRUE(one.ok() && two.ok());
  EXPECT_EQ(one->size(), 64u);
  EXPECT_NE(*one, *two);
}

TEST(Validators, IdsUsedInPathsRefuseTraversal) {
  EXPECT_TRUE(ensure_path_safe_id("op-2026-abc").ok());
  // The backslash is refused along with the slash, and an empty id fails too.
  for (const char* bad : {"", "../x", "a/b", "..", "a\\b"}) {
    EXPECT_FALSE(ensure_path_safe_id(bad).ok()) << bad;
  }
}

TEST(SanitizeError, MasksMessageAndEveryStringOfTheParams) {
  const std::string key = "kv-live-0123456789";
  KovraError e(ErrorCode::ApiError, "bad " + key + " and " + key);
  // The key sits inside a longer string two levels down, beside a number that must come through
  // unchanged.
  e.set("detail", Json::object({{"nested", Json::array({"x" + key + "y", 3})}}));
  // A key with JSON-special characters cannot break the params' structure.
  const std::string quoty = R"(a"b)";
  // The message lacks the key and has to stay as it is, while the parameter holds it between two
  // other letters.
  KovraError q(ErrorCode::Io, "no key here");
  q.set("v", "x" + quoty + "y");

  KovraError out = sanitize_error(e, key);
  EXPECT_EQ(out.code(), ErrorCode::ApiError);
  EXPECT_EQ(out.message(), "bad [已隐藏] and [已隐藏]");
  EXPECT_EQ(out.params()["detail"]["nested"][0], "x[已隐藏]y");
  EXPECT_EQ(out.params()["detail"]["nested"][1], 3);

  KovraError q2 = sanitize_error(q, quoty);
  EXPECT_EQ(q2.params()["v"], "x[已隐藏]y");
  EXPECT_EQ(q2.message(), "no key here");
}

TEST(SanitizeError, BlankKeyReplacesNothingButTheFullMaskStillRuns) {
  // The double space matters: replacing a blank key literally would put masks between words. The
  // bearer token must still vanish, which shows that masking by pattern does not depend on the
  // key.
  KovraError e(ErrorCode::ApiError, "a b  Bearer abc.def.ghi123");
  e.set("p", "  ");
  for (const char* key : {"", " ", "\t"}) {
    KovraError out = sanitize_error(e, key);
    EXPECT_EQ(out.params()["p"], "  ");
    EXPECT_EQ(out.message().find("abc.def"), std::string::npos) << out.message();
    EXPECT_EQ(out.message().find("[已隐藏]"), std::string::npos);
  }
}

}  // namespace

namespace {

TEST(LineSwitchPreview, WritesEveryKeyInOrderWithNulls) {
  kovra_core::settings::CredentialRef ref;
  ref.source = "user";
  ref.issuer = "https://id.example";
  ref.subject = "u-1";
  ref.id = 7;

  // Only the agent is set, so the other members must be written as null and not left out.
  LineSwitchTarget bare;
  bare.agent = "claude";
  LineSwitchTarget full;
  full.agent = "codex";
  full.model = "gpt-5";
  full.credential_ref = ref;
  full.relay_base_url = "https://relay.example";

  struct Case {
    LineSwitchTarget target;
    const char* json;
  } cases[] = {
      {bare, R"({"agent":"claude","model":null,"credential_ref":null,"relay_base_url":null})"},
      {full,
       R"({"agent":"codex","model":"gpt-5","credential_ref":{"source":"user",)"
       R"("issuer":"https://id.example","subject":"u-1","id":7,"local_handle":null},)"
       R"("relay_base_url":"https://relay.example"})"},
  };
  // Checks the exact text first and then reads it back, so a member that is written but not read
  // shows up as an inequality.
  for (const Case& c : cases) {
    const std::string text = json::write(c.target).dump();
    EXPECT_EQ(text, c.json);
    auto back = json::read_text<LineSwitchTarget>(text);
    ASSERT_TRUE(back.ok()) << back.error().to_string();
    EXPECT_EQ(*back, c.target);
  }

  LineSwitchPreview preview;
  preview.desktop_config = {"https://api.example", 1, 42};
  preview.line_id = "hk";
  preview.relay_base_url = "https://hk.example";
  preview.scope_fingerprint = "ab12";
  // The full target comes first here, the reverse of the cases table, which is why targets[1] is
  // compared with cases[0] below.
  preview.targets = {full, bare};
  preview.skipped = {"cursor"};
  const json::Json written = json::write(preview);
  std::vector<std::string> keys;
  // Collects names in iteration order, so the comparison fails on a reordered member as well as on
  // a missing one.
  for (const auto& [key, value] : written.items()) keys.push_back(key);
  EXPECT_EQ(keys, (std::vector<std::string>{"desktop_config", "line_id", "relay_base_url",
                                            "scope_fingerprint", "targets", "skipped"}));
  EXPECT_EQ(written["targets"][1].dump(), cases[0].json);
  auto round = json::read_text<LineSwitchPreview>(written.dump());
  ASSERT_TRUE(round.ok()) << round.error().to_string();
  EXPECT_EQ(*round, preview);
}

}  // namespace
