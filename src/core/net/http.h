// The HTTP client of the whole back end, on libcurl.
//
// Defaults, each changeable through ClientOptions or per Request:
// - User-Agent "Kovra-Desktop/<version>" unless the caller sends its own;
// - every request is time-limited: 30 s for the whole exchange when nothing
//   else is said (a connect limit is optional and counts inside it);
// - a buffered or streamed response body above 64 MiB is refused;
// - redirects are not followed: a 3xx reaches the caller as it is;
// - TLS is verified against the system's roots (or a CA file for tests);
// - system proxies come from the environment as libcurl reads it: http_proxy
//   (lower case only), https_proxy or HTTPS_PROXY, all_proxy or ALL_PROXY, and
//   no_proxy or NO_PROXY for exceptions; use_system_proxy = false goes direct;
// - only http:// and https:// URLs are accepted, also as redirect targets.
//
// Failures are KovraError values whose message names the host only (never the
// path, query or headers, which may hold secrets) and that carry the params
// "http_failure" (see Failure) and "host":
// - resolve, connect, timeout, tls, connection: NETWORK_UNREACHABLE; a
//   server certificate that does not verify also carries "certificate" true;
// - body_too_large: API_ERROR "response body from <host> is larger than N
//   bytes", with "limit_bytes"; the transfer is aborted as soon as the
//   declared length (of a response that has a body: not to HEAD, not 204 or
//   304) or the bytes received pass the limit (exactly N is fine);
// - cancelled (the CancelToken fired): INTERNAL;
// - invalid_request, protocol, other: API_ERROR.
//
// A Client is cheap to copy; copies share one pool of connections. Requests
// may run on any number of threads at once: each takes its own libcurl handle
// pair from the pool and puts it back afterwards, so idle keep-alive
// connections are reused by later requests.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/error.h"
#include "core/runtime/runtime_clock.h"

namespace kovra_core::http {

// Header fields in order; names compare case-insensitively, a name may repeat.
class Headers {
 public:
  using Entry = std::pair<std::string, std::string>;

  Headers() = default;
  Headers(std::initializer_list<Entry> entries) : entries_(entries) {}
  explicit Headers(std::vector<Entry> entries) : entries_(std::move(entries)) {}

  void add(std::string name, std::string value);
  // Replaces every field of that name with one.
  void set(std::string name, std::string value);
  void remove(std::string_view name);

  // The first value of that name.
  std::optional<std::string_view> get(std::string_view name) const;
  std::vector<std::string_view> get_all(std::string_view name) const;
  bool contains(std::string_view name) const { return get(name).has_value(); }

  const std::vector<Entry>& entries() const { return entries_; }
  std::size_t size() const { return entries_.size(); }
  bool empty() const { return entries_.empty(); }
  void clear() { entries_.clear(); }
  // The fields, handed over whole (their strings' storage with them); none
  // are left.
  std::vector<Entry> take_entries() {
    std::vector<Entry> out;
    out.swap(entries_);
    return out;
  }
  // Overwrites every value in place (their whole buffers), for headers that
  // carried a credential, before the request is released.
  void wipe_values();

