// Client requests into the hub and the hub into the provider's request:
// one table per direction, each case a small document and the exact text
// expected (key order included), or the refusal.
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "app/local_proxy/convert.h"
#include "convert_support.h"

namespace kovra_test::local_proxy {
namespace {

namespace convert = kovra_app::local_proxy::convert;

// Code, wording and parameters are pinned together, so a change to any of them has to be made here
// too.
TEST(ConvertFrame, TheRefusalIsOneFixedError) {
  const auto e = convert::refusal();
  EXPECT_EQ(e.code(), kovra_core::ErrorCode::ConfigAmbiguous);
  EXPECT_EQ(e.message(), "该请求含暂不支持跨协议转换的内容，请使用相同协议的服务商。");
  // size counts bytes, not characters: the message has 29 characters of three UTF-8 bytes each, 87
  // in all. The comparison above could still hold if both literals were encoded some other way,
  // but this count would not.
  EXPECT_EQ(e.message().size(), 87u);
  // Nothing from the request travels with the error, which therefore cannot say which member was
  // refused.
  EXPECT_TRUE(e.params().empty());
}

// Text parts are joined with nothing between them, so A, B and C give ABC. The three type names
// text, input_text and output_text are treated alike, which lets one function serve content from
// different client formats.
TEST(ConvertFrame, TextJoinsTextPartsAndRefusesAnythingElse) {
  // An empty array is a success with empty text, unlike null below, which is refused. Callers can
  // therefore tell "no text" from "not text".
  EXPECT_EQ(*convert::text(j("[]")), "");
  EXPECT_EQ(*convert::text(j(R"("plain")")), "plain");
  EXPECT_EQ(*convert::text(j(R"([{"type":"text","text":"A"},{"type":"input_text","text":"B"},
                                 {"type":"output_text","text":"C"}])")),
            "ABC");
  // Each input has one flaw: null, a number, a bare object, an image part, a text part without its
  // text, and a part without a type. The last two show that a missing member is refused and not
  // read as an empty string.
  for (const char* bad : {"null", "3", "{}", R"([{"type":"image","source":{}}])",
                          R"([{"type":"text"}])", R"([{"text":"no type"}])"}) {
    EXPECT_REFUSED(convert::text(Json::parse(bad)));
  }
}

// Unlike convert::text, this keeps null as null and a string as a string, and refuses other values
// that are not arrays. An Anthropic image with type image/png and data QUJD becomes the URL
// data:image/png;base64,QUJD. An input_image has its URL string wrapped in an object and loses its
// detail, while a part that is already image_url keeps its own.
TEST(ConvertFrame, PartsMapsEachClientPartToHubParts) {
  // A row holds a name, a format, the input and the expected text. The text "null" expects the
  // JSON value null, while a nullptr expects a refusal. The format is empty here because the
  // function under test takes none.
  std::vector<Case> cases = {
      {"null stays null", "", "null", "null"},
      {"string stays", "", R"("hi")", R"("hi")"},
      {"empty array", "", "[]", "[]"},
      {"anthropic base64 image", "",
       R"([{"type":"image","source":{"type":"base64","media_type":"image/png","data":"QUJD"}}])",
       R"([{"type":"image_url","image_url":{"url":"data:image/png;base64,QUJD"}}])"},
      {"input parts drop their other members", "",
       R"([{"type":"input_text","text":"T","cache_control":{}},{"type":"input_image","image_url":"https://x/y.png","detail":"high"}])",
       R"([{"type":"text","text":"T"},{"type":"image_url","image_url":{"url":"https://x/y.png"}}])"},
      {"image_url part copied whole", "", R"([{"type":"image_url","image_url":{"url":"u","detail":"low"}}])",
       R"([{"type":"image_url","image_url":{"url":"u","detail":"low"}}])"},
      {"anthropic url image", "", R"([{"type":"image","source":{"type":"url","url":"https://x"}}])", nullptr},
      {"input image by file id", "", R"([{"type":"input_image","file_id":"file_1"}])", nullptr},
      {"element without type", "", R"([{"text":"x"}])", nullptr},
      {"file part", "", R"([{"type":"input_file","file_id":"f"}])", nullptr},
      {"object", "", "{}", nullptr},
      {"number", "", "1", nullptr},
  };
  // The lambda leaves the row's format unnamed, as the mapping goes by the type of each part and
  // not by the client's protocol.
  run(cases, [](const char*, Json v) { return convert::parts(std::move(v)); });
}

// The accepted types are image/png, image/jpeg, image/webp and image/gif, matched with their case.
// Anything else has to be refused here, since the Anthropic block built from the URL carries the
// type and the data as separate members.
TEST(ConvertFrame, ImageSourceAcceptsOnlyBase64DataUrlsOfFourTypes) {
  // Wraps a URL in the hub's image part, so the rows below differ in the URL alone. The inner
  // braces hold a key and a value, which the JSON library reads as an object and not as an array.
  auto part = [](const std::string& url) {
    return Json{{"type", "image_url"}, {"image_url", {{"url", url}}}};
  };
  // The marker ;base64, appears twice. The split must be at the first one, giving image/png and
  // AAAA;base64,BB; a split at the last would leave image/png;base64,AAAA as the type. The data is
  // also passed on undecoded, since a semicolon and a comma are not base64 characters.
  auto ok = convert::image_source(part("data:image/png;base64,AAAA;base64,BB"));
  ASSERT_TRUE(ok.ok());
  // Comparing the dumped text also fixes the order of the members, which a comparison of values
  // might not.
  EXPECT_EQ(ok->dump(), R"({"type":"base64","media_type":"image/png","data":"AAAA;base64,BB"})");
  for (const char* type : {"image/jpeg", "image/webp", "image/gif"}) {
    EXPECT_TRUE(convert::image_source(part(std::string("data:") + type + ";base64,x")).ok()) << type;
  }
  // In turn: a type in capitals, an image type outside the four, a remote address, a data URL
  // without the base64 marker, an empty string, and a marker with no type before it.
  for (const char* bad : {"data:IMAGE/PNG;base64,x", "data:image/svg+xml;base64,x",
                          "https://example.invalid/a.png", "data:image/png,x", "", "data:;base64,x"}) {
    EXPECT_REFUSED(convert::image_source(part(bad)));
  }
  // A URL that is a number and a part with no image_url member must both end in a refusal, so the
  // lookup has to check kinds on the way down and not let the JSON library throw.
  EXPECT_REFUSED(convert::image_source(j(R"({"type":"image_url","image_url":{"url":7}})")));
  EXPECT_REFUSED(convert::image_source(j(R"({"type":"image_url"})")));
}

// The result is a pointer to the string inside the document. It is valid only while that document
// lives and the member is left unchanged.
TEST(ConvertFrame, StrAtBorrowsStringsOnly) {
  // The three members cover a string that is empty, a value of another kind and a null. An empty
  // string still counts as a string.
  const Json v = j(R"({"a":"","b":1,"c":null})");
  auto a = convert::str_at(v, "a");
  ASSERT_TRUE(a.ok());
  // The addresses are compared, not the contents. A copy of the empty string would compare equal
  // by content, so only this form shows that nothing was copied.
  EXPECT_EQ(*a, &v["a"].get_ref<const std::string&>());
  EXPECT_REFUSED(convert::str_at(v, "b"));
  EXPECT_REFUSED(convert::str_at(v, "c"));
  // A missing member gives the same refusal as a null one, so callers that must tell the two apart
  // have to look at the document themselves.
  EXPECT_REFUSED(convert::str_at(v, "d"));
  // A document that is not an object is refused too, so callers need not check its kind before
  // asking for a member.
  EXPECT_REFUSED(convert::str_at(j("[1]"), "a"));
}

// Eight threads make 20000 ids each, 160000 in total, with the same prefix, so the prefix cannot
// help to keep them apart.
TEST(ConvertFrame, IdsStayUniqueAcrossEightThreads) {
  constexpr int kThreads = 8;
  constexpr int kEach = 20000;
  // Each thread writes to its own inner list, so no lock is needed. The outer vector gets its full
  // size before the first thread starts, because growing it later would move lists that are in
  // use.
  std::vector<std::vector<std::string>> made(kThreads);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    // The index is captured by value, since the loop variable changes while the thread runs. The
    // lists are captured by reference, which holds because the threads are joined before the lists
    // go out of scope.
    threads.emplace_back([&made, t] {
      // With the room reserved up front, the loop does not stop to grow the list, which keeps the
      // calls of the different threads closer together.
      made[t].reserve(kEach);
      for (int i = 0; i < kEach; ++i) made[t].push_back(convert::id("resp"));
    });
  }
  // The lists may be read only after every thread has finished; reading them sooner would be a
  // data race.
  for (auto& t : threads) t.join();
  // A set keeps one copy of equal strings, so a single repeated id, within one thread or across
  // two, leaves the size below 160000.
  std::set<std::string> all;
  for (const auto& list : made) all.insert(list.begin(), list.end());
  EXPECT_EQ(all.size(), static_cast<std::size_t>(kThreads * kEach));
  // Many of them share their microsecond; the counter alone tells them apart.
  const std::string one = convert::id("call");
  // The whole string must match: the prefix as it was passed, an underscore, exactly 16 digits,
  // another underscore and at least one more digit.
  EXPECT_TRUE(RE2::FullMatch(one, R"(call_\d{16}_\d+)")) << one;
}

// Chat bodies are copied nearly whole: an integer n other than 1 is refused, while the string "2"
// passes untouched, and tools are rebuilt without their extra members. An Anthropic turn can
// become several messages: two tool results and a text give tool, tool, user. A tool_use input
// turns into compact text, so {"n": 1} becomes {"n":1}, and a missing input becomes the text null.
// System blocks A and B are joined as AB, and an empty system text still gives a message.
TEST(ToChat, ClientRequestsGiveTheirHub) {
  // In the Responses rows a null previous_response_id passes but null instructions do not,
  // max_output_tokens 100 wins over max_tokens 5, and two calls in a row stay two assistant
  // messages with their arguments untouched, even when these are not JSON. In the Gemini rows a
  // null cachedContent is refused, the generationConfig temperature 0.2 wins over the outer 1,
  // contents without a role become a user message, and two tool objects holding two declarations
  // and one are flattened into three tools.
  std::vector<Case> cases = {
      // Dispatch and Chat Completions clients.
      {"unknown format", "openai", R"({"messages":[]})", nullptr},
      {"chat n 2", "openai_chat", R"({"messages":[],"n":2})", nullptr},
      {"chat n 0", "openai_chat", R"({"messages":[],"n":0})", nullptr},
      {"chat n 1 and extras copied", "openai_chat",
       R"({"model":"m","n":1,"messages":[{"role":"x"}],"response_format":{"type":"json_object"}})",
       R"({"model":"m","n":1,"messages":[{"role":"x"}],"response_format":{"type":"json_object"}})"},
      {"chat n not an integer passes", "openai_chat", R"({"messages":[],"n":"2"})",
       R"({"messages":[],"n":"2"})"},
      {"chat without messages", "openai_chat", R"({"model":"m"})", nullptr},
      {"chat messages not array", "openai_chat", R"({"messages":{}})", nullptr},
      {"chat tools rewritten in place", "openai_chat",
       R"({"tools":[{"type":"function","function":{"name":"f"},"extra":1},{"type":"function"}],"messages":[]})",
       R"({"tools":[{"type":"function","function":{"name":"f"}},{"type":"function","function":null}],"messages":[]})"},
      {"chat custom tool", "openai_chat", R"({"messages":[],"tools":[{"type":"custom","custom":{}}]})", nullptr},

      // Anthropic clients.
      {"thinking disabled passes", "anthropic",
       R"({"thinking":{"type":"disabled"},"messages":[{"role":"user","content":"hi"}]})",
       R"({"messages":[{"role":"user","content":"hi"}]})"},
      {"thinking enabled", "anthropic",
       R"({"thinking":{"type":"enabled","budget_tokens":1024},"messages":[]})", nullptr},
      {"thinking null", "anthropic", R"({"thinking":null,"messages":[]})", nullptr},
      {"system blocks joined", "anthropic",
       R"({"system":[{"type":"text","text":"A"},{"type":"text","text":"B"}],"messages":[]})",
       R"({"messages":[{"role":"system","content":"AB"}]})"},
      {"empty system kept", "anthropic", R"({"system":"","messages":[]})",
       R"({"messages":[{"role":"system","content":""}]})"},
      {"system null", "anthropic", R"({"system":null,"messages":[]})", nullptr},
      {"tool results before the text of their turn", "anthropic",
       R"({"messages":[{"role":"user","content":[
           {"type":"tool_result","tool_use_id":"t1","content":"one","is_error":true},
           {"type":"tool_result","tool_use_id":"t2","content":[{"type":"text","text":"X"},{"type":"text","text":"Y"}]},
           {"type":"text","text":"next"}]}]})",
       R"({"messages":[{"role":"tool","tool_call_id":"t1","content":"one"},{"role":"tool","tool_call_id":"t2","content":"XY"},{"role":"user","content":[{"type":"text","text":"next"}]}]})"},
      {"tool use only", "anthropic",
       R"({"messages":[{"role":"assistant","content":[{"type":"tool_use","id":"t","name":"f","input":{"n": 1}},{"type":"tool_use","id":"u","name":"g"}]}]})",
       R"({"messages":[{"role":"assistant","content":null,"tool_calls":[{"id":"t","type":"function","function":{"name":"f","arguments":"{\"n\":1}"}},{"id":"u","type":"function","function":{"name":"g","arguments":"null"}}]}]})"},
      {"empty content gives nothing", "anthropic", R"({"messages":[{"role":"user","content":[]}]})",
       R"({"messages":[]})"},
      {"null content", "anthropic", R"({"messages":[{"role":"user","content":null}]})", nullptr},
      {"tool result image", "anthropic",
       R"({"messages":[{"role":"user","content":[{"type":"tool_result","tool_use_id":"t","content":[{"type":"image","source":{"type":"base64","media_type":"image/png","data":"x"}}]}]}]})",
       nullptr},
      {"tool result without content", "anthropic",
       R"({"messages":[{"role":"user","content":[{"type":"tool_result","tool_use_id":"t"}]}]})", nullptr},
      {"thinking block", "anthropic",
       R"({"messages":[{"role":"assistant","content":[{"type":"thinking","thinking":"hm","signature":"s"}]}]})",
       nullptr},
      {"document block", "anthropic",
       R"({"messages":[{"role":"user","content":[{"type":"document","source":{}}]}]})", nullptr},
      {"tool use without id", "anthropic",
       R"({"messages":[{"role":"assistant","content":[{"type":"tool_use","name":"f"}]}]})", nullptr},
      {"role not a string", "anthropic", R"({"messages":[{"role":1,"content":"x"}]})", nullptr},
      {"shared fields, tools and choice", "anthropic",
       R"({"model":"m","stream":true,"top_k":3,"max_tokens":9,"metadata":{"user_id":"u"},"temperature":null,
           "stop_sequences":["x"],"messages":[],"tools":[{"name":"f","cache_control":{}}],"tool_choice":{"type":"any","disable_parallel_tool_use":true}})",
       R"({"messages":[],"temperature":null,"metadata":{"user_id":"u"},"max_tokens":9,"tools":[{"type":"function","function":{"name":"f","description":"","parameters":{"type":"object"}}}],"tool_choice":"required"})"},
      {"tool choice tool", "anthropic", R"({"messages":[],"tool_choice":{"type":"tool","name":"f"}})",
       R"({"messages":[],"tool_choice":{"type":"function","function":{"name":"f"}}})"},
      {"tool choice tool without name", "anthropic", R"({"messages":[],"tool_choice":{"type":"tool"}})", nullptr},
      {"tool choice without type", "anthropic", R"({"messages":[],"tool_choice":{}})", nullptr},
      {"custom tool", "anthropic", R"({"messages":[],"tools":[{"type":"custom","name":"f"}]})", nullptr},
      {"web search tool", "anthropic",
       R"({"messages":[],"tools":[{"type":"web_search_20250305","name":"web_search"}]})", nullptr},
      {"response_format", "anthropic", R"({"messages":[],"response_format":null})", nullptr},

      // Responses clients.
      {"previous_response_id null passes, string input", "openai_responses",
       R"({"previous_response_id":null,"background":false,"conversation":null,"instructions":"S","input":"I"})",
       R"({"messages":[{"role":"system","content":"S"},{"role":"user","content":"I"}]})"},
      {"previous_response_id", "openai_responses", R"({"previous_response_id":"resp_1","input":"x"})", nullptr},
      {"conversation", "openai_responses", R"({"conversation":"conv_1","input":"x"})", nullptr},
      {"background", "openai_responses", R"({"background":true,"input":"x"})", nullptr},
      {"missing input", "openai_responses", R"({"instructions":"x"})", nullptr},
      {"instructions null", "openai_responses", R"({"instructions":null,"input":"x"})", nullptr},
      {"item without type is a message", "openai_responses",
       R"({"input":[{"role":"developer","content":[{"type":"input_text","text":"T"},{"type":"input_image","image_url":"U"}]},{"role":"user"}]})",
       R"({"messages":[{"role":"developer","content":[{"type":"text","text":"T"},{"type":"image_url","image_url":{"url":"U"}}]},{"role":"user","content":null}]})"},
      {"message without role", "openai_responses", R"({"input":[{"type":"message","content":"x"}]})", nullptr},
      {"calls are not merged", "openai_responses",
       R"({"input":[{"type":"function_call","call_id":"a","name":"f","arguments":"{}"},
                    {"type":"function_call","call_id":"b","name":"g","arguments":"not json"},
                    {"type":"function_call_output","call_id":"a","output":[{"type":"output_text","text":"1"},{"type":"input_text","text":"2"}]},
                    {"type":"function_call_output","call_id":"b","output":[]}]})",
       R"({"messages":[{"role":"assistant","content":null,"tool_calls":[{"id":"a","type":"function","function":{"name":"f","arguments":"{}"}}]},{"role":"assistant","content":null,"tool_calls":[{"id":"b","type":"function","function":{"name":"g","arguments":"not json"}}]},{"role":"tool","tool_call_id":"a","content":"12"},{"role":"tool","tool_call_id":"b","content":""}]})"},
      {"output null", "openai_responses",
       R"({"input":[{"type":"function_call_output","call_id":"a","output":null}]})", nullptr},
      {"reasoning item", "openai_responses",
       R"({"input":[{"type":"reasoning","id":"rs","summary":[]}]})", nullptr},
      {"item reference", "openai_responses", R"({"input":[{"type":"item_reference","id":"x"}]})", nullptr},
      {"file part", "openai_responses",
       R"({"input":[{"role":"user","content":[{"type":"input_file","file_id":"f"}]}]})", nullptr},
      {"text member", "openai_responses", R"({"input":"x","text":{"verbosity":"low"}})", nullptr},
      {"limits and tools", "openai_responses",
       R"({"input":"x","max_tokens":5,"max_output_tokens":100,"parallel_tool_calls":false,"top_p":1,
           "tools":[{"type":"function","name":"N","parameters":{"type":"object"},"strict":true}],
           "tool_choice":{"type":"function","name":"N"}})",
       R"({"messages":[{"role":"user","content":"x"}],"top_p":1,"parallel_tool_calls":false,"max_tokens":100,"tools":[{"type":"function","function":{"strict":true,"name":"N","parameters":{"type":"object"}}}],"tool_choice":{"type":"function","function":{"name":"N"}}})"},
      {"tool choice copied", "openai_responses", R"({"input":"x","tool_choice":{"type":"web_search"}})",
       R"({"messages":[{"role":"user","content":"x"}],"tool_choice":{"type":"web_search"}})"},
      {"tool choice function without name", "openai_responses",
       R"({"input":"x","tool_choice":{"type":"function"}})", nullptr},
      {"web search tool", "openai_responses", R"({"input":"x","tools":[{"type":"web_search"}]})", nullptr},

      // Gemini clients.
      {"cachedContent null", "gemini_native", R"({"cachedContent":null,"contents":[]})", nullptr},
      {"missing contents", "gemini_native", R"({})", nullptr},
      {"system parts", "gemini_native", R"({"systemInstruction":{"parts":[]},"contents":[]})",
       R"({"messages":[{"role":"system","content":""}]})"},
      {"system inline data", "gemini_native",
       R"({"systemInstruction":{"parts":[{"inlineData":{"mimeType":"image/png","data":"x"}}]},"contents":[]})",
       nullptr},
      {"calls with ids and a model-only call", "gemini_native",
       R"({"contents":[{"role":"model","parts":[{"functionCall":{"id":"c1","name":"f","args":{"a":[1, 2]}}}]},
                       {"parts":[{"functionResponse":{"name":"g","id":"c9","response":{"ok":true}}},{"text":"t","thought":false}]}]})",
       R"({"messages":[{"role":"assistant","content":[],"tool_calls":[{"id":"c1","type":"function","function":{"name":"f","arguments":"{\"a\":[1,2]}"}}]},{"role":"tool","tool_call_id":"c9","content":"{\"ok\":true}"},{"role":"user","content":[{"type":"text","text":"t"}]}]})"},
      {"response without call", "gemini_native",
       R"({"contents":[{"role":"user","parts":[{"functionResponse":{"name":"g","response":{}}}]}]})", nullptr},
      {"thought signature beside a call", "gemini_native",
       R"({"contents":[{"role":"model","parts":[{"functionCall":{"name":"f"},"thoughtSignature":"sig"}]}]})",
       nullptr},
      {"thought part", "gemini_native",
       R"({"contents":[{"role":"model","parts":[{"text":"hm","thought":true}]}]})", nullptr},
      {"inline pdf crosses as a data url", "gemini_native",
       R"({"contents":[{"parts":[{"inlineData":{"mimeType":"application/pdf","data":"JVBE"}}]}]})",
       R"({"messages":[{"role":"user","content":[{"type":"image_url","image_url":{"url":"data:application/pdf;base64,JVBE"}}]}]})"},
      {"file data", "gemini_native",
       R"({"contents":[{"parts":[{"fileData":{"mimeType":"image/png","fileUri":"gs://x"}}]}]})", nullptr},
      {"generation config", "gemini_native",
       R"({"contents":[],"temperature":1,"generationConfig":{"temperature":0.2,"topP":0.9,"maxOutputTokens":512,"stopSequences":["x"],"topK":3},"toolConfig":{}})",
       R"({"messages":[],"temperature":0.2,"top_p":0.9,"max_tokens":512})"},
      {"response schema", "gemini_native",
       R"({"contents":[],"generationConfig":{"responseSchema":{"type":"object"}}})", nullptr},
      {"declarations flattened", "gemini_native",
       R"({"contents":[],"tools":[{"functionDeclarations":[{"name":"a"},{"name":"b","description":"d","parameters":{"type":"object"},"behavior":"x"}]},{"functionDeclarations":[{"name":"c"}]}],"tool_choice":"auto"})",
       R"({"messages":[],"tools":[{"type":"function","function":{"name":"a","description":"","parameters":{"type":"object"}}},{"type":"function","function":{"name":"b","description":"d","parameters":{"type":"object"}}},{"type":"function","function":{"name":"c","description":"","parameters":{"type":"object"}}}],"tool_choice":"auto"})"},
      {"built-in tool", "gemini_native", R"({"contents":[],"tools":[{"googleSearch":{}}]})", nullptr},
      {"declarations beside another member", "gemini_native",
       R"({"contents":[],"tools":[{"functionDeclarations":[],"codeExecution":{}}]})", nullptr},
      {"empty tool object", "gemini_native", R"({"contents":[],"tools":[{}]})", nullptr},
  };
  // The row's format picks the client side, and the body is moved in. The expected texts also fix
  // the order of the members: for Anthropic clients messages come first and tools and tool_choice
  // last, whatever the order in the client's document.
  run(cases, [](const char* format, Json body) { return convert::to_chat(format, std::move(body)); });
}

