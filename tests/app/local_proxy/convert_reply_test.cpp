// Upstream replies into the hub reply, the hub reply into each client's
// reply, and the token-usage readers behind them.
#include <string>
#include <vector>

#include "app/local_proxy/convert.h"
#include "app/local_proxy/json_ops.h"
#include "app/local_proxy/usage_parser.h"
#include "convert_support.h"
#include "core/formats/json.h"

namespace kovra_test::local_proxy {
namespace {

namespace convert = kovra_app::local_proxy::convert;
using kovra_app::local_proxy::usage_parser::TokenUsage;

// Each row gives a name, an upstream format, a body and the expected hub reply; nullptr marks a
// body that must yield no reply. The refusal rows matter as much as the others: a thinking block,
// an unknown part type, a second candidate or a SAFETY stop must refuse the whole reply rather
// than drop the part the hub form cannot carry. Where the body has no id, the expected text has
// the prefix followed by ID, as in chatcmpl_ID, in place of the generated one.
TEST(ToChatResponse, UpstreamRepliesGiveTheHubReply) {
  // Counts are rebuilt for the hub. Anthropic's input excludes cached tokens, so 10 + 5 read + 2
  // written gives prompt 17, and 3 output gives total 20. Sums stop at 4294967295 instead of
  // wrapping. Gemini's completion is total less prompt, 25 - 10 = 15. The finish reason differs by
  // protocol: anthropic end_turn stays "stop" even beside a tool call, while gemini STOP with a
  // call becomes "tool_calls", and MAX_TOKENS gives "length" either way. Missing call arguments
  // become the text "null", and an empty object becomes "{}".
  std::vector<Case> cases = {
      {"unknown format", "openai", R"({})", nullptr},
      {"chat passes unchanged", "openai_chat",
       R"({"id":"x","choices":[{"message":{"content":"hi"}}],"usage":{"prompt_tokens":1},"extra":true})",
       R"({"id":"x","choices":[{"message":{"content":"hi"}}],"usage":{"prompt_tokens":1},"extra":true})"},
      {"chat two choices", "openai_chat", R"({"choices":[{},{}]})", nullptr},
      {"chat no choice", "openai_chat", R"({"choices":[]})", nullptr},

      {"anthropic text pieces joined", "anthropic",
       R"({"id":"m","model":"c","content":[{"type":"text","text":"Hel"},{"type":"text","text":"lo"}],"stop_reason":"end_turn"})",
       R"({"id":"m","object":"chat.completion","model":"c","choices":[{"index":0,"message":{"role":"assistant","content":"Hello"},"finish_reason":"stop"}]})"},
      {"anthropic tool use only", "anthropic",
       R"({"content":[{"type":"tool_use","id":"t","name":"f"},{"type":"tool_use","id":"u","name":"g","input":{"a": 1}}],"stop_reason":"tool_use"})",
       R"({"id":"chatcmpl_ID","object":"chat.completion","model":"","choices":[{"index":0,"message":{"role":"assistant","content":"","tool_calls":[{"id":"t","type":"function","function":{"name":"f","arguments":"null"}},{"id":"u","type":"function","function":{"name":"g","arguments":"{\"a\":1}"}}]},"finish_reason":"tool_calls"}]})"},
      {"anthropic tool use with end_turn stops", "anthropic",
       R"({"id":"m","content":[{"type":"tool_use","id":"t","name":"f","input":{}}],"stop_reason":"end_turn"})",
       R"({"id":"m","object":"chat.completion","model":"","choices":[{"index":0,"message":{"role":"assistant","content":"","tool_calls":[{"id":"t","type":"function","function":{"name":"f","arguments":"{}"}}]},"finish_reason":"stop"}]})"},
      {"anthropic max tokens and usage", "anthropic",
       R"({"id":7,"content":[],"stop_reason":"max_tokens","usage":{"input_tokens":10,"output_tokens":3,"cache_read_input_tokens":5,"cache_creation_input_tokens":2}})",
       R"({"id":7,"object":"chat.completion","model":"","choices":[{"index":0,"message":{"role":"assistant","content":""},"finish_reason":"length"}],"usage":{"prompt_tokens":17,"completion_tokens":3,"total_tokens":20,"prompt_tokens_details":{"cached_tokens":5,"cache_write_tokens":2}}})"},
      {"anthropic prompt saturates", "anthropic",
       R"({"id":"m","content":[],"usage":{"input_tokens":4294967295,"output_tokens":9,"cache_read_input_tokens":5}})",
       R"({"id":"m","object":"chat.completion","model":"","choices":[{"index":0,"message":{"role":"assistant","content":""},"finish_reason":"stop"}],"usage":{"prompt_tokens":4294967295,"completion_tokens":9,"total_tokens":4294967295,"prompt_tokens_details":{"cached_tokens":5,"cache_write_tokens":0}}})"},
      {"anthropic thinking block", "anthropic",
       R"({"content":[{"type":"thinking","thinking":"x"},{"type":"text","text":"y"}]})", nullptr},
      {"anthropic content missing", "anthropic", R"({"id":"m"})", nullptr},
      {"anthropic text not a string", "anthropic", R"({"content":[{"type":"text","text":1}]})", nullptr},

      {"gemini thoughts skipped, call ids", "gemini_native",
       R"({"candidates":[{"content":{"parts":[{"text":"a","thought":true},{"text":"b","thought":false},
           {"functionCall":{"id":5,"name":"f","args":{"x":[]}}},{"functionCall":{"name":"g"}}]},"finishReason":"STOP"}],
           "usageMetadata":{"promptTokenCount":10,"totalTokenCount":25,"cachedContentTokenCount":4}})",
       R"({"id":"chatcmpl_ID","object":"chat.completion","model":"","choices":[{"index":0,"message":{"role":"assistant","content":"b","tool_calls":[{"id":5,"type":"function","function":{"name":"f","arguments":"{\"x\":[]}"}},{"id":"call_ID","type":"function","function":{"name":"g","arguments":"null"}}]},"finish_reason":"tool_calls"}],"usage":{"prompt_tokens":10,"completion_tokens":15,"total_tokens":25,"prompt_tokens_details":{"cached_tokens":4,"cache_write_tokens":0}}})"},
      {"gemini max tokens with a call", "gemini_native",
       R"({"candidates":[{"content":{"parts":[{"functionCall":{"id":"c","name":"f"}}]},"finishReason":"MAX_TOKENS"}]})",
       R"({"id":"chatcmpl_ID","object":"chat.completion","model":"","choices":[{"index":0,"message":{"role":"assistant","content":"","tool_calls":[{"id":"c","type":"function","function":{"name":"f","arguments":"null"}}]},"finish_reason":"length"}]})"},
      {"gemini safety stop", "gemini_native",
       R"({"candidates":[{"content":{"parts":[{"text":"x"}]},"finishReason":"SAFETY"}]})", nullptr},
      {"gemini no finish reason", "gemini_native", R"({"candidates":[{"content":{"parts":[{"text":"x"}]}}]})",
       nullptr},
      {"gemini signature beside text", "gemini_native",
       R"({"candidates":[{"content":{"parts":[{"text":"x","thoughtSignature":"s"}]},"finishReason":"STOP"}]})",
       nullptr},
      {"gemini two candidates", "gemini_native",
       R"({"candidates":[{"content":{"parts":[]},"finishReason":"STOP"},{"content":{"parts":[]},"finishReason":"STOP"}]})",
       nullptr},
      {"gemini no candidate", "gemini_native", R"({"candidates":[]})", nullptr},
      {"gemini candidate without content", "gemini_native", R"({"candidates":[{"finishReason":"STOP"}]})",
       nullptr},
      {"gemini executable code", "gemini_native",
       R"({"candidates":[{"content":{"parts":[{"executableCode":{}}]},"finishReason":"STOP"}]})", nullptr},

      {"responses reasoning only", "openai_responses",
       R"({"id":"r","model":"g","status":"completed","output":[{"type":"reasoning","summary":[]}]})",
       R"({"id":"r","object":"chat.completion","model":"g","choices":[{"index":0,"message":{"role":"assistant","content":""},"finish_reason":"stop"}]})"},
      {"responses text and refusal joined", "openai_responses",
       R"({"id":"r","output":[{"type":"message","content":[{"type":"output_text","text":"A"},{"type":"refusal","refusal":"B"}]}],
           "usage":{"input_tokens":7,"output_tokens":3}})",
       R"({"id":"r","object":"chat.completion","model":"","choices":[{"index":0,"message":{"role":"assistant","content":"AB"},"finish_reason":"stop"}],"usage":{"prompt_tokens":7,"completion_tokens":3,"total_tokens":10,"prompt_tokens_details":{"cached_tokens":0,"cache_write_tokens":0}}})"},
      {"responses incomplete with a call, chat-style usage", "openai_responses",
       R"({"id":"r","status":"incomplete","output":[{"type":"function_call","call_id":"c","name":"f","arguments":"{oops"}],
           "usage":{"prompt_tokens":2,"completion_tokens":1,"prompt_tokens_details":{"cached_tokens":1}}})",
       R"({"id":"r","object":"chat.completion","model":"","choices":[{"index":0,"message":{"role":"assistant","content":"","tool_calls":[{"id":"c","type":"function","function":{"name":"f","arguments":"{oops"}}]},"finish_reason":"length"}],"usage":{"prompt_tokens":2,"completion_tokens":1,"total_tokens":3,"prompt_tokens_details":{"cached_tokens":1,"cache_write_tokens":0}}})"},
      {"responses web search call", "openai_responses", R"({"output":[{"type":"web_search_call"}]})", nullptr},
      {"responses audio part", "openai_responses",
       R"({"output":[{"type":"message","content":[{"type":"output_audio"}]}]})", nullptr},
      {"responses output missing", "openai_responses", R"({"status":"completed"})", nullptr},
      {"responses call id not a string", "openai_responses",
       R"({"output":[{"type":"function_call","call_id":1,"name":"f","arguments":"{}"}]})", nullptr},
  };
  // The body is moved in, which lets a chat reply go through with members the converter has no use
  // for, such as "extra", still in place.
  run(cases, [](const char* format, Json body) { return convert::to_chat_response(format, std::move(body)); });
}

