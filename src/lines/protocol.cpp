/*
 * Builds, reads and writes the messages a line probe exchanges and the records it keeps. A
 * capability document goes through LineProbeCapability::read() and then is_supported(); a request
 * goes the other way, from make() with a fresh nonce through to_json() to compact text.
 * Enumerations travel as text through name tables indexed by the enumerator's value, while most
 * records are mapped by the field tables near the end, from which their codecs are made. Snapshots
 * and progress events are put together by hand from the same pieces. Run ids and nonces draw on
 * one shared counter.
 */
#include "lines/protocol.h"

#include <array>
#include <chrono>
#include <cstdio>
#include <limits>

namespace kovra_lines::protocol {

using kovra_core::KovraError;
namespace json = kovra_core::json;
namespace rfc3339 = kovra_core::rfc3339;

// The values fill the fields by position, so their order must follow the declaration order in
// CapabilityProfile. Swapping two of the numbers would still compile but change the profile.
CapabilityProfile CapabilityProfile::supported() {
  return CapabilityProfile{std::string(kProfileId), std::string(kProbeModel), kTargetFirstDeltaMs,
                           kDeltaIntervalMs,        kDeltaCount,              kCompletionTargetMs};
}

// Parses through the codec defined near the end of the file, so capability_fields() decides what
// may be missing. A body of {} reads without error as version 0, disabled and without a profile,
// and is_supported() then refuses it.
Result<LineProbeCapability> LineProbeCapability::read(std::string_view body) {
  return json::read_text<LineProbeCapability>(body);
}

// Tests run left to right, so profile is dereferenced only once it is known to be present. It must
// match in all six fields: a line that offers delta_count 4 instead of 3 is unsupported. The
// object text plays no part in the decision.
bool LineProbeCapability::is_supported() const {
  return protocol_version == kProtocolVersion && enabled && profile.has_value() &&
         *profile == CapabilityProfile::supported();
}

SyntheticProbeRequest SyntheticProbeRequest::make(std::string nonce) {
  SyntheticProbeRequest r;
  r.model = std::string(kProbeModel);
  r.input = "Reply exactly OK";
  r.nonce = std::move(nonce);
  return r;
}

Json SyntheticProbeRequest::to_json() const {
  Json metadata = Json::object();
  metadata["kovra_probe_nonce"] = nonce;
  return json::object({{"model", model},
                       {"input", input},
                       {"stream", stream},
                       {"store", store},
                       {"max_output_tokens", max_output_tokens},
                       {"metadata", std::move(metadata)}});
}

// The qualified name is needed: inside this member an unqualified to_compact would find the member
// itself, which takes no argument.
std::string SyntheticProbeRequest::to_compact() const { return protocol::to_compact(to_json()); }

std::string new_run_id() {
  // Relaxed order is enough, since the atomic add alone hands each caller a different number and
  // no other data is published through it. Nonces draw from the same counter, so run ids may skip
  // numbers.
  const std::uint64_t n = ID_COUNTER.fetch_add(1, std::memory_order_relaxed);
  // The counter keeps ids apart within one process even when two calls fall in the same
  // millisecond; the time helps to do so across processes. A first call at 1700000000000 ms gives
  // line-probe-1700000000000-1.
  const std::int64_t ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                              std::chrono::system_clock::now().time_since_epoch())
                              .count();
  return "line-probe-" + std::to_string(ms) + "-" + std::to_string(n);
}

