// An Anthropic Messages request's text written straight into the Chat
// Completions text must be, byte for byte, what converting its values gives;
// whatever it does not take it leaves to that conversion, never guessing.
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "app/local_proxy/convert.h"
#include "app/local_proxy/json_ops.h"
#include "convert_support.h"

namespace kovra_test::local_proxy {
namespace {

namespace convert = kovra_app::local_proxy::convert;
namespace json_ops = kovra_app::local_proxy::json_ops;

// What the proxy sends when it converts the body's values: the text, or
// "refused" / "not an object".
std::string through_values(const std::string& text, std::string_view model) {
  // The reference path. It reads the text into values, converts those and writes them out again,
  // so its result owes nothing to request_text. check runs it for every row it reaches, also for
  // texts that request_text is expected to leave alone.
  convert::Json body = json_ops::parse(text);
  // The words returned here and below are not JSON, so they cannot equal a text that request_text
  // wrote. If that function took a body whose values are refused, the comparison in check would
  // fail and print the word as the reason.
  if (!body.is_object()) return "not an object";
  // The body is moved in and must not be read after this call. That is why the test for an object
  // stands before it.
  auto converted = convert::request(convert::kAnthropic, convert::kOpenaiChat, std::move(body), model);
  if (!converted.ok()) return "refused";
  // Conversion and writing can each fail on their own: values may convert and still not be
  // writable as text. The separate word tells the two apart in a failure message.
  auto written = json_ops::compact(*converted);
  return written.ok() ? *written : "unwritable";
}

// Runs each row down both paths. A row carries a name for the trace, the request text and taken,
// which says whether request_text is expected to give a result at all. The expected output is
// never spelled out in the tables: it is whatever through_values gives, so a row only has to state
// its input.
void check(const std::vector<TextRow>& rows) {
  for (const TextRow& row : rows) {
    SCOPED_TRACE(row.name);
    // Both paths get the same model name, so a difference between their results comes from the way
    // the body was handled and not from the arguments.
    const std::optional<std::string> fast =
        convert::request_text(convert::kAnthropic, convert::kOpenaiChat, row.text, "claude-x");
    const std::string reference = through_values(row.text, "claude-x");
    // A wrong taken ends check at once, so the rows after it do not run. The message shows the
    // text that was written although none was expected, or, if nothing was written, what the
    // values give.
    ASSERT_EQ(fast.has_value(), row.taken) << (fast ? *fast : reference);
    // Compared only when there is a fast text. For a row with taken false the reference serves
    // just the message above, and the row passes whether the values convert or are refused.
    if (fast) EXPECT_EQ(*fast, reference);
    // A text the body reader has checked whole is written the same without
    // its long strings checked again.
    if (json_ops::ObjectText::read(row.text)) {
      // Two optionals are compared, so this covers rows that are not taken as well: if fast is
      // empty, the call with the extra true must come back empty too. Skipping the repeated check
      // may change neither the bytes nor the decision to take a text.
      EXPECT_EQ(convert::request_text(convert::kAnthropic, convert::kOpenaiChat, row.text, "claude-x", true), fast);
    }
  }
}

// Every row here must be taken. Several guard a limit from its near side, with a counterpart in
// the next test: 18446744073709551615 is 2^64 - 1, the largest unsigned 64-bit number, and is
// taken, while a 30-digit integer is left. A tool_use without input is taken, one without id is
// left. An empty content list is taken, a null content is left.
TEST(ConvertRequestText, WritesWhatTheValuesGiveForEveryShapeACodingToolSends) {
  check({
      {"text turns, system after the messages", R"({"model":"x","max_tokens":16,"stream":true,
        "messages":[{"role":"user","content":"hi"},{"role":"assistant","content":"hello"}],"system":"be brief"})",
       true},
      {"system before the messages", R"({"system":"s","messages":[{"role":"user","content":"q"}]})", true},
      {"system alone, no messages", R"({"messages":[],"system":"s"})", true},
      {"system as one block", R"({"messages":[{"role":"user","content":"q"}],
        "system":[{"type":"text","text":"one","cache_control":{"type":"ephemeral"}}]})",
       true},
      {"system as blocks joined", R"({"system":[{"type":"text","text":"a\n"},{"type":"text","text":"b"}],
        "messages":[{"role":"user","content":"q"}]})",
       true},
      {"empty system", R"({"system":"","messages":[]})", true},
      {"no system blocks", R"({"system":[],"messages":[]})", true},
      {"system blocks of every text type, escaped", R"({"system":[{"text":"caf\u00e9 ","type":"input_text"},
        {"type":"output_text","text":"\"q\"\n"},{"type":"text","text":"\ud83d\ude00"}],"messages":[]})",
       true},
      {"text and image blocks", R"({"messages":[{"role":"user","content":[{"type":"text","text":"see"},
        {"type":"image","source":{"type":"base64","media_type":"image/png","data":"QUJD"}},
        {"type":"text","text":"this","cache_control":{"type":"ephemeral"}}]}]})",
       true},
      {"tool use and results", R"({"messages":[
        {"role":"user","content":"list"},
        {"role":"assistant","content":[{"type":"text","text":"ok"},
          {"type":"tool_use","id":"toolu_1","name":"ls","input":{"path":"/tmp","deep":[1,{"a":null}]}},
          {"type":"tool_use","id":"toolu_2","name":"pwd"}]},
        {"role":"user","content":[{"type":"tool_result","tool_use_id":"toolu_1","content":"a\nb"},
          {"type":"tool_result","tool_use_id":"toolu_2","content":[{"type":"text","text":"/"},{"type":"text","text":"x"}]},
          {"type":"text","text":"thanks"}]}]})",
       true},
      {"tool results only", R"({"messages":[{"role":"user","content":"a"},{"role":"user","content":[
        {"type":"tool_result","tool_use_id":"t","content":[{"type":"text","text":"r"}]}]}]})",
       true},
      {"tool use only", R"({"messages":[{"role":"assistant","content":[{"type":"tool_use","id":"t","name":"f","input":{}}]}]})",
       true},
      {"empty content gives no message", R"({"messages":[{"role":"user","content":[]},{"role":"user","content":"x"}]})",
       true},
      {"shared members, numbers as the values give them", R"({"messages":[],"temperature":1E0,"top_p":5e-1,
        "metadata":{"user_id":"u","n":-0,"big":18446744073709551615,"f":1.50},"stop":["\n\nHuman:"],
        "stop_sequences":["x"],"parallel_tool_calls":false,"max_tokens":100,"max_output_tokens":7})",
       true},
      {"null limit kept", R"({"messages":[],"max_tokens":null})", true},
      {"tools and choices", R"({"messages":[],"tools":[{"name":"f","input_schema":{"type":"object","properties":{}}},
        {"name":"g","description":"d"}],"tool_choice":{"type":"tool","name":"f"}})",
       true},
      {"choice any", R"({"messages":[],"tool_choice":{"type":"any"}})", true},
      {"thinking disabled", R"({"messages":[],"thinking":{"type":"disabled"}})", true},
      {"escapes the writer keeps", R"({"messages":[{"role":"user","content":"q\"uo\\te\ttab\r\n\b\f"}]})", true},
      {"escapes the writer writes otherwise",
       R"({"messages":[{"role":"us\u0065r","content":"\u00e9\ud83d\ude00 \/ \u0000\u001f\u007f\u0022\u005c"}],
        "system":"\u4e2d\u6587"})",
       true},
      {"control characters in the writer's form and in others",
       // Each escape in a text of its own: one the writer would write
       // otherwise makes the whole text written anew.
       R"({"messages":[{"role":"user","content":"\u001b[31mred\u001b[0m \u0001"},{"role":"user","content":"\u001B"},
        {"role":"user","content":"\u000a"},{"role":"user","content":"\u000D"},{"role":"user","content":"\u0009"},
        {"role":"user","content":"\u00E9"},{"role":"user","content":"\u0020"},{"role":"user","content":"\/"},
        {"role":"assistant","content":[{"type":"text","text":"a\u001fb\u0008"}]}]})",
       true},
      {"text beyond ASCII as it stands", "{\"messages\":[{\"role\":\"user\",\"content\":\"\xe4\xb8\xad \xf0\x9f\x98\x80 \x7f\"}]}",
       true},
      {"escaped keys", R"({"mess\u0061ges":[{"role":"user","c\u006fntent":[{"typ\u0065":"text","text":"x"}]}]})", true},
      {"spaces everywhere", " \n{ \"messages\" : [ { \"role\" : \"user\" , \"content\" : [ { \"type\" : \"text\" , "
                            "\"text\" : \"x\" } ] } ] , \"system\" :\t\"s\" }\r\n",
       true},
      {"members nobody reads repeated", R"({"stream":true,"stream":false,"messages":[{"role":"user","content":[
        {"type":"text","text":"x","cache_control":{},"cache_control":{"type":"ephemeral"}}]}]})",
       true},
      {"tool input with a repeated key", R"({"messages":[{"role":"assistant","content":[
        {"type":"tool_use","id":"t","name":"f","input":{"a":1,"b":2,"a":3}}]}]})",
       true},
      {"other members of a message passed over", R"({"messages":[{"content":"x","id":"m1","role":"user"}]})", true},
      {"image data url of any media type", R"({"messages":[{"role":"user","content":[
        {"type":"image","source":{"data":"AA==","media_type":"image/x-new","type":"base64"}}]}]})",
       true},
  });
}