// The opposite direction: one hub reply is written out in each client's protocol, with "M" as the
// model name the client is to see. A hub reply that cannot be expressed faithfully gives nothing:
// no choices, content that is not text, a call without a name, or tool_calls present but null.
TEST(FromChatResponse, HubRepliesGiveEachClientsReply) {
  // The stated total of 1 disagrees with 100 + 20, so the rows show which number is used: gemini
  // and responses clients get 120, added up afresh, while a chat client gets the hub's own 1
  // untouched. Anthropic's input is the prompt without its cached parts, 100 - 30 - 10 = 60.
  const char* text_hub =
      R"({"id":"h","choices":[{"message":{"content":"Hi"},"finish_reason":"stop"}],"usage":{"prompt_tokens":100,"completion_tokens":20,"total_tokens":1,"prompt_tokens_details":{"cached_tokens":30,"cache_write_tokens":10}}})";
  // This call has no id and the reply has no usage. The id comes out as null rather than being
  // made up, and the usage member is left out rather than filled with zeros. The arguments are
  // JSON inside a string: anthropic and gemini clients get them parsed into an object, a responses
  // client gets the string itself.
  const char* call_hub =
      R"({"choices":[{"message":{"content":"","tool_calls":[{"function":{"name":"f","arguments":"{\"q\":1}"}}]},"finish_reason":"length"}]})";
  // Edge rows to keep in mind: prompt 5 with 30 cached and 10 written would give -35, so anthropic
  // input is held at 0 while the cache counts stay 30 and 10. Arguments must parse as JSON even
  // for the responses client, which receives them as plain text, so both a cut-off object and an
  // empty string are refused. A choice without a message is accepted and gives empty content.
  std::vector<Case> cases = {
      {"anthropic text", "anthropic", text_hub,
       R"({"id":"msg_ID","type":"message","role":"assistant","model":"M","content":[{"type":"text","text":"Hi"}],"stop_reason":"end_turn","stop_sequence":null,"usage":{"input_tokens":60,"output_tokens":20,"cache_read_input_tokens":30,"cache_creation_input_tokens":10}})"},
      {"gemini text", "gemini_native", text_hub,
       R"({"candidates":[{"content":{"role":"model","parts":[{"text":"Hi"}]},"finishReason":"STOP","index":0}],"usageMetadata":{"promptTokenCount":100,"candidatesTokenCount":20,"totalTokenCount":120,"cachedContentTokenCount":30},"modelVersion":"M"})"},
      {"responses text", "openai_responses", text_hub,
       R"({"id":"resp_ID","object":"response","created_at":0,"status":"completed","model":"M","output":[{"id":"msg_ID","type":"message","role":"assistant","status":"completed","content":[{"type":"output_text","text":"Hi","annotations":[]}]}],"usage":{"input_tokens":100,"output_tokens":20,"total_tokens":120,"input_tokens_details":{"cached_tokens":30,"cache_write_tokens":10}},"error":null,"incomplete_details":null})"},
      {"chat gets the hub with the route model", "openai_chat", text_hub,
       R"({"id":"h","choices":[{"message":{"content":"Hi"},"finish_reason":"stop"}],"usage":{"prompt_tokens":100,"completion_tokens":20,"total_tokens":1,"prompt_tokens_details":{"cached_tokens":30,"cache_write_tokens":10}},"model":"M"})"},
      {"anthropic call without id, length, no usage", "anthropic", call_hub,
       R"({"id":"msg_ID","type":"message","role":"assistant","model":"M","content":[{"type":"tool_use","id":null,"name":"f","input":{"q":1}}],"stop_reason":"max_tokens","stop_sequence":null})"},
      {"gemini call, no usage", "gemini_native", call_hub,
       R"({"candidates":[{"content":{"role":"model","parts":[{"functionCall":{"id":null,"name":"f","args":{"q":1}}}]},"finishReason":"MAX_TOKENS","index":0}],"modelVersion":"M"})"},
      {"responses call, incomplete, no usage", "openai_responses", call_hub,
       R"({"id":"resp_ID","object":"response","created_at":0,"status":"incomplete","model":"M","output":[{"id":"fc_ID","type":"function_call","call_id":null,"name":"f","arguments":"{\"q\":1}","status":"completed"}],"incomplete_details":{"reason":"max_output_tokens"},"error":null})"},
      {"tool_calls finish", "gemini_native",
       R"({"choices":[{"message":{"content":[{"type":"text","text":"a"},{"type":"output_text","text":"b"}]},"finish_reason":"tool_calls"}]})",
       R"({"candidates":[{"content":{"role":"model","parts":[{"text":"ab"}]},"finishReason":"STOP","index":0}],"modelVersion":"M"})"},
      {"anthropic input never negative, zero usage kept", "anthropic",
       R"({"choices":[{"finish_reason":"tool_calls"}],"usage":{"prompt_tokens":5,"prompt_tokens_details":{"cached_tokens":30,"cache_write_tokens":10}}})",
       R"({"id":"msg_ID","type":"message","role":"assistant","model":"M","content":[],"stop_reason":"tool_use","stop_sequence":null,"usage":{"input_tokens":0,"output_tokens":0,"cache_read_input_tokens":30,"cache_creation_input_tokens":10}})"},
      {"arguments not json", "openai_responses",
       R"({"choices":[{"message":{"tool_calls":[{"id":"a","function":{"name":"f","arguments":"{\"q\":"}}]}}]})", nullptr},
      {"arguments not json, anthropic", "anthropic",
       R"({"choices":[{"message":{"tool_calls":[{"id":"a","function":{"name":"f","arguments":""}}]}}]})", nullptr},
      {"tool_calls null", "anthropic", R"({"choices":[{"message":{"content":"x","tool_calls":null}}]})", nullptr},
      {"name missing", "gemini_native", R"({"choices":[{"message":{"tool_calls":[{"function":{"arguments":"{}"}}]}}]})",
       nullptr},
      {"no choices", "anthropic", R"({"choices":[]})", nullptr},
      {"choices missing", "openai_responses", R"({})", nullptr},
      {"content not text", "anthropic", R"({"choices":[{"message":{"content":5}}]})", nullptr},
      {"unknown client", "openai", R"({"choices":[{}]})", nullptr},
  };
  // The last argument replaces or supplies the model name: it appears as "model" for anthropic,
  // responses and chat clients and as "modelVersion" for gemini.
  run(cases, [](const char* format, Json hub) { return convert::from_chat_response(format, std::move(hub), "M"); });
}

