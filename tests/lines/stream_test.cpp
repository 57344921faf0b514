/*
 * Builds synthetic Responses event streams as text and checks that the SSE parser and the stream
 * validator accept good ones and refuse the others with a given error class and message. A body
 * goes through drive, which feeds SseParser in small pieces, passes the resulting events to
 * ResponsesStreamValidator and, after the last byte, finishes the parser before the validator. The
 * first failure from either ends the run and lands in Outcome, next to the validator whose server
 * timings some tests read. The header and sample tests call their functions directly, without the
 * parser.
 */
#include "lines/stream.h"

#include <gtest/gtest.h>

namespace kovra_lines::stream {
namespace {

using protocol::ProbeErrorClass;
using Clock = std::chrono::steady_clock;

// The blank line ends the SSE event. The JSON must stay on one line, since a raw newline would end
// the data field early.
std::string frame(const std::string& json) { return "data: " + json + "\n\n"; }

// The text is spliced into the JSON unescaped, so a newline has to be passed as "\\n": backslash
// and n, which the JSON parser turns into one newline character.
std::string delta(const std::string& text, int seq) {
  return frame(R"({"type":"response.output_text.delta","sequence_number":)" + std::to_string(seq) +
               R"(,"delta":")" + text + R"("})");
}

// extra_meta lands inside the metadata object right after the profile, so it is either empty or
// starts with a comma. Sequence number 20 lies above those the callers use before it.
std::string completed(const std::string& nonce, const std::string& extra_meta = "") {
  return frame(R"({"type":"response.completed","sequence_number":20,"response":{"id":"r1","status":"completed",)"
               R"("metadata":{"kovra_probe_nonce":")" +
               nonce + R"(","kovra_probe_profile":"responses-v1")" + extra_meta + "}}}");
}

// The server timings come only in the last event, one as the string "+198" and one as the bare
// number 3, so both JSON forms are read. The sequence jumps from 10 to 20: it has to increase, not
// to be gapless.
std::string clean_stream(const std::string& nonce) {
  return frame(R"({"type":"response.created","sequence_number":1,"response":{"id":"r1","metadata":{"kovra_probe_nonce":")" +
               nonce + R"(","kovra_probe_profile":"responses-v1"}}})") +
         frame(R"({"type":"response.in_progress","sequence_number":2})") +
         frame(R"({"type":"response.output_item.added","sequence_number":3})") +
         frame(R"({"type":"response.content_part.added","sequence_number":4})") + delta("O", 5) +
         delta("K", 6) + delta("\\n", 7) +
         frame(R"({"type":"response.output_text.done","sequence_number":8})") +
         frame(R"({"type":"response.content_part.done","sequence_number":9})") +
         frame(R"({"type":"response.output_item.done","sequence_number":10})") +
         completed(nonce, R"(,"kovra_probe_actual_first_delta_ms":"+198","kovra_probe_max_timer_drift_ms":3)");
}

struct Outcome {
  // Empty when the stream was accepted to its end.
  std::optional<Failure> failure;
  ResponsesStreamValidator validator{"n"};
  int deltas = 0;
};

// Feeds the body in pieces of `piece` bytes, as the runner does.
Outcome drive(const std::string& body, const std::string& nonce = "n", std::size_t piece = 7) {
  Outcome out;
  out.validator = ResponsesStreamValidator(nonce);
  SseParser parser;
  auto handle = [&](const std::vector<SseEvent>& events) -> bool {
    for (const auto& e : events) {
      // The time passed here is the event's arrival time, from which client timings are taken.
      auto step = out.validator.consume(e, Clock::now());
      if (!step.ok()) {
        // The rest of the batch is dropped, so a later event cannot replace the first failure.
        out.failure = step.failure;
        return false;
      }
      if (step.value->delta) ++out.deltas;
    }
    return true;
  };
  // The last piece may be shorter: substr clamps the length at the end of the body.
  for (std::size_t i = 0; i < body.size(); i += piece) {
    auto events = parser.feed(std::string_view(body).substr(i, piece));
    if (!events.ok()) {
      out.failure = Failure{ProbeErrorClass::MalformedStream, events.error().message()};
      return out;
    }
    if (!handle(*events)) return out;
  }
  // The parser is finished first because events it still holds could complete the stream. Asking
  // the validator before that could report a missing end that was only not yet delivered.
  auto rest = parser.finish();
  if (!rest.ok()) {
    out.failure = Failure{ProbeErrorClass::MalformedStream, rest.error().message()};
    return out;
  }
  if (!handle(*rest)) return out;
  // Catches what no single event shows: a nonce or profile that never came, or a stream that
  // stopped early.
  out.failure = out.validator.finish();
  return out;
}

