// The synthetic line probe's messages and records: the capability document a
// line serves at "/v1/line-probe", the body of a sample request to
// "/v1/responses", run ids and nonces, and the sample, summary, snapshot and
// progress records with their JSON forms.
#pragma once

#include <atomic>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"
#include "core/formats/json.h"
#include "core/formats/json_fields.h"
#include "core/rfc3339.h"

namespace kovra_lines::protocol {

using kovra_core::Result;
using Json = kovra_core::json::Json;

// A line offering another version is unsupported, and run_line() reports Disabled only when this
// version matches.
inline constexpr std::uint32_t kProtocolVersion = 1;
inline constexpr std::string_view kProfileId = "responses-v1";
inline constexpr std::string_view kProbeModel = "kovra-line-probe-v1";
// This figure and the next three enter CapabilityProfile::supported(), which is_supported()
// compares exactly. Changing one makes lines that still send the old value unsupported.
inline constexpr std::uint64_t kTargetFirstDeltaMs = 200;
inline constexpr std::uint64_t kDeltaIntervalMs = 100;
inline constexpr std::uint64_t kDeltaCount = 3;
inline constexpr std::uint64_t kCompletionTargetMs = 500;

// ---- Capability exchange --------------------------------------------------

struct CapabilityProfile {
  std::string id;
  std::string model;
  std::uint64_t target_first_delta_ms = 0;
  std::uint64_t delta_interval_ms = 0;
  std::uint64_t delta_count = 0;
  std::uint64_t completion_target_ms = 0;

  // The one profile this system speaks.
  static CapabilityProfile supported();
  bool operator==(const CapabilityProfile&) const = default;
};

struct LineProbeCapability {
  std::string object;
  std::uint32_t protocol_version = 0;
  bool enabled = false;
  std::optional<CapabilityProfile> profile;

  // Exactly one JSON value, then white space only; unknown keys skipped,
  // duplicated keys and a profile without id or model refused.
  static Result<LineProbeCapability> read(std::string_view body);
  bool is_supported() const;
};

struct SyntheticProbeRequest {
  std::string model;
  std::string input;
  bool stream = true;
  bool store = false;
  std::uint8_t max_output_tokens = 8;
  std::string nonce;  // metadata.kovra_probe_nonce