 private:
  std::vector<Entry> entries_;
};

inline constexpr std::chrono::milliseconds kDefaultTimeout{30'000};
inline constexpr std::size_t kDefaultMaxBodyBytes = 64u << 20;

// "Kovra-Desktop/" followed by the application version.
std::string default_user_agent();

// "Bearer " and the secret, built in one buffer so that no partial copy is
// left behind; the caller wipes the header it goes into after the request.
std::string bearer(std::string_view secret);

struct Request {
  std::string method = "GET";
  std::string url;
  Headers headers;  // override the client's default headers of the same name
  std::string body;
  // Override the client's limits for this request.
  std::optional<std::chrono::milliseconds> timeout;
  std::optional<std::chrono::milliseconds> connect_timeout;
  std::optional<std::size_t> max_body_bytes;

  static Request make(std::string method, std::string url);
  static Request get(std::string url) { return make("GET", std::move(url)); }
  // A POST with a body and its content type.
  static Request post(std::string url, std::string body,
                      std::string content_type = "application/json");

  // Chainable setters; on a temporary they hand back a new value, so that a
  // reference to the result never outlives the temporary.
  Request& header(std::string name, std::string value) & {
    headers.add(std::move(name), std::move(value));
    return *this;
  }
  Request header(std::string name, std::string value) && {
    return std::move(header(std::move(name), std::move(value)));
  }
  Request& with_body(std::string b) & {
    body = std::move(b);
    return *this;
  }
  Request with_body(std::string b) && { return std::move(with_body(std::move(b))); }
  Request& with_timeout(std::chrono::milliseconds t) & {
    timeout = t;
    return *this;
  }
  Request with_timeout(std::chrono::milliseconds t) && { return std::move(with_timeout(t)); }
  Request& with_connect_timeout(std::chrono::milliseconds t) & {
    connect_timeout = t;
    return *this;
  }
  Request with_connect_timeout(std::chrono::milliseconds t) && {
    return std::move(with_connect_timeout(t));
  }
  Request& with_max_body_bytes(std::size_t n) & {
    max_body_bytes = n;
    return *this;
  }
  Request with_max_body_bytes(std::size_t n) && { return std::move(with_max_body_bytes(n)); }
};

// A host name answered from a fixed list of addresses instead of the resolver.
struct PinnedHost {
  std::string host;
  std::uint16_t port = 443;
  std::vector<std::string> addresses;  // IPv4 or IPv6 literals, tried in order
};

// Connections for one host and port go to another address and port instead,
// while the URL, the Host header and TLS keep the original name (curl's
// connect-to). Tests reach fixed HTTPS hosts on a loopback server this way.
struct ConnectTo {
  std::string host;
  std::uint16_t port = 443;
  std::string to_host;  // a name or an address literal (IPv6 without brackets)
  std::uint16_t to_port = 443;
};

// The file of the system's trusted roots as OpenSSL names it: SSL_CERT_FILE
// when set, else OpenSSL's default bundle.
std::string system_ca_file();

// Trust anchors read once, ahead of the requests that use them, so that a
// timed request does not also pay for reading the certificate file. Shared by
// any number of clients.
class TrustStore {
 public:
  // The certificates of `ca_file`, or of the system's default bundle (as
  // OpenSSL names it, SSL_CERT_FILE honoured) when it is empty. Failures are
  // API_ERROR with OpenSSL's description.
  static Result<std::shared_ptr<const TrustStore>> load(const std::string& ca_file = "");
  ~TrustStore();
  TrustStore(const TrustStore&) = delete;
  TrustStore& operator=(const TrustStore&) = delete;
  // The OpenSSL X509_STORE.
  void* native() const { return store_; }

 private:
  explicit TrustStore(void* store) : store_(store) {}
  void* store_;
};

struct ClientOptions {
  std::string user_agent = default_user_agent();
  Headers default_headers;
  std::chrono::milliseconds timeout = kDefaultTimeout;
  std::optional<std::chrono::milliseconds> connect_timeout;
  std::size_t max_body_bytes = kDefaultMaxBodyBytes;
  bool follow_redirects = false;
  int max_redirects = 10;
  bool use_system_proxy = true;
  bool http1_only = false;
  // False: every request opens a fresh connection and closes it afterwards.
  bool reuse_connections = true;
  // Extra trust anchors instead of the system's (tests); empty: system roots.
  std::string ca_file;
  // Anchors loaded beforehand; when set they replace ca_file and the system's
  // roots, and no file is read during a handshake.
  std::shared_ptr<const TrustStore> trust_store;
  std::vector<PinnedHost> pinned_hosts;
  std::vector<ConnectTo> connect_to;
};

// Time points of one exchange, measured from its start as libcurl reports
// them; a step that did not happen (no TLS, a reused connection) stays 0.
struct Timing {
  std::chrono::microseconds name_lookup{0};
  std::chrono::microseconds connect{0};
  std::chrono::microseconds tls{0};
  std::chrono::microseconds first_byte{0};
  std::chrono::microseconds total{0};
  bool connection_reused = false;
};

struct ResponseHead {
  int status = 0;
  Headers headers;
};

struct Response {
  int status = 0;
  Headers headers;
  std::string body;
  Timing timing;
};

struct StreamResult {
  int status = 0;
  Headers headers;
  Timing timing;
  std::uint64_t body_bytes = 0;
  // A callback asked to stop before the body ended.
  bool stopped = false;
};

enum class Failure {
  InvalidRequest,
  Resolve,
  Connect,
  Timeout,
  Tls,
  Connection,
  Protocol,
  BodyTooLarge,
  Cancelled,
  Other,
};

// "invalid_request", "resolve", "connect", "timeout", "tls", "connection",
// "protocol", "body_too_large", "cancelled", "other".
std::string_view failure_name(Failure failure);
// The failure an error of this client carries; nullopt for other errors.
std::optional<Failure> failure_of(const KovraError& error);

class Client {
 public:
  // Called once with the status and headers of the final response, before
  // any body bytes; false stops the transfer.
  using HeadFn = std::function<bool(const ResponseHead&)>;
  // Called with each piece of the body in order; false stops the transfer.
  using ChunkFn = std::function<bool(std::string_view)>;

  Client();
  explicit Client(ClientOptions options);

  // Sends the request and reads the whole body. Any status is a response;
  // only transport failures are errors.
  Result<Response> send(const Request& request, const runtime::CancelToken* cancel = nullptr) const;

  // Sends the request and hands the response over as it arrives. The
  // callbacks run on the calling thread. A cancellation from another thread
  // ends the transfer promptly with the "cancelled" failure; a callback that
  // returns false ends it with success and `stopped` set.
  Result<StreamResult> stream(const Request& request, const HeadFn& on_head,
                              const ChunkFn& on_chunk,
                              const runtime::CancelToken* cancel = nullptr) const;

  const ClientOptions& options() const;

 private:
  class Impl;
  std::shared_ptr<Impl> impl_;
};

}  // namespace kovra_core::http