// A hub tool message must name the call it answers by id, but these Gemini calls and responses
// carry a function name alone. Ids are made for the calls, and each response takes the oldest
// unanswered call of its name.
TEST(ToChat, GeminiCallsWithoutIdsPairInOrderPerName) {
  // Both calls are to f, with n 1 and 2, so the name cannot tell them apart and order is all that
  // is left. The hub should hold one assistant message with two calls, then one tool message for
  // each response.
  auto hub = convert::to_chat("gemini_native", j(R"({"contents":[
      {"role":"model","parts":[{"functionCall":{"name":"f","args":{"n":1}}},{"functionCall":{"name":"f","args":{"n":2}}}]},
      {"role":"user","parts":[{"functionResponse":{"name":"f","response":{"r":1}}},{"functionResponse":{"name":"f","response":{"r":2}}}]}]})"));
  // The ASSERT form ends the test on a refusal, since the next line reads the value and there
  // would be none.
  ASSERT_TRUE(hub.ok());
  // A reference into the hub, so hub has to outlive the checks below.
  const Json& m = (*hub)["messages"];
  // The conversion to std::string throws if the id is not a string, so a missing id fails the test
  // here and not in the comparisons.
  const std::string first = m[0]["tool_calls"][0]["id"];
  const std::string second = m[0]["tool_calls"][1]["id"];
  // The ids have the shape that convert::id("call") gives, with the digits checked more loosely
  // than in the thread test above.
  EXPECT_TRUE(RE2::FullMatch(first, R"(call_\d+_\d+)")) << first;
  // If the two calls shared an id, the pairing checks below would pass whichever call each
  // response had been given.
  EXPECT_NE(first, second);
  // The first response, r 1, belongs to the first call, n 1.
  EXPECT_EQ(m[1]["tool_call_id"], first);
  // The response object crosses as its compact JSON text, because the content of a tool message in
  // the hub is a string.
  EXPECT_EQ(m[1]["content"], R"({"r":1})");
  // The first response must have used up its call. If the lookup merely found the first f and left
  // it in place, this message would carry the first id again.
  EXPECT_EQ(m[2]["tool_call_id"], second);
  // A third response of f has no call left to answer.
  EXPECT_REFUSED(convert::to_chat("gemini_native", j(R"({"contents":[
      {"role":"model","parts":[{"functionCall":{"name":"f"}}]},
      {"role":"user","parts":[{"functionResponse":{"name":"f"}},{"functionResponse":{"name":"f"}}]}]})")));
}

