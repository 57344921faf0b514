/*
 * Derives the configuration URL from an issuer and turns one HTTP exchange with it into a new
 * configuration, a "not modified" outcome or an error. The issuer is checked when the client is
 * created and the resulting URL is stored, so a fetch only has to send its request. During a fetch
 * two callbacks fill local variables while the reply streams in. The outcome is decided from those
 * variables afterwards, in a fixed order: transport, status, content type, size, parsing and last
 * the entity tag.
 */
#include "api/desktop_config.h"

#include <limits>

#include "api/discovery.h"
#include "core/net/http_date.h"
#include "core/text.h"
#include "core/runtime/runtime.h"

namespace kovra_api::desktop_config {
namespace {

using kovra_core::ErrorCode;
using kovra_core::KovraError;
using kovra_core::Result;
namespace http = kovra_core::http;
namespace published = kovra_core::desktop_config;

KovraError unavailable(std::string message) {
  return KovraError(ErrorCode::DesktopConfigUnavailable, std::move(message));
}

KovraError invalid(std::string message) {
  return KovraError(ErrorCode::DesktopConfigInvalid, std::move(message));
}

using kovra_core::text::ascii_lower;

// "application/json" or a structured "+json" type, parameters ignored.
bool is_json_content_type(std::optional<std::string_view> value) {
  if (!value) return false;
  // Without a ';' find gives npos and substr keeps the whole value; "application/json;
  // charset=utf-8" is cut to "application/json".
  std::string_view v = value->substr(0, value->find(';'));
  while (!v.empty() && (v.front() == ' ' || v.front() == '\t')) v.remove_prefix(1);
  while (!v.empty() && (v.back() == ' ' || v.back() == '\t')) v.remove_suffix(1);
  const std::string type = ascii_lower(v);
  return type == "application/json" ||
         (type.starts_with("application/") && type.ends_with("+json"));
}

std::optional<std::string> printable_tag(const http::Headers& headers) {
  std::optional<std::string_view> tag = headers.get("etag");
  if (!tag || !kovra_core::http_date::printable_header_value(*tag)) return std::nullopt;
  return std::string(*tag);
}

}  // namespace

bool etag_names_version(std::string_view etag, std::uint64_t config_version) {
  // The rest is compared as a whole, so for version 7 both "desktop-config-7" in quotes and its W/
  // form match, while "desktop-config-07" does not.
  if (etag.size() >= 2 && etag.starts_with("W/")) etag.remove_prefix(2);
  return etag == "\"desktop-config-" + std::to_string(config_version) + "\"";
}

Result<std::string> endpoint(std::string_view issuer) {
  Result<kovra_core::url::Url> url = discovery::validate_issuer(issuer);
  if (!url.ok()) return std::move(url).error();
  if (url->has_credentials()) {
    return KovraError(ErrorCode::IssuerRejected, "backend URL contains credentials");
  }
  url->set_pathname(kEndpointPath);
  return url->href();
}

Result<DesktopConfigClient> DesktopConfigClient::create(std::string_view issuer,
                                                        DesktopConfigClientOptions options) {
  std::string url = KOVRA_TRY(endpoint(issuer));
  http::ClientOptions o;
  o.connect_timeout = options.connect_timeout;
  o.timeout = options.timeout;
  // A redirect reply then reaches fetch as an ordinary non-200 status and ends as an error, so no
  // other host than the checked one can supply the configuration.
  o.follow_redirects = false;
  o.ca_file = std::move(options.ca_file);
  return DesktopConfigClient(std::move(url), http::Client(std::move(o)));
}

Result<DesktopConfigFetch> DesktopConfigClient::fetch(
    std::optional<std::string_view> etag, const kovra_core::runtime::CancelToken* cancel) const {
  http::Request request = http::Request::get(url_);
  request.header("accept", "application/json");
  if (etag) request.header("if-none-match", std::string(*etag));
  // The cap is checked below, and only for the body that is read.
  request.max_body_bytes = std::numeric_limits<std::size_t>::max();

  // Stays empty until a reply head arrives, which lets the failure branch tell a failed connection
  // from a broken body.
  std::optional<http::ResponseHead> head;
  bool json = false;
  bool too_large = false;
  std::string body;
  // The head is copied because status, tag and retry-after are read after streaming. The result
  // accepts a body only for a 200 with JSON.
  auto on_head = [&](const http::ResponseHead& h) {
    head = h;
    json = is_json_content_type(h.headers.get("content-type"));
    return h.status == 200 && json;
  };
  auto on_chunk = [&](std::string_view chunk) {
    // The body never grows past the limit, so this subtraction cannot wrap, as a sum of the two
    // sizes could. With 262,144 bytes allowed and 262,000 held, a chunk of 144 fits and one of 145
    // sets the flag.
    if (chunk.size() > published::kMaxResponseBytes - body.size()) {
      too_large = true;
      return false;
    }
    body.append(chunk);
    return true;
  };
  Result<http::StreamResult> streamed =
      http_.stream(request, on_head, on_chunk, kovra_core::runtime::cancel_or_current(cancel));
  if (!streamed.ok()) {
    return unavailable(head ? "desktop configuration response was interrupted"
                            : "could not fetch desktop configuration");
  }

  const int status = head->status;
  if (status == 304) return NotModified{printable_tag(head->headers)};
  // Status is judged before content type, so a 404 with an HTML page is reported as unavailable,
  // not as invalid.
  if (status != 200) {
    KovraError e = unavailable(
        status == 404   ? "NewAPI has not published a desktop configuration"
        : status == 429 ? "desktop configuration requests are temporarily rate limited"
                        : "desktop configuration endpoint returned an unsuccessful response");
    e.set("status", status);
    // A value that is unprintable or does not parse only leaves the detail out; the status error
    // is returned either way.
    if (std::optional<std::string_view> value = head->headers.get("retry-after");
        value && kovra_core::http_date::printable_header_value(*value)) {
      if (std::optional<std::uint64_t> seconds = kovra_core::http_date::retry_after_seconds(
              *value, kovra_core::http_date::Clock::now(),
              kovra_core::http_date::DateForms::Message)) {
        e.set("retry_after_seconds", *seconds);
      }
    }
    return e;
  }
  if (!json) return invalid("desktop configuration endpoint did not return JSON");
  // Must come before parsing: after an oversized chunk the body holds just the beginning of the
  // document.
  if (too_large) return invalid("desktop configuration response exceeds 256 KiB");

  published::PublishedDesktopConfig config =
      KOVRA_TRY(published::PublishedDesktopConfig::parse_response(body));
  std::optional<std::string> tag = printable_tag(head->headers);
  // A missing or unprintable tag is tolerated and stored as none. A tag for another version is
  // refused, because sending it back later could draw a 304 that confirms a configuration the
  // caller does not hold.
  if (tag && !etag_names_version(*tag, config.config_version)) {
    return invalid("desktop configuration ETag does not match its version");
  }
  return NewConfig{std::move(config), std::move(tag)};
}

}  // namespace kovra_api::desktop_config
