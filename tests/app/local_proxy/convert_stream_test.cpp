// Synthesised streams: exact frames for the edge cases, every canonical
// stream read back by the event-stream parser with the bytes split at every
// boundary, and the Anthropic and Responses streams accumulated back into
// the reply they were written from.
#include <string>
#include <vector>

#include "app/local_proxy/convert.h"
#include "app/local_proxy/json_ops.h"
#include "convert_support.h"
#include "core/net/sse.h"

namespace kovra_test::local_proxy {
namespace {

namespace convert = kovra_app::local_proxy::convert;
namespace sse = kovra_core::sse;
using kovra_app::local_proxy::json_ops::same;

// These names serve three purposes: the client argument, the upstream argument and part of the
// fixture's file name, canonical/<name>.reply.json. A new entry needs a fixture under the same
// spelling, and it joins every pairing in the tests below.
const std::vector<std::string> kFormats = {"anthropic", "openai_responses", "gemini_native",
                                           "openai_chat"};

// Feeds the stream to one parser in two pieces, cut before byte at, and gathers the events of
// both. at may run from 0 to the stream's size, where one piece is empty; beyond the size substr
// throws.
std::vector<sse::Event> parse_split(const std::string& stream, std::size_t at) {
  sse::Parser parser(1 << 26, sse::Messages{kovra_core::ErrorCode::ApiError, "large", "utf8", "cut"});
  std::vector<sse::Event> events;
  for (std::string_view piece : {std::string_view(stream).substr(0, at), std::string_view(stream).substr(at)}) {
    auto got = parser.feed(piece);
    EXPECT_TRUE(got.ok());
    // A fatal assertion cannot be used in a function that returns a value, so a failed feed is
    // recorded and its result skipped instead of being read.
    if (got.ok()) events.insert(events.end(), got->begin(), got->end());
  }
  // Must come after the last piece. It is asked only whether the stream ended cleanly; a last
  // frame without its closing blank line is meant to show up here.
  auto rest = parser.finish();
  EXPECT_TRUE(rest.ok()) << "stream ends inside an event";
  return events;
}

// Cutting at the very end puts the whole stream into the first piece, which gives the unsplit
// reading that the split ones are compared with.
std::vector<sse::Event> parse(const std::string& stream) { return parse_split(stream, stream.size()); }

// A frame without an event line counts as an empty name, so the list keeps one entry per event and
// its positions match those of events.
std::vector<std::string> names(const std::vector<sse::Event>& events) {
  std::vector<std::string> out;
  for (const auto& e : events) out.push_back(e.event.value_or(""));
  return out;
}

// For replies that must convert. A refusal is recorded as a failure and gives an empty string;
// tests that expect a refusal call convert::sse themselves.
std::string stream_of(const char* format, const char* reply) {
  auto s = convert::sse(format, Json::parse(reply));
  EXPECT_TRUE(s.ok());
  return s.ok() ? *s : std::string();
}

TEST(Event, WritesOneFrame) {
  // The leading x shows that event appends to what is there and does not replace it. The same
  // buffer therefore has to be cleared before the second frame.
  std::string out = "x";
  ASSERT_TRUE(convert::event(out, "message_stop", j(R"({"type":"message_stop"})")).ok());
  EXPECT_EQ(out, "xevent: message_stop\ndata: {\"type\":\"message_stop\"}\n\n");
  out.clear();
  // Without a name the event line is left out altogether. The space after the comma in the input
  // disappears, while é stays as UTF-8 bytes and is not turned into an escape.
  ASSERT_TRUE(convert::event(out, std::nullopt, j(R"({"a":[1, 2.5,"é"]})")).ok());
  EXPECT_EQ(out, "data: {\"a\":[1,2.5,\"é\"]}\n\n");
}

TEST(Sse, EveryCanonicalStreamReadsBackWhereverTheBytesAreSplit) {
  for (const auto& upstream : kFormats) {
    for (const auto& client : kFormats) {
      // Leaves twelve pairs, each of the four formats as upstream with the three others as client.
      if (client == upstream) continue;
      SCOPED_TRACE(upstream + " -> " + client);
      // The stream is written from a converted reply, not from a hand-made one, so this also shows
      // that what response gives is something sse accepts.
      auto reply = convert::response(client, upstream, fixture("canonical/" + upstream + ".reply.json"), "M");
      ASSERT_TRUE(reply.ok());
      auto stream = convert::sse(client, *reply);
      ASSERT_TRUE(stream.ok());
      const auto whole = parse(*stream);
      // Without this an empty reading would pass, since every split would then equal it.
      ASSERT_FALSE(whole.empty());
      for (const auto& e : whole) {
        // The closing marker of a Chat Completions stream is not JSON and would fail the check
        // below.
        if (e.data == "[DONE]") continue;
        EXPECT_TRUE(Json::accept(e.data)) << e.data;
      }
      // The bound is inclusive: a stream of n bytes is cut in n + 1 places, among them inside a
      // multi-byte character and between the two line ends that close a frame. The assertion is
      // fatal so that a broken parser reports its first bad split and not thousands.
      for (std::size_t at = 0; at <= stream->size(); ++at) {
        ASSERT_EQ(parse_split(*stream, at), whole) << "split at " << at;
      }
    }
  }
}

TEST(Sse, AnthropicFramesForTextToolUseAndEmptyContent) {
  // One text block gives six events. The text itself travels only in the delta: the block opens
  // with an empty string, and message_start carries an empty content list and a null stop_reason,
  // because a client is to learn those from the later events.
  auto events = parse(stream_of("anthropic", R"({"id":"m","model":"M","content":[{"type":"text","text":"Hi"}],"stop_reason":"end_turn","stop_sequence":null,"usage":{"input_tokens":1}})"));
  EXPECT_EQ(names(events), (std::vector<std::string>{"message_start", "content_block_start", "content_block_delta",
                                                     "content_block_stop", "message_delta", "message_stop"}));
  EXPECT_EQ(events[0].data, R"({"type":"message_start","message":{"id":"m","model":"M","content":[],"stop_reason":null,"stop_sequence":null,"usage":{"input_tokens":1}}})");
  EXPECT_EQ(events[1].data, R"({"type":"content_block_start","index":0,"content_block":{"type":"text","text":""}})");
  EXPECT_EQ(events[2].data, R"({"type":"content_block_delta","index":0,"delta":{"type":"text_delta","text":"Hi"}})");
  EXPECT_EQ(events[4].data, R"({"type":"message_delta","delta":{"stop_reason":"end_turn","stop_sequence":null},"usage":{"input_tokens":1}})");

  // A tool's input is sent as text. The block opens with an empty object, and the delta holds the
  // whole input written as JSON inside a string, so {"q":1} arrives with its quotes escaped.
  events = parse(stream_of("anthropic", R"({"content":[{"type":"tool_use","id":"t","name":"f","input":{"q":1}}]})"));
  EXPECT_EQ(events[1].data, R"({"type":"content_block_start","index":0,"content_block":{"type":"tool_use","id":"t","name":"f","input":{}}})");
  EXPECT_EQ(events[2].data, R"({"type":"content_block_delta","index":0,"delta":{"type":"input_json_delta","partial_json":"{\"q\":1}"}})");