std::string new_nonce() {
  const std::uint64_t n = ID_COUNTER.fetch_add(1, std::memory_order_relaxed);
  const auto since = std::chrono::system_clock::now().time_since_epoch();
  // Stays 0 for a clock before 1970 as well. Nonces still differ within the process then, as their
  // second half comes from the counter.
  std::int64_t ns = 0;
  // A time past the range of signed 64-bit nanoseconds contributes 0.
  if (since >= std::chrono::system_clock::duration::zero() &&
      std::chrono::duration_cast<std::chrono::seconds>(since).count() <
          std::numeric_limits<std::int64_t>::max() / 1'000'000'000) {
    ns = std::chrono::duration_cast<std::chrono::nanoseconds>(since).count();
  }
  std::array<char, 33> buf{};
  // Each half is padded with zeros to 16 digits, which is enough for any 64-bit value, so the
  // length is fixed at 32. Counter 10 ends the nonce in 000000000000000a. The casts match the type
  // that %llx expects.
  std::snprintf(buf.data(), buf.size(), "%016llx%016llx", static_cast<unsigned long long>(ns),
                static_cast<unsigned long long>(n));
  return std::string(buf.data(), 32);
}

// ---- Enumerations ---------------------------------------------------------

namespace {

// Indexed by the enumerator's value in name() and searched by read_lenient(), so the order must be
// that of ProbePhase, with the catch-all last. Inserting a phase in only one of the two lists
// shifts the names after it.
constexpr std::array<std::string_view, 10> kPhases = {
    "queued", "capability", "headers", "first_content", "completed",
    "failed", "blocked",    "cancelled", "terminal",    "unknown"};
constexpr std::array<std::string_view, 6> kOutcomes = {"completed",    "failed",    "blocked",
                                                       "rate_limited", "cancelled", "unknown"};
// Follows the order of ProbeErrorClass. Here the last entry is an ordinary name and not a
// fallback, because the reader of this enumeration refuses words it cannot find.
constexpr std::array<std::string_view, 16> kClasses = {
    "network",        "headers_timeout", "first_content_timeout", "stream_timeout",
    "malformed_stream", "invalid_profile", "invalid_nonce",       "unsupported",
    "disabled",       "auth_required",   "auth_failed",           "ambiguous",
    "busy",           "rate_limited",    "cancelled",             "unknown"};
constexpr std::array<std::string_view, 3> kCategories = {"first", "subsequent", "unknown"};

// Any other text reads as the last value (`unknown`).
template <class E, std::size_t N>
Result<E> read_lenient(const json::Node& n, const std::array<std::string_view, N>& names) {
  if (!n->is_string()) return json::invalid_type(n.value(), "a string");
  const std::string& s = n->get_ref<const std::string&>();
  for (std::size_t i = 0; i < N; ++i) {
    if (names[i] == s) return static_cast<E>(i);
  }
  // N - 1 is the fallback's index only as long as each table ends in its unknown entry. A phase of
  // "paused" gives index 9, ProbePhase::Unknown.
  return static_cast<E>(N - 1);
}

}  // namespace

// The value must be one of the declared enumerators, or the index runs past the table. The
// returned view points at static text, so it does not expire.
std::string_view name(ProbePhase v) { return kPhases[static_cast<std::size_t>(v)]; }
std::string_view name(ProbeOutcome v) { return kOutcomes[static_cast<std::size_t>(v)]; }
std::string_view name(ProbeErrorClass v) { return kClasses[static_cast<std::size_t>(v)]; }
std::string_view name(ConnectionCategory v) { return kCategories[static_cast<std::size_t>(v)]; }

// RateLimited lands in the default branch and ends as Failed, so only the outcome keeps that
// difference. Completed and Unknown would give Failed too, so callers must not use this for a
// sample that succeeded.
ProbePhase phase_of(ProbeOutcome outcome) {
  switch (outcome) {
    case ProbeOutcome::Blocked:
      return ProbePhase::Blocked;
    case ProbeOutcome::Cancelled:
      return ProbePhase::Cancelled;
    default:
      return ProbePhase::Failed;
  }
}

// ---- Records --------------------------------------------------------------

UtcTime UtcTime::now() { return UtcTime{rfc3339::now()}; }

