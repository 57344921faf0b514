/*
 * Runs the real probe runner against scripted loopback lines and checks the snapshot it returns
 * and the events it sends. Most tests register routes on a ProbePeer, collect the line settings,
 * call run() and then group the samples by line. Timing is real: the waits in the peer, the length
 * of the run and the moment of cancellation are chosen to fall on known sides of each other, so
 * changing one number usually means checking the others. Cancellation comes from a second thread,
 * since the run blocks its caller until the snapshot is ready.
 */
#include "lines/runner.h"

#include <gtest/gtest.h>

#include <map>
#include <mutex>
#include <thread>

#include "lines/probe_peer.h"

namespace kovra_lines::runner {
namespace {

using namespace protocol;
using testing::ProbePeer;
using testing::Stream;

// Without this, a proxy set up on the machine could catch the requests meant for the loopback
// server.
kovra_core::http::ClientOptions direct() {
  auto o = client_options();
  o.use_system_proxy = false;
  return o;
}

// Collects progress events under a lock. The returned function holds a pointer to this object, so
// the recorder must outlive the run, and tests take the same lock before they read the events.
struct Recorder {
  std::mutex m;
  std::vector<LineProbeProgress> events;
  ProgressFn fn() {
    return [this](LineProbeProgress e) {
      std::lock_guard lock(m);
      events.push_back(std::move(e));
    };
  }
};

// The empty line list in the settings selects every line passed in. Tests use lengths such as 3 or
// 8 seconds, which validate() would refuse; this entry point runs them as given.
LineProbeSnapshot run(const std::vector<kovra_core::site::LineConfig>& lines, std::uint64_t seconds,
                      Recorder* recorder = nullptr, ProbeCancellation cancel = {}) {
  SyntheticRunConfig config{{}, "scope", seconds, false};
  return run_synthetic_with_id("line-probe-test", lines, config, "sk-secret", cancel,
                               recorder ? recorder->fn() : ProgressFn{}, direct());
}

// Keeps the snapshot's order within each line, so front() is the line's earliest entry there.
// Looking up an absent line with [] yields an empty vector, which is why tests check for emptiness
// before calling front().
std::map<std::string, std::vector<SyntheticProbeSample>> by_line(const LineProbeSnapshot& s) {
  std::map<std::string, std::vector<SyntheticProbeSample>> out;
  for (const auto& x : s.samples) out[x.line_id].push_back(x);
  return out;
}

// All cases run as separate lines of one run, so the test also shows that a blocked line does not
// hold back the others.
TEST(Runner, CapabilityExchangeDecidesTheLine) {
  ProbePeer peer;
  struct Case {
    std::string name;
    int status;
    std::string body;
    ProbeOutcome outcome;
    std::optional<ProbeErrorClass> error_class;
    std::string message;
  };
  const std::string disabled =
      R"({"protocol_version":1,"enabled":false,"profile":{"id":"responses-v1","model":"kovra-line-probe-v1","target_first_delta_ms":200,"delta_interval_ms":100,"delta_count":3,"completion_target_ms":500}})";
  // Trailing spaces keep the document valid while bringing it to exactly the limit. The "huge"
  // case adds one more space, so the two cases sit on either side of the border.
  std::string at_limit = testing::kSupportedCapability;
  at_limit += std::string(kCapabilityBodyLimit - at_limit.size(), ' ');
  const Case cases[] = {
      {"c401", 401, "{}", ProbeOutcome::Blocked, ProbeErrorClass::AuthRequired,
       "synthetic capability requires authentication"},
      {"c403", 403, "{}", ProbeOutcome::Blocked, ProbeErrorClass::AuthFailed,
       "credential is not allowed to run synthetic probes"},
      {"c404", 404, "{}", ProbeOutcome::Blocked, ProbeErrorClass::Ambiguous,
       "synthetic capability was not recognized"},
      {"c429", 429, "{}", ProbeOutcome::RateLimited, ProbeErrorClass::RateLimited,
       "synthetic capability is rate limited"},
      {"disabled", 200, disabled, ProbeOutcome::Blocked, ProbeErrorClass::Disabled,
       "synthetic capability is disabled"},
      {"empty", 200, "{}", ProbeOutcome::Blocked, ProbeErrorClass::Unsupported,
       "synthetic capability profile is unsupported"},
      {"nomodel", 200, R"({"profile":{"id":"responses-v1"}})", ProbeOutcome::Failed,
       ProbeErrorClass::MalformedStream, "invalid capability response: "},
      {"huge", 200, at_limit + " ", ProbeOutcome::Failed, ProbeErrorClass::MalformedStream,
       "capability response exceeded the size limit"},
      // Accepted: a 500 with a supported document, and a body of exactly the limit.
      {"c500", 500, testing::kSupportedCapability, ProbeOutcome::Completed, std::nullopt, ""},
      {"atlimit", 200, at_limit, ProbeOutcome::Completed, std::nullopt, ""},
  };
  std::vector<kovra_core::site::LineConfig> lines;
  for (const Case& c : cases) {
    // Lines that should be blocked get a working responses route too. The zero request count below
    // therefore shows that the runner never asked, not that there was nothing to answer.
    peer.capability(c.name, c.status, c.body);
    peer.responses(c.name, Stream::Good);
    lines.push_back(peer.config(c.name));
  }
  ASSERT_EQ(at_limit.size(), 16384u);
  LineProbeSnapshot snap = run(lines, 3);
  auto samples = by_line(snap);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_FALSE(samples[c.name].empty());
    const SyntheticProbeSample& first = samples[c.name].front();
    EXPECT_EQ(first.outcome, c.outcome);
    EXPECT_EQ(first.error_class, c.error_class);
    EXPECT_EQ(first.sample_index, 0u);
    EXPECT_EQ(first.connection_category, ConnectionCategory::First);
    // The target is filled in even when the capability exchange failed and no stream was started.
    EXPECT_EQ(first.server_target_ms, 200u);
    if (c.error_class) {
      // Only the start is compared, because "invalid capability response: " is followed by the
      // reader's own message.
      EXPECT_TRUE(first.error->starts_with(c.message)) << *first.error;
      EXPECT_EQ(samples[c.name].size(), 1u);
      EXPECT_EQ(peer.server.count("/" + c.name + "/v1/responses"), 0u);
      EXPECT_EQ(first.phase, phase_of(c.outcome));
    }
  }
  // A refused status is kept in the sample, but a line disabled by its document reports none,
  // although that document came with a 200.
  EXPECT_EQ(samples["c401"].front().http_status, 401);
  EXPECT_EQ(samples["disabled"].front().http_status, std::nullopt);
  // Every blocked line ends early; lines that sample stop in the last second.
  EXPECT_EQ(snap.terminal_reason, "completed");
}

// Here every capability exchange succeeds, so what differs between the lines is the reply to the
// sample request itself.
TEST(Runner, SampleRepliesAndStreams) {
  ProbePeer peer;
  std::vector<kovra_core::site::LineConfig> lines = {peer.line("good"), peer.line("nonce", Stream::WrongNonce),
                                                     peer.line("noheaders", Stream::NoProfileHeaders)};
  for (int status : {401, 403, 429, 500}) {
    const std::string name = "s" + std::to_string(status);
    peer.capability(name, 200, testing::kSupportedCapability);
    peer.responses_status(name, status);
    lines.push_back(peer.config(name));
  }
  Recorder rec;
  LineProbeSnapshot snap = run(lines, 3, &rec);
  auto samples = by_line(snap);

  // In a run of 3 s, samples start at about 0 and 1 s; the final second starts none, which leaves
  // two.
  ASSERT_EQ(samples["good"].size(), 2u);
  const SyntheticProbeSample& first = samples["good"][0];
  EXPECT_EQ(first.outcome, ProbeOutcome::Completed);
  EXPECT_EQ(first.content_delta_count, 3u);
  // Three deltas have two gaps between them.
  EXPECT_EQ(first.content_gap_ms.size(), 2u);
  // Only a lower bound, since scheduling and transport can add to the peer's 200 ms wait. The
  // server's own figure below is exact because the peer writes it as a constant into its metadata.
  EXPECT_GE(*first.ttft_ms, 200u);
  EXPECT_EQ(first.server_actual_ms, 200u);
  EXPECT_TRUE(first.calibration_valid);
  EXPECT_EQ(samples["good"][1].connection_category, ConnectionCategory::Subsequent);
  // Capability client and sampling client: the second sample reused the
  // sampling client's connection.
  EXPECT_EQ(peer.server.count("/good/v1/responses"), 2u);

  // Looks at the first sample of a line and compares the whole message, unlike the prefix check in
  // the capability test.
  auto check = [&](const std::string& line, ProbeOutcome outcome, ProbeErrorClass cls,
                   const std::string& message) {
    SCOPED_TRACE(line);
    ASSERT_FALSE(samples[line].empty());
    const auto& s = samples[line].front();
    EXPECT_EQ(s.outcome, outcome);
    EXPECT_EQ(s.error_class, cls);
    EXPECT_EQ(s.error, message);
  };
  check("nonce", ProbeOutcome::Failed, ProbeErrorClass::InvalidNonce, "synthetic nonce did not match");
  check("noheaders", ProbeOutcome::Failed, ProbeErrorClass::InvalidProfile,
        "synthetic response headers did not identify protocol 1");
  check("s401", ProbeOutcome::Blocked, ProbeErrorClass::AuthRequired, "synthetic request returned HTTP 401");
  check("s403", ProbeOutcome::Blocked, ProbeErrorClass::AuthFailed, "synthetic request returned HTTP 403");
  check("s429", ProbeOutcome::RateLimited, ProbeErrorClass::RateLimited, "synthetic request was rate limited");
  check("s500", ProbeOutcome::Failed, ProbeErrorClass::Unknown, "synthetic request returned HTTP 500");
  // A failed request still keeps its status and the time its headers took.
  EXPECT_EQ(samples["s500"].front().http_status, 500);
  EXPECT_TRUE(samples["s500"].front().headers_ms.has_value());

  // Events: distinct, increasing, the final one last with remaining 0.
  std::lock_guard lock(rec.m);
  ASSERT_FALSE(rec.events.empty());
  std::vector<std::uint64_t> seqs;
  for (const auto& e : rec.events) seqs.push_back(e.event_seq);
  // Sorting first means that the numbers must be 1 to n without gap or repeat, while callbacks
  // from different lines may arrive in another order. Only the final event has a fixed place.
  std::sort(seqs.begin(), seqs.end());
  for (std::size_t i = 0; i < seqs.size(); ++i) EXPECT_EQ(seqs[i], i + 1);
  const LineProbeProgress& last = rec.events.back();
  EXPECT_EQ(last.phase, ProbePhase::Terminal);
  EXPECT_EQ(last.event_seq, seqs.size());
  EXPECT_EQ(last.remaining_ms, 0u);
  ASSERT_TRUE(last.snapshot.has_value());
  EXPECT_EQ(*last.snapshot, snap);
  EXPECT_TRUE(std::any_of(rec.events.begin(), rec.events.end(), [](const auto& e) {
    return e.phase == ProbePhase::FirstContent && e.line_id == "good";
  }));
  // The key never shows in what the run reports.
  EXPECT_EQ(to_compact(to_json(snap)).find("sk-secret"), std::string::npos);
}

TEST(Runner, TimeLimitsKeepWhatWasMeasured) {
  ProbePeer peer;
  LineProbeSnapshot snap = run({peer.line("silent", Stream::Silent), peer.line("long", Stream::Long),
                                peer.line("late", Stream::HeadersLate)},
                               8);
  auto samples = by_line(snap);
  const auto& silent = samples["silent"].front();
  EXPECT_EQ(silent.error_class, ProbeErrorClass::FirstContentTimeout);
  EXPECT_EQ(silent.error, "first synthetic content timed out");
  EXPECT_FALSE(silent.ttft_ms.has_value());
  const auto& lng = samples["long"].front();
  EXPECT_EQ(lng.error_class, ProbeErrorClass::StreamTimeout);
  EXPECT_EQ(lng.error, "synthetic stream timed out");
  // The content of this line arrived on time, so its first-content time and both gaps survive the
  // failure of the stream.
  EXPECT_TRUE(lng.ttft_ms.has_value());
  EXPECT_EQ(lng.content_gap_ms.size(), 2u);
  EXPECT_EQ(lng.outcome, ProbeOutcome::Failed);
  const auto& late = samples["late"].front();
  EXPECT_EQ(late.error_class, ProbeErrorClass::HeadersTimeout);
  EXPECT_EQ(late.error, "response headers timed out");
}

// "closed" has no listener, "nope" is not configured, and "other" is configured but not selected.
// Only the first leaves a sample and a summary; the unknown id is passed over without an error.
TEST(Runner, NetworkFailuresAndIgnoredIds) {
  ProbePeer peer;
  kovra_core::site::LineConfig closed;
  closed.id = "closed";
  closed.base_url = "http://127.0.0.1:" + std::to_string(kovra_test::closed_port()) + "//";
  kovra_core::site::LineConfig other = peer.line("other");
  SyntheticRunConfig config{{"closed", "nope"}, "scope", 2, false};
  LineProbeSnapshot snap = run_synthetic_with_id("r", {closed, other}, config, "k", {}, {}, direct());
  ASSERT_EQ(snap.samples.size(), 1u);
  EXPECT_EQ(snap.samples[0].line_id, "closed");
  EXPECT_EQ(snap.samples[0].error_class, ProbeErrorClass::Network);
  // The fingerprint is taken over the URL as configured, slashes included.
  EXPECT_EQ(snap.samples[0].origin_fingerprint, origin_fingerprint(closed.base_url));
  ASSERT_EQ(snap.summaries.size(), 1u);
  EXPECT_EQ(snap.summaries[0].status, ProbePhase::Terminal);
}

TEST(Runner, CancellationReachesEveryWait) {
  ProbePeer peer;
  std::vector<kovra_core::site::LineConfig> lines;
  // Eight slow capability exchanges hold every permit; the ninth waits.
  for (int i = 0; i < 9; ++i) {
    const std::string name = "slow" + std::to_string(i);
    // The 2.5 s wait is longer than the 1.5 s until cancellation, so no exchange can finish and
    // free a permit for the ninth line.
    peer.slow_capability(name, std::chrono::milliseconds(2500));
    peer.responses(name, Stream::Good);
    lines.push_back(peer.config(name));
  }
  // The run receives a copy of this object, and cancelling the original still reaches it, so
  // copies share their state.
  ProbeCancellation cancel;
  Recorder rec;
  std::thread canceller([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(1500));
    cancel.cancel();
  });
  LineProbeSnapshot snap = run(lines, 20, &rec, cancel);
  // A std::thread must be joined before it is destroyed, or the program terminates.
  canceller.join();
  EXPECT_EQ(snap.terminal_reason, "cancelled");
  auto samples = by_line(snap);
  for (int i = 0; i < 9; ++i) {
    const std::string name = "slow" + std::to_string(i);
    // The line still waiting for a permit gets a sample with the same error as those whose request
    // was under way.
    ASSERT_EQ(samples[name].size(), 1u) << name;
    EXPECT_EQ(samples[name][0].outcome, ProbeOutcome::Cancelled);
    EXPECT_EQ(samples[name][0].error, "capability request cancelled");
    EXPECT_EQ(samples[name][0].phase, ProbePhase::Cancelled);
  }
  std::lock_guard lock(rec.m);
  EXPECT_EQ(rec.events.back().terminal_reason, "cancelled");
}

