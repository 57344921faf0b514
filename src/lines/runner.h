// One timed synthetic probe run over a set of relay lines.
//
// Every line gets a task: the capability exchange, then paced sample requests
// (at most one a second, none started in the last second) until the deadline,
// each validated as it streams and recorded with the line's new summary and
// the run's recommendation. All requests of a run share 8 permits. A tick
// event each second keeps the page's clock moving. Cancellation reaches every
// wait at once (a request in flight is abandoned) and is never checked inside
// a timed interval; the run always ends with a final snapshot.
//
// Timing: durations come from the steady clock; a sample's t0 is taken after
// its permit; the headers time is stamped when the header block completes.
// Each line samples through one HTTP/1.1 client of its own, whose pooled
// connection the later ("subsequent") samples reuse; every body is read to
// its end so the connection can go back to the pool.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/net/http.h"
#include "core/runtime/runtime_clock.h"
#include "core/site/site.h"
#include "lines/protocol.h"

namespace kovra_lines::runner {

using kovra_core::site::LineConfig;

inline constexpr std::size_t kRequestPermits = 8;
inline constexpr std::size_t kCapabilityBodyLimit = 16384;
inline constexpr std::chrono::seconds kHeadersLimit{3};
inline constexpr std::chrono::seconds kFirstContentLimit{3};
inline constexpr std::chrono::seconds kStreamLimit{5};
inline constexpr std::chrono::seconds kConnectTimeout{2};

// The run's cancellation flag, shared by copies. Cancelling wakes every wait
// of the run that watches it.
class ProbeCancellation {
 public:
  ProbeCancellation() = default;
  void cancel() const { token_.cancel(); }
  bool is_cancelled() const { return token_.is_cancelled(); }
  const kovra_core::runtime::CancelToken& token() const { return token_; }

 private:
  kovra_core::runtime::CancelToken token_;
};

using ProgressFn = std::function<void(protocol::LineProbeProgress)>;

// HTTP/1 only, the product's user agent, a 2 s connection time-out, system
// proxies, pooled keep-alive connections.
kovra_core::http::ClientOptions client_options();
kovra_core::Result<kovra_core::http::Client> build_client(
    const kovra_core::http::ClientOptions& options = client_options());

// 64 lowercase hex digits of the SHA-256 of the base URL as configured.
std::string origin_fingerprint(std::string_view base_url);

protocol::SyntheticProbeSample error_sample(const std::string& run_id, const LineConfig& line,
                                            std::uint32_t sample_index,
                                            protocol::ConnectionCategory category,
                                            protocol::ProbeOutcome outcome,
                                            protocol::ProbeErrorClass error_class,
                                            std::string message);
protocol::SyntheticProbeSample error_sample_with_status(
    const std::string& run_id, const LineConfig& line, std::uint32_t sample_index,
    protocol::ConnectionCategory category, protocol::ProbeOutcome outcome,
    protocol::ProbeErrorClass error_class, std::string message,
    std::optional<std::uint16_t> http_status, std::optional<std::uint64_t> headers_ms);

// Runs to the end of every line task and returns the final snapshot; never
// fails. `options` are the HTTP settings of the line clients (tests add a CA
// file or turn the system proxy off).
protocol::LineProbeSnapshot run_synthetic_with_id(
    const std::string& run_id, const std::vector<LineConfig>& lines,
    const protocol::SyntheticRunConfig& config, std::string_view key_secret,
    const ProbeCancellation& cancellation, ProgressFn progress,
    const kovra_core::http::ClientOptions& options = client_options());

}  // namespace kovra_lines::runner
