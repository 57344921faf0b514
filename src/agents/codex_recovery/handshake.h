// The strict TLS and WebSocket check of a Codex provider: one TLS connection
// verified against the built-in public roots, the system's roots (or those
// of SSL_CERT_FILE and SSL_CERT_DIR) and the CA bundle in effect, then one
// WebSocket upgrade request with Codex's own headers and credential. Only
// the reply's headers are read; no body, no frame, and the connection is
// closed as soon as the reply is judged. Proxies come from HTTPS_PROXY and
// ALL_PROXY (through an HTTP CONNECT tunnel), with NO_PROXY's exceptions.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "agents/codex_recovery/snapshot.h"
#include "core/error.h"

namespace kovra_agents::codex_recovery {

// The outcome of one check.
struct HandshakeCheck {
  std::string
      tls;  // "valid", "hostname_mismatch", "expired", "unknown_issuer", "connection_failed"
  std::string wss;      // "verified", "http_<status>" or "not_checked"
  std::string message;  // what the user is told

  bool operator==(const HandshakeCheck&) const = default;
};

// Reply headers as received: names in lower case, in order, repeats kept.
using ReplyHeaders = std::vector<std::pair<std::string, std::string>>;

struct ReplyHead {
  int status = 0;
  ReplyHeaders headers;

  bool operator==(const ReplyHead&) const = default;
};

// Parses an HTTP/1.x reply head: the status line and the header lines up to
// and including the blank line that ends them, nothing after it. Line ends
// are CRLF or LF. Header values lose the spaces and tabs around them.
// nullopt for anything else (folded lines, names that are not tokens,
// control characters, a status that is not three digits).
std::optional<ReplyHead> parse_reply_head(std::string_view head);

// Why a request got no reply.
struct RequestFailure {
  // The certificate verification's result (an X509_V_ERR_* code) when the
  // server's certificate was refused.
  std::optional<long> verify_code;
  // Descriptions composed by this module, in chain order.
  std::vector<std::string> own;
  // Descriptions from the system and libraries (resolver, sockets, TLS);
  // shown in no classification.
  std::vector<std::string> causes;
};

// What decides a name's addresses: the addresses (text) or a description of
// the failure.
struct Resolution {
  std::vector<std::string> addresses;
  std::string error;
};
using Resolver = std::function<Resolution(const std::string& host, std::uint16_t port)>;

struct CheckOptions {
  std::chrono::milliseconds connect_timeout = std::chrono::seconds(10);
  std::chrono::milliseconds total_timeout = std::chrono::seconds(20);
  // The system's resolver when empty.
  Resolver resolve;
};

// A TLS client for one check: TLS 1.2 or 1.3, HTTP/1.1, certificate and host
// name always verified, server name sent, redirects never followed.
class StrictClient {
 public:
  StrictClient(StrictClient&&) noexcept;
  StrictClient& operator=(StrictClient&&) noexcept;
  ~StrictClient();

  // Sends `request` (a whole request head) to the host and port of `url` and
  // reads the reply's head; the connection is closed before returning.
  std::pair<std::optional<ReplyHead>, RequestFailure> exchange(const kovra_core::url::Url& url,
                                                               std::string_view request,
                                                               const CheckOptions& options) const;

 private:
  friend kovra_core::Result<StrictClient> client(std::string_view ca_pem);
  struct Context;
  explicit StrictClient(std::unique_ptr<Context> context);
  std::unique_ptr<Context> context_;
};

// A fresh client trusting the built-in roots, the system's (or the
// environment's) roots and every certificate of `ca_pem` (may be empty).
kovra_core::Result<StrictClient> client(std::string_view ca_pem);

// 16 random bytes for the WebSocket key; nullopt when the random source
// fails.
std::optional<std::string> rand_bytes();

// Sec-WebSocket-Accept for `key`: base64(SHA-1(key + the RFC 6455 GUID)).
std::string accept_value(std::string_view key);

// Whether the reply accepts the upgrade: status 101, the expected accept
// value byte for byte, "upgrade: websocket" and "upgrade" among the
// connection items (letter case ignored). The first of repeated headers
// counts.
bool valid_upgrade(int status, const ReplyHeaders& headers, std::string_view expected);

// The TLS outcome code of a failed request: from the certificate
// verification's result when there is one, else from the texts this module
// composed; "connection_failed" otherwise.
std::string tls_error(const RequestFailure& failure);

// The user's message for a TLS outcome code.
std::string tls_message(std::string_view code);

// The proxy (an http:// URL) for a connection to `host`, or nullopt to go
// direct: https_proxy, HTTPS_PROXY, all_proxy, ALL_PROXY, unless no_proxy or
// NO_PROXY names the host.
std::optional<std::string> proxy_for(std::string_view host);

// Whether a NO_PROXY list names `host`: "*", the host itself, or a domain it
// lies in (".example.com" and "example.com" both cover "a.example.com").
bool no_proxy_matches(std::string_view list, std::string_view host);

// The check itself: the snapshot's URL, headers and credential, and
// `ca_pem` as extra trust anchors. Only a client that cannot be built is an
// error; every network outcome is a HandshakeCheck.
kovra_core::Result<HandshakeCheck> verify(const Snapshot& snapshot, std::string_view ca_pem,
                                          const CheckOptions& options = {});

}  // namespace kovra_agents::codex_recovery
