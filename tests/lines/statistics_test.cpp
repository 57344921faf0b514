/*
 * Checks how samples are condensed into a line summary and how one line is then recommended from
 * several summaries. The first half feeds hand-made samples to summarize(), the second hand-made
 * summaries to recommend(), so neither depends on the other being right. No clock or network is
 * involved, and each number can be worked out by hand.
 */
#include "lines/statistics.h"

#include <gtest/gtest.h>

namespace kovra_lines::statistics {
namespace {

using namespace protocol;

// Ties stream_complete to the outcome, so a test that needs the two to disagree must change the
// field afterwards.
SyntheticProbeSample sample(ConnectionCategory category, ProbeOutcome outcome,
                            std::optional<std::uint64_t> ttft, bool calibrated = true,
                            std::vector<std::uint64_t> gaps = {}) {
  SyntheticProbeSample s;
  s.line_id = "l";
  s.connection_category = category;
  s.outcome = outcome;
  s.stream_complete = outcome == ProbeOutcome::Completed;
  s.ttft_ms = ttft;
  s.calibration_valid = calibrated;
  s.content_gap_ms = std::move(gaps);
  return s;
}

SyntheticProbeSample done(std::uint64_t ttft, bool calibrated = true) {
  return sample(ConnectionCategory::Subsequent, ProbeOutcome::Completed, ttft, calibrated);
}

// Without samples the medians and the first result are absent, not 0, which could be taken for a
// measured time.
TEST(Summarize, EmptyLine) {
  LineProbeSummary s = summarize("l", "scope", {}, ProbePhase::Queued);
  EXPECT_EQ(s.attempted, 0u);
  EXPECT_FALSE(s.first_request_result);
  EXPECT_FALSE(s.median_ttft_ms);
  EXPECT_FALSE(s.sample_age);
  EXPECT_EQ(s.content_gap_summary, ContentGapSummary{});
}

// With an even count the lower of the two middle values is taken, not their mean: 10, 20, 30, 40
// gives 20. The 95th percentile needs 20 values and takes the rank rounded up: 0.95 x 20 = 19, and
// 0.95 x 21 = 19.95 gives 20.
TEST(Summarize, MediansTakeTheLowerMiddle) {
  struct Case {
    std::vector<std::uint64_t> values;
    std::uint64_t median;
    std::optional<std::uint64_t> p95;
  };
  std::vector<std::uint64_t> nineteen, twenty, twentyone;
  for (std::uint64_t i = 1; i <= 21; ++i) {
    if (i <= 19) nineteen.push_back(i);
    if (i <= 20) twenty.push_back(i);
    twentyone.push_back(i);
  }
  const Case cases[] = {{{40, 10, 30, 20}, 20, std::nullopt},
                        {{30, 10, 20}, 20, std::nullopt},
                        {nineteen, 10, std::nullopt},
                        {twenty, 10, 19},
                        {twentyone, 11, 20}};
  for (const Case& c : cases) {
    std::vector<SyntheticProbeSample> samples;
    for (auto v : c.values) samples.push_back(done(v));
    LineProbeSummary s = summarize("l", "scope", samples, ProbePhase::Completed);
    EXPECT_EQ(s.median_ttft_ms, c.median);
    EXPECT_EQ(s.p95_ttft_ms, c.p95);
  }
}

// Of the eight samples, four count as completed, one as failed and one as rate limited. The one
// with an unknown outcome and the one with an incomplete stream count only as attempted.
TEST(Summarize, CountsAndCategories) {
  std::vector<SyntheticProbeSample> samples = {
      sample(ConnectionCategory::First, ProbeOutcome::Failed, 5),
      sample(ConnectionCategory::First, ProbeOutcome::Completed, 900, true, {100, 102}),
      done(300, false),
      sample(ConnectionCategory::Subsequent, ProbeOutcome::Completed, std::nullopt),
      sample(ConnectionCategory::Unknown, ProbeOutcome::Completed, 1),
      sample(ConnectionCategory::Subsequent, ProbeOutcome::Unknown, 2),
      sample(ConnectionCategory::Subsequent, ProbeOutcome::RateLimited, std::nullopt),
  };
  samples.push_back(done(100));
  samples.back().stream_complete = false;  // completed outcome, incomplete stream
  LineProbeSummary s = summarize("l", "scope", samples, ProbePhase::Headers);
  EXPECT_EQ(s.attempted, 8u);
  EXPECT_EQ(s.failed, 1u);
  EXPECT_EQ(s.rate_limited, 1u);
  EXPECT_EQ(s.completed, 4u);
  ASSERT_TRUE(s.first_request_result);
  // Two samples are marked First; the earlier one is reported, even though it failed.
  EXPECT_EQ(s.first_request_result->outcome, ProbeOutcome::Failed);
  // These are the 300 and the one without a time. The 300 is also the one excluded from
  // calibration, yet it still supplies the median.
  EXPECT_EQ(s.subsequent_sample_count, 2u);
  EXPECT_EQ(s.calibration_excluded_count, 1u);
  EXPECT_EQ(s.median_ttft_ms, 300u);  // the first request's 900 stays out
  // Unlike the median time, the gaps include those of the first request: 100 and 102, lower middle
  // 100.
  EXPECT_EQ(s.content_gap_summary.count, 2u);
  EXPECT_EQ(s.content_gap_summary.median_ms, 100u);
  EXPECT_EQ(s.status, ProbePhase::Headers);
}

// Sets as many later samples as completed ones, so that only the counts and the median under test
// decide.
LineProbeSummary eligible(std::string id, std::uint32_t completed, std::uint32_t failed,
                          std::uint32_t rate_limited, std::uint64_t median) {
  LineProbeSummary s;
  s.line_id = std::move(id);
  s.completed = completed;
  s.failed = failed;
  s.rate_limited = rate_limited;
  s.median_ttft_ms = median;
  s.subsequent_sample_count = completed;
  return s;
}

// A line without failures wins even at 900 ms against 100. The median only decides between lines
// that are otherwise equal, and a full tie goes to "a", here first both in the list and by name.
TEST(Recommend, OrdersByFailuresThenRatioThenMedian) {
  EXPECT_EQ(recommend({eligible("fast", 5, 1, 0, 100), eligible("steady", 5, 0, 0, 900)}), "steady");
  // Equal failures plus rate limits: the rate-limited line has the better ratio.
  EXPECT_EQ(recommend({eligible("failing", 5, 1, 0, 100), eligible("limited", 5, 0, 1, 900)}),
            "limited");
  EXPECT_EQ(recommend({eligible("a", 5, 0, 0, 300), eligible("b", 5, 0, 0, 200)}), "b");
  EXPECT_EQ(recommend({eligible("a", 5, 0, 0, 200), eligible("b", 5, 0, 0, 200)}), "a");

  // Two samples are too few, and so are three when one is excluded from calibration. With no line
  // left there is no recommendation, however good the medians.
  LineProbeSummary two = eligible("two", 2, 0, 0, 50);
  LineProbeSummary uncalibrated = eligible("uncal", 3, 0, 0, 50);
  uncalibrated.calibration_excluded_count = 1;
  EXPECT_EQ(recommend({two, uncalibrated}), std::nullopt);
}

}  // namespace
}  // namespace kovra_lines::statistics
