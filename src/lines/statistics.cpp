/*
 * Condenses a line's samples into counts and timing figures, then ranks several such summaries to
 * name one line. summarize() makes a single pass that counts outcomes and collects timings, then
 * sorts them to read off order statistics. recommend() works only from the resulting summaries,
 * never from samples, and keeps no state between calls. The counters and products stop at the
 * type's maximum instead of wrapping.
 */
#include "lines/statistics.h"

#include <algorithm>
#include <limits>

namespace kovra_lines::statistics {

using namespace protocol;

namespace {

std::uint32_t bump(std::uint32_t n) {
  return n == std::numeric_limits<std::uint32_t>::max() ? n : n + 1;
}

std::uint64_t sat_add(std::uint64_t a, std::uint64_t b) {
  return a > std::numeric_limits<std::uint64_t>::max() - b ? std::numeric_limits<std::uint64_t>::max()
                                                           : a + b;
}

std::uint64_t sat_mul(std::uint64_t a, std::uint64_t b) {
  // Dividing first detects the overflow without performing it; the zero test on a keeps the
  // division defined.
  if (a != 0 && b > std::numeric_limits<std::uint64_t>::max() / a) {
    return std::numeric_limits<std::uint64_t>::max();
  }
  return a * b;
}

}  // namespace

LineProbeSummary summarize(const std::string& line_id, const std::string& evidence_scope,
                           const std::vector<SyntheticProbeSample>& samples, ProbePhase status) {
  LineProbeSummary s;
  s.line_id = line_id;
  s.evidence_scope = evidence_scope;
  s.status = status;

  std::vector<std::uint64_t> gaps;
  std::vector<std::uint64_t> ttfts;
  for (const SyntheticProbeSample& x : samples) {
    s.attempted = bump(s.attempted);
    switch (x.outcome) {
      case ProbeOutcome::Failed:
        s.failed = bump(s.failed);
        break;
      case ProbeOutcome::Blocked:
        s.blocked = bump(s.blocked);
        break;
      case ProbeOutcome::RateLimited:
        s.rate_limited = bump(s.rate_limited);
        break;
      case ProbeOutcome::Cancelled:
        s.cancelled = bump(s.cancelled);
        break;
      default:
        break;
    }
    // This stands before the completion filter, so a failed first request is reported too. Later
    // samples marked First do not replace it.
    if (!s.first_request_result && x.connection_category == ConnectionCategory::First) {
      s.first_request_result = x;
    }
    const bool completed = x.outcome == ProbeOutcome::Completed && x.stream_complete;
    // Samples past this point feed the timing figures. One marked Completed whose stream did not
    // finish adds to attempted and to no outcome count.
    if (!completed) continue;
    s.completed = bump(s.completed);
    gaps.insert(gaps.end(), x.content_gap_ms.begin(), x.content_gap_ms.end());
    if (!s.sample_age || x.observed_at > *s.sample_age) s.sample_age = x.observed_at;
    if (x.connection_category != ConnectionCategory::Subsequent) continue;
    s.subsequent_sample_count = bump(s.subsequent_sample_count);
    if (!x.calibration_valid) s.calibration_excluded_count = bump(s.calibration_excluded_count);
    if (x.ttft_ms) ttfts.push_back(*x.ttft_ms);
  }

  std::sort(gaps.begin(), gaps.end());
  s.content_gap_summary.count = gaps.size();
  if (!gaps.empty()) {
    s.content_gap_summary.min_ms = gaps.front();
    s.content_gap_summary.max_ms = gaps.back();
    // Lower median, so the figure is a value that was measured: of 10, 20, 30, 40 the index is (4
    // - 1) / 2 = 1, giving 20.
    s.content_gap_summary.median_ms = gaps[(gaps.size() - 1) / 2];
  }
  std::sort(ttfts.begin(), ttfts.end());
  if (!ttfts.empty()) {
    s.min_ttft_ms = ttfts.front();
    s.max_ttft_ms = ttfts.back();
    s.median_ttft_ms = ttfts[(ttfts.size() - 1) / 2];
    // With 20 values the index is 19 * 95 / 100 = 18, the second largest; smaller sets get no p95.
    if (ttfts.size() >= 20) s.p95_ttft_ms = ttfts[(ttfts.size() - 1) * 95 / 100];
  }
  return s;
}

std::optional<std::string> recommend(const std::vector<LineProbeSummary>& summaries) {
  std::vector<const LineProbeSummary*> eligible;
  for (const LineProbeSummary& s : summaries) {
    const std::uint32_t calibrated =
        s.subsequent_sample_count > s.calibration_excluded_count
            ? s.subsequent_sample_count - s.calibration_excluded_count
            : 0;
    // The median must be present because the last sort key dereferences it. With 5 subsequent
    // samples and 2 excluded, 3 remain and the line just qualifies.
    if (s.median_ttft_ms && calibrated >= 3) eligible.push_back(&s);
  }
  if (eligible.empty()) return std::nullopt;
  auto divisor = [](const LineProbeSummary& s) {
    const std::uint64_t d = sat_add(s.completed, s.failed);
    return d == 0 ? std::uint64_t{1} : d;
  };
  // Fewest failures plus rate limits wins, then the higher completion share, then the lower
  // median. A full tie keeps input order.
  std::stable_sort(eligible.begin(), eligible.end(),
                   [&](const LineProbeSummary* a, const LineProbeSummary* b) {
                     const std::uint64_t fa = sat_add(a->failed, a->rate_limited);
                     const std::uint64_t fb = sat_add(b->failed, b->rate_limited);
                     if (fa != fb) return fa < fb;
                     // Cross-multiplied shares avoid rounding: 9 of 10 against 4 of 5 compares 9 *
                     // 5 = 45 with 4 * 10 = 40, so the first ranks higher.
                     const std::uint64_t ra = sat_mul(a->completed, divisor(*b));
                     const std::uint64_t rb = sat_mul(b->completed, divisor(*a));
                     if (ra != rb) return ra > rb;
                     return *a->median_ttft_ms < *b->median_ttft_ms;
                   });
  return eligible.front()->line_id;
}

}  // namespace kovra_lines::statistics