  // With no blocks, only the frames around them remain. The reply names no stop_reason,
  // stop_sequence or usage, and message_delta writes null for each instead of dropping the member.
  events = parse(stream_of("anthropic", R"({"content":[]})"));
  EXPECT_EQ(names(events), (std::vector<std::string>{"message_start", "message_delta", "message_stop"}));
  EXPECT_EQ(events[1].data, R"({"type":"message_delta","delta":{"stop_reason":null,"stop_sequence":null},"usage":null})");
  // Content has to be a list; an object in its place is refused, although it too is empty.
  EXPECT_REFUSED(convert::sse("anthropic", j(R"({"content":{}})")));
}

TEST(Sse, ChatChunksIndexToolCallsAndEndWithDone) {
  const std::string s = stream_of("openai_chat", R"({"id":"c","model":"M","choices":[{"message":{"role":"assistant","content":null,
      "tool_calls":[{"id":"a","type":"function","function":{"name":"f","arguments":"{}"}},{"id":"b","type":"function","function":{"name":"g","arguments":"{}"}}]},"finish_reason":"tool_calls"}]})");
  auto events = parse(s);
  // One chunk with the whole message, one with the finish reason, then the end marker.
  ASSERT_EQ(events.size(), 3u);
  // Each tool call gets an index from its place in the list, 0 for a and 1 for b, added after its
  // own members. The finish_reason stays null here and comes with the next chunk.
  EXPECT_EQ(events[0].data, R"({"id":"c","object":"chat.completion.chunk","model":"M","choices":[{"index":0,"delta":{"role":"assistant","content":null,"tool_calls":[{"id":"a","type":"function","function":{"name":"f","arguments":"{}"},"index":0},{"id":"b","type":"function","function":{"name":"g","arguments":"{}"},"index":1}]},"finish_reason":null}]})");
  EXPECT_EQ(events[1].data, R"({"id":"c","object":"chat.completion.chunk","model":"M","choices":[{"index":0,"delta":{},"finish_reason":"tool_calls"}],"usage":null})");
  // Checked on the raw text, because the parsed events do not show the exact bytes. The marker
  // must be a frame of its own, after the blank line that ends the chunk before it.
  EXPECT_TRUE(s.ends_with("\n\ndata: [DONE]\n\n"));
  EXPECT_FALSE(s.starts_with("event:"));

  // A reply without choices is not refused: the first chunk has a null delta, and the stream still
  // ends in the usual way.
  EXPECT_EQ(stream_of("openai_chat", R"({"id":"c"})"),
            "data: {\"id\":\"c\",\"object\":\"chat.completion.chunk\",\"model\":null,\"choices\":[{\"index\":0,\"delta\":null,\"finish_reason\":null}]}\n\n"
            "data: {\"id\":\"c\",\"object\":\"chat.completion.chunk\",\"model\":null,\"choices\":[{\"index\":0,\"delta\":{},\"finish_reason\":null}],\"usage\":null}\n\n"
            "data: [DONE]\n\n");
}

