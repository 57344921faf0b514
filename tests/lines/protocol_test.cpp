/*
 * Checks the data types of the line probe without any network: reading and judging the capability
 * document, making identifiers, the request body, the run settings, and the JSON form of samples
 * and progress events. Where the wire form matters, the tests compare exact compact text, so a
 * changed key order or a key left out when null fails them. Reading is tested from both sides:
 * what must be tolerated, such as unknown keys, and what must be refused, such as duplicate keys.
 * The tests share no fixture, but the identifier test relies on a counter that lives as long as
 * the process.
 */
#include "lines/protocol.h"

#include <gtest/gtest.h>

#include "core/formats/json.h"

namespace kovra_lines::protocol {
namespace {

namespace json = kovra_core::json;

// Two questions are kept apart: whether the text can be read at all, and whether a readable
// document describes the supported profile. Only the first gives an error.
TEST(Capability, ReadsAndJudgesDocuments) {
  struct Case {
    std::string body;
    bool readable;
    bool supported;
    std::string note;
  };
  // The nested "extra" object means that each case using this profile also checks that unknown
  // keys inside it are skipped.
  const std::string good_profile =
      R"({"id":"responses-v1","model":"kovra-line-probe-v1","target_first_delta_ms":200,)"
      R"("delta_interval_ms":100,"delta_count":3,"completion_target_ms":500,"extra":{"x":1}})";
  // Absent and incomplete differ here. An empty object or a null profile is readable but
  // unsupported, a missing delta_count counts as 0, yet a profile object without a model is an
  // error.
  const Case cases[] = {
      {"{}", true, false, "empty object"},
      {R"({"protocol_version":1,"enabled":true,"profile":)" + good_profile + "}", true, true,
       "the supported profile"},
      {R"({"object":"x","protocol_version":1,"enabled":true,"profile":)" + good_profile +
           R"(,"more":[1,2]} )",
       true, true, "unknown keys and trailing white space"},
      {R"({"protocol_version":1,"enabled":false,"profile":)" + good_profile + "}", true, false,
       "disabled"},
      {R"({"protocol_version":2,"enabled":true,"profile":)" + good_profile + "}", true, false,
       "other version"},
      {R"({"protocol_version":1,"enabled":true,"profile":{"id":"responses-v1","model":"kovra-line-probe-v1","target_first_delta_ms":200,"delta_interval_ms":100,"completion_target_ms":500}})",
       true, false, "delta_count missing reads as 0"},
      {R"({"protocol_version":1,"enabled":true,"profile":null})", true, false, "null profile"},
      {R"({"protocol_version":1,"enabled":true,"profile":{"id":"responses-v1"}})", false, false,
       "profile without model"},
      {R"({"enabled":true,"enabled":true})", false, false, "duplicate key"},
      {R"({"protocol_version":1,"profile":{"id":"a","model":"b","id":"c"}})", false, false,
       "duplicate key inside the profile"},
      {R"({} {})", false, false, "second document"},
      {R"({"protocol_version":"1"})", false, false, "wrong type"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.note);
    auto doc = LineProbeCapability::read(c.body);
    // The error may only be asked for when the read failed, hence the condition in the message. A
    // mismatch ends the test, and the trace names the case.
    ASSERT_EQ(doc.ok(), c.readable) << (doc.ok() ? "" : doc.error().message());
    if (doc.ok()) {
      EXPECT_EQ(doc->is_supported(), c.supported);
    }
  }
  // The message has to name the missing key, not just say that reading failed.
  auto missing = LineProbeCapability::read(R"({"profile":{"id":"responses-v1"}})");
  ASSERT_FALSE(missing.ok());
  EXPECT_NE(missing.error().message().find("model"), std::string::npos);
}

// The nonce carries the counter in its last 16 hex digits, the run id in decimal after its last
// dash. A nonce ending in 0a is thus followed by a run id ending in -11. The nonce must be made
// first, with nothing else drawing from the counter in between.
TEST(Identifiers, ShareOneCounter) {
  const std::string nonce = new_nonce();
  const std::string run = new_run_id();
  ASSERT_EQ(nonce.size(), 32u);
  EXPECT_EQ(nonce.find_first_not_of("0123456789abcdef"), std::string::npos);
  const std::uint64_t nonce_counter = std::stoull(nonce.substr(16), nullptr, 16);
  const std::uint64_t run_counter = std::stoull(run.substr(run.rfind('-') + 1));
  EXPECT_EQ(run_counter, nonce_counter + 1);
  EXPECT_TRUE(run.starts_with("line-probe-"));
}

TEST(SampleRequest, HasTheFixedBody) {
  EXPECT_EQ(SyntheticProbeRequest::make("abc").to_compact(),
            R"({"model":"kovra-line-probe-v1","input":"Reply exactly OK","stream":true,)"
            R"("store":false,"max_output_tokens":8,"metadata":{"kovra_probe_nonce":"abc"}})");
}

// The first broken rule decides the message. The case with 45 breaks all three rules and reports
// the duration; the one with 20 lacks both lines and scope and reports the lines. A scope of white
// space counts as empty.
TEST(RunConfig, ValidatesInOrder) {
  struct Case {
    std::uint64_t duration;
    std::vector<std::string> lines;
    std::string scope;
    std::optional<std::string> message;
  };
  const std::string duration = "duration must be one of 20, 30, 60, or 120 seconds";
  const Case cases[] = {
      {45, {}, "", duration},
      {0, {"a"}, "s", duration},
      {180, {"a"}, "s", duration},
      {20, {}, " ", "at least one signed line is required"},
      {30, {"a"}, " \t\r\n", "evidence scope is required"},
      {60, {"a"}, "s", std::nullopt},
      {120, {"a"}, "s", std::nullopt},
  };
  for (const Case& c : cases) {
    SyntheticRunConfig config{c.lines, c.scope, c.duration, false};
    EXPECT_EQ(config.validate(), c.message) << c.duration;
  }
}

// Fills most fields with distinct values so that a swapped or dropped one shows up in the round
// trip. connection_reused and http_version stay unset to cover the null form.
SyntheticProbeSample full_sample() {
  SyntheticProbeSample s;
  s.run_id = "line-probe-1-2";
  s.sample_index = 3;
  s.line_id = "main";
  s.origin_fingerprint = std::string(64, 'a');
  s.profile = "responses-v1";
  s.connection_category = ConnectionCategory::Subsequent;
  s.phase = ProbePhase::Completed;
  s.outcome = ProbeOutcome::Completed;
  s.http_status = 200;
  s.headers_ms = 5;
  s.ttft_ms = 201;
  s.total_ms = 505;
  s.content_gap_ms = {100, 101};
  s.server_target_ms = 200;
  s.server_actual_ms = 203;
  // 201 measured less 203 reported by the server gives -2, so this field has to keep its sign
  // through JSON.
  s.path_overhead_ms = -2;
  s.content_delta_count = 3;
  s.stream_complete = true;
  s.calibration_valid = true;
  s.observed_at = UtcTime{kovra_core::rfc3339::TimePoint(std::chrono::milliseconds(1'700'000'000'500))};
  return s;
}

TEST(Sample, RoundTripsAndReadsLeniently) {
  const SyntheticProbeSample s = full_sample();
  const std::string text = to_compact(to_json(s));
  EXPECT_NE(text.find(R"("connection_reused":null,"http_version":null)"), std::string::npos);
  EXPECT_NE(text.find(R"("observed_at":"2023-11-14T22:13:20.500Z")"), std::string::npos);
  auto back = json::read_text<SyntheticProbeSample>(text);
  ASSERT_TRUE(back.ok()) << back.error().message();
  EXPECT_EQ(*back, s);

  // Unknown phase and category names read as Unknown instead of failing. The time at +08:00 comes
  // back as UTC, eight hours earlier and so on the previous day, without a fraction because it has
  // none.
  const std::string minimal =
      R"({"run_id":"r","sample_index":0,"line_id":"l","origin_fingerprint":"o","profile":"p",)"
      R"("connection_category":"sideways","phase":"wandering","outcome":"failed",)"
      R"("observed_at":"2023-11-15T06:13:20+08:00"})";
  auto m = json::read_text<SyntheticProbeSample>(minimal);
  ASSERT_TRUE(m.ok()) << m.error().message();
  EXPECT_EQ(m->phase, ProbePhase::Unknown);
  EXPECT_EQ(m->connection_category, ConnectionCategory::Unknown);
  EXPECT_TRUE(m->content_gap_ms.empty());
  EXPECT_FALSE(m->error_class.has_value());
  EXPECT_EQ(m->observed_at.text(), "2023-11-14T22:13:20Z");

  // error_class is stricter than phase: an unknown name is refused. Position 1 is just behind the
  // opening brace, so the added key comes first.
  std::string bad_class = minimal;
  bad_class.insert(1, R"("error_class":"teapot",)");
  EXPECT_FALSE(json::read_text<SyntheticProbeSample>(bad_class).ok());
  std::string twice = minimal;
  twice.insert(1, R"("line_id":"x",)");
  EXPECT_FALSE(json::read_text<SyntheticProbeSample>(twice).ok());
  // Far dates are refused, not wrapped into a time point that overflows.
  for (const char* far : {"9999-12-31T23:59:59Z", "0001-01-01T00:00:00Z"}) {
    // 25 is the length of the replaced time stamp, offset included.
    std::string t = minimal;
    t.replace(t.find("2023-11-15T06:13:20+08:00"), 25, far);
    EXPECT_FALSE(json::read_text<SyntheticProbeSample>(t).ok()) << far;
  }
  std::string missing = R"({"run_id":"r"})";
  EXPECT_FALSE(json::read_text<SyntheticProbeSample>(missing).ok());
}

// A rate limit has an outcome of its own but no phase of its own; it shares Failed.
TEST(Phases, FollowOutcomes) {
  EXPECT_EQ(phase_of(ProbeOutcome::Blocked), ProbePhase::Blocked);
  EXPECT_EQ(phase_of(ProbeOutcome::Cancelled), ProbePhase::Cancelled);
  EXPECT_EQ(phase_of(ProbeOutcome::Failed), ProbePhase::Failed);
  EXPECT_EQ(phase_of(ProbeOutcome::RateLimited), ProbePhase::Failed);
}

// Fields that do not apply to a tick are written as null, not left out, so every event has the
// same keys.
TEST(Progress, TickHasOnlyRunWideFields) {
  LineProbeProgress tick;
  tick.run_id = "r";
  tick.scope_fingerprint = "s";
  tick.event_seq = 1;
  EXPECT_EQ(to_compact(to_json(tick)),
            R"({"run_id":"r","scope_fingerprint":"s","event_seq":1,"elapsed_ms":0,"remaining_ms":0,)"
            R"("line_id":null,"sample_index":null,"phase":"queued","sample":null,"summary":null,)"
            R"("terminal_reason":null,"snapshot":null})");
}

}  // namespace
}  // namespace kovra_lines::protocol