std::string UtcTime::text() const {
  const std::int64_t ns = at.time_since_epoch().count();
  std::int64_t secs = ns / 1'000'000'000;
  std::int64_t rem = ns % 1'000'000'000;
  // Division rounds toward zero, so instants before 1970 can leave a negative remainder. For -1 ns
  // it gives 0 s and -1 ns; borrowing one second turns that into -1 s and 999999999 ns, the same
  // instant.
  if (rem < 0) {
    rem += 1'000'000'000;
    secs -= 1;
  }
  return rfc3339::format_utc_z(secs, static_cast<std::uint32_t>(rem)).value_or("");
}

// Checks stop at the first that fails, so a config with a wrong duration and no lines reports only
// the duration. An evidence scope of blanks fails like an empty one.
std::optional<std::string> SyntheticRunConfig::validate() const {
  if (duration_seconds != 20 && duration_seconds != 30 && duration_seconds != 60 &&
      duration_seconds != 120) {
    return "duration must be one of 20, 30, 60, or 120 seconds";
  }
  if (line_ids.empty()) return "at least one signed line is required";
  if (evidence_scope.find_first_not_of(" \t\r\n\f\v") == std::string::npos) {
    return "evidence scope is required";
  }
  return std::nullopt;
}

Json to_json(const SyntheticProbeSample& v) { return json::write(v); }
Json to_json(const ContentGapSummary& v) { return json::write(v); }
Json to_json(const LineProbeSummary& v) { return json::write(v); }

namespace {
// Absent values are written as null and not left out, so a snapshot or an event has the same keys
// each time.
Json optional_time(const std::optional<UtcTime>& t) {
  return t ? Json(t->text()) : Json(nullptr);
}
Json optional_text(const std::optional<std::string>& t) { return t ? Json(*t) : Json(nullptr); }
}  // namespace

Json to_json(const LineProbeSnapshot& v) {
  Json summaries = Json::array();
  for (const auto& s : v.summaries) summaries.push_back(to_json(s));
  Json samples = Json::array();
  for (const auto& s : v.samples) samples.push_back(to_json(s));
  return json::object({{"run_id", v.run_id},
                       {"scope_fingerprint", v.scope_fingerprint},
                       {"duration_seconds", v.duration_seconds},
                       {"started_at", optional_time(v.started_at)},
                       {"finished_at", optional_time(v.finished_at)},
                       {"elapsed_ms", v.elapsed_ms},
                       {"remaining_ms", v.remaining_ms},
                       {"running", v.running},
                       {"terminal_reason", optional_text(v.terminal_reason)},
                       {"summaries", std::move(summaries)},
                       {"samples", std::move(samples)}});
}

Json to_json(const LineProbeProgress& v) {
  return json::object(
      {{"run_id", v.run_id},
       {"scope_fingerprint", v.scope_fingerprint},
       {"event_seq", v.event_seq},
       {"elapsed_ms", v.elapsed_ms},
       {"remaining_ms", v.remaining_ms},
       {"line_id", optional_text(v.line_id)},
       {"sample_index", v.sample_index ? Json(*v.sample_index) : Json(nullptr)},
       {"phase", std::string(name(v.phase))},
       {"sample", v.sample ? to_json(*v.sample) : Json(nullptr)},
       {"summary", v.summary ? to_json(*v.summary) : Json(nullptr)},
       {"terminal_reason", optional_text(v.terminal_reason)},
       {"snapshot", v.snapshot ? to_json(*v.snapshot) : Json(nullptr)}});
}

std::string to_compact(const Json& v) {
  // These records hold no paths, so writing cannot fail.
  return json::to_compact(v).value_or("null");
}

// Fractions of a millisecond are dropped: 1999 microseconds gives 1. Clamping negatives before the
// cast to unsigned matters, since -1 would otherwise become a huge number; make_event() relies on
// this once the deadline has passed.
std::uint64_t whole_ms(std::chrono::steady_clock::duration d) {
  if (d <= std::chrono::steady_clock::duration::zero()) return 0;
  return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(d).count());
}

}  // namespace kovra_lines::protocol

