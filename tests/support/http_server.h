// A small HTTP/1.1 server on 127.0.0.1 for tests and benchmarks. It listens on
// an ephemeral port from construction on, answers each request with the
// handler registered for its method and path (404 without one), and stops
// when destroyed: its one I/O thread is joined and every connection closed.
//
// A reply may wait before it is sent, and may send its body chunked in pieces
// with waits between them. Handlers run on the server's I/O thread; they
// should return quickly and let the reply's delays do the waiting.
//
// Given a TlsIdentity the server speaks HTTPS; make_test_identity() makes a
// self-signed one for 127.0.0.1 and localhost at test time.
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

namespace kovra_test {

struct HttpRequest {
  std::string method;
  std::string target;  // as sent: origin form, or absolute form through a proxy
  std::string path;    // the target's path, without scheme, host or query
  std::string query;   // after "?", empty when none
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;

  // First value of the header, compared without regard to case.
  std::optional<std::string> header(std::string_view name) const;
};

struct HttpReply {
  struct Chunk {
    std::chrono::milliseconds delay{0};  // before this piece is sent
    std::string data;
  };

  int status = 200;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  // Before the status line is sent.
  std::chrono::milliseconds delay{0};
  // When not empty, the body is sent with chunked transfer coding in these
  // pieces instead of `body`.
  std::vector<Chunk> chunks;
  // Close the connection after this reply.
  bool close = false;
  // Announce this Content-Length instead of the body's, send `body` as it
  // is, then close the connection (a server that promises more than it
  // sends).
  std::optional<std::uint64_t> announced_length;
};

// A certificate and its private key, both PEM.
struct TlsIdentity {
  std::string cert_pem;
  std::string key_pem;
};

// A fresh self-signed certificate (P-256, one day) naming 127.0.0.1 and
// localhost; its certificate doubles as the CA file a client trusts.
TlsIdentity make_test_identity();
// The same, naming these DNS names as well (fixed hosts that a test reaches
// on loopback through the client's connect-to).
TlsIdentity make_test_identity(const std::vector<std::string>& dns_names);

// A test CA and a server certificate it signed for 127.0.0.1 and localhost,
// for clients that refuse a CA certificate as the server's own (rustls).
struct TestChain {
  TlsIdentity server;
  std::string ca_pem;
};
TestChain make_test_chain();

class HttpServer {
 public:
  using Handler = std::function<HttpReply(const HttpRequest&)>;

  HttpServer();
  explicit HttpServer(const TlsIdentity& tls);
  ~HttpServer();
  HttpServer(const HttpServer&) = delete;
  HttpServer& operator=(const HttpServer&) = delete;

  // Registers (or replaces) the handler of one method and path.
  void on(std::string method, std::string path, Handler handler);

  // A WebSocket endpoint: an upgrade request for its path is answered with
  // `admit`'s reply when it gives one (a refusal), else upgraded; then each
  // text message is answered with the messages `message` returns, in order.
  struct WebSocketHandler {
    std::function<std::optional<HttpReply>(const HttpRequest& upgrade)> admit;
    std::function<std::vector<std::string>(const HttpRequest& upgrade, const std::string& message)>
        message;
  };
  void on_websocket(std::string path, WebSocketHandler handler);

  std::uint16_t port() const;
  // "http://127.0.0.1:<port>" (https for TLS) followed by the path (and query).
  std::string url(std::string_view path_and_query = "/") const;

  // Requests read so far for that path (any method).
  std::size_t count(std::string_view path) const;
  // Connections accepted so far.
  std::size_t connections() const;

  struct Impl;  // shared with the connection code in the .cpp

 private:
  void start(const TlsIdentity* identity);
  std::unique_ptr<Impl> impl_;
};

// A port on 127.0.0.1 on which nothing listens (taken and released at once),
// outside the range the kernel hands out by itself where it can be.
std::uint16_t closed_port();

// Another program's listener on 127.0.0.1 at `port`, from construction until
// release() or destruction; listening() says whether it got the port.
class PortHolder {
 public:
  explicit PortHolder(std::uint16_t port);
  ~PortHolder() { release(); }
  PortHolder(const PortHolder&) = delete;
  PortHolder& operator=(const PortHolder&) = delete;

  bool listening() const { return listening_; }
  void release();

 private:
  int fd_ = -1;
  bool listening_ = false;
};

}  // namespace kovra_test
