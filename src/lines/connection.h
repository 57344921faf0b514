// The connection speed test: how quickly this machine reaches one relay line
// without any credential. Three cold samples, one after another, each timing
// name resolution, a TCP connect over the resolved addresses, and an HTTPS
// request of its own (fresh client, no connection or TLS-session reuse, trust
// anchors loaded before the clock starts) to "/api/status", whose JSON reply
// must carry "success": true. At most 4 lines are measured at once in the
// whole process.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/net/http.h"
#include "core/formats/json.h"
#include "core/formats/json_fields.h"
#include "core/runtime/runtime_sync.h"
#include "core/site/site.h"

namespace kovra_lines::connection {

using kovra_core::site::LineConfig;

inline constexpr std::size_t kStatusBodyLimit = 131072;
inline constexpr std::chrono::seconds kSampleLimit{8};
inline constexpr std::size_t kMaxAddresses = 8;

struct ConnectionSpeedSample {
  std::uint64_t index = 0;
  bool ok = false;
  std::optional<std::uint16_t> http_status;
  std::optional<std::uint64_t> dns_ms;
  std::optional<std::uint64_t> tcp_ms;
  std::optional<std::uint64_t> connect_ms;
  std::optional<std::uint64_t> http_ms;
  std::optional<std::string> failure_stage;
  std::optional<std::string> error;
  std::string at;

  static ConnectionSpeedSample make(std::uint64_t index);
  ConnectionSpeedSample failed(std::string stage, std::string message) const;
  bool operator==(const ConnectionSpeedSample&) const = default;
};

struct ConnectionSpeedResult {
  std::string line_id;
  std::string base_url;
  std::string status;
  bool ok = false;
  std::optional<std::uint64_t> dns_ms;
  std::optional<std::uint64_t> tcp_ms;
  std::optional<std::uint64_t> connect_ms;
  std::optional<std::uint64_t> http_ms;
  std::optional<std::uint16_t> http_status;
  std::vector<ConnectionSpeedSample> samples;
  std::optional<std::string> error;
  std::string at;
};

// The process's 4 measurement permits.
kovra_core::runtime::Semaphore& CONNECTION_SLOTS();

// How samples reach the network. Tests trust their own CA; the product uses
// the system's roots.
struct SpeedTestOptions {
  std::string ca_file;  // empty: the system's roots
};

// lower + (upper - lower) / 2 for an even count.
std::optional<std::uint64_t> median(std::vector<std::uint64_t> values);

ConnectionSpeedSample measure_sample(const LineConfig& line, std::uint64_t index,
                                     std::chrono::milliseconds limit,
                                     const SpeedTestOptions& options = {});
ConnectionSpeedResult measure_with_timeout(const LineConfig& line, std::chrono::milliseconds limit,
                                           const SpeedTestOptions& options = {});
ConnectionSpeedResult measure_connection(const LineConfig& line);

// measure_line_connection: the line with that id among `lines`, or
// CONFIG_AMBIGUOUS "未知线路，请刷新后重试" before any traffic.
kovra_core::Result<ConnectionSpeedResult> measure_line_connection(
    const std::vector<LineConfig>& lines, const std::string& line_id,
    const SpeedTestOptions& options = {});
// measure_line_connections: every line, at most 4 in flight, in line order.
std::vector<ConnectionSpeedResult> measure_line_connections(const std::vector<LineConfig>& lines,
                                                            const SpeedTestOptions& options = {});

kovra_core::json::Json to_json(const ConnectionSpeedSample& v);
kovra_core::json::Json to_json(const ConnectionSpeedResult& v);

}  // namespace kovra_lines::connection