// A Chat upstream gets the hub back with model and stream overwritten where they stand, or
// appended if absent. For the others, system and developer texts leave the message list and are
// joined by a blank line, so A and B give A\n\nB, unlike the blocks of one Anthropic system
// prompt, which join directly. An empty string as content makes one empty part, while an empty
// array drops the message. A response_format is refused even when it is null.
TEST(FromChat, HubRequestsGiveTheUpstreamDocument) {
  // Anthropic gets max_tokens 8192 when the hub has no limit, 1000 when max_completion_tokens 1000
  // stands beside max_tokens 50, and null when the limit is null. Its call arguments are parsed,
  // so the text [1] becomes an array and an empty text is refused, and each tool result becomes a
  // user message of its own. Responses keeps the arguments as text, so { } retains its space, and
  // it writes assistant text as output_text but user text as input_text.
  std::vector<Case> cases = {
      // Chat Completions upstream: forwarded with model and stream forced.
      {"chat appends model and stream", "openai_chat", R"({"messages":[],"response_format":{"type":"text"}})",
       R"({"messages":[],"response_format":{"type":"text"},"model":"M","stream":false})"},
      {"chat keeps their places", "openai_chat", R"({"stream":true,"messages":[],"model":"x"})",
       R"({"stream":false,"messages":[],"model":"M"})"},
      {"unknown upstream", "openai", R"({"messages":[]})", nullptr},

      // The common walk.
      {"empty messages", "anthropic", R"({"messages":[]})",
       R"({"model":"M","messages":[],"max_tokens":8192,"stream":false})"},
      {"messages missing", "gemini_native", R"({})", nullptr},
      {"empty string content is one empty part", "openai_responses",
       R"({"messages":[{"role":"user","content":""},{"role":"user","content":[]}]})",
       R"({"model":"M","input":[{"role":"user","content":[{"type":"input_text","text":""}]}],"stream":false})"},
      {"two system texts joined", "anthropic",
       R"({"messages":[{"role":"system","content":"A"},{"role":"developer","content":[{"type":"text","text":"B"}]}]})",
       R"({"model":"M","messages":[],"max_tokens":8192,"stream":false,"system":"A\n\nB"})"},
      {"system null", "anthropic", R"({"messages":[{"role":"system","content":null}]})", nullptr},
      {"function role", "anthropic", R"({"messages":[{"role":"function","content":"x"}]})", nullptr},
      {"content object", "anthropic", R"({"messages":[{"role":"user","content":{}}]})", nullptr},
      {"part of another type", "anthropic",
       R"({"messages":[{"role":"user","content":[{"type":"input_audio"}]}]})", nullptr},
      {"tool calls null", "anthropic", R"({"messages":[{"role":"assistant","content":"x","tool_calls":null}]})",
       nullptr},
      {"empty arguments", "anthropic",
       R"({"messages":[{"role":"assistant","tool_calls":[{"id":"a","function":{"name":"f","arguments":""}}]}]})",
       nullptr},
      {"response_format null", "openai_responses", R"({"messages":[],"response_format":null})", nullptr},
      {"reasoning_effort", "gemini_native", R"({"messages":[],"reasoning_effort":"low"})", nullptr},
      {"tools not array", "openai_responses", R"({"messages":[],"tools":{}})", nullptr},

      // Anthropic upstream.
      {"anthropic limits", "anthropic",
       R"({"messages":[],"max_tokens":50,"max_completion_tokens":1000,"top_p":0.5,"metadata":{"a":1},"stop":["x"]})",
       R"({"model":"M","messages":[],"max_tokens":1000,"stream":false,"top_p":0.5})"},
      {"anthropic null limit stays null", "anthropic", R"({"messages":[],"max_tokens":null})",
       R"({"model":"M","messages":[],"max_tokens":null,"stream":false})"},
      {"anthropic blocks and calls", "anthropic",
       R"({"messages":[{"role":"assistant","content":[{"type":"text","text":"t","cache_control":{"type":"ephemeral"}}],
                        "tool_calls":[{"id":"a","type":"function","function":{"name":"f","arguments":"{}"}},{"id":"b","function":{"name":"g","arguments":"[1]"}}]},
                       {"role":"tool","tool_call_id":"a","content":"1"},{"role":"tool","tool_call_id":"b","content":"2"},{"role":"tool","tool_call_id":"c","content":[{"type":"text","text":"3"}]}]})",
       R"({"model":"M","messages":[{"role":"assistant","content":[{"type":"text","text":"t","cache_control":{"type":"ephemeral"}},{"type":"tool_use","id":"a","name":"f","input":{}},{"type":"tool_use","id":"b","name":"g","input":[1]}]},{"role":"user","content":[{"type":"tool_result","tool_use_id":"a","content":"1"}]},{"role":"user","content":[{"type":"tool_result","tool_use_id":"b","content":"2"}]},{"role":"user","content":[{"type":"tool_result","tool_use_id":"c","content":"3"}]}],"max_tokens":8192,"stream":false})"},
      {"anthropic remote image", "anthropic",
       R"({"messages":[{"role":"user","content":[{"type":"image_url","image_url":{"url":"https://x/a.png"}}]}]})",
       nullptr},
      {"anthropic tools and required", "anthropic",
       R"({"messages":[],"tools":[{"type":"function","function":{"name":"f"}}],"tool_choice":"required"})",
       R"({"model":"M","messages":[],"max_tokens":8192,"stream":false,"tools":[{"name":"f","description":"","input_schema":{"type":"object"}}],"tool_choice":{"type":"any"}})"},
      {"anthropic named choice", "anthropic",
       R"({"messages":[],"tools":[],"tool_choice":{"type":"function","function":{"name":"f"}}})",
       R"({"model":"M","messages":[],"max_tokens":8192,"stream":false,"tools":[],"tool_choice":{"type":"tool","name":"f"}})"},
      {"anthropic choice any", "anthropic", R"({"messages":[],"tool_choice":"any"})", nullptr},
      {"anthropic tool without name", "anthropic", R"({"messages":[],"tools":[{"type":"function"}]})", nullptr},

      // Responses upstream.
      {"responses parts and calls", "openai_responses",
       R"({"messages":[{"role":"user","content":[{"type":"text","text":"t"},{"type":"image_url","image_url":{"url":"https://x/a.png"}}]},
                       {"role":"assistant","content":"a","tool_calls":[{"id":"1","function":{"name":"f","arguments":"{ }"}},{"id":"2","function":{"name":"g","arguments":"{}"}}]},
                       {"role":"assistant","content":null,"tool_calls":[{"id":"3","function":{"name":"h","arguments":"{}"}}]},
                       {"role":"tool","tool_call_id":"3","content":"r"}]})",
       R"({"model":"M","input":[{"role":"user","content":[{"type":"input_text","text":"t"},{"type":"input_image","image_url":"https://x/a.png"}]},{"role":"assistant","content":[{"type":"output_text","text":"a"}]},{"type":"function_call","call_id":"1","name":"f","arguments":"{ }"},{"type":"function_call","call_id":"2","name":"g","arguments":"{}"},{"type":"function_call","call_id":"3","name":"h","arguments":"{}"},{"type":"function_call_output","call_id":"3","output":"r"}],"stream":false})"},
      {"responses assistant image", "openai_responses",
       R"({"messages":[{"role":"assistant","content":[{"type":"image_url","image_url":{"url":"u"}}]}]})", nullptr},
      {"responses text not a string", "openai_responses",
       R"({"messages":[{"role":"user","content":[{"type":"text","text":1}]}]})", nullptr},
      {"responses image without url", "openai_responses",
       R"({"messages":[{"role":"user","content":[{"type":"image_url","image_url":{}}]}]})", nullptr},
      {"responses fields", "openai_responses",
       R"({"messages":[{"role":"system","content":"S"},{"role":"developer","content":"D"}],"max_tokens":7,"temperature":0,
           "tools":[{"type":"function","function":{"type":"x","name":"f","parameters":{}}},{"type":"function"}],"tool_choice":{"type":"function","function":{"name":"f"}}})",
       R"({"model":"M","input":[],"stream":false,"instructions":"S\n\nD","temperature":0,"max_output_tokens":7,"tools":[{"type":"function","name":"f","parameters":{}},{"type":"function"}],"tool_choice":{"type":"function","name":"f"}})"},
      {"responses choice copied", "openai_responses", R"({"messages":[],"tool_choice":"required"})",
       R"({"model":"M","input":[],"stream":false,"tool_choice":"required"})"},
      {"responses function not an object", "openai_responses",
       R"({"messages":[],"tools":[{"type":"function","function":"f"}]})", nullptr},

      // Gemini upstream.
      {"gemini results by call name", "gemini_native",
       R"({"messages":[{"role":"assistant","tool_calls":[{"id":"a","function":{"name":"f","arguments":"{}"}},{"id":"a","function":{"name":"g","arguments":"{}"}}]},
                       {"role":"tool","tool_call_id":"a","content":"{\"x\":1}"},{"role":"tool","tool_call_id":"a","content":"not json"},
                       {"role":"tool","tool_call_id":"a","content":"7"},{"role":"tool","tool_call_id":"a","content":"\"s\""}]})",
       R"({"contents":[{"role":"model","parts":[{"functionCall":{"id":"a","name":"f","args":{}}},{"functionCall":{"id":"a","name":"g","args":{}}}]},{"role":"user","parts":[{"functionResponse":{"id":"a","name":"g","response":{"x":1}}}]},{"role":"user","parts":[{"functionResponse":{"id":"a","name":"g","response":{"result":"not json"}}}]},{"role":"user","parts":[{"functionResponse":{"id":"a","name":"g","response":7}}]},{"role":"user","parts":[{"functionResponse":{"id":"a","name":"g","response":"s"}}]}]})"},
      {"gemini result before its call", "gemini_native",
       R"({"messages":[{"role":"tool","tool_call_id":"a","content":"x"},{"role":"assistant","tool_calls":[{"id":"a","function":{"name":"f","arguments":"{}"}}]}]})",
       nullptr},
      {"gemini unknown call id", "gemini_native", R"({"messages":[{"role":"tool","tool_call_id":"z","content":"x"}]})",
       nullptr},
      {"gemini config, no tools but a choice", "gemini_native",
       R"({"messages":[{"role":"user","content":"u"}],"temperature":0.1,"max_completion_tokens":64,"tool_choice":"required"})",
       R"({"contents":[{"role":"user","parts":[{"text":"u"}]}],"generationConfig":{"temperature":0.1,"maxOutputTokens":64},"toolConfig":{"functionCallingConfig":{"mode":"ANY"}}})"},
      {"gemini named choice and empty tools", "gemini_native",
       R"({"messages":[],"tools":[],"tool_choice":{"type":"function","function":{"name":"f"}}})",
       R"({"contents":[],"tools":[{"functionDeclarations":[]}],"toolConfig":{"functionCallingConfig":{"mode":"ANY","allowedFunctionNames":["f"]}}})"},
      {"gemini none", "gemini_native", R"({"messages":[],"tool_choice":"none"})",
       R"({"contents":[],"toolConfig":{"functionCallingConfig":{"mode":"NONE"}}})"},
      {"gemini remote image", "gemini_native",
       R"({"messages":[{"role":"user","content":[{"type":"image_url","image_url":{"url":"https://x/a.png"}}]}]})",
       nullptr},
      {"gemini png image", "gemini_native",
       R"({"messages":[{"role":"user","content":[{"type":"image_url","image_url":{"url":"data:image/png;base64,QQ=="}}]}]})",
       R"({"contents":[{"role":"user","parts":[{"inlineData":{"mimeType":"image/png","data":"QQ=="}}]}]})"},
      {"gemini text not a string", "gemini_native",
       R"({"messages":[{"role":"user","content":[{"type":"text"}]}]})", nullptr},
  };
  // For Gemini, a tool result takes its name from the latest earlier call with the same id: after
  // calls f and g, both with id a, the result is named g, and a result that precedes its call is
  // refused. Its content is parsed if it can be, so 7 stays a number, while text that is not JSON
  // is wrapped as {"result":"not json"}. The choice required becomes mode ANY, none becomes NONE,
  // and a named function becomes ANY with that one name allowed.
  run(cases, [](const char* format, Json hub) { return convert::from_chat(format, std::move(hub), "M"); });
}

// A request goes through the hub, so it can be refused when it enters or when it leaves. The Chat
// body here passes the first step, which copies response_format, and fails at the second, where
// the Anthropic side does not take that member.
TEST(Request, RefusesOnEitherSideAndKeepsTheClientBodyWhenBorrowed) {
  // Being const, the body cannot be moved from, so the conversion has to work on a copy. The
  // checks at the end would fail if it had taken the messages out of the caller's document.
  const Json body = j(R"({"model":"x","messages":[{"role":"user","content":"hi"}],"response_format":{"type":"json_object"}})");
  // A Chat client's response_format reaches the hub, and is refused upstream.
  EXPECT_REFUSED(convert::request("openai_chat", "anthropic", body, "M"));
  // The success case hands over a temporary, which the conversion may consume, and shows that a
  // request with no messages can pass both steps.
  EXPECT_TRUE(convert::request("anthropic", "openai_chat", j(R"({"messages":[]})"), "M").ok());
  EXPECT_EQ(body["messages"][0]["content"], "hi");  // passed by copy, left whole
}

}  // namespace
}  // namespace kovra_test::local_proxy
