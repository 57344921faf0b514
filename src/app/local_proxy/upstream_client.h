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
#include <initializer_list>
#include <span>
#include <string>
#include <string_view>

#include "core/error.h"
#include "core/net/http.h"
#include "core/runtime/runtime_clock.h"

namespace kovra_app::local_proxy {

// A request's header fields written once, as they go out ("name: value"
// lines), checked as they are added: a name that is no token or a value
// with a line break or NUL makes the request fail unsent, as a bad field of
// a request's own list does; the fields that frame the message (host,
// content-length, transfer-encoding, connection) are the client's own and
// are left out. The storage is an earlier request's of this thread where
// one is kept; what was written may hold a credential and is wiped when
// cleared.
class HeadFields {
 public:
  HeadFields();
  ~HeadFields();
  HeadFields(HeadFields&& other) noexcept;
  HeadFields& operator=(HeadFields&& other) noexcept;
  HeadFields(const HeadFields&) = delete;
  HeadFields& operator=(const HeadFields&) = delete;

  void add(std::string_view name, std::string_view value) { add(name, {value}); }
  // A value given in parts, written one after the other.
  void add(std::string_view name, std::initializer_list<std::string_view> value);
  // Whether a field of that name was added (ASCII case aside).
  bool has(std::string_view name) const;
  // Every field wiped and gone.
  void clear();

  std::string_view text() const { return text_; }
  bool bad() const { return bad_; }
  bool agent() const { return agent_; }
  bool accept() const { return accept_; }
  // The fields as a list, in order.
  kovra_core::http::Headers headers() const;

 private:
  std::string text_;
  bool bad_ = false;
  bool agent_ = false;
  bool accept_ = false;
};

// Ends the one exchange it is given to, from any thread, at once: its
// socket is cut. It registers nothing per call, as a CancelToken does;
// cancelled, it stays so.
class ExchangeCancel {
 public:
  void cancel();
  bool cancelled() const { return cancelled_.load(); }

  // The exchange's side: the descriptor it is blocked on (-1: none), cut at
  // once when cancelled already; and a token of the general client's that
  // a cancellation passes on to, while it runs.
  void set(int fd);
  void link(const kovra_core::runtime::CancelToken* token);

 private:
  std::mutex mutex_;
  std::atomic<int> fd_{-1};
  const kovra_core::runtime::CancelToken* token_ = nullptr;
  std::atomic<bool> cancelled_{false};
};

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

  // The same with the request's header fields written already (the
  // request's own `headers` are not sent).
  kovra_core::Result<kovra_core::http::StreamResult> stream(
      const kovra_core::http::Request& request, const HeadFields& fields,
      std::span<const std::string_view> body, const kovra_core::http::Client::HeadFn& on_head,
      const kovra_core::http::Client::ChunkFn& on_chunk, ExchangeCancel* cancel = nullptr) const;

  const kovra_core::http::ClientOptions& options() const;
  // Connections kept for later requests, at most 64 in all; one that a
  // loop's tasks used serves only that loop's later tasks.
  std::size_t idle_connections() const;

  class Impl;

 private:
  std::shared_ptr<Impl> impl_;
};

}  // namespace kovra_app::local_proxy