// The table above expects the fixed forms resp_ID and msg_ID, so it says nothing about two replies
// differing. Here the same hub reply is converted twice and the results are compared with each
// other.
TEST(FromChatResponse, ResponsesIdentifiersNeverRepeat) {
  const Json hub = j(R"({"choices":[{"message":{"content":"x"}}]})");
  auto a = convert::from_chat_response("openai_responses", hub, "M");
  auto b = convert::from_chat_response("openai_responses", hub, "M");
  // Both results are checked before they are dereferenced below; ASSERT leaves the test at once if
  // either conversion gave nothing.
  ASSERT_TRUE(a.ok() && b.ok());
  EXPECT_NE((*a)["id"], (*b)["id"]);
  // The message inside the output has an id of its own, which must be fresh for each reply just
  // like the outer one.
  EXPECT_NE((*a)["output"][0]["id"], (*b)["output"][0]["id"]);
}

// Each reader takes one protocol's reply and gives either a full set of counts or nothing. The two
// main counts decide which: if one is missing or of the wrong kind there is no result, whereas a
// bad cache count only falls to 0.
TEST(TokenUsage, ReadersTakeTheirProtocolsCounts) {
  // 4294967301 is 4294967296 + 5, so keeping 32 bits leaves 5; this reader wraps where the reply
  // converter above saturates. Three places offer a cache read count, 0, 3 and 9: the zero is
  // passed over and input_tokens_details is consulted before prompt_tokens_details, giving 3. The
  // cache write count is a string and so counts as 0.
  auto openai = TokenUsage::from_openai_response(j(R"({"id":"c1","model":"m","usage":{
      "prompt_tokens":4294967301,"completion_tokens":2,"cache_read_input_tokens":0,
      "input_tokens_details":{"cached_tokens":3},
      "prompt_tokens_details":{"cached_tokens":9,"cache_write_tokens":"x"}}})"));
  ASSERT_TRUE(openai.has_value());
  EXPECT_EQ(openai->input_tokens, 5u);  // low 32 bits
  EXPECT_EQ(openai->cache_read_tokens, 3u);  // the first non-zero one
  EXPECT_EQ(openai->cache_write_tokens, 0u);
  EXPECT_EQ(openai->model, "m");
  EXPECT_EQ(openai->response_id, "c1");

  // Cache writes are chosen by another rule than cache reads: presence decides, not a non-zero
  // value. The -1 is found first and is not a usable count, so the result is 0 and the 4 further
  // on is not consulted.
  auto write = TokenUsage::from_openai_response(j(R"({"usage":{"prompt_tokens":1,"completion_tokens":1,
      "cache_creation_input_tokens":-1,"input_tokens_details":{"cache_write_tokens":4}}})"));
  ASSERT_TRUE(write.has_value());
  EXPECT_EQ(write->cache_write_tokens, 0u);  // the first present one, not an integer
  EXPECT_FALSE(write->model.has_value());

  // 1.0 is a whole number but is stored as floating point, and the reader wants an integer, so the
  // reply has no usage.
  EXPECT_FALSE(TokenUsage::from_openai_response(j(R"({"usage":{"prompt_tokens":1.0,"completion_tokens":1}})")));
  EXPECT_FALSE(TokenUsage::from_openai_response(j(R"({"id":"x"})")));
  // A negative main count gives no result at all, unlike the negative cache count above, which
  // became 0.
  EXPECT_FALSE(TokenUsage::from_codex_response(j(R"({"usage":{"input_tokens":-1,"output_tokens":1}})")));

  // The one-hour cache writes are reported beside the general cache write count, not added to it:
  // 4 and 5 stay separate.
  auto claude = TokenUsage::from_claude_response(j(R"({"id":"","model":"c","usage":{"input_tokens":1,"output_tokens":2,
      "cache_read_input_tokens":3,"cache_creation_input_tokens":4,"cache_creation":{"ephemeral_1h_input_tokens":5}}})"));
  ASSERT_TRUE(claude.has_value());
  // Comparing the five counts as one vector shows all of them together if a single one lands in
  // the wrong field; the distinct values 1 to 5 make a swap visible.
  EXPECT_EQ((std::vector<unsigned>{claude->input_tokens, claude->output_tokens, claude->cache_read_tokens,
                                   claude->cache_write_tokens, claude->cache_write_1h_tokens}),
            (std::vector<unsigned>{1, 2, 3, 4, 5}));
  EXPECT_FALSE(claude->response_id.has_value());  // empty id

  // Output is total less prompt. With 20 - 30 an unsigned subtraction would wrap to a huge count,
  // so the reader has to stop at 0.
  auto gemini = TokenUsage::from_gemini_response(j(R"({"responseId":"g","modelVersion":"v",
      "usageMetadata":{"promptTokenCount":30,"totalTokenCount":20}})"));
  ASSERT_TRUE(gemini.has_value());
  EXPECT_EQ(gemini->output_tokens, 0u);  // total below prompt
  EXPECT_EQ(gemini->response_id, "g");
  // Without a total there is nothing to subtract the prompt from, so a prompt count alone gives no
  // usage.
  EXPECT_FALSE(TokenUsage::from_gemini_response(j(R"({"usageMetadata":{"promptTokenCount":3}})")));
}

