/*
 * Times how long a line takes to resolve, connect and answer a status request, and condenses three
 * such samples into one result. measure_sample does the network work and returns at the first
 * stage that fails, keeping the timings gathered so far. measure_with_timeout holds a process-wide
 * permit while it runs the samples, then takes medians over the successful ones. The functions
 * above it pick one line or spread many over tasks, and every path goes through that permit.
 */
#include "lines/connection.h"

#include <algorithm>
#include <deque>

#include "core/rfc3339.h"
#include "core/runtime/runtime.h"
#include "core/net/url.h"
#include "lines/net.h"
#include "lines/protocol.h"

namespace kovra_lines::connection {

namespace http = kovra_core::http;
namespace json = kovra_core::json;
namespace rt = kovra_core::runtime;
using Json = json::Json;
using SteadyClock = std::chrono::steady_clock;
using kovra_core::ErrorCode;
using kovra_core::KovraError;

namespace {

std::string now_text() { return kovra_core::rfc3339::format_utc(kovra_core::rfc3339::now()); }

// An absent value is written as null, so the key is still present in the output.
template <class T>
Json opt(const std::optional<T>& v) {
  return v ? Json(*v) : Json(nullptr);
}

}  // namespace

rt::Semaphore& CONNECTION_SLOTS() {
  // Built on first use and shared by all callers, so separate batch and single-line calls compete
  // for the same permits.
  static rt::Semaphore slots(4);
  return slots;
}


// Takes its own copy because it sorts. The values 10 and 13 give 11, and working from the
// difference avoids overflow in the sum. An even count arises when exactly two samples succeeded.
std::optional<std::uint64_t> median(std::vector<std::uint64_t> values) {
  if (values.empty()) return std::nullopt;
  std::sort(values.begin(), values.end());
  const std::size_t n = values.size();
  if (n % 2 == 1) return values[n / 2];
  const std::uint64_t lower = values[n / 2 - 1];
  const std::uint64_t upper = values[n / 2];
  return lower + (upper - lower) / 2;
}

ConnectionSpeedSample ConnectionSpeedSample::make(std::uint64_t index) {
  ConnectionSpeedSample s;
  s.index = index;
  s.at = now_text();
  return s;
}

// Works on a copy, so timings and the HTTP status already stored survive into the failed sample.
// ok is left as it is, which is false at every call in measure_sample.
ConnectionSpeedSample ConnectionSpeedSample::failed(std::string stage, std::string message) const {
  ConnectionSpeedSample s = *this;
  s.failure_stage = std::move(stage);
  s.error = std::move(message);
  return s;
}

ConnectionSpeedSample measure_sample(const LineConfig& line, std::uint64_t index,
                                     std::chrono::milliseconds limit,
                                     const SpeedTestOptions& options) {
  ConnectionSpeedSample s = ConnectionSpeedSample::make(index);
  auto parsed = kovra_core::url::Url::parse(line.base_url);
  if (!parsed.ok()) return s.failed("configuration", "线路地址无效");
  kovra_core::url::Url url = std::move(parsed).value();
  // A path in the base URL is accepted but then replaced, not extended: "/v1" becomes
  // "/api/status".
  if (url.scheme() != "https" || !url.has_host() || url.hostname().empty() ||
      !url.username().empty() || !url.password().empty() || url.query().has_value() ||
      url.fragment().has_value()) {
    return s.failed("configuration", "测速线路必须为无凭据的 HTTPS 地址");
  }
  url.set_pathname("/api/status");
  std::string host = url.hostname();
  // An IPv6 literal comes with brackets; "[::1]" is cut to "::1" for the resolver and the pinned
  // host.
  if (host.size() >= 2 && host.front() == '[') host = host.substr(1, host.size() - 2);
  const std::uint16_t port = url.port_or_default().value_or(443);

  // The trust anchors are read before the clock starts.
  auto trust = http::TrustStore::load(options.ca_file);

  // One deadline is shared by resolving, connecting and the request, so a slow lookup leaves less
  // time for the later stages.
  const auto deadline = SteadyClock::now() + limit;
  const auto m0 = SteadyClock::now();
  net::Resolved resolved = net::resolve(host, port, deadline);
  if (resolved.outcome == net::Outcome::TimedOut) return s.failed("dns", "DNS 解析超时");
  if (resolved.outcome == net::Outcome::Failed) {
    return s.failed("dns", "DNS 解析失败：" + resolved.error);
  }
  // Stored before the empty check, so a lookup that returned no addresses still reports its
  // duration.
  s.dns_ms = protocol::whole_ms(SteadyClock::now() - m0);
  if (resolved.addresses.empty()) return s.failed("dns", "DNS 未返回可用地址");

  std::vector<net::Address> ordered = resolved.addresses;
  // IPv4 goes first, and the stable partition keeps the resolver's order within each family. The
  // cut to 8 comes last, so IPv6 addresses are the first to be dropped.
  std::stable_partition(ordered.begin(), ordered.end(),
                        [](const net::Address& a) { return a.family() == AF_INET; });
  ordered.erase(std::unique(ordered.begin(), ordered.end()), ordered.end());
  if (ordered.size() > kMaxAddresses) ordered.resize(kMaxAddresses);

  const auto t_tcp = SteadyClock::now();
  net::Connected connected = net::connect_any(ordered, deadline);
  if (connected.outcome == net::Outcome::TimedOut) return s.failed("tcp", "TCP 连接超时");
  if (connected.outcome == net::Outcome::Failed) {
    return s.failed("tcp", "TCP 连接失败：" + connected.error);
  }
  const auto tcp_end = SteadyClock::now();
  s.tcp_ms = protocol::whole_ms(tcp_end - t_tcp);
  // Counted from the start of resolution, so it spans both the lookup and the TCP connect, unlike
  // tcp_ms.
  s.connect_ms = protocol::whole_ms(tcp_end - m0);

  // Checked this late so that a DNS or TCP failure is reported first and the connect timings are
  // kept even when the trust anchors could not be loaded.
  if (!trust.ok()) {
    return s.failed("configuration", "HTTPS 客户端初始化失败：" + trust.error().message());
  }
  http::ClientOptions o;
  o.user_agent = "Kovra-Desktop-Connection-Test/1";
  o.use_system_proxy = false;
  // A 3xx reply therefore counts as the line's own answer and fails as http_status.
  o.follow_redirects = false;
  o.reuse_connections = false;
  o.connect_timeout = limit;
  o.timeout = limit;
  o.trust_store = *trust;
  http::PinnedHost pin;
  pin.host = host;
  pin.port = port;
  // Hands over the addresses already resolved, so that the request is not charged for a second
  // lookup.
  for (const auto& a : ordered) pin.addresses.push_back(a.text());
  o.pinned_hosts.push_back(std::move(pin));
  http::Client client(std::move(o));

  http::Request req = http::Request::get(url.href());
  req.headers.add("Cache-Control", "no-cache");
  req.headers.add("Connection", "close");
  // One byte above the limit, so that an oversized body can reach on_chunk and be reported as too
  // large there.
  req.max_body_bytes = kStatusBodyLimit + 1;

  std::string body;
  bool too_large = false;
  bool head_seen = false;
  std::optional<SteadyClock::time_point> head_at;
  const auto t_http = SteadyClock::now();
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - t_http);
  // The deadline may have just passed, so zero or negative time left is raised to 1 ms.
  req.timeout = std::max(left, std::chrono::milliseconds(1));
  // Returns false outside 2xx, where the body is not needed. The status and time are stored first
  // because the checks after the stream depend on them.
  auto on_head = [&](const http::ResponseHead& head) {
    head_at = SteadyClock::now();
    head_seen = true;
    s.http_status = static_cast<std::uint16_t>(head.status);
    return head.status >= 200 && head.status <= 299;
  };
  auto on_chunk = [&](std::string_view piece) {
    // Tested before appending, so body stays within the limit; exactly 131072 bytes is still
    // accepted.
    if (body.size() + piece.size() > kStatusBodyLimit) {
      too_large = true;
      return false;
    }
    body.append(piece);
    return true;
  };
  kovra_core::Result<http::StreamResult> r = client.stream(req, on_head, on_chunk);
  const auto end = SteadyClock::now();
  if (!head_seen) {
    if (!r.ok() && http::failure_of(r.error()) == http::Failure::Timeout) {
      return s.failed("https", "HTTPS 请求超时");
    }
    return s.failed("https", "HTTPS 请求失败：" +
                                 (r.ok() ? std::string("no response") : r.error().message()));
  }
  const int status = *s.http_status;
  if (status < 200 || status > 299) {
    // For a refused status the time ends at the response head. A 2xx reply is timed to the end of
    // its body.
    s.http_ms = protocol::whole_ms(*head_at - t_http);
    return s.failed("http_status", "线路返回 HTTP " + std::to_string(status));
  }
  // The status and size checks come before r.ok(), because a callback that returned false may
  // itself have made the stream end in an error, which would then be misreported as a read
  // failure.
  if (too_large) return s.failed("response", "状态响应超过 128 KiB 限制");
  if (!r.ok()) {
    if (http::failure_of(r.error()) == http::Failure::Timeout) {
      return s.failed("response", "读取状态响应超时");
    }
    return s.failed("response", "读取状态响应失败：" + r.error().message());
  }
  s.http_ms = protocol::whole_ms(end - t_http);
  bool success = false;
  try {
    Json doc = Json::parse(body);
    // The value must be a JSON boolean: the string "true", a missing key, a non-object and
    // unparsable text all count as failure.
    success = doc.is_object() && doc.contains("success") && doc["success"].is_boolean() &&
              doc["success"].get<bool>();
  } catch (const std::exception&) {
    success = false;
  }
  if (!success) return s.failed("response", "状态接口未返回有效的 success=true 响应");
  s.ok = true;
  return s;
}