TEST(ResponsesStream, CleanStreamCompletes) {
  // One byte at a time splits each line end and token, 7 cuts at odd places, and 4096 holds the
  // whole body in one feed.
  for (std::size_t piece : {1u, 7u, 4096u}) {
    Outcome o = drive(clean_stream("n"), "n", piece);
    ASSERT_FALSE(o.failure) << o.failure->message;
    EXPECT_EQ(o.deltas, 3);
    EXPECT_TRUE(o.validator.completed());
    EXPECT_EQ(o.validator.server_first_delta(), 198u);
    EXPECT_EQ(o.validator.server_timer_drift(), 3u);
  }
  // CRLF line ends give the same verdict.
  std::string crlf;
  // Only the real line ends gain a carriage return; the "\\n" inside the delta is two ordinary
  // characters here. With pieces of 7 bytes a pair can fall across two feeds.
  for (char c : clean_stream("n")) {
    if (c == '\n') crlf += '\r';
    crlf += c;
  }
  EXPECT_FALSE(drive(crlf).failure);
}

TEST(ResponsesStream, Refusals) {
  struct Case {
    std::string body;
    ProbeErrorClass error_class;
    // Compared as a prefix, because the text after "invalid SSE JSON: " depends on the JSON
    // parser.
    std::string message;
  };
  // Carries a valid nonce and profile and no sequence number, so cases that start with it fail for
  // their own reason and can number their deltas from 1. The metadata sits at the top level here,
  // not under "response" as in clean_stream.
  const std::string meta =
      R"({"type":"response.created","metadata":{"kovra_probe_nonce":"n","kovra_probe_profile":"responses-v1"}})";
  // The answer has to arrive as three deltas, O, K and newline: "OK" in one delta is refused, and
  // so is a fourth delta. A repeated number, 3 after 3, counts as not increasing. A stream holding
  // only a bare created event ends as InvalidNonce, not StreamTimeout, so the missing nonce is
  // judged before the missing completion.
  const Case cases[] = {
      {frame(meta) + delta("OK", 1), ProbeErrorClass::MalformedStream, "unexpected synthetic text delta"},
      {frame(meta) + delta("O", 1) + delta("K", 2) + delta("\\n", 3) + delta("\\n", 4),
       ProbeErrorClass::MalformedStream, "unexpected synthetic text delta"},
      {frame(meta) + delta("O", 1) + delta("K", 2) + completed("n"), ProbeErrorClass::MalformedStream,
       "response completed before OK newline"},
      {frame(meta) + delta("O", 3) + delta("K", 3), ProbeErrorClass::MalformedStream,
       "event sequence is not increasing"},
      {frame(R"({"type":"response.created","metadata":{"kovra_probe_nonce":"other"}})"),
       ProbeErrorClass::InvalidNonce, "synthetic nonce did not match"},
      {frame(R"({"type":"response.created","metadata":{"kovra_probe_profile":"Responses-v1"}})"),
       ProbeErrorClass::InvalidProfile, "synthetic profile changed"},
      {"data: [DONE]\n\n", ProbeErrorClass::MalformedStream, "invalid SSE JSON: "},
      {"event: response.created\n\n", ProbeErrorClass::MalformedStream, "invalid SSE JSON: "},
      {frame(R"({"type":"response.created","response":{"id":"a"}})") +
           frame(R"({"type":"response.in_progress","response":{"id":"b"}})"),
       ProbeErrorClass::MalformedStream, "response id changed mid-stream"},
      {frame(R"({"type":"response.failed"})"), ProbeErrorClass::MalformedStream, "synthetic response failed"},
      {frame(R"({"type":"response.output_text.delta"})"), ProbeErrorClass::MalformedStream,
       "delta event has no text"},
      {frame(R"({"type":"response.output_text.delta","delta":5})"), ProbeErrorClass::MalformedStream,
       "delta event text is not a string"},
      {frame(R"({"type":"surprise"})"), ProbeErrorClass::MalformedStream, "unexpected Responses event surprise"},
      {frame(R"({"sequence_number":1})"), ProbeErrorClass::MalformedStream, "unexpected Responses event "},
      {frame(meta) + delta("O", 1) + delta("K", 2) + delta("\\n", 3) +
           frame(R"({"type":"response.completed","response":{"status":"incomplete"}})"),
       ProbeErrorClass::MalformedStream, "response terminal status is not completed"},
      // Nonce echoed, completed, profile never named.
      {frame(R"({"type":"response.created","metadata":{"kovra_probe_nonce":"n"}})") + delta("O", 1) +
           delta("K", 2) + delta("\\n", 3) + frame(R"({"type":"response.completed"})"),
       ProbeErrorClass::InvalidProfile, "synthetic stream did not identify its profile"},
      {frame(R"({"type":"response.created"})"), ProbeErrorClass::InvalidNonce,
       "synthetic stream did not echo its nonce"},
      {frame(meta) + delta("O", 1), ProbeErrorClass::StreamTimeout, "synthetic stream ended before completion"},
      {"data: \xc3\n\n", ProbeErrorClass::MalformedStream, "SSE stream split an invalid UTF-8 sequence"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.body);
    Outcome o = drive(c.body);
    ASSERT_TRUE(o.failure.has_value());
    EXPECT_EQ(o.failure->error_class, c.error_class);
    EXPECT_TRUE(o.failure->message.starts_with(c.message)) << o.failure->message;
  }
}