// Removal fills the hole with the last member instead of shifting the ones after it, so key order
// changes in a definite way that callers can see in the written text.
TEST(JsonOps, RemovalMovesTheLastKeyIntoTheGap) {
  namespace ops = kovra_app::local_proxy::json_ops;
  // Removing "b" from a, b, c, d puts "d" into the second place and leaves "c" last. Removing "c"
  // then has no gap to fill, so the rest stays as it was.
  Json o = j(R"({"a":1,"b":2,"c":3,"d":4})");
  EXPECT_TRUE(ops::erase_into_gap(o, "b"));
  // The written text is compared because it shows the order of the keys, which is the point here.
  EXPECT_EQ(o.dump(), R"({"a":1,"d":4,"c":3})");
  EXPECT_TRUE(ops::erase_into_gap(o, "c"));
  EXPECT_EQ(o.dump(), R"({"a":1,"d":4})");
  // An absent key is reported with false.
  EXPECT_FALSE(ops::erase_into_gap(o, "z"));
  Json one = j(R"({"a":1})");
  // The only key is both the gap and the last member, so nothing may be moved into its place; an
  // empty object remains.
  EXPECT_TRUE(ops::erase_into_gap(one, "a"));
  EXPECT_EQ(one.dump(), "{}");
}

// Equality here means the same JSON value: key order does not count at any depth, array order
// does, and an integer is not equal to a floating-point number of the same size.
TEST(JsonOps, SameIgnoresKeyOrderButNotNumberKinds) {
  namespace ops = kovra_app::local_proxy::json_ops;
  EXPECT_TRUE(ops::same(j(R"({"a":[1,{"x":null,"y":"s"}],"b":true})"), j(R"({"b":true,"a":[1,{"y":"s","x":null}]})")));
  // Json(1) is built from a signed int, while the parser stores 1 as unsigned. The two storage
  // kinds must still compare equal, or a value made in code would differ from the same value read
  // from text.
  EXPECT_TRUE(ops::same(Json(1), j("1")));  // signed and unsigned integers
  EXPECT_FALSE(ops::same(j("1"), j("1.0")));
  // Cast to one 64-bit type, -1 and 18446744073709551615 have the same bits, so a comparison by
  // plain cast would call them equal. The sign has to be looked at first.
  EXPECT_FALSE(ops::same(Json(-1), j("18446744073709551615")));
  EXPECT_FALSE(ops::same(j("[1,2]"), j("[2,1]")));
  // All keys of the first object are found in the second with equal values; only the extra "b"
  // tells them apart, so the sizes must be compared too.
  EXPECT_FALSE(ops::same(j(R"({"a":1})"), j(R"({"a":1,"b":2})")));
  EXPECT_FALSE(ops::same(j("null"), j("false")));
}

}  // namespace
}  // namespace kovra_test::local_proxy

