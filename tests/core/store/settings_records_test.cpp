/*
 * Pins down how the settings records turn into JSON and back, including the exact error texts. Two
 * helpers carry many of the checks: compact() writes a record and returns its one-line text, and
 * read_error() parses text into a record and returns "ok" or the reader's message. The records
 * differ in strictness: AgentState ignores an unknown member while DesktopConfigVersion refuses
 * it, and their array forms accept different lengths. Fixed record values serve as expected
 * results, so a change to a member's name, order or default shows up here.
 */
#include "core/store/settings_records.h"

#include <gtest/gtest.h>

#include "core/site/desktop_config.h"

namespace {

namespace json = kovra_core::json;
namespace settings = kovra_core::settings;
using kovra_core::ErrorCode;
using kovra_core::desktop_config::DesktopConfigVersion;

template <class T>
std::string compact(const T& v) {
  return json::to_compact(json::write(v)).value();
}

// Success is folded into the word "ok", so a table can hold accepted and refused inputs in one
// string column.
template <class T>
std::string read_error(std::string_view text) {
  auto r = json::read_text<T>(text);
  return r.ok() ? "ok" : r.error().message();
}

TEST(ToolKeyTest, ClaudeIsStoredAsClaudeCode) {
  // One spelling is translated and other names pass through. The match is exact, so "Claude" stays
  // as it is, and a key already in stored form does not change when mapped again. page_tool_id()
  // goes the other way and is equally harmless on a name that is already mapped.
  EXPECT_EQ(settings::agent_key("claude"), "claude_code");
  EXPECT_EQ(settings::agent_key("codex"), "codex");
  EXPECT_EQ(settings::agent_key("claude_code"), "claude_code");
  EXPECT_EQ(settings::agent_key("Claude"), "Claude");
  EXPECT_EQ(settings::page_tool_id("claude_code"), "claude");
  EXPECT_EQ(settings::page_tool_id("gemini"), "gemini");
  EXPECT_EQ(settings::page_tool_id("claude"), "claude");
}

TEST(CodexMultiAgentTest, ReadsDefaultsAndValidatesThreads) {
  auto empty = json::read_text<settings::CodexMultiAgent>("{}");
  ASSERT_TRUE(empty.ok());
  // Both members may be absent: an empty object reads as disabled with 8 threads.
  EXPECT_EQ(*empty, (settings::CodexMultiAgent{false, 8}));
  auto on = json::read_text<settings::CodexMultiAgent>(R"({"enabled":true})");
  ASSERT_TRUE(on.ok());
  EXPECT_EQ(on->max_threads, 8u);

  // Reading and validating are separate steps. Zero threads fit the integer type and read fine,
  // and validate() then refuses them even while the feature is disabled. A value outside u32, such
  // as -1 or 4294967296, already fails in the reader, so validate() is not reached.
  struct Case {
    const char* text;
    const char* read;  // "ok" or the reader's message
    bool valid;        // validate(), when read
  };
  const Case cases[] = {
      {R"({"enabled":true,"max_threads":0})", "ok", false},
      {R"({"enabled":false,"max_threads":0})", "ok", false},
      {R"({"max_threads":1})", "ok", true},
      {R"({"max_threads":4294967295})", "ok", true},
      {R"({"max_threads":-1})", "invalid value: integer `-1`, expected u32", false},
      {R"({"max_threads":8.5})", "invalid type: floating point `8.5`, expected u32", false},
      {R"({"max_threads":4294967296})", "invalid value: integer `4294967296`, expected u32", false},
      {R"({"enabled":null})", "invalid type: null, expected a boolean", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    auto r = json::read_text<settings::CodexMultiAgent>(c.text);
    // A mismatch here ends the whole test, so the validate() checks below run on a record whose
    // reading went as the table says.
    ASSERT_EQ(r.ok() ? "ok" : r.error().message(), c.read);
    if (!r.ok()) continue;
    auto v = r->validate();
    EXPECT_EQ(v.ok(), c.valid);
    if (!v.ok()) {
      // The user sees this text, so the code, the wording and the empty parameter list are all
      // fixed.
      EXPECT_EQ(v.error().code(), ErrorCode::ConfigAmbiguous);
      EXPECT_EQ(v.error().message(), "子智能体数量必须是大于 0 的整数。");
      EXPECT_TRUE(v.error().params().empty());
    }
  }
}

TEST(AgentStateTest, OnlyConnectedWritesAllSixMembers) {
  // The unknown "extra" member is skipped, and the members missing from the input come back as
  // false or null when written.
  auto s = json::read_text<settings::AgentState>(R"({"connected":true,"extra":[1]})");
  ASSERT_TRUE(s.ok());
  EXPECT_EQ(compact(*s),
            R"({"applied_binding":null,"connected":true,"unmanaged_after_migration":false,)"
            R"("full_access":false,"codex_multi_agent":null,"model":null})");
  // `connected` has no default, and null does not count as false.
  EXPECT_EQ(read_error<settings::AgentState>("{}"), "missing field `connected`");
  EXPECT_EQ(read_error<settings::AgentState>(R"({"connected":null})"),
            "invalid type: null, expected a boolean");
  // The positional form needs at least the first two values.
  EXPECT_EQ(read_error<settings::AgentState>("[null,true]"), "ok");
  // The array form follows declaration order: applied_binding first, connected second. One value
  // therefore stops before the required `connected`, while two are enough and the rest take
  // defaults.
  EXPECT_EQ(read_error<settings::AgentState>("[null]"),
            "invalid length 1, expected struct AgentState with 6 elements");
}

// Each call builds an equal record, so tests can compare against a fresh one. Four optional
// members stay unset (desktop_config, codex_provider_id, claude_models and verified_at), as does
// the local handle inside the credential reference.
settings::AppliedBinding sample_binding() {
  settings::AppliedBinding b;
  b.credential_ref = {"user", "https://issuer", "sub", 12, std::nullopt};
  b.vault_handle = "tool-credential-codex-op1";
  b.model = "gpt";
  b.relay_base_url = "https://relay";
  b.applied_at = "2024-05-06T07:08:09+00:00";
  b.verification = "configured";
  b.configuration_fingerprint = "codex-connection-v2:" + std::string(64, 'a');
  return b;
}

TEST(AppliedBindingTest, AbsentOptionalsAreWrittenAsNull) {
  const std::string text = compact(sample_binding());
  EXPECT_EQ(text,
            R"({"desktop_config":null,"codex_provider_id":null,"credential_ref":{"source":"user",)"
            R"("issuer":"https://issuer","subject":"sub","id":12,"local_handle":null},)"
            R"("claude_models":null,"vault_handle":"tool-credential-codex-op1","model":"gpt",)"
            R"("relay_base_url":"https://relay","applied_at":"2024-05-06T07:08:09+00:00",)"
            R"("verified_at":null,"verification":"configured","configuration_fingerprint":")" +
                std::string("codex-connection-v2:") + std::string(64, 'a') + R"("})");
  // Reading the written text gives an equal record, so the nulls come back as unset members.
  auto back = json::read_text<settings::AppliedBinding>(text);
  ASSERT_TRUE(back.ok());
  EXPECT_EQ(*back, sample_binding());

