#include "app/additional_clients/probe.h"

#include "app/additional_clients/verify_gemini.h"

namespace kovra_app::additional_clients {

using kovra_core::ErrorCode;
using kovra_core::KovraError;
using kovra_core::Result;
namespace http = kovra_core::http;

Result<ProbeRead> run_probe(http::ClientOptions options, http::Request& request,
                            const ProbeSpec& spec, kovra_core::sse::Parser& parser,
                            const ProbeEvents& on_events) {
  options.follow_redirects = false;
  options.reuse_connections = false;
  options.connect_timeout = std::chrono::seconds(10);
  options.timeout = spec.timeout;
  const http::Client client(std::move(options));

  ProbeRead read;
  bool head_seen = false;
  std::optional<KovraError> failed;
  auto on_head = [&](const http::ResponseHead& head) {
    head_seen = true;
    if (head.status < 200 || head.status > 299) return false;
    read.streamed =
        is_event_stream(head.headers.get("content-type"), spec.stream_type_ignores_case);
    return true;
  };
  auto on_chunk = [&](std::string_view chunk) {
    if (!read.streamed) {
      if (read.whole.size() + chunk.size() > kProbeReadLimit) {
        failed = spec.whole_too_large;
        return false;
      }
      read.whole.append(chunk);
      return true;
    }
    auto events = parser.feed(chunk);
    if (!events.ok()) {
      failed = std::move(events).error();
      return false;
    }
    auto stop = on_events(*events);
    if (!stop.ok()) {
      failed = std::move(stop).error();
      return false;
    }
    read.stopped = *stop;
    return !read.stopped;
  };
  auto result = client.stream(request, on_head, on_chunk);
  request.headers.wipe_values();
  if (failed) return *failed;
  if (!result.ok()) {
    // The line answered with a certificate that is not trusted here: not a
    // line that cannot be reached.
    if (const auto* certificate = result.error().param("certificate");
        certificate != nullptr && *certificate == true) {
      KovraError out(ErrorCode::NetworkUnreachable, std::string(kProbeCertificateMessage));
      out = std::move(out).with("reason", "certificate");
      if (const auto* host = result.error().param("host"); host != nullptr && host->is_string())
        out = std::move(out).with("host", host->get<std::string>());
      return out;
    }
    return KovraError(ErrorCode::NetworkUnreachable, head_seen ? spec.interrupted : spec.no_response);
  }
  if (result->status < 200 || result->status > 299) {
    return status_error(result->status,
                        spec.status_prefix + std::to_string(result->status) + spec.status_suffix);
  }
  return read;
}

}  // namespace kovra_app::additional_clients