namespace kovra_test::local_proxy {
namespace {

// The proxy's own writer must give byte for byte what dump() gives, and must report text that is
// not valid UTF-8 as an error without touching the caller's buffer.
TEST(JsonOps, CompactTextIsTheLibrarysCompactText) {
  namespace ops = kovra_app::local_proxy::json_ops;
  std::string controls;
  // Characters are added one by one so that the zero byte is kept; a string literal passed as a C
  // string would end there.
  for (int c = 0; c < 0x20; ++c) controls += static_cast<char>(c);
  // The key holds a newline and a quote because keys need the same escaping as values. The numbers
  // cover a negative integer, a large exponent, negative zero and the largest unsigned 64-bit
  // value.
  const Json doc = {{"s", controls + "\"\\/\x7f é 中 😀"}, {"k\n\"", {1, -2, 1.5, 1e300, -0.0, nullptr, true, false}},
                    {"u", 18446744073709551615u}, {"e", Json::object()}, {"a", Json::array()}};
  auto text = ops::compact(doc);
  ASSERT_TRUE(text.ok());
  EXPECT_EQ(*text, doc.dump());
  // The broken strings are, in order: a byte that never occurs in UTF-8, a lead byte with nothing
  // after it, an overlong form, a surrogate, a code point beyond U+10FFFF, and a lead byte
  // followed by ASCII.
  for (const char* bad : {"\xff", "\xc3", "\xe0\x80\x80", "\xed\xa0\x80", "\xf4\x90\x80\x80", "a\xc3(b"}) {
    // The buffer starts with content so that the last check can show a failed write leaves no
    // half-written text behind.
    std::string out = "kept";
    auto r = ops::write_compact(out, Json{{"s", bad}});
    ASSERT_FALSE(r.ok()) << bad;
    EXPECT_EQ(r.error().code(), kovra_core::ErrorCode::Internal);
    EXPECT_EQ(r.error().message(), "JSON 文本无法写出。");  // never the library's text
    EXPECT_EQ(out, "kept");
  }
}

}  // namespace
}  // namespace kovra_test::local_proxy

namespace kovra_test::local_proxy {
namespace {

// The proxy's parser gives what the library's own parser gives: the same
// values in the same key order (a repeated key in its first place with its
// last value), every number kind kept, and nothing for text that is not JSON.
TEST(JsonOps, ParseGivesTheLibrarysValue) {
  namespace ops = kovra_app::local_proxy::json_ops;
  // In the repeated-key row, a and b both come twice: the result is a with {"x":[3]}, b with null,
  // then c with 3. In the out-of-range row, 18446744073709551616 is one past the largest unsigned
  // 64-bit integer and -9223372036854775809 one below the smallest signed one.
  for (const char* text : {
           R"({"model":"x","messages":[{"role":"user","content":[{"type":"text","text":"hi"}]}],"stream":true,)"
           R"("max_tokens":16,"metadata":{"a":{"b":{"c":[1,2,{"d":null}]}}},"t":false})",
           R"({"a":1,"b":2,"a":{"x":[3]},"c":3,"b":null})",
           R"([1,-2,18446744073709551615,-9223372036854775808,1.5,1e300,-0.0,"\u00e9\ud83d\ude00",[],{}])",
           R"("just text")", "42", "null", " \t\n{ \"k\" : [ ] }\r\n",
           R"({"usage":{"prompt_tokens":5,"completion_tokens":2},"choices":[{"message":{"role":"assistant"}}]})",
           R"(["\u0000\b\f\n\r\t\/\\\"", "\u00FF\uD83D\uDE00", "é中😀", "\u007f"])",
           // Beyond 64-bit integers, below the range of double, a byte order
           // mark: the library's own reading.
           "[18446744073709551616,-9223372036854775809,1e-320,0.1e+5,1E2,-0]", "\xef\xbb\xbf{\"a\":1}",
       }) {
    const Json ours = ops::parse(text);
    // The last argument turns exceptions off, so text that is not JSON gives a discarded value
    // that can be tested instead of a throw.
    const Json theirs = Json::parse(text, nullptr, false);
    // This guards the table itself: if a row were not valid JSON, the comparisons below would be
    // between two discarded values and say nothing about reading.
    ASSERT_FALSE(theirs.is_discarded()) << text;
    // The text is compared as well as the value since it shows differences that numeric equality
    // hides, such as -0.0 against 0.0.
    EXPECT_EQ(ours.dump(), theirs.dump()) << text;
    EXPECT_EQ(ours, theirs) << text;
  }
  // Each text has one fault: an unfinished value, a trailing comma, text after the value, half a
  // surrogate pair, a malformed number, raw control characters or bytes that are not UTF-8.
  // [1e400] is well formed but too large for a double, and must be refused rather than read as
  // infinity.
  for (const char* text : {"", " ", "{", R"({"a":})", R"({"a":1,})", "[1,]", R"({"a" 1})", "{} {}", "nul",
                           R"("\ud800")", R"("\udc00")", R"("\ud800\u0041")", "01", "-", "1.", "1e", "[1] x",
                           "\xff", "\"\xed\xa0\x80\"", "\"a\tb\"", "[1e400]", "\xef\xbb"}) {
    // The library is asked first, which confirms that refusing the text is the agreed reading and
    // not a stricter one of the proxy's own.
    EXPECT_TRUE(Json::parse(text, nullptr, false).is_discarded()) << text;
    EXPECT_TRUE(ops::parse(text).is_discarded()) << text;
  }
  // Nesting deeper than the fast reader goes is read all the same.
  const std::string deep = std::string(300, '[') + "{\"k\":[1]}" + std::string(300, ']');
  // 300 arrays around an object holding an array make 302 levels.
  EXPECT_EQ(ops::parse(deep).dump(), Json::parse(deep).dump());
}