TEST(Sse, GeminiIsOneUnnamedFrame) {
  // The whole reply goes out as a single data frame, with neither an event name nor an end marker.
  EXPECT_EQ(stream_of("gemini_native", R"({"candidates":[],"modelVersion":"M"})"),
            "data: {\"candidates\":[],\"modelVersion\":\"M\"}\n\n");
  // The name must match exactly; openai alone is not one of the formats in kFormats.
  EXPECT_REFUSED(convert::sse("openai", j("{}")));
}

TEST(Sse, ResponsesEventsCarryTheirSequence) {
  auto events = parse(stream_of("openai_responses", R"({"id":"r","status":"completed","output":[
      {"id":"fc","type":"function_call","call_id":"c","name":"f","arguments":"{\"a\":1}","status":"completed"}]})"));
  EXPECT_EQ(names(events), (std::vector<std::string>{"response.created", "response.in_progress", "response.output_item.added",
                                                     "response.function_call_arguments.delta", "response.function_call_arguments.done",
                                                     "response.output_item.done", "response.completed"}));
  // Numbering starts at 0 and has no gaps, so a number equals the event's position. The type
  // inside the data repeats the name on the event line.
  for (std::size_t i = 0; i < events.size(); ++i) {
    const Json body = Json::parse(events[i].data);
    EXPECT_EQ(body["sequence_number"], i);
    EXPECT_EQ(body["type"], names(events)[i]);
  }
  // The item is announced with empty arguments and the status in_progress, although the reply
  // already says completed; the arguments follow in the delta. The opening response is treated
  // alike, with an empty output list.
  EXPECT_EQ(events[2].data, R"({"output_index":0,"item":{"id":"fc","type":"function_call","call_id":"c","name":"f","arguments":"","status":"in_progress"},"type":"response.output_item.added","sequence_number":2})");
  EXPECT_EQ(events[0].data, R"({"response":{"id":"r","status":"in_progress","output":[]},"type":"response.created","sequence_number":0})");

  events = parse(stream_of("openai_responses", R"({"status":"incomplete","output":[{"id":"m","type":"message","status":"completed","content":[{"type":"output_text","text":"T","annotations":[]}]}]})"));
  ASSERT_EQ(events.size(), 9u);
  // The reply's status chooses the last event: completed gave response.completed above, incomplete
  // gives this one. With nine events its number is 8.
  EXPECT_EQ(events.back().event, "response.incomplete");
  EXPECT_EQ(Json::parse(events.back().data)["sequence_number"], 8);
  EXPECT_EQ(events[4].data, R"({"item_id":"m","output_index":0,"content_index":0,"delta":"T","type":"response.output_text.delta","sequence_number":4})");

  // A missing output list and a message whose content is a string are both refused, not streamed
  // as if empty.
  EXPECT_REFUSED(convert::sse("openai_responses", j(R"({"status":"completed"})")));
  EXPECT_REFUSED(convert::sse("openai_responses", j(R"({"output":[{"type":"message","content":"x"}]})")));
}

