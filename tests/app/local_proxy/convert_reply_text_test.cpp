// A Chat Completions reply's text written straight into the Anthropic
// Messages reply must be, byte for byte, what converting its values gives
// (with the usage the proxy adds from the tap's reading); whatever it does
// not take it leaves to that conversion, never guessing.
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "app/local_proxy/convert.h"
#include "app/local_proxy/json_ops.h"
#include "app/local_proxy/proxy.h"
#include "convert_support.h"

namespace kovra_test::local_proxy::reply_text {
namespace {

namespace convert = kovra_app::local_proxy::convert;
namespace json_ops = kovra_app::local_proxy::json_ops;
namespace lp = kovra_app::local_proxy;

// What the proxy answers when it converts the reply's values: the text, or
// why there is none.
std::string through_values(const std::string& text) {
  // A text that does not parse comes back as a discarded value instead of an exception, so the
  // check that follows must run before anything reads a member.
  convert::Json reply = json_ops::parse(text);
  // None of the three fixed answers here can equal a written reply, so a row marked as taken whose
  // values cannot be converted fails at the comparison in check.
  if (reply.is_discarded()) return "not JSON";
  // The usage has to be read before the conversion, because the next statement moves the reply
  // away.
  const auto usage = lp::reply_usage(reply, convert::kOpenaiChat);
  auto converted =
      convert::response(convert::kAnthropic, convert::kOpenaiChat, std::move(reply), "claude-x");
  if (!converted.ok()) return "refused";
  // contains comes first because subscripting a missing key on a mutable value would insert it,
  // and the object test keeps the assignment off other kinds of value, where subscripting by name
  // can throw.
  if (usage && converted->contains("usage") && (*converted)["usage"].is_object()) {
    (*converted)["usage"]["cache_creation"] =
        convert::Json{{"ephemeral_1h_input_tokens", usage->cache_write_1h_tokens}};
  }
  auto written = json_ops::compact(*converted);
  return written.ok() ? normalise(*written) : "unwritable";
}

// Runs both routes for each row and compares them. The ASSERT inside returns from this function,
// so a row with the wrong taken flag ends the table there, while a failed EXPECT lets the later
// rows run.
void check(const std::vector<TextRow>& rows) {
  for (const TextRow& row : rows) {
    SCOPED_TRACE(row.name);
    // Counted per row, since the limit on calls applies to one conversion.
    int asked = 0;
    const auto fast = convert::response_text(convert::kAnthropic, convert::kOpenaiChat, row.text,
                                             "claude-x", [&]() -> std::optional<std::uint32_t> {
                                               ++asked;
                                               // This side reads the usage from the raw text, while
                                               // through_values reads it from the parsed document,
                                               // so the two readers must agree for the row to pass.
                                               const auto usage = lp::reply_text_usage(row.text, convert::kOpenaiChat);
                                               // An empty answer means no one-hour count could be
                                               // read. The text must then match a reference in
                                               // which through_values added no cache_creation
                                               // either.
                                               if (!usage) return std::nullopt;
                                               return usage->cache_write_1h_tokens;
                                             });
    // Worked out for rows that are not taken as well, where it serves as the failure message if
    // the text route unexpectedly declines.
    const std::string reference = through_values(row.text);
    ASSERT_EQ(fast.has_value(), row.taken) << (fast ? *fast : reference);
    if (!fast) continue;
    // The reference was normalised when it was built, so the written text needs the same treatment
    // before the two can be compared.
    EXPECT_EQ(normalise(*fast), reference);
    // Zero calls are allowed as well, so a reply without usage need not ask at all.
    EXPECT_LE(asked, 1);
    // The id is the Anthropic form the values give it.
    EXPECT_EQ(fast->rfind(R"({"id":"msg_)", 0), 0u) << *fast;
  }
}

// The first rows must be taken, the later ones declined. Among the taken, 8 cached and 4 written
// tokens make 12 against a prompt of 10, so a plain subtraction would fall below zero. The edge
// counts are 2^64 - 1, the largest unsigned 64-bit value, and 2^32, the first that no longer fits
// 32 bits.
TEST(ConvertReplyText, WritesWhatTheValuesGiveForTheRepliesProvidersSend) {
  // The declined rows cover broken text, repeated members, wrong kinds and missing parts.
  // 18446744073709551616 is one past the largest unsigned 64-bit value, and the byte 0xff can
  // never occur in valid UTF-8, so that row is declined although the bad byte sits in a member the
  // reply does not need.
  check({
      {"text with usage",
       R"({"id":"c","object":"chat.completion","created":1,"model":"m","choices":[{"index":0,
        "message":{"role":"assistant","content":"Hi"},"finish_reason":"stop"}],"usage":{"prompt_tokens":5,
        "completion_tokens":2}})",
       true},
      {"cached and written prompt tokens, larger than the prompt",
       R"({"choices":[{"message":{"content":"x"},
        "finish_reason":"stop"}],"usage":{"prompt_tokens":10,"completion_tokens":3,"total_tokens":13,
        "prompt_tokens_details":{"cached_tokens":8,"cache_write_tokens":4,"audio_tokens":0}}})",
       true},
      {"no usage", R"({"choices":[{"message":{"content":"x"},"finish_reason":"length"}]})", true},
      {"usage without the counts the tap needs",
       R"({"choices":[{"message":{"content":"x"}}],"usage":{}})", true},
      {"usage in the Responses names", R"({"choices":[{"message":{"content":"x"}}],
        "usage":{"input_tokens":4,"output_tokens":1}})",
       true},
      {"counts at the 64-bit edge", R"({"choices":[{"message":{"content":""}}],
        "usage":{"prompt_tokens":18446744073709551615,"completion_tokens":4294967296}})",
       true},
      {"escapes of the writer and of others, text beyond ASCII",
       R"({"choices":[{"message":{"content":"a\"b\\c\n\t\u0001 caf\u00e9 \/ é \ud83d\ude00"},"finish_reason":"stop"}]})",
       true},
      {"empty and null content",
       R"({"choices":[{"message":{"content":"","tool_calls":[]},"finish_reason":"stop"}]})", true},
      {"null content", R"({"choices":[{"message":{"role":"assistant","content":null}}]})", true},
      {"content as text parts", R"({"choices":[{"message":{"content":[{"type":"text","text":"a"},
        {"type":"output_text","text":"b\n"}]}}]})",
       true},
      {"tool calls after text", R"({"choices":[{"message":{"content":"let me look","tool_calls":[
        {"id":"call_1","type":"function","function":{"name":"ls","arguments":"{\"path\":\"/tmp\",\"n\":1.50,\"deep\":[true,null]}"}},
        {"type":"function","function":{"arguments":"{}","name":"pwd"}}]},"finish_reason":"tool_calls"}],
        "usage":{"prompt_tokens":1,"completion_tokens":1}})",
       true},
      {"a call id that is not a string", R"({"choices":[{"message":{"tool_calls":[{"id":7,
        "function":{"name":"f","arguments":"[]"}}]}}]})",
       true},
      {"finish reason escaped, and of another kind", R"({"choices":[{"message":{"content":"x"},
        "finish_reason":"tool\u005fcalls"}]})",
       true},
      {"finish reason of another kind",
       R"({"choices":[{"message":{"content":"x"},"finish_reason":7}]})", true},
      {"members around in any order, with spaces",
       " {\"usage\" : {\"completion_tokens\":2 , \"prompt_tokens\":5} ,"
       " \"choices\" : [ { \"finish_reason\" : \"stop\" , \"message\" : { \"content\" : \"Hi\" } } "
       "] } ",
       true},

      // Left to the values, whatever they make of it.
      {"not JSON", R"({"choices":[{"message":{"content":"x"}}])", false},
      {"text after the reply", R"({"choices":[{"message":{"content":"x"}}]} x)", false},
      {"invalid UTF-8 in a member passed over",
       "{\"x\":\"\xff\",\"choices\":[{\"message\":{\"content\":\"x\"}}]}", false},
      {"no choices", R"({"usage":{"prompt_tokens":1,"completion_tokens":1}})", false},
      {"two choices", R"({"choices":[{"message":{"content":"a"}},{"message":{"content":"b"}}]})",
       false},
      {"no message", R"({"choices":[{"finish_reason":"stop"}]})", false},
      {"choices named twice",
       R"({"choices":[{"message":{"content":"a"}}],"choices":[{"message":{"content":"b"}}]})",
       false},
      {"content named twice", R"({"choices":[{"message":{"content":"a","content":"b"}}]})", false},
      {"a count named twice",
       R"({"choices":[{"message":{"content":"a"}}],"usage":{"prompt_tokens":1,
        "prompt_tokens":2}})",
       false},
      {"counts the hub reads as 0",
       R"({"choices":[{"message":{"content":"a"}}],"usage":{"prompt_tokens":-1,
        "completion_tokens":2.0}})",
       false},
      {"a count beyond 64 bits",
       R"({"choices":[{"message":{"content":"a"}}],"usage":{"prompt_tokens":18446744073709551616}})",
       false},
      {"usage that is not an object", R"({"choices":[{"message":{"content":"a"}}],"usage":null})",
       false},
      {"content of another kind", R"({"choices":[{"message":{"content":5}}]})", false},
      {"tool calls null", R"({"choices":[{"message":{"content":"a","tool_calls":null}}]})", false},
      {"arguments that are not JSON", R"({"choices":[{"message":{"tool_calls":[{"id":"c",
        "function":{"name":"f","arguments":"{nope"}}]}}]})",
       false},
      {"a call without a function", R"({"choices":[{"message":{"tool_calls":[{"id":"c"}]}}]})",
       false},
      {"a byte order mark", "\xef\xbb\xbf{\"choices\":[{\"message\":{\"content\":\"x\"}}]}", false},
      {"not an object", R"([{"choices":[]}])", false},
  });
}

