// The client of the platform's published desktop configuration:
// "/api/desktop/config" on the issuer's host, fetched conditionally by its
// entity tag.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "core/error.h"
#include "core/net/http.h"
#include "core/site/published_config.h"
#include "core/runtime/runtime_clock.h"

namespace kovra_api::desktop_config {

inline constexpr std::string_view kEndpointPath = "/api/desktop/config";

// The issuer checked as discovery::validate_issuer checks it (its error is
// returned), refused with ISSUER_REJECTED "backend URL contains credentials"
// when it names a user or password, and given with the path
// "/api/desktop/config". The text is the backend URL of the cached
// configuration.
kovra_core::Result<std::string> endpoint(std::string_view issuer);

// The outcome of a request that the endpoint answered usefully.
struct NewConfig {
  kovra_core::desktop_config::PublishedDesktopConfig config;
  std::optional<std::string> etag;  // as received, a weak "W/" prefix kept
};
struct NotModified {
  std::optional<std::string> etag;
};
using DesktopConfigFetch = std::variant<NewConfig, NotModified>;

struct DesktopConfigClientOptions {
  std::chrono::milliseconds connect_timeout{5'000};
  std::chrono::milliseconds timeout{8'000};
  // Extra trust anchors instead of the system's (tests).
  std::string ca_file;
};

class DesktopConfigClient {
 public:
  // A client for the endpoint of `issuer` (errors of endpoint()), sending
  // the application's User-Agent, without redirects.
  static kovra_core::Result<DesktopConfigClient> create(std::string_view issuer,
                                                        DesktopConfigClientOptions options = {});

  // The endpoint URL: the backend URL of the configuration it fetches.
  const std::string& endpoint_url() const { return url_; }

  // One GET with "accept: application/json" and, when `etag` is given,
  // "if-none-match". 200: the body (at most 256 KiB, JSON content type)
  // through PublishedDesktopConfig::parse_response, and a printable entity
  // tag, which must name the configuration's version; 304: not modified.
  // Any other status: DESKTOP_CONFIG_UNAVAILABLE with "status" and, when
  // the reply's "retry-after" parses, "retry_after_seconds".
  kovra_core::Result<DesktopConfigFetch> fetch(
      std::optional<std::string_view> etag,
      const kovra_core::runtime::CancelToken* cancel = nullptr) const;

 private:
  DesktopConfigClient(std::string url, kovra_core::http::Client http)
      : url_(std::move(url)), http_(std::move(http)) {}

  std::string url_;
  kovra_core::http::Client http_;
};

// The tag the platform gives a configuration of that version: "W/" at most
// once, then "desktop-config-<version>" in double quotes.
bool etag_names_version(std::string_view etag, std::uint64_t config_version);

}  // namespace kovra_api::desktop_config