// The reply a client rebuilds from an Anthropic stream.
Json accumulate_anthropic(const std::vector<sse::Event>& events) {
  // Null until message_start fills it, so that event has to come first; the later ones add to the
  // content list it brings.
  Json message;
  for (const auto& e : events) {
    const Json d = Json::parse(e.data);
    if (e.event == "message_start") message = d["message"];
    // Blocks are appended as they open, which makes a block's place in the list equal to the index
    // its deltas name.
    if (e.event == "content_block_start") message["content"].push_back(d["content_block"]);
    if (e.event == "content_block_delta") {
      Json& block = message["content"][d["index"].get<std::size_t>()];
      // Text is appended to what the block holds, starting from the empty string. The input below
      // is replaced instead, which works because its delta carries the complete JSON; a part of it
      // would not parse.
      if (d["delta"]["type"] == "text_delta") block["text"] = block["text"].get<std::string>() + d["delta"]["text"].get<std::string>();
      if (d["delta"]["type"] == "input_json_delta") block["input"] = Json::parse(d["delta"]["partial_json"].get<std::string>());
    }
    if (e.event == "message_delta") {
      message["stop_reason"] = d["delta"]["stop_reason"];
      message["usage"] = d["usage"];
    }
  }
  return message;
}

// The reply a client rebuilds from a Responses stream's item events.
Json accumulate_responses(const std::vector<sse::Event>& events) {
  Json response;
  for (const auto& e : events) {
    const Json d = Json::parse(e.data);
    if (e.event == "response.created") response = d["response"];
    // The finished item is complete, so the deltas before it can be passed over. Items land in the
    // order in which they finish.
    if (e.event == "response.output_item.done") response["output"].push_back(d["item"]);
    // The status from response.created is only in_progress; without this step the rebuilt reply
    // would never match the one it came from.
    if (e.event == "response.completed" || e.event == "response.incomplete") response["status"] = d["response"]["status"];
  }
  return response;
}

TEST(Sse, StreamsAccumulateBackIntoTheReply) {
  for (const auto& upstream : kFormats) {
    SCOPED_TRACE(upstream);
    // Only these two formats have an accumulator above. Leaving out equal pairs makes six round
    // trips, three for each client.
    for (const char* client : {"anthropic", "openai_responses"}) {
      if (upstream == client) continue;
      auto reply = convert::response(client, upstream, fixture("canonical/" + upstream + ".reply.json"), "M");
      ASSERT_TRUE(reply.ok());
      auto events = parse(*convert::sse(client, *reply));
      const Json rebuilt = std::string(client) == "anthropic" ? accumulate_anthropic(events) : accumulate_responses(events);
      // Both replies are printed on failure, since the comparison alone does not say which member
      // differs.
      EXPECT_TRUE(same(rebuilt, *reply)) << rebuilt.dump() << "\n" << reply->dump();
    }
  }
}

}  // namespace
}  // namespace kovra_test::local_proxy