// The second sample ends at about 1.5 s and the third is due at 2 s. Cancelling at 1.75 s lands
// between them, with about 250 ms to spare on each side.
TEST(Runner, CancellationDuringThePacingSleepRecordsNothingMore) {
  ProbePeer peer;
  ProbeCancellation cancel;
  std::thread canceller([&] {
    // Samples start at about 0 s and 1 s and take about 0.5 s each.
    std::this_thread::sleep_for(std::chrono::milliseconds(1750));
    cancel.cancel();
  });
  LineProbeSnapshot snap = run({peer.line("pacing")}, 20, nullptr, cancel);
  canceller.join();
  EXPECT_EQ(snap.terminal_reason, "cancelled");
  // The interrupted sleep adds no cancelled sample; both entries are finished ones.
  ASSERT_EQ(snap.samples.size(), 2u);
  for (const auto& s : snap.samples) EXPECT_EQ(s.outcome, ProbeOutcome::Completed);
}

// The one full-length run: 20 s, one answering line.
TEST(Runner, TwentySecondRunRecommendsItsLine) {
  ProbePeer peer;
  Recorder rec;
  LineProbeSnapshot snap = run({peer.line("main")}, 20, &rec);
  EXPECT_EQ(snap.terminal_reason, "completed");
  EXPECT_EQ(snap.duration_seconds, 20u);
  ASSERT_EQ(snap.summaries.size(), 1u);
  const LineProbeSummary& s = snap.summaries[0];
  // One sample a second, none started in the final second.
  EXPECT_GE(s.attempted, 18u);
  EXPECT_LE(s.attempted, 19u);
  EXPECT_EQ(s.completed, s.attempted);
  // The first request is counted apart from the later ones.
  EXPECT_EQ(s.subsequent_sample_count, s.attempted - 1);
  EXPECT_EQ(s.recommendation, "main");
  // At most 18 later samples fit in, and the 95th percentile is only given from 20 on.
  EXPECT_EQ(s.p95_ttft_ms.has_value(), false);
  std::lock_guard lock(rec.m);
  // Ticks are told from line events by having no line id. With 20 s to run, 18 leaves room for
  // late or merged ones.
  const auto ticks = std::count_if(rec.events.begin(), rec.events.end(), [](const auto& e) {
    return e.phase == ProbePhase::Queued && !e.line_id;
  });
  EXPECT_GE(ticks, 18);
}

}  // namespace
}  // namespace kovra_lines::runner

