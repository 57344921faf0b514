// The event-stream parser and the checks of a relay's verification response.
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "api/responses.h"
#include "api/streaming.h"

namespace {

using kovra_api::client::ResponsesStreamVerification;
using kovra_api::client::validate_responses_success;
using kovra_api::streaming::SseEvent;
using kovra_api::streaming::SseParser;
using kovra_core::ErrorCode;

// Feeds the pieces in order and collects every event; the first error ends it.
kovra_core::Result<std::vector<SseEvent>> parse_pieces(const std::vector<std::string>& pieces,
                                                       std::uint64_t limit = 1 << 20) {
  // One parser takes all the pieces, so the limit covers their sum and not each piece. The default
  // is 1 << 20, or 1048576 bytes.
  SseParser parser(limit);
  std::vector<SseEvent> all;
  for (const std::string& p : pieces) {
    auto events = parser.feed(p);
    // The error is moved out of one Result type and into another; events already collected are
    // dropped with it.
    if (!events.ok()) return std::move(events).error();
    all.insert(all.end(), events->begin(), events->end());
  }
  // Only the end of the input shows that a frame was left open, so without this call "data: x"
  // with no blank line would pass as an empty success.
  auto rest = parser.finish();
  if (!rest.ok()) return std::move(rest).error();
  all.insert(all.end(), rest->begin(), rest->end());
  return all;
}

// The stream holds three events. In the first, the comment, id and retry lines leave no trace and
// the two data lines are joined by a line feed, with or without a space after the colon. A bare
// "data" line makes an event with empty data, and the extra blank lines after it make none. In the
// third the later event name wins, and the event is reported although it has no data line.
TEST(SseParser, SplitsFramesWhereverTheChunksEnd) {
  const std::string stream =
      ": comment\r\nevent: a\r\ndata: one\r\ndata:two\r\nid: 7\r\nretry: 10\r\n\r\n"
      "data\n\n\n\nevent: first\nevent: last\n\n";
  const std::vector<SseEvent> expected = {{"a", "one\ntwo"}, {std::nullopt, ""}, {"last", ""}};
  // Every split point, including inside "\r\n" and inside a field name.
  for (std::size_t cut = 0; cut <= stream.size(); ++cut) {
    // At the cuts 0 and stream.size() one piece is empty, so feeding nothing must be harmless too.
    auto events = parse_pieces({stream.substr(0, cut), stream.substr(cut)});
    ASSERT_TRUE(events.ok()) << cut << ": " << events.error().message();
    EXPECT_EQ(*events, expected) << "cut at " << cut;
  }
}

// Follows two events through four calls. The second call closes "x" and starts "y" in the same
// piece; the third only ends the line of "y"; the fourth is the blank line that completes it.
// Nothing is left for finish to return.
TEST(SseParser, FeedReturnsOnlyTheEventsItCompleted) {
  SseParser parser(1024);
  EXPECT_TRUE(parser.feed("data: x\n").value().empty());
  EXPECT_EQ(parser.feed("\ndata: y").value(), (std::vector<SseEvent>{{std::nullopt, "x"}}));
  EXPECT_TRUE(parser.feed("\n").value().empty());
  EXPECT_EQ(parser.feed("\n").value(), (std::vector<SseEvent>{{std::nullopt, "y"}}));
  EXPECT_TRUE(parser.finish().value().empty());
}

// The limit counts every byte fed, line feeds included: "data: 1234" and its line feed are 11
// bytes and the blank line makes 12, which passes. One more blank line makes 13 and fails,
// although the event was complete before it. The sequence split between two chunks shows that
// UTF-8 can't be judged chunk by chunk.
TEST(SseParser, RefusesTooMuchInvalidTextAndUnfinishedFrames) {
  struct Case {
    const char* what;
    std::vector<std::string> pieces;
    std::uint64_t limit;
    const char* error;  // nullptr: success
  };
  const Case cases[] = {
      {"exactly the limit", {"data: 1234\n", "\n"}, 12, nullptr},
      {"one byte over",
       {"data: 1234\n", "\n", "\n"},
       12,
       "verification stream exceeded the size limit"},
      // Without a line feed the bytes still count: no unbounded buffer.
      {"endless line", {std::string(40, 'x')}, 32, "verification stream exceeded the size limit"},
      {"invalid UTF-8 in data",
       {"data: \xC3\x28\n\n"},
       1024,
       "verification stream contains invalid UTF-8"},
      {"a UTF-8 sequence split between chunks", {"data: \xE4\xB8", "\xAD\n\n"}, 1024, nullptr},
      {"invalid bytes in a comment are not read", {":\xFF\n"}, 1024, nullptr},
      {"unterminated line",
       {"data: x"},
       1024,
       "verification stream ended in an incomplete SSE frame"},
      {"event without its blank line",
       {"data: x\n"},
       1024,
       "verification stream ended in an incomplete SSE frame"},
      {"a lone carriage return does not end a line",
       {"data: x\r\r"},
       1024,
       "verification stream ended in an incomplete SSE frame"},
  };
  // The pieces run through feed and finish alike, so a row does not say which of the two refused
  // it.
  for (const Case& c : cases) {
    auto r = parse_pieces(c.pieces, c.limit);
    if (c.error == nullptr) {
      EXPECT_TRUE(r.ok()) << c.what << ": " << r.error().message();
    } else {
      ASSERT_FALSE(r.ok()) << c.what;
      EXPECT_EQ(r.error().code(), ErrorCode::ApiError) << c.what;
      EXPECT_EQ(r.error().message(), c.error) << c.what;
    }
  }
}

// The null "error" and "incomplete_details" count as absent, and the reasoning item without text
// is passed over. The text comes from the assistant message alone, since there is no top-level
// "output_text".
const char* const kCompleted =
    R"({"id":"resp_1","status":"completed","error":null,"incomplete_details":null,)"
    R"("output":[{"type":"reasoning","status":"completed"},{"type":"message","role":"assistant",)"
    R"("status":"completed","content":[{"type":"output_text","text":"OK"}]}]})";

// Text may come from "output_text" or from an assistant message's "output_text" content; a user
// message or a refusal does not count. An id or text of nothing but spaces is treated as missing.
// An empty "incomplete_details" object already makes the response incomplete, unlike null, and an
// unfinished output item fails the response even when "output_text" is present.
TEST(ResponsesSuccess, NeedsACompletedResponseWithText) {
  struct Case {
    std::string body;
    const char* error;  // nullptr: passes
  };
  const Case cases[] = {
      {kCompleted, nullptr},
      {R"({"id":"r","status":"completed","output_text":"OK"})", nullptr},
      {"not json", "Responses API returned invalid JSON"},
      {"[]", "Responses API returned an invalid result"},
      {R"({"id":" ","status":"completed","output_text":"OK"})",
       "Responses API returned an invalid result"},
      {R"({"id":"r","status":"completed","output_text":"OK","error":{"message":"x"}})",
       "Responses API returned an invalid result"},
      {R"({"id":"r","status":"in_progress","output_text":"OK"})",
       "Responses API did not complete the verification response"},
      {R"({"id":"r","status":"completed","output_text":"OK","incomplete_details":{}})",
       "Responses API did not complete the verification response"},
      {R"({"id":"r","status":"completed","output_text":"OK",)"
       R"("output":[{"type":"message","status":"in_progress"}]})",
       "Responses API contains unfinished output"},
      {R"({"id":"r","status":"completed","output_text":"  "})",
       "Responses API completed without verification text"},
      {R"({"id":"r","status":"completed","output":[{"type":"message","role":"user",)"
       R"("content":[{"type":"output_text","text":"OK"}]}]})",
       "Responses API completed without verification text"},
      {R"({"id":"r","status":"completed","output":[{"type":"message","role":"assistant",)"
       R"("content":[{"type":"refusal","refusal":"no"}]}]})",
       "Responses API completed without verification text"},
  };
  for (const Case& c : cases) {
    auto r = validate_responses_success(c.body);
    if (c.error == nullptr) {
      EXPECT_TRUE(r.ok()) << c.body << ": " << r.error().message();
    } else {
      // Stops the test here, because the two lines below read the error.
      ASSERT_FALSE(r.ok()) << c.body;
      EXPECT_EQ(r.error().code(), ErrorCode::ApiError);
      EXPECT_EQ(r.error().message(), c.error) << c.body;
    }
  }
}

// With `named` false the event has no name and its type stands only in the JSON data. As with sse
// in the relay tests, `rest` must begin with a comma when it is not empty.
SseEvent typed(const std::string& type, const std::string& rest = "", bool named = true) {
  return {named ? std::optional<std::string>(type) : std::nullopt,
          R"({"type":")" + type + "\"" + rest + "}"};
}

