// Token usage of streamed replies as the proxy's observer sees them: recorded
// streams of each protocol fed in pieces, each with the counts and the cost
// it must give, and the keys of the usage rows.
#include <gtest/gtest.h>

#include <unistd.h>

#include "app/local_proxy/proxy.h"
#include "app/local_proxy/usage.h"

namespace kovra_app::local_proxy {
namespace {

// The blank line ends the event. The data must be a single line, as only its first line would get
// the "data: " prefix.
std::string event(const std::string& type, const std::string& data) {
  return "event: " + type + "\ndata: " + data + "\n\n";
}
// An event without a name, so a reader has to take its kind from the JSON itself.
std::string data(const std::string& payload) { return "data: " + payload + "\n\n"; }

// The four counts that both the table and the check below can write as one value. One-hour cache
// writes are left out here; the next test covers them.
struct Counts {
  std::uint32_t input, output, cache_read, cache_write;
  bool operator==(const Counts&) const = default;
};

// For Anthropic the counts are merged across events: an input count that is already held stays
// when a larger one follows (1200, then 1500, gives 1200), one still 0 is filled, and the output
// takes the latest value (10, then 20, gives 20). Gemini's output is the total less the prompt: 50
// - 20 = 30.
TEST(StreamUsage, RecordedStreamsGiveTheirCountsAndCost) {
  // Micro-dollars per million tokens: input, output, cache read, cache write.
  const usage::Pricing price{1'000'000, 2'000'000, 100'000, 1'250'000};
  struct Case {
    const char* name;
    const char* format;
    std::string stream;
    // Empty when the stream must give no usage at all; the id and the cost of such a row are then
    // not looked at.
    std::optional<Counts> counts;
    std::optional<std::string> id;
    // Tokens times price, divided by 1000, gives nano-dollars. Anthropic's input excludes cache
    // reads: 1000 x 1000 + 50 x 2000 + 200 x 100 = 1'120'000. The other formats count cached
    // tokens within the input, so these come off first: for 10 in, 4 of them cached, and 5 out it
    // is 6 x 1000 + 5 x 2000 + 4 x 100 = 16'400.
    std::int64_t nano_usd;
  } cases[] = {
      {"anthropic: the delta brings only the output", "anthropic",
       event("message_start", R"({"type":"message_start","message":{"id":"msg_1","model":"claude-x",)"
                              R"("usage":{"input_tokens":1000,"cache_read_input_tokens":200,"output_tokens":1}}})") +
           event("content_block_delta", R"({"type":"content_block_delta","delta":{"text":"hi"}})") +
           event("message_delta", R"({"type":"message_delta","usage":{"output_tokens":50}})") +
           event("message_stop", R"({"type":"message_stop"})"),
       Counts{1000, 50, 200, 0}, "msg_1", 1'120'000},
      {"anthropic: a later larger delta does not overwrite the counts held", "anthropic",
       event("message_start", R"({"type":"message_start","message":{"id":"msg_2","usage":{"input_tokens":0}}})") +
           event("message_delta", R"({"type":"message_delta","usage":{"input_tokens":1200,)"
                                  R"("cache_read_input_tokens":300,"output_tokens":10}})") +
           event("message_delta", R"({"type":"message_delta","usage":{"input_tokens":1500,)"
                                  R"("cache_read_input_tokens":400,"output_tokens":20}})"),
       Counts{1200, 20, 300, 0}, "msg_2", 1'270'000},
      {"anthropic: a delta fills a cache count still 0", "anthropic",
       event("message_start", R"({"type":"message_start","message":{"id":"msg_3","usage":{"input_tokens":900}}})") +
           event("message_delta", R"({"type":"message_delta","usage":{"output_tokens":7,)"
                                  R"("cache_creation_input_tokens":100}})"),
       Counts{900, 7, 0, 100}, "msg_3", 1'039'000},
      {"anthropic: every count 0 is no usage, one-hour writes or not", "anthropic",
       event("message_start", R"({"type":"message_start","message":{"id":"msg_4","usage":{"input_tokens":0,)"
                              R"("cache_creation":{"ephemeral_1h_input_tokens":5}}}})") +
           event("message_delta", R"({"type":"message_delta","usage":{"output_tokens":0}})"),
       std::nullopt, std::nullopt, 0},
      {"responses: the completed event's usage", "openai_responses",
       data(R"({"type":"response.created","response":{"id":"resp_1"}})") +
           data(R"({"type":"response.output_text.delta","delta":"hi"})") +
           data(R"({"type":"response.completed","response":{"id":"resp_1","usage":{"input_tokens":10,)"
                R"("output_tokens":5,"input_tokens_details":{"cached_tokens":4}}}})"),
       Counts{10, 5, 4, 0}, "resp_1", 16'400},
      {"responses: a completed event without usage is no usage", "openai_responses",
       data(R"({"type":"response.in_progress","usage":{"input_tokens":3,"output_tokens":1}})") +
           data(R"({"type":"response.completed","response":{"id":"resp_2","status":"completed"}})"),
       std::nullopt, std::nullopt, 0},
      {"chat: the usage chunk without an id takes the first chunk's", "openai_chat",
       data(R"({"id":"chatcmpl-1","choices":[{"delta":{"role":"assistant"}}],"usage":null})") +
           data(R"({"choices":[{"delta":{"content":"hi"}}],"usage":null})") +
           data(R"({"choices":[],"usage":{"prompt_tokens":7,"completion_tokens":9}})") + "data: [DONE]\n\n",
       Counts{7, 9, 0, 0}, "chatcmpl-1", 25'000},
      {"gemini: the last usage metadata, the first model", "gemini_native",
       data(R"({"candidates":[],"usageMetadata":{"promptTokenCount":20,"totalTokenCount":21},)"
            R"("modelVersion":"gemini-2.5-pro","responseId":"g-1"})") +
           data(R"({"candidates":[],"usageMetadata":{"promptTokenCount":20,"totalTokenCount":50,)"
                R"("cachedContentTokenCount":5}})"),
       Counts{20, 30, 5, 0}, "g-1", 75'500},
      {"gemini: all-zero metadata is no usage", "gemini_native",
       data(R"({"candidates":[],"usageMetadata":{"promptTokenCount":0,"totalTokenCount":0},"responseId":"g-2"})"),
       std::nullopt, std::nullopt, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh observer for each case, since it gathers events over its whole life and would carry
    // one stream's counts into the next.
    Observer observer(true);
    // In pieces that split lines, as the network hands them over.
    for (std::size_t at = 0; at < c.stream.size(); at += 37) observer.feed(std::string_view(c.stream).substr(at, 37));
    // The format is first named here, after the whole stream has been fed: what the observer keeps
    // while feeding can't depend on the protocol.
    const auto u = observer.usage(c.format);
    if (!c.counts) {
      // The message reads through the optional, which is sound because gtest evaluates it only
      // when the expectation has failed, that is, when there is a usage.
      EXPECT_FALSE(u) << u->input_tokens << " " << u->output_tokens;
      continue;
    }
    // Must be an ASSERT, as the lines below dereference the usage. It ends the whole test, so the
    // cases after a failing one don't run.
    ASSERT_TRUE(u);
    // The extra parentheses keep the macro from splitting its arguments at the commas inside the
    // braces.
    EXPECT_EQ((Counts{u->input_tokens, u->output_tokens, u->cache_read_tokens, u->cache_write_tokens}), *c.counts);
    EXPECT_EQ(u->response_id, c.id);
    EXPECT_EQ(usage::cost_nano_usd(c.format, *u, price), c.nano_usd);
  }
}

// Gives input/output/cache read/cache write/one-hour write, then model and id, with "-" for one
// that is absent. An Anthropic stream may read "80/50/7/5/3 c msg_1". An id that is present but
// empty would print as nothing, not as "-", so the two can be told apart.
std::string in_a_line(const std::optional<usage_parser::TokenUsage>& u) {
  if (!u) return "none";
  return std::to_string(u->input_tokens) + "/" + std::to_string(u->output_tokens) + "/" +
         std::to_string(u->cache_read_tokens) + "/" + std::to_string(u->cache_write_tokens) + "/" +
         std::to_string(u->cache_write_1h_tokens) + " " + u->model.value_or("-") + " " +
         u->response_id.value_or("-");
}

// Streams on which a plain search of the text would go wrong: escaped ids and types, the word
// "usage" inside a content string, repeated keys, broken JSON. Each is read in both of the
// observer's ways, which must agree with the expected line and with each other.
TEST(StreamUsage, ReadsEventsBytesAsTheirValuesRead) {
  struct Case {
    const char* what;
    const char* format;
    std::string stream;
    // Bad events differ in effect. One that isn't JSON, or whose output is -2, is passed over and
    // the event before it counts; a prompt count of 18446744073709551616, one more than 64 bits
    // hold, leaves no usage although an earlier event had good counts. In the first row the id
    // comes from the first chunk, but that chunk's model "m" is not taken over, hence the "-".
    const char* want;
    // Lowered to 2 by one row, whose three events then give "none" rather than the counts of those
    // that fitted. A row that leaves it out gets 32.
    std::size_t max_events = 32;
  } cases[] = {
      {"chat: escapes in the first chunk's id", "openai_chat",
       data(R"({"id":"c\u0031\"x","model":"m","choices":[{"delta":{"role":"assistant"}}],"usage":null})") +
           data(R"({"id":"c1","choices":[{"delta":{"content":"{\"usage\":1}"}}],"usage":null})") +
           data(R"({"choices":[],"usage":{"prompt_tokens":7,"completion_tokens":9,"prompt_tokens_details":)"
                R"({"cached_tokens":2}}})") +
           "data: [DONE]\n\n",
       "7/9/2/0/0 - c1\"x"},
      {"chat: an event that is not JSON is passed over, the one before counts", "openai_chat",
       data(R"({"id":"a","usage":{"prompt_tokens":1,"completion_tokens":2}})") +
           data(R"({"id":"b","usage":{"prompt_tokens":3,"completion_tokens":4},"x":})") +
           data(R"({"id":"c","usage":{"prompt_tokens":5,"completion_tokens":6},"choices":["\q"]})"),
       "1/2/0/0/0 - a"},
      {"chat: a byte order mark before an event", "openai_chat",
       "data:\xEF\xBB\xBF{\"usage\":{\"prompt_tokens\":5,\"completion_tokens\":6}}\n\n", "5/6/0/0/0 - -"},
      {"chat: a count beyond 64 bits", "openai_chat",
       data(R"({"usage":{"prompt_tokens":5,"completion_tokens":1}})") +
           data(R"({"usage":{"prompt_tokens":18446744073709551616,"completion_tokens":1}})"),
       "none"},
      {"chat: too many events kept", "openai_chat",
       data(R"({"usage":{"prompt_tokens":1,"completion_tokens":1}})") +
           data(R"({"usage":{"prompt_tokens":2,"completion_tokens":2}})") +
           data(R"({"usage":{"prompt_tokens":3,"completion_tokens":3}})"),
       "none", 2},
      {"responses: the completed event, its type escaped, over a later event with counts", "openai_responses",
       data(R"({"type":"response.created","response":{"id":"resp_1","model":"g"}})") +
           data(R"({"type":"response\u002ecompleted","response":{"id":"resp_1","model":"g","usage":)"
                R"({"input_tokens":10,"output_tokens":5,"input_tokens_details":{"cached_tokens":4}}}})") +
           data(R"({"type":"response.in_progress","usage":{"input_tokens":1,"output_tokens":1}})"),
       "10/5/4/0/0 g resp_1"},
      {"responses: the completed event's usage repeated, the last holds", "openai_responses",
       data(R"({"type":"response.completed","response":{"usage":{"input_tokens":1,"output_tokens":1,)"
            R"("input_tokens_details":{"cached_tokens":4}},"usage":{"input_tokens":2,"output_tokens":3}}})"),
       "2/3/0/0/0 - -"},
      {"responses: counts of the event's own, the last", "openai_responses",
       data(R"({"type":"response.in_progress","usage":{"input_tokens":1,"output_tokens":1},"id":"r"})") +
           data(R"({"type":"response.in_progress","usage":{"input_tokens":2,"output_tokens":-2}})"),
       "1/1/0/0/0 - r"},
      {"anthropic: start and delta, a repeated type", "anthropic",
       event("message_start", R"({"type":"ping","type":"message_start","message":{"id":"msg\u005f1","model":)"
                              R"("c","usage":{"input_tokens":100,"cache_creation_input_tokens":5,"cache_creation":)"
                              R"({"ephemeral_1h_input_tokens":3}}}})") +
           event("message_delta", R"({"type":"message_delta","usage":{"output_tokens":50,"input_tokens":80,)"
                                  R"("cache_read_input_tokens":7}})"),
       "80/50/7/5/3 c msg_1"},
      {"anthropic: a start whose message is not an object", "anthropic",
       event("message_start", R"({"type":"message_start","message":[{"usage":{"input_tokens":100}}]})") +
           event("message_delta", R"({"type":"message_delta","usage":{"output_tokens":4}})"),
       "0/4/0/0/0 - -"},
      {"anthropic: nesting deeper than the fast reader goes", "anthropic",
       event("message_start", R"({"type":"message_start","message":{"usage":{"input_tokens":9}},"x":)" +
                                  std::string(150, '[') + std::string(150, ']') + "}") +
           event("message_delta", R"({"type":"message_delta","usage":{"output_tokens":4}})"),
       "9/4/0/0/0 - -"},
      {"gemini: the last metadata, the first model and id", "gemini_native",
       data(R"({"usageMetadata":{"promptTokenCount":20,"totalTokenCount":21},"modelVersion":"v\/1","responseId":""})") +
           data(R"({"usageMetadata":{"promptTokenCount":20,"totalTokenCount":50},"modelVersion":"v2","responseId":"g"})") +
           data(R"({"usageMetadata":null,"responseId":"h"})"),
       "20/30/0/0/0 v/1 g"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Both get the same limits and differ only in the way of reading, so a difference in their
    // results can come from nothing else.
    Observer text(true, 4u << 20, c.max_events), values(true, 4u << 20, c.max_events, Observer::Reading::values);
    // Pieces of 29 bytes, so that cuts fall inside keys, numbers and escapes. substr stops at the
    // end of the stream, which leaves the last piece shorter.
    for (std::size_t at = 0; at < c.stream.size(); at += 29) {
      text.feed(std::string_view(c.stream).substr(at, 29));
      values.feed(std::string_view(c.stream).substr(at, 29));
    }
    const auto fast = text.usage(c.format);
    EXPECT_EQ(in_a_line(fast), c.want);
    // Compares the usages themselves and not their printed lines; two empty ones are equal as
    // well, which covers the "none" rows.
    EXPECT_EQ(fast, values.usage(c.format));
  }
}

// The key decides which replies share a usage row, so these strings must stay stable.
TEST(StreamUsage, RowKeysByReplyIdClientAndProvider) {
  usage_parser::TokenUsage with_id;
  with_id.response_id = "resp_1";
  EXPECT_EQ(with_id.dedup_request_id(std::nullopt), "session:resp_1");
  // The pair is client, then provider, and both go before the reply's id.
  EXPECT_EQ(with_id.dedup_request_id(std::pair<std::string, std::string>("codex", "p1")),
            "session:codex:p1:resp_1");
  // For both claude clients the id alone makes the key: the same reply through p1 and p2 gets one
  // key. For codex the client and provider are part of it, so the same id through two providers
  // gives two keys.
  struct Case {
    const char* client;
    const char* provider;
    std::string key;
  } cases[] = {
      {"claude", "p1", "session:resp_1"},
      {"claude", "p2", "session:resp_1"},
      {"claude-desktop", "p2", "session:resp_1"},
      {"codex", "p1", "session:codex:p1:resp_1"},
      {"codex", "p2", "session:codex:p2:resp_1"},
  };
  for (const auto& c : cases) EXPECT_EQ(usage::row_key(c.client, c.provider, with_id), c.key) << c.client;

  // Without an id, or without usage: a key of this process never given twice.
  const std::string prefix = "proxy-" + std::to_string(::getpid()) + "-";
  // A usage that has no id and, on the next line, no usage at all must both fall back to a key of
  // the process. Client and provider are the same in the two calls, so the difference checked
  // below can't come from them.
  const std::string a = usage::row_key("codex", "p1", usage_parser::TokenUsage{});
  const std::string b = usage::row_key("codex", "p1", std::nullopt);
  // rfind from position 0 can match only at the very start, which makes this a test for the
  // prefix.
  EXPECT_EQ(a.rfind(prefix, 0), 0u) << a;
  EXPECT_EQ(b.rfind(prefix, 0), 0u) << b;
  EXPECT_NE(a, b);
}

}  // namespace
}  // namespace kovra_app::local_proxy