// Nesting past the strict reader's limit gives nothing, whether the text
// closes its containers or never does, at the top or inside a member.
TEST(JsonOps, NestingPastTheLimitIsRefused) {
  namespace ops = kovra_app::local_proxy::json_ops;
  // The limit is taken from the strict reader's own constant, so the rows move with it if it
  // changes.
  constexpr std::size_t kLimit = kovra_core::json::kMaxDepth;
  const auto arrays = [](std::size_t n) { return std::string(n, '[') + std::string(n, ']'); };
  // Every level is an object with an empty key; for n = 2 the text is {"":{"":1}}. Objects are
  // tried beside arrays because a reader may count the two in separate places.
  const auto objects = [](std::size_t n) {
    std::string text;
    for (std::size_t i = 0; i < n; ++i) text += "{\"\":";
    return text + "1" + std::string(n, '}');
  };
  // This local type hides the Case used by the conversion tables for the rest of the test.
  struct Case {
    const char* name;
    std::string text;
    bool read;
  };
  // The rows sit on both sides of the limit by exactly one level. In the member row the outer
  // object is itself a level, so kLimit arrays inside it make kLimit + 1. The unclosed row has
  // 200000 opening brackets: depth must be checked on the way in, since waiting for a closing
  // bracket would be too late.
  const Case cases[] = {
      {"arrays at the limit", arrays(kLimit), true},
      {"objects at the limit", objects(kLimit), true},
      {"arrays past it", arrays(kLimit + 1), false},
      {"objects past it", objects(kLimit + 1), false},
      {"a member past it", R"({"model":"m","x":)" + arrays(kLimit) + "}", false},
      {"never closed", std::string(200000, '['), false},
  };
  for (const Case& c : cases) {
    const Json ours = ops::parse(c.text);
    EXPECT_EQ(ours.is_discarded(), !c.read) << c.name;
    if (c.read) EXPECT_EQ(ours, Json::parse(c.text)) << c.name;
    // Reading selected members must refuse at the same depth, also when the deep part lies in "x",
    // which was not asked for.
    EXPECT_EQ(ops::parse_members(c.text, {"model"}).is_discarded(), !c.read) << c.name;
  }
}

// Strings are scanned several bytes at a time: a quote, a backslash, a
// control character or a byte from 0x80 at any place in a word ends the
// plain run there, whether the string's text is kept (parse) or only
// checked (a member passed over), and the readings agree with the library.
TEST(JsonOps, EveryByteOfALongStringIsSeenWherever) {
  namespace ops = kovra_app::local_proxy::json_ops;
  // With 21 bytes of padding the special piece is tried at 22 offsets, enough to meet each
  // position of an eight-byte word more than once.
  const std::string pad(21, 'a');
  // The list mixes pieces that are valid in a string with pieces that break it. The zero byte is
  // built with a count because a literal would be taken as empty.
  const std::vector<std::string> specials = {"\\\"",
                                             "\\n",
                                             "\\u00e9",
                                             "\\ud83d\\ude00",
                                             "\xc3\xa9",
                                             "\xe4\xb8\xad",
                                             "\"",
                                             "\t",
                                             std::string(1, '\0'),
                                             "\x7f",
                                             "\xff",
                                             "\xc3",
                                             "\\x",
                                             "\\ud800"};
  for (const auto& special : specials) {
    for (std::size_t at = 0; at <= pad.size(); ++at) {
      const std::string value = pad.substr(0, at) + special + pad.substr(at);
      // "model" stands behind the long string, so it can only be read correctly if the scan
      // stopped at the right closing quote.
      const std::string text = "{\"t\":\"" + value + "\",\"model\":\"m\"}";
      const Json theirs = Json::parse(text, nullptr, false);
      const Json ours = ops::parse(text);
      EXPECT_EQ(ours.is_discarded(), theirs.is_discarded()) << text;
      if (!theirs.is_discarded()) EXPECT_EQ(ours, theirs) << text;
      // "t" is not asked for here, so the long string goes through the path that checks it without
      // keeping its text. A fault in it must still refuse the whole object.
      const Json some = ops::parse_members(text, {"model"});
      EXPECT_EQ(some.is_discarded(), theirs.is_discarded()) << text;
      EXPECT_EQ(ops::ObjectText::read(text).has_value(), !theirs.is_discarded()) << text;
    }
  }
}

// A checked string's bytes are gone through a block of several words at a
// time: two stops in one block, or one whose escape or sequence runs past a
// block's end, are each seen as they stand, a fault after a good stop too.
// A string passed over as a literal is read the same way, and said to be
// the writer's own bytes exactly when writing its value gives them back,
// whether or not the text is known to be checked already.
TEST(JsonOps, StopsSharingOrCrossingABlockAreEachSeen) {
  namespace ops = kovra_app::local_proxy::json_ops;
  // Past two blocks of the widest kind, each of their edges crossed.
  const std::string pad(140, 'a');
  // The offsets are dense at the start and around 64 and 128, and skip the stretches between,
  // which keeps the product of all the loops bounded: 75 offsets instead of 137.
  std::vector<std::size_t> places;
  for (std::size_t at = 0; at <= 136; ++at) {
    if (at <= 40 || (at >= 56 && at <= 72) || at >= 120) places.push_back(at);
  }
  // These pieces are all valid, so any refusal is due to the second piece. The last is an escaped
  // backslash directly followed by an escaped quote, where pairing the backslashes wrongly would
  // end the string early.
  const std::vector<std::string> first = {"\\\"", "\\n", "\\\\", "\\u00e9", "\\ud83d\\ude00", "\xe4\xb8\xad",
                                          "\xf0\x9f\x98\x80", "\\u001f", "\\\\\\\""};
  const std::vector<std::string> second = {"\\\"", "\\t", "\\/", "\xc3\xa9", "\"", "\t", "\xc3", "\\x", "\\u12",
                                           "\\u001F", "\\u000a", "\\u0041"};
  for (const auto& a : first) {
    for (const auto& b : second) {
      for (const std::size_t at : places) {
        // A gap of 0 puts the second stop directly behind the first, 1 and 5 leave a little plain
        // text between them.
        for (const std::size_t gap : {0, 1, 5}) {
          const std::string value = pad.substr(0, at) + a + pad.substr(0, gap) + b + pad.substr(at);
          const std::string text = R"({"model":"m","t":")" + value + R"("})";
          const bool valid = !Json::parse(text, nullptr, false).is_discarded();
          // The string alone, quotes included, is what the scanner takes as a literal; text above
          // holds the same string as an object's last member.
          const std::string quoted = "\"" + value + "\"";
          const Json theirs = Json::parse(quoted, nullptr, false);
          // In the widest blocks the processor has and in the narrower ones.
          for (const bool wide : {true, false}) {
            const char* const mode = wide ? "" : " (narrow)";
            // The switch stays in force after the call, so it is put back before the first ASSERT
            // below. A failing ASSERT returns from the test at once and would otherwise leave
            // later tests in the narrow mode.
            ops::allow_wide_scans(wide);
            const bool read_whole = ops::ObjectText::read(text).has_value();
            ops::Scanner in(quoted);
            std::string_view literal;
            bool canonical = false;
            // finish() is needed as well: a bare quote in the middle ends the literal early, and
            // only the leftover text shows that the whole was not one string.
            const bool passed = in.string_literal(literal, canonical) && in.finish();
            // The same where the text is known to be checked already.
            ops::Scanner checked(quoted, true);
            std::string_view again;
            // Starting from the opposite of the expected answer means the later comparison can
            // hold only if the second scan really set the flag.
            bool canonical_again = !canonical;
            // The scanner told that its text is already checked is used only after the first one
            // accepted it; a broken string is never given to it.
            const bool read_again = passed && checked.string_literal(again, canonical_again) && checked.finish();
            ops::allow_wide_scans(true);
            ASSERT_EQ(read_whole, valid) << text << mode;
            ASSERT_EQ(passed, !theirs.is_discarded()) << quoted << mode;
            if (!passed) continue;
            ASSERT_EQ(literal, quoted);
            const auto written = ops::compact(theirs);
            ASSERT_TRUE(written.ok());
            ASSERT_EQ(canonical, *written == quoted) << quoted << mode;
            ASSERT_TRUE(read_again) << quoted << mode;
            ASSERT_EQ(again, quoted);
            ASSERT_EQ(canonical_again, canonical) << quoted << mode;
          }
        }
      }
    }
  }
}