TEST(ResponsesStreamVerification, FollowsTheStreamToAVerifiedCompletion) {
  // Uses the id "resp_1" that kCompleted also has, so the id check passes in the rows that are
  // about something else.
  const std::string response = R"(,"response":{"id":"resp_1","status":"in_progress"})";
  struct Case {
    const char* what;
    std::vector<SseEvent> events;
    const char* error;  // nullptr: passes
  };
  const std::string done = std::string(R"(,"response":)") + kCompleted;
  // The completion event of the happy path has no name, so its type must be read from the data.
  // Where both are given they must agree. A "[DONE]" marker is no substitute for a completion, and
  // once the completion has come, a further event is an error.
  const Case cases[] = {
      {"happy path",
       {typed("response.created", response),
        typed("response.output_text.delta", R"(,"delta":"OK")"),
        typed("response.completed", done, false)},
       nullptr},
      {"incomplete",
       {typed("response.created", response), typed("response.incomplete", response)},
       "Responses API did not complete the verification response"},
      {"failed",
       {typed("response.failed", response)},
       "Responses API did not complete the verification response"},
      {"completed without text",
       {typed("response.completed", R"(,"response":{"id":"resp_1","status":"completed"})")},
       "Responses API completed without verification text"},
      {"error event", {typed("error", R"(,"message":"model not found")")}, "model not found"},
      {"done first",
       {SseEvent{std::nullopt, "[DONE]"}},
       "Responses stream ended without a completed verification response"},
      {"no completion",
       {typed("response.created", response)},
       "Responses stream ended before the verification response completed"},
      {"changed id",
       {typed("response.created", response),
        typed("response.in_progress", R"(,"response":{"id":"resp_2"})")},
       "Responses stream changed its response id"},
      {"name and type disagree",
       {SseEvent{"response.created", R"({"type":"response.completed"})"}},
       "Responses stream event name does not match its type"},
      {"invalid JSON", {SseEvent{std::nullopt, "{"}}, "Responses stream contains invalid JSON"},
      {"event after completion",
       {typed("response.completed", done), typed("response.output_text.delta")},
       "Responses stream continued after the verification response"},
  };
  for (const Case& c : cases) {
    ResponsesStreamVerification v;
    kovra_core::Result<void> r = kovra_core::ok();
    for (const SseEvent& e : c.events) {
      r = v.consume(e);
      // Stops at the first error, so that a later event can't overwrite it in r.
      if (!r.ok()) break;
    }
    // Skipped after an error, which would otherwise be replaced. The "no completion" row needs
    // this call: its only event is accepted by consume, as the happy path shows, so the stream can
    // be refused only at its end.
    if (r.ok()) r = v.finish();
    if (c.error == nullptr) {
      EXPECT_TRUE(r.ok()) << c.what << ": " << r.error().message();
      EXPECT_TRUE(v.completed()) << c.what;
    } else {
      ASSERT_FALSE(r.ok()) << c.what;
      EXPECT_EQ(r.error().code(), ErrorCode::ApiError) << c.what;
      EXPECT_EQ(r.error().message(), c.error) << c.what;
    }
  }
}

}  // namespace