namespace kovra_core::json {

using namespace kovra_lines::protocol;

Result<UtcTime> Codec<UtcTime>::read(const Node& n) {
  if (!n->is_string()) return invalid_type(n.value(), "an RFC 3339 date-time");
  auto dt = rfc3339::parse(n->get_ref<const std::string&>());
  if (!dt) return invalid_value(n.value(), "an RFC 3339 date-time");
  // The time point counts signed 64-bit nanoseconds (years 1678 to 2261); a
  // date outside that span is refused rather than wrapped.
  constexpr std::int64_t kMaxSeconds = std::numeric_limits<std::int64_t>::max() / 1'000'000'000 - 1;
  // Stopping one second short of the limit leaves room for the fraction: 9223372035 s with
  // 999999999 ns still fits below 9223372036854775807 ns. The same bound, negated, serves for
  // dates before 1970.
  if (dt->unix_seconds > kMaxSeconds || dt->unix_seconds < -kMaxSeconds)
    return invalid_value(n.value(), "an RFC 3339 date-time between the years 1678 and 2261");
  return UtcTime{rfc3339::TimePoint(std::chrono::seconds(dt->unix_seconds) +
                                    std::chrono::nanoseconds(dt->nanos))};
}
Json Codec<UtcTime>::write(const UtcTime& v) { return v.text(); }

Result<ProbePhase> Codec<ProbePhase>::read(const Node& n) {
  return read_lenient<ProbePhase>(n, kPhases);
}
Json Codec<ProbePhase>::write(ProbePhase v) { return std::string(name(v)); }
Result<ProbeOutcome> Codec<ProbeOutcome>::read(const Node& n) {
  return read_lenient<ProbeOutcome>(n, kOutcomes);
}
Json Codec<ProbeOutcome>::write(ProbeOutcome v) { return std::string(name(v)); }
Result<ConnectionCategory> Codec<ConnectionCategory>::read(const Node& n) {
  return read_lenient<ConnectionCategory>(n, kCategories);
}
Json Codec<ConnectionCategory>::write(ConnectionCategory v) { return std::string(name(v)); }

// No catch-all: an unknown class refuses the record.
Result<ProbeErrorClass> Codec<ProbeErrorClass>::read(const Node& n) {
  if (!n->is_string()) return invalid_type(n.value(), "a string");
  const std::string& s = n->get_ref<const std::string&>();
  for (std::size_t i = 0; i < kClasses.size(); ++i) {
    if (kClasses[i] == s) return static_cast<ProbeErrorClass>(i);
  }
  return invalid_value(n.value(), "a probe error class");
}
Json Codec<ProbeErrorClass>::write(ProbeErrorClass v) { return std::string(name(v)); }

namespace {

using S = SyntheticProbeSample;
// Pairs each JSON key with the member it fills. Required keys must be present, optional ones may
// leave the member empty, and defaulted ones take the value given here. The table is a
// function-local static, built once on the first call even with several threads, so the returned
// reference stays valid.
const auto& sample_fields() {
  static const auto table = std::make_tuple(
      fields::required("run_id", &S::run_id), fields::required("sample_index", &S::sample_index),
      fields::required("line_id", &S::line_id),
      fields::required("origin_fingerprint", &S::origin_fingerprint),
      fields::required("profile", &S::profile),
      fields::required("connection_category", &S::connection_category),
      fields::optional("connection_reused", &S::connection_reused),
      fields::optional("http_version", &S::http_version), fields::required("phase", &S::phase),
      fields::required("outcome", &S::outcome), fields::optional("error_class", &S::error_class),
      fields::optional("error", &S::error), fields::optional("http_status", &S::http_status),
      fields::optional("headers_ms", &S::headers_ms), fields::optional("ttft_ms", &S::ttft_ms),
      fields::optional("total_ms", &S::total_ms),
      fields::defaulted("content_gap_ms", &S::content_gap_ms, std::vector<std::uint64_t>{}),
      fields::optional("server_target_ms", &S::server_target_ms),
      fields::optional("server_actual_ms", &S::server_actual_ms),
      fields::optional("server_max_timer_drift_ms", &S::server_max_timer_drift_ms),
      fields::optional("path_overhead_ms", &S::path_overhead_ms),
      fields::defaulted("content_delta_count", &S::content_delta_count, 0u),
      fields::defaulted("stream_complete", &S::stream_complete, false),
      fields::defaulted("calibration_valid", &S::calibration_valid, false),
      fields::required("observed_at", &S::observed_at));
  return table;
}

using G = ContentGapSummary;
const auto& gap_fields() {
  static const auto table = std::make_tuple(
      fields::required("count", &G::count), fields::optional("median_ms", &G::median_ms),
      fields::optional("min_ms", &G::min_ms), fields::optional("max_ms", &G::max_ms));
  return table;
}

using L = LineProbeSummary;
const auto& summary_fields() {
  static const auto table = std::make_tuple(
      fields::required("line_id", &L::line_id), fields::required("attempted", &L::attempted),
      fields::required("pending", &L::pending), fields::required("completed", &L::completed),
      fields::required("failed", &L::failed), fields::required("blocked", &L::blocked),
      fields::required("rate_limited", &L::rate_limited),
      fields::required("cancelled", &L::cancelled),
      fields::optional("first_request_result", &L::first_request_result),
      fields::required("subsequent_sample_count", &L::subsequent_sample_count),
      fields::optional("median_ttft_ms", &L::median_ttft_ms),
      fields::optional("min_ttft_ms", &L::min_ttft_ms),
      fields::optional("max_ttft_ms", &L::max_ttft_ms),
      fields::optional("p95_ttft_ms", &L::p95_ttft_ms),
      fields::required("content_gap_summary", &L::content_gap_summary),
      fields::required("calibration_excluded_count", &L::calibration_excluded_count),
      fields::required("evidence_scope", &L::evidence_scope), fields::required("status", &L::status),
      fields::optional("recommendation", &L::recommendation),
      fields::optional("sample_age", &L::sample_age));
  return table;
}

using P = CapabilityProfile;
// A profile without id or model is an error, but a missing number becomes 0. Since the supported
// numbers are all above zero, such a profile reads and then fails the comparison in
// is_supported().
const auto& profile_fields() {
  static const auto table = std::make_tuple(
      fields::required("id", &P::id), fields::required("model", &P::model),
      fields::defaulted("target_first_delta_ms", &P::target_first_delta_ms, 0u),
      fields::defaulted("delta_interval_ms", &P::delta_interval_ms, 0u),
      fields::defaulted("delta_count", &P::delta_count, 0u),
      fields::defaulted("completion_target_ms", &P::completion_target_ms, 0u));
  return table;
}

using C = LineProbeCapability;
const auto& capability_fields() {
  static const auto table = std::make_tuple(
      fields::defaulted("object", &C::object, std::string{}),
      fields::defaulted("protocol_version", &C::protocol_version, 0u),
      fields::defaulted("enabled", &C::enabled, false), fields::optional("profile", &C::profile));
  return table;
}

}  // namespace

// The table functions return a deduced type, so they must be defined above the lines that use
// them.
KOVRA_DEFINE_TABLE_CODEC(SyntheticProbeSample, "SyntheticProbeSample", sample_fields,
                         RecordShape{false, false})
KOVRA_DEFINE_TABLE_CODEC(ContentGapSummary, "ContentGapSummary", gap_fields,
                         RecordShape{false, false})
KOVRA_DEFINE_TABLE_CODEC(LineProbeSummary, "LineProbeSummary", summary_fields,
                         RecordShape{false, false})
KOVRA_DEFINE_TABLE_CODEC(CapabilityProfile, "CapabilityProfile", profile_fields,
                         RecordShape{false, false})
KOVRA_DEFINE_TABLE_CODEC(LineProbeCapability, "LineProbeCapability", capability_fields,
                         RecordShape{false, false})

}  // namespace kovra_core::json