// No row here may be taken. An empty result is not an error: it only says that the caller has to
// go through the values, which then decide whether the request converts or is refused. The rows
// therefore mix broken JSON with well-formed requests.
TEST(ConvertRequestText, LeavesToTheValuesWhatItDoesNotTake) {
  check({
      {"messages twice", R"({"messages":[{"role":"user","content":"a"}],"messages":[]})", false},
      {"role twice", R"({"messages":[{"role":"user","role":"assistant","content":"a"}]})", false},
      {"block type twice", R"({"messages":[{"role":"user","content":[{"type":"image","type":"text","text":"x"}]}]})",
       false},
      {"system twice", R"({"system":"a","messages":[],"system":"b"})", false},
      {"an integer beyond 64 bits", R"({"messages":[],"metadata":{"n":123456789012345678901234567890}})", false},
      {"a byte order mark", "\xef\xbb\xbf{\"messages\":[]}", false},
      {"not an object", R"([{"messages":[]}])", false},
      {"not JSON", R"({"messages":[],})", false},
      {"trailing text", R"({"messages":[]} x)", false},
      {"text not UTF-8", "{\"messages\":[{\"role\":\"user\",\"content\":\"\xc3\x28\"}]}", false},
      {"lone surrogate", R"({"messages":[{"role":"user","content":"\ud800"}]})", false},
      {"no messages", R"({"system":"s"})", false},
      {"thinking enabled", R"({"messages":[],"thinking":{"type":"enabled","budget_tokens":1024}})", false},
      {"thinking null", R"({"thinking":null,"messages":[]})", false},
      {"system null", R"({"system":null,"messages":[]})", false},
      {"system image block", R"({"system":[{"type":"image"}],"messages":[]})", false},
      {"system block type twice", R"({"system":[{"type":"image","type":"text","text":"x"}],"messages":[]})", false},
      {"system block text not a string", R"({"system":[{"type":"text","text":1}],"messages":[]})", false},
      {"system block not an object", R"({"system":["x"],"messages":[]})", false},
      {"content null", R"({"messages":[{"role":"user","content":null}]})", false},
      {"content missing", R"({"messages":[{"role":"user"}]})", false},
      {"role missing", R"({"messages":[{"content":"x"}]})", false},
      {"message not an object", R"({"messages":["x"]})", false},
      {"block not an object", R"({"messages":[{"role":"user","content":["x"]}]})", false},
      {"thinking block", R"({"messages":[{"role":"assistant","content":[{"type":"thinking","thinking":"t"}]}]})",
       false},
      {"text block without text", R"({"messages":[{"role":"user","content":[{"type":"text"}]}]})", false},
      {"remote image", R"({"messages":[{"role":"user","content":[{"type":"image","source":{"type":"url","url":"u"}}]}]})",
       false},
      {"tool use without id", R"({"messages":[{"role":"assistant","content":[{"type":"tool_use","name":"f"}]}]})",
       false},
      {"tool result without content", R"({"messages":[{"role":"user","content":[{"type":"tool_result","tool_use_id":"t"}]}]})",
       false},
      {"tool result image", R"({"messages":[{"role":"user","content":[{"type":"tool_result","tool_use_id":"t",
        "content":[{"type":"image","source":{}}]}]}]})",
       false},
      {"response format", R"({"messages":[],"response_format":{"type":"json_object"}})", false},
      {"text member", R"({"messages":[],"text":{}})", false},
      {"typed tool", R"({"messages":[],"tools":[{"type":"web_search_20250305","name":"w"}]})", false},
      {"choice of an unknown type", R"({"messages":[],"tool_choice":{"type":"x"}})", false},
  });
}