// Whatever byte follows a backslash, the check of a long string takes it
// exactly when the library does, wherever it stands in a block.
TEST(JsonOps, EveryByteAfterABackslashIsJudgedAsTheLibraryJudgesIt) {
  namespace ops = kovra_app::local_proxy::json_ops;
  const std::string pad(150, 'a');
  for (int c = 0; c < 256; ++c) {
    // With the backslash at 63, the byte that decides stands at 64, counted from the start of the
    // string; 62 and 64 put the pair wholly on one side or the other.
    for (const std::size_t at : {std::size_t{0}, std::size_t{30}, std::size_t{62}, std::size_t{63}, std::size_t{64}}) {
      std::string value = pad;
      value.insert(at, std::string{'\\', static_cast<char>(c)} + (c == 'u' ? "0041" : ""));
      const std::string text = R"({"t":")" + value + R"(","model":"m"})";
      const bool valid = !Json::parse(text, nullptr, false).is_discarded();
      for (const bool wide : {true, false}) {
        ops::allow_wide_scans(wide);
        const bool read = ops::ObjectText::read(text).has_value();
        ops::allow_wide_scans(true);
        ASSERT_EQ(read, valid) << "byte " << c << " at " << at << (wide ? "" : " (narrow)");
      }
    }
  }
}

// Text beyond ASCII in a long string is checked in whole blocks as the
// library checks it: every kind of sequence, whole or broken, at every place
// of two blocks (and cut by the string's end), amid plain text or amid text
// that is all beyond ASCII, with another string's text after it.
TEST(JsonOps, TextBeyondAsciiIsJudgedAsTheLibraryJudgesItWherever) {
  namespace ops = kovra_app::local_proxy::json_ops;
  const std::vector<std::string> sequences = {
      // Whole: the first and last of each length, a common one, the edges
      // around the surrogates.
      "\xc2\x80", "\xdf\xbf", "\xe0\xa0\x80", "\xe4\xb8\xad", "\xed\x9f\xbf", "\xee\x80\x80", "\xef\xbf\xbf",
      "\xf0\x90\x80\x80", "\xf4\x8f\xbf\xbf",
      // Overlong, surrogates, beyond U+10FFFF, leads that never are.
      "\xc0\x80", "\xc1\xbf", "\xe0\x80\x80", "\xe0\x9f\xbf", "\xed\xa0\x80", "\xed\xbf\xbf", "\xf0\x80\x80\x80",
      "\xf0\x8f\xbf\xbf", "\xf4\x90\x80\x80", "\xf5\x80\x80\x80", "\xf8\x88\x80\x80\x80", "\xff",
      // Continuations alone or too many, leads cut short or followed by
      // another lead or by ASCII.
      "\x80", "\xbf", "\xc3\xa9\xa9", "\xc3", "\xe4\xb8", "\xf0\x9f\x98", "\xe4\x41\x80", "\xc3\xc3\xa9",
      "\xe4\xe4\xb8\xad"};
  const std::string plain(150, 'a');
  // Three-byte characters are added until there are 150 bytes, which is exactly 50 whole
  // characters.
  std::string wide_text;
  while (wide_text.size() < 150) wide_text += "\xe4\xb8\xad";
  // In the second padding the position moves by 3, the length of its characters, so the cut before
  // the sequence falls between two of them. The sequence under test is then the only part that can
  // be broken.
  for (const auto& [pad, step] : {std::pair{plain, std::size_t{1}}, std::pair{wide_text, std::size_t{3}}}) {
    for (const auto& sequence : sequences) {
      for (std::size_t at = 0; at <= 141; at += step) {
        // The padding on both sides adds up to 141 bytes. As 141 is a multiple of 3, the part
        // behind the sequence also ends on a whole character when the padding is beyond ASCII.
        const std::string value = pad.substr(0, at) + sequence + pad.substr(0, 141 - at);
        // The first text goes on after the sequence and has another member behind it; in the
        // second the closing quote follows the sequence directly, so a lead byte cut short must
        // not take the quote for a continuation.
        for (const std::string& text : {R"({"model":"m","t":")" + value + R"(","u":"中文"})",
                                        R"({"model":"m","t":")" + pad.substr(0, at) + sequence + R"("})"}) {
          const Json theirs = Json::parse(text, nullptr, false);
          for (const bool wide : {true, false}) {
            ops::allow_wide_scans(wide);
            const bool read = ops::ObjectText::read(text).has_value();
            const Json ours = ops::parse(text);
            // Both readings are done before the switch is put back, and the checks come after, so
            // a failure cannot leave the narrow mode on.
            ops::allow_wide_scans(true);
            ASSERT_EQ(read, !theirs.is_discarded()) << text << (wide ? "" : " (narrow)");
            ASSERT_EQ(ours.is_discarded(), theirs.is_discarded()) << text << (wide ? "" : " (narrow)");
            if (!theirs.is_discarded()) ASSERT_EQ(ours, theirs) << text;
          }
        }
      }
    }
  }
}