namespace kovra_lines::runner {
namespace {

// Cancels at 1.5 s, after the content of the running streams, out by about 0.4 s, and well before
// their tails at 6.4 s. Each stream is therefore caught with its first-content time already
// measured.
TEST(Runner, CancellationEndsStreamsAndPermitWaits) {
  ProbePeer peer;
  std::vector<kovra_core::site::LineConfig> lines;
  // Eight long streams hold every permit; the ninth line waits for one.
  for (int i = 0; i < 9; ++i) lines.push_back(peer.line("long" + std::to_string(i), Stream::Long));
  ProbeCancellation cancel;
  std::thread canceller([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(1500));
    cancel.cancel();
  });
  LineProbeSnapshot snap = run(lines, 20, nullptr, cancel);
  canceller.join();
  EXPECT_EQ(snap.terminal_reason, "cancelled");
  int streams = 0, waits = 0;
  for (const auto& s : snap.samples) {
    EXPECT_EQ(s.outcome, ProbeOutcome::Cancelled);
    EXPECT_EQ(s.error_class, ProbeErrorClass::Cancelled);
    // The message is what tells a stream cut off midway from a line that was still waiting for its
    // turn.
    if (s.error == "synthetic stream cancelled") {
      ++streams;
      EXPECT_TRUE(s.ttft_ms.has_value());  // measured before the cancellation
    } else {
      ++waits;
      // Which waiter is left out depends on the order of the permit queue.
      EXPECT_TRUE(s.error == "synthetic request cancelled before dispatch" ||
                  s.error == "capability request cancelled")
          << *s.error;
    }
  }
  // Nine lines give nine samples: one for each of the eight permits and one for the line left
  // without.
  EXPECT_EQ(streams, 8);
  EXPECT_EQ(waits, 1);
}

}  // namespace
}  // namespace kovra_lines::runner