// The same conversation the bench sends: a long system prompt, then turns of
// prose and code with quotes, tabs, line ends and text beyond ASCII.
TEST(ConvertRequestText, WritesALongConversationAsTheValuesDo) {
  // The literal stops inside the open messages list. The loop adds the turns, and the closing
  // bracket and brace follow after it.
  std::string text = R"({"model":"x","max_tokens":16,"system":"You are a careful assistant.","messages":[)";
  for (int i = 0; i < 200; ++i) {
    // The comma goes before each turn but the first. One after the last turn would make the text
    // invalid JSON, and the row would no longer be taken.
    if (i > 0) text += ',';
    // Even turns are the user's and odd ones the assistant's, so turn 0 opens with the user and
    // turn 199 ends with the assistant. The content string is left open here.
    text += i % 2 == 0 ? R"({"role":"user","content":")" : R"({"role":"assistant","content":")";
    text += "Turn " + std::to_string(i) +
            R"(: \"quoted\"\tcode {\n  return a[i] \\ b;\n}\n)"
            "\xe6\x96\x87\xe5\xad\x97 \\u00e9 ";
    text += "\"}";
  }
  text += "]}";
  // Going through check also runs the long text with the extra true, provided ObjectText reads it.
  check({{"two hundred turns", text, true}});
}

TEST(ConvertRequestText, OnlyAnthropicMessagesToChatCompletions) {
  // One plain user turn, a shape the tables above show being taken. An empty result below can
  // therefore come only from the pair of formats.
  const std::string text = R"({"messages":[{"role":"user","content":"x"}]})";
  // The pairs change one side at a time: first the Anthropic client with other upstreams, then
  // other clients with the Chat Completions upstream. Chat to Chat is among them, so equal formats
  // are not taken either.
  for (const auto& [client, upstream] :
       std::vector<std::pair<std::string_view, std::string_view>>{{convert::kAnthropic, convert::kOpenaiResponses},
                                                                  {convert::kAnthropic, convert::kGeminiNative},
                                                                  {convert::kOpenaiChat, convert::kOpenaiChat},
                                                                  {convert::kOpenaiResponses, convert::kOpenaiChat}}) {
    EXPECT_FALSE(convert::request_text(client, upstream, text, "m").has_value()) << client << " " << upstream;
  }
}

TEST(ConvertRequestText, AModelThatCannotBeWrittenIsLeftToTheValues) {
  // The byte 0xFF occurs nowhere in valid UTF-8, so this model name cannot become a JSON string.
  // The body itself is harmless, an empty messages list as in rows that are taken, which leaves
  // the model as the reason for the empty result.
  EXPECT_FALSE(convert::request_text(convert::kAnthropic, convert::kOpenaiChat, R"({"messages":[]})", "\xff")
                   .has_value());
}

}  // namespace
}  // namespace kovra_test::local_proxy
