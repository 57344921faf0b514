#include "lines/lines.h"

#include <mutex>

#include "core/atomic.h"
#include "core/paths.h"
#include "core/rfc3339.h"
#include "core/net/url.h"
#include "lines/net.h"

namespace kovra_lines {

using kovra_core::ErrorCode;
using kovra_core::KovraError;
namespace http = kovra_core::http;
namespace json = kovra_core::json;
using Json = json::Json;
using SteadyClock = std::chrono::steady_clock;

namespace {

std::mutex& store_mutex() {
  static std::mutex m;
  return m;
}

std::uint64_t ms_since(SteadyClock::time_point t) {
  return static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::milliseconds>(SteadyClock::now() - t).count());
}

ProbeResult failed(ProbeResult r, std::string status, std::string error) {
  r.ok = false;
  r.status = std::move(status);
  r.error = std::move(error);
  return r;
}

}  // namespace

std::filesystem::path LinesState::path() { return kovra_core::paths::app_data_dir() / "lines.json"; }

Result<LinesState> LinesState::load() {
  auto bytes = KOVRA_TRY(kovra_core::atomic::read_optional(path()));
  if (!bytes) return LinesState{};
  Result<LinesState> state = json::read_text<LinesState>(*bytes);
  if (!state.ok()) return LinesState{};
  return state;
}

Result<void> LinesState::save() const {
  std::string text = KOVRA_TRY(json::to_pretty(json::write(*this)));
  return kovra_core::atomic::write_atomic(path(), text, /*private_file=*/true);
}

void LinesState::record(ProbeResult result) {
  LineState& line = lines[result.line_id];
  line.history.push_back(std::move(result));
  if (line.history.size() > kLineHistory) {
    line.history.erase(line.history.begin(), line.history.end() - kLineHistory);
  }
}

Result<void> LinesState::update(const std::function<void(LinesState&)>& change) {
  std::lock_guard lock(store_mutex());
  LinesState state = KOVRA_TRY(load());
  change(state);
  return state.save();
}

Result<std::optional<std::string>> set_active_line(const std::string& line_id) {
  std::optional<std::string> previous;
  KOVRA_TRY(LinesState::update([&](LinesState& s) {
    previous = s.active;
    s.active = line_id;
  }));
  return previous;
}

bool is_model_catalog(std::string_view body) {
  Json doc;
  try {
    doc = Json::parse(body);
  } catch (const std::exception&) {
    return false;
  }
  if (!doc.is_object() || doc.contains("error")) return false;
  auto it = doc.find("data");
  if (it == doc.end() || !it->is_array() || it->empty()) return false;
  for (const Json& m : *it) {
    if (!m.is_object()) return false;
    auto id = m.find("id");
    if (id == m.end() || !id->is_string()) return false;
  }
  return true;
}

ProbeResult probe(const http::Client& client, const kovra_core::site::LineConfig& line,
                  const std::string& key) {
  ProbeResult r;
  r.line_id = line.id;
  r.at = kovra_core::rfc3339::format_utc(kovra_core::rfc3339::now());

  auto url = kovra_core::url::Url::parse(line.base_url);
  if (!url.ok()) return failed(std::move(r), "network_failed", url.error().message());
  std::string host = url->hostname();
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  const std::uint16_t port = url->port_or_default().value_or(443);

  const auto t0 = SteadyClock::now();
  const auto deadline = t0 + kProbeConnectLimit;
  net::Resolved resolved = net::resolve(host, port, deadline);
  if (resolved.outcome == net::Outcome::TimedOut) {
    return failed(std::move(r), "network_failed", "TCP 连接超时");
  }
  if (resolved.outcome == net::Outcome::Failed) {
    return failed(std::move(r), "network_failed", "TCP 连接失败：" + resolved.error);
  }
  net::Connected connected = net::connect_any(resolved.addresses, deadline);
  if (connected.outcome == net::Outcome::TimedOut) {
    return failed(std::move(r), "network_failed", "TCP 连接超时");
  }
  if (connected.outcome == net::Outcome::Failed) {
    return failed(std::move(r), "network_failed", "TCP 连接失败：" + connected.error);
  }
  r.tcp_ms = ms_since(t0);

  std::string base = line.base_url;
  while (!base.empty() && base.back() == '/') base.pop_back();
  http::Request req = http::Request::get(base + "/v1/models");
  req.headers.add("Authorization", "Bearer " + key);
  req.timeout = std::chrono::duration_cast<std::chrono::milliseconds>(kProbeRequestLimit);

  std::optional<SteadyClock::time_point> head_at;
  int status = 0;
  std::string body;
  const auto t1 = SteadyClock::now();
  auto on_head = [&](const http::ResponseHead& head) {
    head_at = SteadyClock::now();
    status = head.status;
    return head.status == 200;  // other bodies are not read
  };
  auto on_chunk = [&](std::string_view piece) {
    body.append(piece);
    return true;
  };
  Result<http::StreamResult> sent = client.stream(req, on_head, on_chunk);
  req.headers.wipe_values();
  if (!head_at) {
    return failed(std::move(r), "network_failed",
                  "HTTP 请求失败：" + (sent.ok() ? std::string("no response") : sent.error().message()));
  }
  r.http_ms = static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::milliseconds>(*head_at - t1).count());
  r.http_status = static_cast<std::uint16_t>(status);
  if (status == 200) {
    if (!sent.ok() || !is_model_catalog(body)) {
      return failed(std::move(r), "invalid_response", "返回内容不是有效的模型目录");
    }
    r.ok = true;
    r.status = "verified";
    return r;
  }
  if (status == 401 || status == 403) {
    return failed(std::move(r), "auth_failed", "线路可达，但密钥认证失败");
  }
  return failed(std::move(r), "http_failed", "线路返回 HTTP " + std::to_string(status));
}