  static SyntheticProbeRequest make(std::string nonce);
  Json to_json() const;
  std::string to_compact() const;
};

// One counter for run ids and nonces, first value 1.
inline std::atomic<std::uint64_t> ID_COUNTER{1};

// "line-probe-<unix ms>-<counter>".
std::string new_run_id();
// 16 hex digits of the UTC time in nanoseconds, then 16 of the counter.
std::string new_nonce();

// ---- Enumerations ---------------------------------------------------------

enum class ProbePhase {
  // Declaration order is the index into kPhases in protocol.cpp, and Unknown must stay last
  // because unfamiliar text reads as the last entry. The same rule ties ProbeOutcome to kOutcomes
  // and ConnectionCategory to kCategories.
  Queued,
  Capability,
  Headers,
  FirstContent,
  Completed,
  Failed,
  Blocked,
  Cancelled,
  Terminal,
  Unknown,
};
enum class ProbeOutcome { Completed, Failed, Blocked, RateLimited, Cancelled, Unknown };
// Adding a class takes a name at the same index in kClasses and a decision in outcome_of() in the
// runner, where an unlisted class counts as Failed. Text outside the list is refused on reading,
// not turned into Unknown.
enum class ProbeErrorClass {
  Network,
  HeadersTimeout,
  FirstContentTimeout,
  StreamTimeout,
  MalformedStream,
  InvalidProfile,
  InvalidNonce,
  Unsupported,
  Disabled,
  AuthRequired,
  AuthFailed,
  Ambiguous,
  Busy,
  RateLimited,
  Cancelled,
  Unknown,
};
enum class ConnectionCategory { First, Subsequent, Unknown };

std::string_view name(ProbePhase v);
std::string_view name(ProbeOutcome v);
std::string_view name(ProbeErrorClass v);
std::string_view name(ConnectionCategory v);

// The phase a failed sample ends in.
ProbePhase phase_of(ProbeOutcome outcome);

// ---- Records --------------------------------------------------------------

// A UTC instant written as RFC 3339 with "Z"; read with any offset.
struct UtcTime {
  // Comparison is by instant, so one moment read with two different offsets compares equal.
  kovra_core::rfc3339::TimePoint at{};
  static UtcTime now();
  std::string text() const;
  auto operator<=>(const UtcTime&) const = default;
};

// One request to a line, or the failure that kept the line from being sampled. Optional fields
// stay empty when the step that would fill them was not reached: a request refused with HTTP 401
// has headers_ms but no ttft_ms.
struct SyntheticProbeSample {
  std::string run_id;
  // Starts at 0 for each line. A failed capability check is recorded under 0 as well, as the line
  // then sends no samples.
  std::uint32_t sample_index = 0;
  std::string line_id;
  std::string origin_fingerprint;
  std::string profile;
  ConnectionCategory connection_category = ConnectionCategory::First;
  std::optional<bool> connection_reused;
  std::optional<std::string> http_version;
  // Holds less detail than outcome: a rate-limited sample has phase Failed.
  ProbePhase phase = ProbePhase::Queued;
  ProbeOutcome outcome = ProbeOutcome::Unknown;
  std::optional<ProbeErrorClass> error_class;
  std::optional<std::string> error;
  std::optional<std::uint16_t> http_status;
  std::optional<std::uint64_t> headers_ms;
  std::optional<std::uint64_t> ttft_ms;
  std::optional<std::uint64_t> total_ms;
  // Whole milliseconds between neighbouring deltas, counted from the second delta on: arrivals at
  // 200, 300 and 405 ms give 100 and 105.
  std::vector<std::uint64_t> content_gap_ms;
  std::optional<std::uint64_t> server_target_ms;
  std::optional<std::uint64_t> server_actual_ms;
  std::optional<std::uint64_t> server_max_timer_drift_ms;
  // Signed, unlike the other times here, so it can hold a negative difference.
  std::optional<std::int64_t> path_overhead_ms;
  std::uint32_t content_delta_count = 0;
  bool stream_complete = false;
  bool calibration_valid = false;
  UtcTime observed_at;

  bool operator==(const SyntheticProbeSample&) const = default;
};

struct ContentGapSummary {
  std::uint64_t count = 0;
  std::optional<std::uint64_t> median_ms;
  std::optional<std::uint64_t> min_ms;
  std::optional<std::uint64_t> max_ms;

  bool operator==(const ContentGapSummary&) const = default;
};

struct LineProbeSummary {
  std::string line_id;
  std::uint32_t attempted = 0;
  std::uint32_t pending = 0;
  std::uint32_t completed = 0;
  std::uint32_t failed = 0;
  std::uint32_t blocked = 0;
  std::uint32_t rate_limited = 0;
  std::uint32_t cancelled = 0;
  std::optional<SyntheticProbeSample> first_request_result;
  std::uint32_t subsequent_sample_count = 0;
  std::optional<std::uint64_t> median_ttft_ms;
  std::optional<std::uint64_t> min_ttft_ms;
  std::optional<std::uint64_t> max_ttft_ms;
  std::optional<std::uint64_t> p95_ttft_ms;
  ContentGapSummary content_gap_summary;
  std::uint32_t calibration_excluded_count = 0;
  std::string evidence_scope;
  // Supplied by whoever asks for the summary: the phase of the sample just recorded during a run,
  // Terminal in the final snapshot.
  ProbePhase status = ProbePhase::Queued;
  std::optional<std::string> recommendation;
  std::optional<UtcTime> sample_age;

  bool operator==(const LineProbeSummary&) const = default;
};

// The result of a whole run. A line that recorded no sample, for instance because no permit came
// free before the deadline, has no entry in summaries.
struct LineProbeSnapshot {
  std::string run_id;
  // The runner stores the evidence scope text here as it is, not a hash of it.
  std::string scope_fingerprint;
  std::uint64_t duration_seconds = 0;
  // Derived from finished_at minus elapsed_ms, so the three agree even if the system clock was set
  // during the run.
  std::optional<UtcTime> started_at;
  std::optional<UtcTime> finished_at;
  std::uint64_t elapsed_ms = 0;
  std::uint64_t remaining_ms = 0;
  bool running = false;
  std::optional<std::string> terminal_reason;
  std::vector<LineProbeSummary> summaries;
  // Grouped by line id in ascending order, and within a line in the order they were recorded.
  std::vector<SyntheticProbeSample> samples;