  settings::AppliedBinding later = sample_binding();
  // A difference of one second in applied_at is enough to make two bindings unequal.
  later.applied_at = "2024-05-06T07:08:10+00:00";
  EXPECT_NE(later, sample_binding());

  // The array form holds exactly eleven values.
  const json::Json object = json::write(sample_binding());
  // The array is filled in the order the members were written, which must be the order the array
  // form expects. Unlike AgentState, no trailing value may be left off: ten of the eleven are
  // refused even though optional members exist.
  json::Json arr = json::Json::array();
  for (const auto& m : object.items()) arr.push_back(m.value());
  EXPECT_EQ(json::read<settings::AppliedBinding>(arr).value(), sample_binding());
  arr.erase(arr.size() - 1);
  EXPECT_EQ(json::read<settings::AppliedBinding>(arr).error().message(),
            "invalid length 10, expected struct AppliedBinding with 11 elements");
}

TEST(AppliedBindingTest, DesktopConfigIsStrict) {
  // Starts from a binding that reads without error and replaces one member, so an error can come
  // from the nested desktop_config alone.
  auto with_config = [](const std::string& config) {
    json::Json v = json::write(sample_binding());
    v["desktop_config"] = json::Json::parse(config);
    return read_error<settings::AppliedBinding>(v.dump());
  };
  EXPECT_EQ(with_config(R"({"backend_url":"https://b","schema_version":1,"config_version":7})"),
            "ok");
  EXPECT_EQ(with_config("null"), "ok");
  EXPECT_EQ(with_config(R"({"backend_url":"u","schema_version":1,"config_version":7,"x":0})"),
            "unknown field `x`, expected one of `backend_url`, `schema_version`, "
            "`config_version`");
  EXPECT_EQ(with_config(R"({"backend_url":"u","schema_version":1})"),
            "missing field `config_version`");
}

TEST(DesktopConfigVersionTest, CompactFormAndStrictReading) {
  const DesktopConfigVersion v{"https://b/api", 1, 7};
  EXPECT_EQ(compact(v), R"({"backend_url":"https://b/api","schema_version":1,"config_version":7})");
  // Members may come in any order, and the limits are the full u32 and u64 ranges: 4294967295
  // passes and 4294967296 does not. 1e3 is refused although it is a whole number, because it
  // parses as the floating point value 1000.0. This record has no array form.
  struct Case {
    const char* text;
    const char* expected;
  };
  const Case cases[] = {
      {R"({"config_version":18446744073709551615,"schema_version":4294967295,"backend_url":""})",
       "ok"},
      {R"({"backend_url":"u","schema_version":4294967296,"config_version":1})",
       "invalid value: integer `4294967296`, expected u32"},
      {R"({"backend_url":"u","schema_version":1,"config_version":-1})",
       "invalid value: integer `-1`, expected u64"},
      {R"({"backend_url":"u","schema_version":1,"config_version":1e3})",
       "invalid type: floating point `1000.0`, expected u64"},
      {R"({"backend_url":null,"schema_version":1,"config_version":1})",
       "invalid type: null, expected a string"},
      // An unknown key wins over a missing one.
      {R"({"backend_url":"u","extra":1})",
       "unknown field `extra`, expected one of `backend_url`, `schema_version`, "
       "`config_version`"},
      {R"(["u",1,7])", "invalid type: sequence, expected struct DesktopConfigVersion"},
  };
  for (const Case& c : cases) EXPECT_EQ(read_error<DesktopConfigVersion>(c.text), c.expected);
}

TEST(CredentialRefTest, CompactFormEscapesOnlyWhatJsonRequires) {
  const settings::CredentialRef ref{"external", "https://i/x", "a\tb\x01ü/\x7f", std::nullopt,
                                    std::string(64, 'f')};
  EXPECT_EQ(compact(ref),
            "{\"source\":\"external\",\"issuer\":\"https://i/x\",\"subject\":\"a\\tb"
            "\\u0001ü/\x7f\",\"id\":null,\"local_handle\":\"" +
                std::string(64, 'f') + "\"}");
}

TEST(CredentialRefTest, OptionalIdAndArrayForm) {
  auto read = [](std::string_view text) { return json::read_text<settings::CredentialRef>(text); };
  const auto absent = read(R"({"source":"user","issuer":"i","subject":""})").value();
  const auto null_id = read(R"({"source":"user","issuer":"i","subject":"","id":null})").value();
  const auto zero_id = read(R"({"source":"user","issuer":"i","subject":"","id":0})").value();
  // A missing id and a null id are the same state, but 0 is a real id and must not be taken for
  // "none".
  EXPECT_EQ(absent, null_id);
  EXPECT_NE(absent, zero_id);
  EXPECT_EQ(compact(absent),
            R"({"source":"user","issuer":"i","subject":"","id":null,"local_handle":null})");
  // Three values are the minimum because source, issuer and subject are required; id and
  // local_handle may be left off the end. Two values are too few and six are too many.
  EXPECT_EQ(read(R"(["user","i",""])").value(), absent);
  EXPECT_EQ(read(R"(["user","i","",0,null])").value(), zero_id);
  EXPECT_EQ(read(R"(["user","i"])").error().message(),
            "invalid length 2, expected struct CredentialRef with 5 elements");
  EXPECT_FALSE(read(R"(["user","i","",null,null,null])").ok());
  EXPECT_EQ(read(R"({"source":"user","issuer":"i","subject":"","id":1.5})").error().message(),
            "invalid type: floating point `1.5`, expected i64");
  // Any source text is kept.
  EXPECT_EQ(read(R"({"source":"Weird","issuer":"i","subject":""})")->source, "Weird");
}

TEST(ClaudeModelsTest, AllFourRequiredAndCompared) {
  // The model names have no fallback to one another: leaving one out is an error that names the
  // missing member.
  EXPECT_EQ(read_error<settings::ClaudeModels>(R"({"default":"a","opus":"b","sonnet":"c"})"),
            "missing field `haiku`");
  auto empty =
      json::read_text<settings::ClaudeModels>(R"({"default":"","opus":"","sonnet":"","haiku":""})");
  ASSERT_TRUE(empty.ok());
  EXPECT_EQ(compact(*empty), R"({"default":"","opus":"","sonnet":"","haiku":""})");
  // Names are compared with case, so "m" and "M" count as different choices.
  EXPECT_NE((settings::ClaudeModels{"m", "o", "s", "h"}),
            (settings::ClaudeModels{"M", "o", "s", "h"}));
  EXPECT_EQ(read_error<settings::ClaudeModels>(R"(["a","b","c","d"])"), "ok");
  EXPECT_EQ(read_error<settings::ClaudeModels>(R"(["a","b","c"])"),
            "invalid length 3, expected struct ClaudeModels with 4 elements");
}

TEST(NotifySettingsTest, DefaultsRequiredMembersAndArrayForm) {
  const settings::NotifySettings d;
  // A default-built record carries a threshold, yet the reader does not borrow it: an object
  // without `threshold_raw_units` fails below.
  EXPECT_EQ(d.threshold_raw_units, 2500000);
  EXPECT_TRUE(d.enabled);
  EXPECT_EQ(compact(d), R"({"threshold_raw_units":2500000,"enabled":true,"last_band":null,)"
                        R"("last_notified_at":null})");
  EXPECT_EQ(read_error<settings::NotifySettings>(R"({"enabled":true})"),
            "missing field `threshold_raw_units`");
  // The band and time at the end may be left off; the threshold and the enabled flag may not.
  EXPECT_EQ(read_error<settings::NotifySettings>("[1,true]"), "ok");
  EXPECT_EQ(read_error<settings::NotifySettings>(R"([1,true,"warn","t"])"), "ok");
  EXPECT_EQ(read_error<settings::NotifySettings>("[1]"),
            "invalid length 1, expected struct NotifySettings with 4 elements");
}

}  // namespace
