/*
 * Checks a synthetic response as it streams and turns the result into a sample. The response
 * headers are matched first by a free function; after that the validator takes parsed SSE events
 * one at a time through consume(), which gathers metadata, ordering, text and completion state.
 * finish() then judges what only the end of the stream can show, namely a missing nonce, profile
 * or completion. sample_from_validator() reads the gathered state and adds the timings measured
 * from the request start.
 */
#include "lines/stream.h"

#include <array>
#include <charconv>
#include <limits>

namespace kovra_lines::stream {

using protocol::Json;

namespace {

Failure malformed(std::string message) {
  return Failure{ProbeErrorClass::MalformedStream, std::move(message)};
}

bool visible(std::string_view v) {
  for (unsigned char c : v) {
    if (!(c == '\t' || (c >= 32 && c <= 126))) return false;
  }
  return true;
}

// Decimal digits with at most one leading "+", or a non-negative integer.
std::optional<std::uint64_t> read_ms(const Json& v) {
  if (v.is_string()) {
    std::string_view s = v.get_ref<const std::string&>();
    // std::from_chars accepts no plus sign, so it is removed here. A lone "+" leaves nothing and
    // is refused, and "++5" fails the digit check.
    if (s.starts_with('+')) s.remove_prefix(1);
    if (s.empty()) return std::nullopt;
    for (char c : s) {
      if (c < '0' || c > '9') return std::nullopt;
    }
    std::uint64_t n = 0;
    const auto [ptr, ec] = std::from_chars(s.data(), s.data() + s.size(), n);
    // Digits alone do not ensure a fit: a value above the 64-bit maximum sets ec and yields
    // nothing instead of a clipped number.
    if (ec != std::errc() || ptr != s.data() + s.size()) return std::nullopt;
    return n;
  }
  if (v.is_number_unsigned()) return v.get<std::uint64_t>();
  if (v.is_number_integer()) {
    const std::int64_t n = v.get<std::int64_t>();
    if (n >= 0) return static_cast<std::uint64_t>(n);
  }
  return std::nullopt;
}

// Stricter than read_ms: a number sent as a string yields nothing, and consume() then skips the
// ordering check for that event.
std::optional<std::uint64_t> read_sequence(const Json& v) {
  if (v.is_number_unsigned()) return v.get<std::uint64_t>();
  if (v.is_number_integer() && v.get<std::int64_t>() >= 0) {
    return static_cast<std::uint64_t>(v.get<std::int64_t>());
  }
  return std::nullopt;
}

// The full text expected from the stream, one entry per non-empty delta. The split matters as well
// as the text: a single delta "OK" does not match the first entry.
constexpr std::array<std::string_view, 3> kExpected = {"O", "K", "\n"};

}  // namespace

Checked<protocol::CapabilityProfile> apply_server_profile_headers(
    const kovra_core::http::Headers& headers) {
  const auto version = headers.get("x-synthetic-probe-version");
  const auto profile = headers.get("x-synthetic-probe-profile");
  if (version && profile && visible(*version) && visible(*profile) && *version == "1" &&
      *profile == protocol::kProfileId) {
    return {protocol::CapabilityProfile::supported(), std::nullopt};
  }
  return {std::nullopt, Failure{ProbeErrorClass::InvalidProfile,
                                "synthetic response headers did not identify protocol 1"}};
}

SseParser::SseParser(std::uint64_t limit)
    : parser_(limit,
              kovra_core::sse::Messages{kovra_core::ErrorCode::ApiError,
                                        "synthetic response stream exceeded the size limit",
                                        "SSE stream split an invalid UTF-8 sequence", ""},
              kovra_core::sse::EndOfStream::LastLine) {}

ResponsesStreamValidator::ResponsesStreamValidator(std::string nonce) : nonce_(std::move(nonce)) {}

// Called for the event itself and again for its nested response object. Absent or non-string
// identity fields are passed over, leaving finish() to report them, while a wrong value fails at
// once. The key "metadata" takes precedence, and "response_metadata" is looked up only when it is
// absent.
std::optional<Failure> ResponsesStreamValidator::read_metadata(const Json& holder) {
  if (!holder.is_object()) return std::nullopt;
  const Json* meta = nullptr;
  if (auto it = holder.find("metadata"); it != holder.end()) {
    meta = &*it;
  } else if (auto it2 = holder.find("response_metadata"); it2 != holder.end()) {
    meta = &*it2;
  }
  if (meta == nullptr || !meta->is_object()) return std::nullopt;
  if (auto it = meta->find("kovra_probe_profile"); it != meta->end() && it->is_string()) {
    if (it->get_ref<const std::string&>() != protocol::kProfileId) {
      return Failure{ProbeErrorClass::InvalidProfile, "synthetic profile changed"};
    }
    profile_seen_ = true;
  }
  if (auto it = meta->find("kovra_probe_nonce"); it != meta->end() && it->is_string()) {
    if (it->get_ref<const std::string&>() != nonce_) {
      return Failure{ProbeErrorClass::InvalidNonce, "synthetic nonce did not match"};
    }
    nonce_seen_ = true;
  }
  auto it = meta->find("kovra_probe_actual_first_delta_ms");
  // Both timing values are replaced by each metadata object that gets this far, even with nothing,
  // so the last one read decides what the sample reports.
  server_first_delta_ = it != meta->end() ? read_ms(*it) : std::nullopt;
  it = meta->find("kovra_probe_max_timer_drift_ms");
  server_timer_drift_ = it != meta->end() ? read_ms(*it) : std::nullopt;
  return std::nullopt;
}

// Runs the checks common to all events before looking at the type, so a wrong nonce or a repeated
// sequence number is reported even on an event that would otherwise be ignored or refused. The
// caller supplies now, which becomes the first-content time if this event brings the first text.
Checked<StreamStep> ResponsesStreamValidator::consume(const SseEvent& event, Instant now) {
  auto fail = [](Failure f) { return Checked<StreamStep>{std::nullopt, std::move(f)}; };
  auto step = [](StreamStep s) { return Checked<StreamStep>{std::move(s), std::nullopt}; };

  Json data;
  // Json::parse throws on bad input, and the catch turns that into a MalformedStream failure. A
  // bare [DONE] data line is not JSON and ends here.
  try {
    data = Json::parse(event.data);
  } catch (const std::exception& e) {
    return fail(malformed(std::string("invalid SSE JSON: ") + e.what()));
  }

  // The type inside the JSON wins over the SSE event name. With neither, type stays empty and the
  // event is refused at the end as unexpected.
  std::string type;
  if (data.is_object() && data.contains("type") && data["type"].is_string()) {
    type = data["type"].get<std::string>();
  } else if (event.event) {
    type = *event.event;
  }

  if (auto f = read_metadata(data)) return fail(std::move(*f));

  if (data.is_object()) {
    if (auto it = data.find("sequence_number"); it != data.end()) {
      if (auto seq = read_sequence(*it)) {
        // Numbers must rise strictly but may skip: 4 then 7 passes, 4 then 4 fails. Events without
        // a usable number leave the last one in place.
        if (last_sequence_ && *seq <= *last_sequence_) {
          return fail(malformed("event sequence is not increasing"));
        }
        last_sequence_ = *seq;
      }
    }
    if (auto it = data.find("response"); it != data.end()) {
      if (it->is_object()) {
        if (auto id = it->find("id"); id != it->end() && id->is_string()) {
          const std::string& s = id->get_ref<const std::string&>();
          // The first id seen is pinned for the whole stream; events without an id are accepted.
          if (!response_id_) {
            response_id_ = s;
          } else if (*response_id_ != s) {
            return fail(malformed("response id changed mid-stream"));
          }
        }
      }
      if (auto f = read_metadata(*it)) return fail(std::move(*f));
    }
  }

  static constexpr std::array<std::string_view, 7> kLifecycle = {
      "response.created",           "response.in_progress",      "response.output_item.added",
      "response.content_part.added", "response.output_text.done", "response.output_item.done",
      "response.content_part.done"};
  // These events carry no progress and return a default step. The text repeated in the done events
  // is not compared with the deltas.
  for (std::string_view t : kLifecycle) {
    if (type == t) return step(StreamStep{});
  }

  if (type == "response.output_text.delta") {
    const Json* value = nullptr;
    if (data.is_object()) {
      // "text" is consulted only when "delta" is absent; a null "delta" does not fall back to it.
      if (auto it = data.find("delta"); it != data.end()) {
        value = &*it;
      } else if (auto it2 = data.find("text"); it2 != data.end()) {
        value = &*it2;
      }
    }
    if (value == nullptr) return fail(malformed("delta event has no text"));
    if (value->is_null()) return step(StreamStep{});
    if (!value->is_string()) return fail(malformed("delta event text is not a string"));
    const std::string& text = value->get_ref<const std::string&>();
    // Empty and null deltas neither advance the expected position nor start the first-content
    // clock, so they cannot shorten the measured TTFT.
    if (text.empty()) return step(StreamStep{});
    // The bound is tested first because after "O", "K" and the newline the count is 3, and a
    // fourth delta would index past the array.
    if (delta_count_ >= kExpected.size() || text != kExpected[delta_count_]) {
      return fail(malformed("unexpected synthetic text delta"));
    }
    ++delta_count_;
    texts_.push_back(text);
    const bool first = !first_content_at_.has_value();
    if (first) first_content_at_ = now;
    return step(StreamStep{text, first, false, ProbePhase::FirstContent});
  }

  if (type == "response.completed") {
    if (delta_count_ < kExpected.size()) {
      return fail(malformed("response completed before OK newline"));
    }
    if (data.is_object()) {
      if (auto it = data.find("response"); it != data.end() && it->is_object()) {
        // A missing or non-string status is accepted; only a string other than "completed"
        // contradicts the event type.
        if (auto st = it->find("status");
            st != it->end() && st->is_string() && st->get_ref<const std::string&>() != "completed") {
          return fail(malformed("response terminal status is not completed"));
        }
      }
    }
    completed_ = true;
    return step(StreamStep{std::nullopt, false, true, ProbePhase::Completed});
  }

  if (type == "error" || type == "response.failed") {
    return fail(malformed("synthetic response failed"));
  }
  if (type == "[DONE]") return fail(malformed("DONE is not a Responses completion"));
  // The accepted types form a closed list, so a new kind of event must be added above or it ends
  // the probe.
  return fail(malformed("unexpected Responses event " + type));
}

// The order decides which error is reported: a stream cut off before any metadata gives
// InvalidNonce, and StreamTimeout appears only once nonce and profile were both seen.
std::optional<Failure> ResponsesStreamValidator::finish() const {
  if (!nonce_seen_) {
    return Failure{ProbeErrorClass::InvalidNonce, "synthetic stream did not echo its nonce"};
  }
  if (!profile_seen_) {
    return Failure{ProbeErrorClass::InvalidProfile,
                   "synthetic stream did not identify its profile"};
  }
  if (!(completed_ && delta_count_ == kExpected.size())) {
    return Failure{ProbeErrorClass::StreamTimeout, "synthetic stream ended before completion"};
  }
  return std::nullopt;
}

// Usable for finished and broken streams alike. The outcome follows completed() alone, since
// finish() is not called here, and content_gap_ms is not filled in.
protocol::SyntheticProbeSample sample_from_validator(
    const std::string& run_id, std::uint32_t sample_index, const std::string& line_id,
    const std::string& origin_fingerprint, protocol::ConnectionCategory category,
    Instant request_start, std::optional<std::uint64_t> headers_ms, std::uint16_t http_status,
    const ResponsesStreamValidator& validator) {
  protocol::SyntheticProbeSample s;
  s.run_id = run_id;
  s.sample_index = sample_index;
  s.line_id = line_id;
  s.origin_fingerprint = origin_fingerprint;
  s.profile = validator.profile();
  s.connection_category = category;
  s.phase = validator.completed() ? ProbePhase::Completed : ProbePhase::Failed;
  s.outcome = validator.completed() ? protocol::ProbeOutcome::Completed
                                    : protocol::ProbeOutcome::Failed;
  s.http_status = http_status;
  s.headers_ms = headers_ms;
  // Set even when the stream failed later, provided some text arrived. request_start must come
  // from the same steady clock as the now given to consume().
  if (auto at = validator.first_content_at()) s.ttft_ms = protocol::whole_ms(*at - request_start);
  if (validator.completed()) {
    // The end time is taken at this call, so any delay between the last event and the call counts
    // towards the total.
    s.total_ms = protocol::whole_ms(std::chrono::steady_clock::now() - request_start);
  }
  s.server_target_ms = protocol::kTargetFirstDeltaMs;
  s.server_actual_ms = validator.server_first_delta();
  s.server_max_timer_drift_ms = validator.server_timer_drift();
  if (s.ttft_ms && s.server_actual_ms) {
    // Signed on purpose, as the server may report more than the client measured: 180 - 200 gives
    // -20, which would wrap in unsigned arithmetic.
    s.path_overhead_ms =
        static_cast<std::int64_t>(*s.ttft_ms) - static_cast<std::int64_t>(*s.server_actual_ms);
  }
  s.content_delta_count = static_cast<std::uint32_t>(validator.texts().size());
  s.stream_complete = validator.completed();
  // A server that reports no drift counts as calibrated, and a drift exactly at the limit still
  // passes.
  s.calibration_valid =
      !validator.server_timer_drift() || *validator.server_timer_drift() <= kCalibrationDriftMs;
  s.observed_at = protocol::UtcTime::now();
  return s;
}

}  // namespace kovra_lines::stream
