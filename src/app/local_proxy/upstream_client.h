// The proxy's upstream client: one HTTP/1.1 exchange per call on the calling
// thread (on a loop's task, parking it while the socket is not ready), on
// kept-alive connections, so that a forwarded request costs one write and
// the reads its reply needs. TLS verifies the peer against
// the system's roots (or the options' anchors) and its host name, with SNI
// set. Requests that a system proxy from the environment, a pinned address
// or a connect-to applies to go through the back end's general client.
//
// Failures are the general client's: the same "http_failure" kinds (resolve,
// connect, timeout, tls, connection, protocol, body_too_large, cancelled), so
// callers tell them apart the same way. A request whose kept connection
// turns out closed before any byte of its reply is sent again on a fresh one.
#pragma once

#include <cstddef>
#include <memory>
#include <span>
#include <string_view>

#include "core/error.h"
#include "core/net/http.h"
#include "core/runtime/runtime_clock.h"

namespace kovra_app::local_proxy {

class UpstreamClient {
 public:
  UpstreamClient();
  explicit UpstreamClient(kovra_core::http::ClientOptions options);

  // As kovra_core::http::Client::stream.
  kovra_core::Result<kovra_core::http::StreamResult> stream(
      const kovra_core::http::Request& request, const kovra_core::http::Client::HeadFn& on_head,
      const kovra_core::http::Client::ChunkFn& on_chunk,
      const kovra_core::runtime::CancelToken* cancel = nullptr) const;
  // The same with the body given as pieces, sent one after the other in one
  // write with the head (the request's own `body` is not sent): a body
  // passed on with a member written anew goes out as the client's text
  // around the new value, never copied into one.
  kovra_core::Result<kovra_core::http::StreamResult> stream(
      const kovra_core::http::Request& request, std::span<const std::string_view> body,
      const kovra_core::http::Client::HeadFn& on_head,
      const kovra_core::http::Client::ChunkFn& on_chunk,
      const kovra_core::runtime::CancelToken* cancel = nullptr) const;

  const kovra_core::http::ClientOptions& options() const;
  // Connections kept for later requests, at most 64 in all; one that a
  // loop's tasks used serves only that loop's later tasks.
  std::size_t idle_connections() const;

  class Impl;

 private:
  std::shared_ptr<Impl> impl_;
};

}  // namespace kovra_app::local_proxy
