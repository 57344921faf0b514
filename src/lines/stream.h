// Checks one synthetic sample's reply: its profile headers, its server-sent
// event stream event by event against the probe profile, and the sample built
// from what was seen. Pure and synchronous; the runner brings the bytes, the
// instants and the time limits.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/net/http.h"
#include "core/net/sse.h"
#include "lines/protocol.h"

namespace kovra_lines::stream {

using protocol::ProbeErrorClass;
using protocol::ProbePhase;
using Instant = std::chrono::steady_clock::time_point;

inline constexpr std::uint64_t kStreamLimit = 32768;
inline constexpr std::uint64_t kCalibrationDriftMs = 25;

using SseEvent = kovra_core::sse::Event;

struct Failure {
  ProbeErrorClass error_class;
  std::string message;
};

template <class T>
struct Checked {
  std::optional<T> value;
  std::optional<Failure> failure;
  bool ok() const { return !failure.has_value(); }
};

// "x-synthetic-probe-version" exactly "1" and "x-synthetic-probe-profile"
// exactly "responses-v1", visible ASCII or tab only.
Checked<protocol::CapabilityProfile> apply_server_profile_headers(
    const kovra_core::http::Headers& headers);

// The shared parser with this stream's limit, messages and end of stream.
class SseParser {
 public:
  explicit SseParser(std::uint64_t limit = kStreamLimit);
  // Failures carry the parser's message; the runner classes them
  // malformed_stream.
  kovra_core::Result<std::vector<SseEvent>> feed(std::string_view bytes) {
    return parser_.feed(bytes);
  }
  kovra_core::Result<std::vector<SseEvent>> finish() { return parser_.finish(); }

 private:
  kovra_core::sse::Parser parser_;
};

struct StreamStep {
  std::optional<std::string> delta;
  bool first_content = false;
  bool completed = false;
  ProbePhase phase = ProbePhase::Headers;
};

class ResponsesStreamValidator {
 public:
  explicit ResponsesStreamValidator(std::string nonce);

  Checked<StreamStep> consume(const SseEvent& event, Instant now);
  std::optional<Failure> finish() const;

  bool completed() const { return completed_; }
  std::size_t delta_count() const { return delta_count_; }
  const std::vector<std::string>& texts() const { return texts_; }
  std::optional<Instant> first_content_at() const { return first_content_at_; }
  std::optional<std::uint64_t> server_first_delta() const { return server_first_delta_; }
  std::optional<std::uint64_t> server_timer_drift() const { return server_timer_drift_; }
  const std::string& profile() const { return profile_; }

 private:
  std::optional<Failure> read_metadata(const protocol::Json& holder);

  std::optional<std::uint64_t> last_sequence_;
  std::optional<std::uint64_t> server_first_delta_;
  std::optional<std::uint64_t> server_timer_drift_;
  std::string nonce_;
  std::vector<std::string> texts_;
  std::string profile_ = std::string(protocol::kProfileId);
  std::optional<std::string> response_id_;
  std::optional<Instant> first_content_at_;
  std::size_t delta_count_ = 0;
  bool completed_ = false;
  bool profile_seen_ = false;
  bool nonce_seen_ = false;
};

protocol::SyntheticProbeSample sample_from_validator(
    const std::string& run_id, std::uint32_t sample_index, const std::string& line_id,
    const std::string& origin_fingerprint, protocol::ConnectionCategory category,
    Instant request_start, std::optional<std::uint64_t> headers_ms, std::uint16_t http_status,
    const ResponsesStreamValidator& validator);

}  // namespace kovra_lines::stream