ConnectionSpeedResult measure_with_timeout(const LineConfig& line, std::chrono::milliseconds limit,
                                           const SpeedTestOptions& options) {
  // Held until the function returns, so it covers all three samples. Waiting here does not use up
  // a sample's limit, since each sample sets its deadline when it starts.
  rt::Semaphore::Permit permit = CONNECTION_SLOTS().acquire();
  ConnectionSpeedResult out;
  for (std::uint64_t i = 1; i <= 3; ++i) out.samples.push_back(measure_sample(line, i, limit, options));
  std::vector<std::uint64_t> dns, tcp, connect, http_ms;
  std::size_t ok = 0;
  for (const auto& s : out.samples) {
    // Timings of a failed sample stay visible in samples but are kept out of the medians.
    if (!s.ok) continue;
    ++ok;
    if (s.dns_ms) dns.push_back(*s.dns_ms);
    if (s.tcp_ms) tcp.push_back(*s.tcp_ms);
    if (s.connect_ms) connect.push_back(*s.connect_ms);
    if (s.http_ms) http_ms.push_back(*s.http_ms);
  }
  // Three good samples are healthy, one or two degraded, none failed; ok is true for degraded as
  // well.
  out.status = ok == 3 ? "healthy" : ok > 0 ? "degraded" : "failed";
  out.ok = ok > 0;
  out.dns_ms = median(dns);
  out.tcp_ms = median(tcp);
  out.connect_ms = median(connect);
  out.http_ms = median(http_ms);
  // Taken from the last sample even if it failed, and absent if that one got no response head.
  out.http_status = out.samples.back().http_status;
  // Searches backwards for the latest error, so a degraded result has ok set and an error too.
  for (auto it = out.samples.rbegin(); it != out.samples.rend(); ++it) {
    if (it->error) {
      out.error = it->error;
      break;
    }
  }
  out.line_id = line.id;
  out.base_url = line.base_url;
  out.at = now_text();
  return out;
}

