// The reading shared by the Gemini and WorkBuddy live checks: a fresh client
// that follows no redirect, 10 s to connect and an overall limit, the status
// classification, and a reply read either as a stream of server-sent events
// (at most 1 MiB through the parser) or whole (at most 1 MiB buffered).
#pragma once

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"
#include "core/net/http.h"
#include "core/net/sse.h"

namespace kovra_app::additional_clients {

inline constexpr std::size_t kProbeReadLimit = 1048576;

// A line whose certificate the trusted roots do not vouch for: its own
// message (NETWORK_UNREACHABLE with "reason" "certificate"), not the one of a
// line that does not answer.
inline constexpr std::string_view kProbeCertificateMessage =
    "线路的 HTTPS 证书未通过验证，连接验证未完成。若此网络会重新签发 HTTPS 证书，请确认其根证书已加入系统信任后重试。";

struct ProbeSpec {
  std::chrono::seconds timeout{30};
  // Whether "text/event-stream" is recognised in any letter case.
  bool stream_type_ignores_case = false;
  std::string no_response;     // no response head
  std::string interrupted;     // the body broke off
  std::string status_prefix;   // + decimal status + status_suffix
  std::string status_suffix;
  kovra_core::KovraError whole_too_large{kovra_core::ErrorCode::ApiError, ""};
};

struct ProbeRead {
  bool streamed = false;
  // The event handler asked to stop before the body ended.
  bool stopped = false;
  std::string whole;  // the body of a reply that is not a stream
};

// Called with the events that one chunk completed; true stops the reading.
using ProbeEvents =
    std::function<kovra_core::Result<bool>(const std::vector<kovra_core::sse::Event>&)>;

// Sends `request` (its header values are wiped afterwards) and reads the
// reply. A streamed reply goes through `parser` to `on_events`; an event
// handler's error, the parser's and the limits' are returned as they are. A
// certificate that does not verify gives kProbeCertificateMessage.
kovra_core::Result<ProbeRead> run_probe(kovra_core::http::ClientOptions options,
                                        kovra_core::http::Request& request, const ProbeSpec& spec,
                                        kovra_core::sse::Parser& parser,
                                        const ProbeEvents& on_events);

}  // namespace kovra_app::additional_clients
