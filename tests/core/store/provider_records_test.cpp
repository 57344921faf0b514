#include "core/store/provider_records.h"

#include <gtest/gtest.h>

namespace {

namespace json = kovra_core::json;
namespace settings = kovra_core::settings;

template <class T>
std::string compact(const T& v) {
  return json::to_compact(json::write(v)).value();
}

// "ok: <compact form written back>" or the reader's message.
template <class T>
std::string read_back(std::string_view text) {
  auto r = json::read_text<T>(text);
  return r.ok() ? "ok: " + compact(*r) : r.error().message();
}

constexpr const char* kMinimalProvider =
    R"("id":"p","revision":"r","agent":"codex","name":"n","base_url":"https://b","model":"m",)"
    R"("masked_key":"","vault_handle":"v")";

std::string provider(const std::string& extra) {
  return "{" + extra + (extra.empty() ? "" : ",") + kMinimalProvider + "}";
}

constexpr const char* kMinimalBinding =
    R"("issuer":"https://i","subject":"s","line_id":"main","website":"https://w")";

// A binding with the required members; `models` is [] unless `extra` has it.
std::string binding(const std::string& extra) {
  const bool has_models = extra.find("\"models\"") != std::string::npos;
  return "{" + extra + (extra.empty() ? "" : ",") + (has_models ? "" : R"("models":[],)") +
         kMinimalBinding + "}";
}

TEST(LocalProviderTest, ReadsAndWritesBack) {
  const std::string written_minimal =
      R"({"api_format":"","id":"p","revision":"r","agent":"codex","name":"n",)"
      R"("base_url":"https://b","model":"m","masked_key":"","vault_handle":"v"})";
  const std::string ten_nulls =
      R"({"reasoning_effort":null,"review_model":null,"approval_policy":null,)"
      R"("sandbox_mode":null,"model_context_window":null,)"
      R"("model_auto_compact_token_limit":null,"claude_opus_model":null,)"
      R"("claude_sonnet_model":null,"claude_haiku_model":null,"claude_permission_mode":null})";
  struct Case {
    std::string text;
    std::string expected;
  };
  const Case cases[] = {
      // Only the eight required members: no "platform" key, an empty api_format.
      {provider(""), "ok: " + written_minimal},
      {provider(R"("platform":null)"), "ok: " + written_minimal},
      {provider(R"("extra":{"a":[1]})"), "ok: " + written_minimal},
      {provider(R"("api_format":null)"), "invalid type: null, expected a string"},
      {R"({"ID":"p","revision":"r","agent":"a","name":"n","base_url":"b","model":"m",)"
       R"("masked_key":"","vault_handle":"v"})",
       "missing field `id`"},
      {R"({"id":"p","revision":"r","agent":"a","name":1,"base_url":"b","model":"m",)"
       R"("masked_key":"","vault_handle":"v"})",
       "invalid type: integer `1`, expected a string"},
      {provider(R"("platform":)" + binding("") + R"(,"platform":null)"),
       "duplicate field `platform`"},
      {provider(R"("platform":)" + binding(R"("key_id":1,"notes":"a","notes":"b")")),
       "duplicate field `notes`"},
      // The binding: defaults for advanced and notes, line_base_url null.
      {provider(R"("platform":)" + binding(R"("key_id":-1,"line_base_url":null)")),
       R"(ok: {"platform":{"line_base_url":null,"advanced":)" + ten_nulls +
           R"(,"issuer":"https://i","subject":"s","key_id":-1,"line_id":"main","models":[],)"
           R"("notes":"","website":"https://w"},)" +
           written_minimal.substr(1)},
      // Positional forms: ten members for a provider, the first may be null.
      {R"([null,"","p","r","codex","n","https://b","m","","v"])", "ok: " + written_minimal},
      {R"([null,"","p","r","codex","n","https://b","m",""])",
       "invalid length 9, expected struct LocalProvider with 10 elements"},
  };
  for (const Case& c : cases)
    EXPECT_EQ(read_back<settings::LocalProvider>(c.text), c.expected) << c.text;
}

TEST(PlatformBindingTest, StrictMembers) {
  struct Case {
    std::string extra;
    const char* expected;  // "ok" or the reader's message
  };
  const Case cases[] = {
      {R"("key_id":42)", "ok"},
      {R"("key_id":9223372036854775807)", "ok"},
      {R"("key_id":"42")", "invalid type: string \"42\", expected i64"},
      {R"("key_id":42.0)", "invalid type: floating point `42.0`, expected i64"},
      {R"("key_id":4.2e1)", "invalid type: floating point `42.0`, expected i64"},
      {R"("key_id":9223372036854775808)",
       "invalid value: integer `9223372036854775808`, expected i64"},
      {R"("key_id":1,"models":null)", "invalid type: null, expected a sequence"},
      {R"("key_id":1,"models":["a",1])", "invalid type: integer `1`, expected a string"},
      {R"("key_id":1,"advanced":null)", "invalid type: null, expected struct ProviderAdvanced"},
  };
  for (const Case& c : cases) {
    auto r = json::read_text<settings::PlatformBinding>(binding(c.extra));
    EXPECT_EQ(r.ok() ? "ok" : r.error().message(), c.expected) << c.extra;
  }
  EXPECT_EQ(read_back<settings::PlatformBinding>(
                R"({"key_id":1,"issuer":"i","subject":"s","line_id":"l","models":[]})"),
            "missing field `website`");
}

TEST(ProviderAdvancedTest, OptionalMembers) {
  struct Case {
    const char* text;
    const char* expected;  // "ok" or the reader's message
  };
  const Case cases[] = {
      {R"({"model_context_window":null,"sandbox_mode":null})", "ok"},
      {R"({"Reasoning_Effort":"high","x":[1,{}]})", "ok"},  // case matters; unknown skipped
      {R"({"model_context_window":9223372036854775807})", "ok"},
      {R"({"model_context_window":-5})", "ok"},  // the record keeps it; the service refuses it
      {R"({"model_context_window":9223372036854775808})",
       "invalid value: integer `9223372036854775808`, expected i64"},
      {R"({"model_context_window":"1000"})", "invalid type: string \"1000\", expected i64"},
      {R"({"model_context_window":1.5})", "invalid type: floating point `1.5`, expected i64"},
      {R"({"model_context_window":1e3})", "invalid type: floating point `1000.0`, expected i64"},
      {R"({"review_model":"a","review_model":"b"})", "duplicate field `review_model`"},
      {R"([null,null])", "invalid type: sequence, expected struct ProviderAdvanced"},
  };
  for (const Case& c : cases) {
    auto r = json::read_text<settings::ProviderAdvanced>(c.text);
    EXPECT_EQ(r.ok() ? "ok" : r.error().message(), c.expected) << c.text;
  }
  auto empty_effort = json::read_text<settings::ProviderAdvanced>(R"({"reasoning_effort":""})");
  ASSERT_TRUE(empty_effort.ok());
  EXPECT_EQ(empty_effort->reasoning_effort, std::optional<std::string>(""));
  EXPECT_EQ(*json::read_text<settings::ProviderAdvanced>(R"({"Reasoning_Effort":"high"})"),
            settings::ProviderAdvanced{});
}

TEST(ConnectionModeTest, DefaultsAndPickerValues) {
  const std::string minimal = R"("mode":"direct","default_provider":"p","members":["p"])";
  const std::string written =
      R"({"mode":"direct","default_provider":"p","members":["p"],"fingerprint":"",)"
      R"("member_revisions":{},"proxy_fingerprint":"","backup_id":"","catalog_before":null,)"
      R"("claude_picker_before":null})";
  EXPECT_EQ(read_back<settings::ConnectionMode>("{" + minimal + "}"), "ok: " + written);
  EXPECT_EQ(read_back<settings::ConnectionMode>("{" + minimal + R"(,"claude_picker_before":null})"),
            "ok: " + written);
  EXPECT_EQ(read_back<settings::ConnectionMode>(R"({"mode":"direct","default_provider":"p"})"),
            "missing field `members`");
  EXPECT_EQ(read_back<settings::ConnectionMode>("{" + minimal + R"(,"fingerprint":null})"),
            "invalid type: null, expected a string");
  // Values captured from a client's file come back unchanged, whatever they are.
  for (const char* picker : {R"({"a":[true,null],"b":1})", "[1,2.5]", "-3", "false", "\"x\""}) {
    auto r = json::read_text<settings::ConnectionMode>(
        "{" + minimal + R"(,"claude_picker_before":)" + picker + "}");
    ASSERT_TRUE(r.ok()) << picker;
    EXPECT_EQ(json::to_compact(*r->claude_picker_before).value(), picker);
  }
  // Only the member order of a captured object is not kept: equal content
  // gives equal modes and equal compact text, wherever it was read from.
  auto captured = json::read_text<settings::ConnectionMode>(
      "{" + minimal + R"(,"claude_picker_before":{"z":{"y":1,"x":2},"a":0}})");
  auto sorted = json::read_text<settings::ConnectionMode>(
      "{" + minimal + R"(,"claude_picker_before":{"a":0,"z":{"x":2,"y":1}}})");
  EXPECT_EQ(*captured, *sorted);
  EXPECT_EQ(compact(*captured), compact(*sorted));
  // "stack", an unchecked backup id and a repeated revision key all read.
  auto stack = json::read_text<settings::ConnectionMode>(
      R"({"mode":"stack","default_provider":"p","members":["p"],"backup_id":"abc",)"
      R"("member_revisions":{"p":"1","p":"2"}})");
  ASSERT_TRUE(stack.ok());
  EXPECT_EQ(stack->mode, "stack");
  EXPECT_EQ(stack->member_revisions.at("p"), "2");
}

TEST(ProviderGatewayTest, AllFourRequired) {
  EXPECT_EQ(read_back<settings::ProviderGateway>(
                R"({"id":"g","revision":"r","name":"n","profiles":{},"x":1})"),
            R"(ok: {"id":"g","revision":"r","name":"n","profiles":{}})");
  EXPECT_EQ(read_back<settings::ProviderGateway>(R"({"id":"g","revision":"r","name":"n"})"),
            "missing field `profiles`");
  EXPECT_EQ(read_back<settings::ProviderGateway>(
                R"({"id":"g","revision":"r","name":null,"profiles":{}})"),
            "invalid type: null, expected a string");
  EXPECT_EQ(read_back<settings::ProviderGateway>(
                R"({"id":"g","revision":"r","name":"n","profiles":{"b":"1","a":"2","b":"3"}})"),
            R"(ok: {"id":"g","revision":"r","name":"n","profiles":{"a":"2","b":"3"}})");
}

TEST(ProviderMapsTest, LaterEntryWinsAndKeysStayAsWritten) {
  using Map = std::map<std::string, settings::LocalProvider>;
  const std::string text = R"({"b":)" + provider("") + R"(,"a":)" + provider("") + R"(,"b":)" +
                           provider(R"("api_format":"anthropic")") + "}";
  auto map = json::read_text<Map>(text);
  ASSERT_TRUE(map.ok()) << map.error().message();
  ASSERT_EQ(map->size(), 2u);
  EXPECT_EQ(map->at("b").api_format, "anthropic");
  EXPECT_EQ(map->at("a").id, "p");  // the key is not compared with the record's id
  const std::string written = json::to_compact(json::write(*map)).value();
  EXPECT_LT(written.find("\"a\":"), written.find("\"b\":"));
}

}  // namespace