Result<std::vector<ProbeResult>> probe_lines(
    const ProbeLinesContext& context,
    const std::optional<kovra_core::settings::CredentialRef>& credential_ref) {
  http::Client client(context.client_options);
  if (!credential_ref) {
    return KovraError(ErrorCode::ApiKeyInvalid, "请先在配置步骤选择用于线路检测的密钥");
  }
  std::string key = KOVRA_TRY(context.resolve(*credential_ref));
  // Read before probing, so an unreadable store fails before any traffic.
  KOVRA_TRY(LinesState::load());
  const std::vector<kovra_core::site::LineConfig> lines = context.lines();
  std::vector<ProbeResult> results;
  for (const auto& line : lines) results.push_back(probe(client, line, key));
  std::fill(key.begin(), key.end(), '\0');
  // Recorded into the current file, so a line switch made meanwhile stays.
  KOVRA_TRY(LinesState::update([&](LinesState& state) {
    for (const ProbeResult& r : results) state.record(r);
  }));
  return results;
}

Json to_json(const std::vector<ProbeResult>& results) {
  Json out = Json::array();
  for (const auto& r : results) out.push_back(json::write(r));
  return out;
}

}  // namespace kovra_lines

namespace kovra_core::json {

using kovra_lines::LinesState;
using kovra_lines::LineState;
using kovra_lines::ProbeResult;

namespace {

const auto& result_fields() {
  static const auto table = std::make_tuple(
      fields::required("line_id", &ProbeResult::line_id), fields::required("ok", &ProbeResult::ok),
      fields::optional("http_status", &ProbeResult::http_status),
      fields::defaulted("status", &ProbeResult::status, std::string{}),
      fields::optional("tcp_ms", &ProbeResult::tcp_ms),
      fields::optional("http_ms", &ProbeResult::http_ms),
      fields::optional("error", &ProbeResult::error), fields::required("at", &ProbeResult::at));
  return table;
}

const auto& line_state_fields() {
  static const auto table = std::make_tuple(
      fields::defaulted("history", &LineState::history, std::vector<ProbeResult>{}),
      fields::defaulted("better_rounds", &LineState::better_rounds, 0u));
  return table;
}

const auto& lines_state_fields() {
  static const auto table = std::make_tuple(
      fields::defaulted("lines", &LinesState::lines, std::map<std::string, LineState>{}),
      fields::optional("active", &LinesState::active));
  return table;
}

}  // namespace

KOVRA_DEFINE_TABLE_CODEC(ProbeResult, "ProbeResult", result_fields, RecordShape{false, false})
KOVRA_DEFINE_TABLE_CODEC(LineState, "LineState", line_state_fields, RecordShape{false, false})
KOVRA_DEFINE_TABLE_CODEC(LinesState, "LinesState", lines_state_fields, RecordShape{false, false})

}  // namespace kovra_core::json