TEST(ResponsesStream, IgnoredDeltasAndSequences) {
  // A null or empty delta is skipped, while Refusals shows that a missing one is an error. Numbers
  // -1 and 1.5, events without a number and the jump from 2 to 5 are all tolerated, as is a
  // completed event without a status.
  const std::string body =
      frame(R"({"type":"response.created","sequence_number":-1,"metadata":{"kovra_probe_nonce":"n","kovra_probe_profile":"responses-v1"}})") +
      delta("O", 1) + frame(R"({"type":"response.output_text.delta","delta":null,"sequence_number":1.5})") +
      frame(R"({"type":"response.output_text.delta","delta":"","text":"ignored"})") + delta("K", 2) +
      delta("\\n", 5) + frame(R"({"type":"response.completed"})");
  Outcome o = drive(body);
  EXPECT_FALSE(o.failure) << o.failure->message;
  EXPECT_EQ(o.deltas, 3);
}

TEST(ResponsesStream, SizeLimitIsExact) {
  // A valid stream padded with comment bytes up to exactly the limit.
  std::string body = clean_stream("n");
  // The 3 bytes are the colon, the newline that ends the comment line and the extra newline after
  // the body. The limit must exceed the body by at least that much, or the unsigned subtraction
  // wraps.
  const std::size_t pad = kStreamLimit - body.size() - 3;
  const std::string exact = ":" + std::string(pad, 'x') + "\n" + body + "\n";
  ASSERT_EQ(exact.size(), kStreamLimit);
  EXPECT_FALSE(drive(exact, "n", 4096).failure);
  // One byte too many is refused even though the stream has already completed.
  Outcome over = drive(exact + "\n", "n", 4096);
  ASSERT_TRUE(over.failure.has_value());
  EXPECT_EQ(over.failure->message, "synthetic response stream exceeded the size limit");
}