// Reading a few members of a reply gives those members of the whole value,
// and refuses what the whole reading refuses, however broken the members
// passed over are.
TEST(JsonOps, ParseMembersGivesThoseMembersOfTheWholeValue) {
  namespace ops = kovra_app::local_proxy::json_ops;
  // In the first row the skipped content holds an escaped quote and a closing brace, so finding
  // the end by counting braces alone would go wrong. A text whose top value is not an object comes
  // back whole: the "model" inside the array is not picked out.
  const struct {
    const char* text;
    const char* expected;  // nullptr: not JSON
  } cases[] = {
      {R"({"id":"c","choices":[{"message":{"content":"a\"}b"}}],"usage":{"prompt_tokens":5},"model":"m"})",
       R"({"usage":{"prompt_tokens":5},"model":"m"})"},
      // A repeated member takes its last value; the others' depth, number
      // kinds and escapes are checked all the same.
      {R"({"usage":1,"x":[[[{"y":-0.5e3}]]],"usage":{"a":2}})", R"({"usage":{"a":2}})"},
      {R"({"x":18446744073709551616,"model":"m"})", R"({"model":"m"})"},
      {"\xef\xbb\xbf{\"model\":\"m\",\"z\":1}", R"({"model":"m"})"},
      {R"({})", R"({})"},
      {R"([{"model":"m"}])", R"([{"model":"m"}])"},
      {R"("text")", R"("text")"},
      {R"({"x":[1,],"model":"m"})", nullptr},
      {R"({"x":"\ud800","model":"m"})", nullptr},
      {R"({"x":tru,"model":"m"})", nullptr},
      {R"({"x":1e400,"model":"m"})", nullptr},
      {R"({"model":"m"} x)", nullptr},
      {R"({"x":{"a" 1},"model":"m"})", nullptr},
  };
  for (const auto& c : cases) {
    // The members come in the order of the text, not in the order asked for.
    const Json got = ops::parse_members(c.text, {"usage", "model"});
    if (c.expected == nullptr) {
      EXPECT_TRUE(got.is_discarded()) << c.text;
    } else {
      // Comparing the written text also shows that the members passed over are absent and that the
      // order is kept.
      EXPECT_EQ(got.dump(), Json::parse(c.expected).dump()) << c.text;
    }
  }
  // The deep part lies in a member that is passed over, and at 301 levels counting the outer
  // object it is still read.
  const std::string deep = R"({"x":)" + std::string(300, '[') + std::string(300, ']') + R"(,"model":"m"})";
  EXPECT_EQ(ops::parse_members(deep, {"model"}).dump(), R"({"model":"m"})");
}

// A body passed on keeps the client's own text but for the members set: a
// member set where it stands, a new one last. What the fast reader cannot
// take whole as it is (not an object, a member named twice, what it leaves
// to the library) is refused, for the caller to read it whole.
TEST(JsonOps, ObjectTextSetsMembersAndKeepsTheRestOfTheText) {
  namespace ops = kovra_app::local_proxy::json_ops;
  const struct {
    const char* text;
    const char* expected;  // nullptr: refused
  } cases[] = {
      {R"({ "model" : "x",
  "n": 1.50, "t": "caf\u00e9" })",
       R"({ "model" : "m",
  "n": 1.50, "t": "caf\u00e9" ,"stream_options":{"include_usage":true}})"},
      {R"({"stream_options":{"other":1},"mod\u0065l":"x"})",
       R"({"stream_options":{"include_usage":true},"mod\u0065l":"m"})"},
      {R"({"messages":[{"model":"inner"}]})",
       R"({"messages":[{"model":"inner"}],"model":"m","stream_options":{"include_usage":true}})"},
      {" { } ", R"( { "model":"m","stream_options":{"include_usage":true}} )"},
      {R"({"model":"a longer name","stream_options":null,"n":[1]})",
       R"({"model":"m","stream_options":{"include_usage":true},"n":[1]})"},
      {R"({"model":"a","model":"b"})", nullptr},
      {R"({"x":1,"y":{"x":2},"x":3})", nullptr},
      {R"(["model"])", nullptr},
      {R"({"model":"x"} {})", nullptr},
      {R"({"model":"x","n":18446744073709551616})", nullptr},
      {"\xef\xbb\xbf{\"model\":\"x\"}", nullptr},
      {R"({"model":"x","a":[1,]})", nullptr},
  };
  for (const auto& c : cases) {
    // Written anew, and as pieces around the text it was read from.
    const std::string owned = c.text;
    // The object is read from owned, which lives to the end of the loop body and so outlasts the
    // pieces taken from it.
    auto object = ops::ObjectText::read(owned);
    if (c.expected == nullptr) {
      EXPECT_FALSE(object.has_value()) << c.text;
      continue;
    }
    ASSERT_TRUE(object.has_value()) << c.text;
    // Values are given as JSON text, so a string brings its own quotes.
    object->set("model", R"("first")");
    object->set("stream_options", R"({"include_usage":true})");
    // Setting a member again replaces the earlier value: "first" appears in no expected text.
    // Where "model" was newly added, it also keeps its place before "stream_options".
    object->set("model", R"("m")");
    EXPECT_EQ(object->text(), c.expected) << c.text;
    std::string joined;
    // The pieces in order must make up exactly the text written as one string, and none may be
    // empty, including where a member is set at the very end.
    for (const auto piece : object->pieces()) {
      EXPECT_FALSE(piece.empty()) << c.text;
      joined.append(piece);
    }
    EXPECT_EQ(joined, c.expected) << c.text;
  }
  const auto object = ops::ObjectText::read(R"({"model" : "x" ,"stream":true})");
  ASSERT_TRUE(object.has_value());
  // A member is given as its raw JSON text, quotes included and without the spaces around it.
  EXPECT_EQ(object->member("model"), R"("x")");
  EXPECT_EQ(object->member("stream"), "true");
  EXPECT_EQ(object->member("other"), std::nullopt);
  // With nothing set, the text comes back unchanged, odd spacing included.
  EXPECT_EQ(object->text(), R"({"model" : "x" ,"stream":true})");
}

}  // namespace
}  // namespace kovra_test::local_proxy