// Each pair differs from the supported one, Anthropic client with Chat Completions upstream, on
// exactly one side, so neither side can go unchecked without a failure here.
TEST(ConvertReplyText, OnlyAChatReplyForAnAnthropicClient) {
  // The reply carries no usage, and the calls below pass a null callback along with it.
  const std::string reply = R"({"choices":[{"message":{"content":"x"}}]})";
  for (const auto& [client, upstream] : {std::pair{convert::kOpenaiResponses, convert::kOpenaiChat},
                                         std::pair{convert::kGeminiNative, convert::kOpenaiChat},
                                         std::pair{convert::kAnthropic, convert::kOpenaiResponses},
                                         std::pair{convert::kOpenaiChat, convert::kOpenaiChat}}) {
    EXPECT_FALSE(convert::response_text(client, upstream, reply, "m", nullptr))
        << client << " " << upstream;
  }
  // The same reply is accepted for the right pair, which shows that the refusals above come from
  // the formats and not from the document.
  EXPECT_TRUE(
      convert::response_text(convert::kAnthropic, convert::kOpenaiChat, reply, "m", nullptr));
  // A model that is not text is left to the values, which refuse to write it.
  EXPECT_FALSE(
      convert::response_text(convert::kAnthropic, convert::kOpenaiChat, reply, "\xff", nullptr));
}

}  // namespace
}  // namespace kovra_test::local_proxy::reply_text