TEST(ResponsesStream, HeaderCheck) {
  using kovra_core::http::Headers;
  EXPECT_TRUE(apply_server_profile_headers(
                  Headers{{"X-Synthetic-Probe-Version", "1"}, {"x-synthetic-probe-profile", "responses-v1"}})
                  .ok());
  // Header names match in any case, but values must match exactly: a trailing space, a capital R
  // or a missing profile header is refused.
  for (const Headers& h :
       {Headers{{"x-synthetic-probe-version", "1 "}, {"x-synthetic-probe-profile", "responses-v1"}},
        Headers{{"x-synthetic-probe-version", "1"}, {"x-synthetic-probe-profile", "Responses-v1"}},
        Headers{{"x-synthetic-probe-version", "1"}}}) {
    auto r = apply_server_profile_headers(h);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.failure->error_class, ProbeErrorClass::InvalidProfile);
    EXPECT_EQ(r.failure->message, "synthetic response headers did not identify protocol 1");
  }
}

TEST(ResponsesStream, SampleCarriesTimingAndCalibration) {
  struct Case {
    // Inserted as raw JSON, so "\"+7\"" becomes a string value and 25 a number.
    std::string drift;  // metadata value, or empty for none
    bool calibrated;
  };
  // A drift of 25 still counts as calibrated and 26 does not; no drift value counts as calibrated
  // too.
  for (const Case& c : {Case{"", true}, Case{"25", true}, Case{"26", false}, Case{"\"+7\"", true}}) {
    ResponsesStreamValidator v("n");
    // Starting 300 ms back keeps the delta's time, t0 + 200 ms, out of the future.
    const auto t0 = Clock::now() - std::chrono::milliseconds(300);
    const std::string drift = c.drift.empty() ? "" : R"(,"kovra_probe_max_timer_drift_ms":)" + c.drift;
    ASSERT_TRUE(v.consume({std::nullopt,
                           R"({"type":"response.created","metadata":{"kovra_probe_nonce":"n","kovra_probe_profile":"responses-v1","kovra_probe_actual_first_delta_ms":250)" +
                               drift + "}}"},
                          t0)
                    .ok());
    // The client saw the first delta 200 ms after the start: before the
    // server's own 250, so the path overhead is negative.
    ASSERT_TRUE(v.consume({std::nullopt, R"({"type":"response.output_text.delta","delta":"O"})"},
                          t0 + std::chrono::milliseconds(200))
                    .ok());
    auto s = sample_from_validator("r", 1, "l", "o", protocol::ConnectionCategory::Subsequent, t0, 4, 200, v);
    EXPECT_EQ(s.ttft_ms, 200u);
    EXPECT_EQ(s.path_overhead_ms, -50);
    EXPECT_EQ(s.calibration_valid, c.calibrated) << c.drift;
    // No completed event was consumed, so there is no total time and the outcome is Failed
    // although no event was refused.
    EXPECT_FALSE(s.total_ms.has_value());
    EXPECT_EQ(s.outcome, protocol::ProbeOutcome::Failed);
  }
  // A later metadata object without the drift key clears it.
  ResponsesStreamValidator v("n");
  // The metadata names neither nonce nor profile, which consume accepts; their absence is judged
  // only at the end of a stream.
  ASSERT_TRUE(v.consume({std::nullopt, R"({"type":"response.created","metadata":{"kovra_probe_max_timer_drift_ms":99}})"},
                        Clock::now())
                  .ok());
  ASSERT_TRUE(v.consume({std::nullopt, R"({"type":"response.in_progress","metadata":{}})"}, Clock::now()).ok());
  EXPECT_FALSE(v.server_timer_drift().has_value());
}

}  // namespace
}  // namespace kovra_lines::stream