  bool operator==(const LineProbeSnapshot&) const = default;
};

// One event for the progress callback. Ticks and the final event carry no line_id; sample and
// summary come together when a sample is recorded, and snapshot and terminal_reason come with the
// final event.
struct LineProbeProgress {
  std::string run_id;
  std::string scope_fingerprint;
  // Starts at 1 and rises by one per event within a run. The number is taken before the callback
  // is called, so events from different lines can arrive out of order; this field restores it.
  std::uint64_t event_seq = 0;
  std::uint64_t elapsed_ms = 0;
  std::uint64_t remaining_ms = 0;
  std::optional<std::string> line_id;
  std::optional<std::uint32_t> sample_index;
  ProbePhase phase = ProbePhase::Queued;
  std::optional<SyntheticProbeSample> sample;
  std::optional<LineProbeSummary> summary;
  std::optional<std::string> terminal_reason;
  std::optional<LineProbeSnapshot> snapshot;
};

struct SyntheticRunConfig {
  // validate() refuses an empty list, while run_synthetic_with_id() takes it to mean every line it
  // was given.
  std::vector<std::string> line_ids;
  std::string evidence_scope;
  std::uint64_t duration_seconds = 20;
  bool include_catalog = false;

  // The first failing check's message, or none.
  std::optional<std::string> validate() const;
};

// JSON forms (compact by default; the history writes samples indented).
Json to_json(const SyntheticProbeSample& v);
Json to_json(const ContentGapSummary& v);
Json to_json(const LineProbeSummary& v);
Json to_json(const LineProbeSnapshot& v);
Json to_json(const LineProbeProgress& v);
std::string to_compact(const Json& v);

// Whole milliseconds of a steady-clock duration; negative counts as 0.
std::uint64_t whole_ms(std::chrono::steady_clock::duration d);

}  // namespace kovra_lines::protocol

KOVRA_TABLE_CODEC(kovra_lines::protocol::SyntheticProbeSample);
KOVRA_TABLE_CODEC(kovra_lines::protocol::ContentGapSummary);
KOVRA_TABLE_CODEC(kovra_lines::protocol::LineProbeSummary);
KOVRA_TABLE_CODEC(kovra_lines::protocol::CapabilityProfile);
KOVRA_TABLE_CODEC(kovra_lines::protocol::LineProbeCapability);

// A specialization must be declared before the first use of the codec for its type, so these
// belong in the header beside the types.
template <>
struct kovra_core::json::Codec<kovra_lines::protocol::UtcTime> {
  static kovra_core::Result<kovra_lines::protocol::UtcTime> read(const Node& n);
  static Json write(const kovra_lines::protocol::UtcTime& v);
};
template <>
struct kovra_core::json::Codec<kovra_lines::protocol::ProbePhase> {
  static kovra_core::Result<kovra_lines::protocol::ProbePhase> read(const Node& n);
  static Json write(kovra_lines::protocol::ProbePhase v);
};
template <>
struct kovra_core::json::Codec<kovra_lines::protocol::ProbeOutcome> {
  static kovra_core::Result<kovra_lines::protocol::ProbeOutcome> read(const Node& n);
  static Json write(kovra_lines::protocol::ProbeOutcome v);
};
template <>
struct kovra_core::json::Codec<kovra_lines::protocol::ProbeErrorClass> {
  static kovra_core::Result<kovra_lines::protocol::ProbeErrorClass> read(const Node& n);
  static Json write(kovra_lines::protocol::ProbeErrorClass v);
};
template <>
struct kovra_core::json::Codec<kovra_lines::protocol::ConnectionCategory> {
  static kovra_core::Result<kovra_lines::protocol::ConnectionCategory> read(const Node& n);
  static Json write(kovra_lines::protocol::ConnectionCategory v);
};