ConnectionSpeedResult measure_connection(const LineConfig& line) {
  return measure_with_timeout(line, std::chrono::duration_cast<std::chrono::milliseconds>(kSampleLimit));
}

kovra_core::Result<ConnectionSpeedResult> measure_line_connection(const std::vector<LineConfig>& lines,
                                                                  const std::string& line_id,
                                                                  const SpeedTestOptions& options) {
  // If an id occurs twice, the first line with it is measured.
  for (const auto& line : lines) {
    if (line.id == line_id) {
      return measure_with_timeout(
          line, std::chrono::duration_cast<std::chrono::milliseconds>(kSampleLimit), options);
    }
  }
  return KovraError(ErrorCode::ConfigAmbiguous, "未知线路，请刷新后重试");
}

std::vector<ConnectionSpeedResult> measure_line_connections(const std::vector<LineConfig>& lines,
                                                            const SpeedTestOptions& options) {
  std::vector<ConnectionSpeedResult> out;
  std::deque<rt::Task<ConnectionSpeedResult>> window;
  const auto limit = std::chrono::duration_cast<std::chrono::milliseconds>(kSampleLimit);
  for (const auto& line : lines) {
    // Joins the oldest task, not the first to finish, which keeps results in line order. The fifth
    // line waits for the first even if the second is already done.
    if (window.size() == 4) {
      out.push_back(window.front().join());
      window.pop_front();
    }
    // The captures are copies, so the task does not depend on the loop variable.
    window.push_back(rt::spawn([line, limit, options] { return measure_with_timeout(line, limit, options); }));
  }
  // Collects the last tasks, up to four, still in line order.
  while (!window.empty()) {
    out.push_back(window.front().join());
    window.pop_front();
  }
  return out;
}

Json to_json(const ConnectionSpeedSample& v) {
  return json::object({{"index", v.index},
                       {"ok", v.ok},
                       {"http_status", opt(v.http_status)},
                       {"dns_ms", opt(v.dns_ms)},
                       {"tcp_ms", opt(v.tcp_ms)},
                       {"connect_ms", opt(v.connect_ms)},
                       {"http_ms", opt(v.http_ms)},
                       {"failure_stage", opt(v.failure_stage)},
                       {"error", opt(v.error)},
                       {"at", v.at}});
}

Json to_json(const ConnectionSpeedResult& v) {
  Json samples = Json::array();
  for (const auto& s : v.samples) samples.push_back(to_json(s));
  return json::object({{"line_id", v.line_id},
                       {"base_url", v.base_url},
                       {"status", v.status},
                       {"ok", v.ok},
                       {"dns_ms", opt(v.dns_ms)},
                       {"tcp_ms", opt(v.tcp_ms)},
                       {"connect_ms", opt(v.connect_ms)},
                       {"http_ms", opt(v.http_ms)},
                       {"http_status", opt(v.http_status)},
                       {"samples", std::move(samples)},
                       {"error", opt(v.error)},
                       {"at", v.at}});
}

}  // namespace kovra_lines::connection
