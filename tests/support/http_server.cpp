/*
 * Serves HTTP, HTTPS and WebSocket on a loopback port from one background thread, and makes the
 * certificates and ports that tests need around it. An accepted connection becomes a Session,
 * which reads a request, asks Impl for a handler's reply, writes it and reads again while the
 * connection is kept alive. Tests add handlers and read counters from their own threads, so Impl
 * guards those with a mutex. The port is bound and the first accept queued before the thread
 * starts, and the destructor stops and joins that thread.
 */
#include "support/http_server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <ctime>
#include <deque>
#include <fstream>
#include <map>
#include <mutex>
#include <optional>
#include <random>
#include <stdexcept>
#include <thread>
#include <type_traits>

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>
#include <boost/asio.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>

namespace kovra_test {

namespace net = boost::asio;
namespace beast = boost::beast;
namespace bhttp = beast::http;
namespace ssl = net::ssl;
using tcp = net::ip::tcp;

namespace {

bool iequals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    // The casts matter because std::tolower is undefined for negative char values other than EOF.
    if (std::tolower(static_cast<unsigned char>(a[i])) !=
        std::tolower(static_cast<unsigned char>(b[i]))) {
      return false;
    }
  }
  return true;
}

void split_target(std::string_view target, std::string& path, std::string& query) {
  // Absolute form (through a proxy): drop "scheme://authority".
  if (const auto scheme_end = target.find("://");
      scheme_end != std::string_view::npos &&
      target.substr(0, scheme_end).find('/') == std::string_view::npos) {
    const auto path_start = target.find('/', scheme_end + 3);
    target =
        path_start == std::string_view::npos ? std::string_view("/") : target.substr(path_start);
  }
  const auto q = target.find('?');
  path = std::string(target.substr(0, q));
  query = q == std::string_view::npos ? std::string() : std::string(target.substr(q + 1));
}

}  // namespace

std::optional<std::string> HttpRequest::header(std::string_view name) const {
  for (const auto& [n, v] : headers) {
    if (iequals(n, name)) return v;
  }
  return std::nullopt;
}

// The mutex guards the two handler maps and both counters, which test threads and the I/O thread
// share. tls and port need no lock, as they are set before the thread starts and not changed
// afterwards. The acceptor is built on ioc and so must be declared after it.
struct HttpServer::Impl {
  mutable std::mutex m;
  std::map<std::pair<std::string, std::string>, Handler> handlers;
  std::map<std::string, WebSocketHandler, std::less<>> websockets;
  std::map<std::string, std::size_t, std::less<>> counts;
  std::size_t connections = 0;

  std::optional<ssl::context> tls;
  net::io_context ioc{1};
  tcp::acceptor acceptor{ioc};
  std::uint16_t port = 0;
  std::thread thread;

  void accept();

  // Copies the handler under the lock but calls it without, so a handler may itself use on() or
  // count(), and a slow one does not block the test's calls. The request is counted before the
  // lookup, so a path that ends in 404 counts too.
  HttpReply dispatch(const HttpRequest& request) {
    Handler handler;
    {
      std::lock_guard lock(m);
      ++counts[request.path];
      auto it = handlers.find({request.method, request.path});
      if (it != handlers.end()) handler = it->second;
    }
    if (!handler) {
      HttpReply reply;
      reply.status = 404;
      reply.body = "not found";
      return reply;
    }
    return handler(request);
  }

  // The endpoint of an upgrade request's path, counted as a request.
  std::optional<WebSocketHandler> websocket(const HttpRequest& request) {
    std::lock_guard lock(m);
    auto it = websockets.find(request.path);
    if (it == websockets.end()) return std::nullopt;
    // Counted only when an endpoint exists; otherwise the request goes on to dispatch(), which
    // counts it. Either way it counts once.
    ++counts[request.path];
    return it->second;
  }
};

namespace {

// 64 MiB, that is 67,108,864 bytes. A larger body makes the read fail, and the connection is
// closed without a reply.
constexpr std::uint64_t kRequestBodyLimit = 64u << 20;

// One connection, plain or TLS by Stream. Each pending operation's callback holds a shared_ptr to
// the session, so it lives while something is outstanding and is destroyed once a callback starts
// nothing new. The steps follow one another on the single I/O thread, so the members need no lock.
template <class Stream>
class Session : public std::enable_shared_from_this<Session<Stream>> {
 public:
  Session(Stream stream, HttpServer::Impl& server)
      : socket_(std::move(stream)), timer_(socket_.get_executor()), server_(server) {}

  void start() {
    if constexpr (std::is_same_v<Stream, tcp::socket>) {
      read();
    } else {
      socket_.async_handshake(ssl::stream_base::server,
                              [self = this->shared_from_this()](beast::error_code ec) {
                                if (ec) return self->close();
                                self->read();
                              });
    }
  }

 private:
  void read() {
    // A parser serves a single message, so each request gets a fresh one. buffer_ stays, because
    // it may already hold the start of the client's next request.
    parser_.emplace();
    parser_->body_limit(kRequestBodyLimit);
    bhttp::async_read(socket_, buffer_, *parser_,
                      [self = this->shared_from_this()](beast::error_code ec, std::size_t) {
                        self->on_read(ec);
                      });
  }

  void on_read(beast::error_code ec) {
    if (ec) return close();
    bhttp::request<bhttp::string_body> req = parser_->release();
    HttpRequest request;
    request.method = std::string(req.method_string());
    request.target = std::string(req.target());
    split_target(request.target, request.path, request.query);
    for (const auto& field : req) {
      request.headers.emplace_back(std::string(field.name_string()), std::string(field.value()));
    }
    request.body = std::move(req.body());
    keep_alive_ = req.keep_alive();
    head_only_ = req.method() == bhttp::verb::head;

    // An upgrade for a path without an endpoint falls through and is answered like an ordinary
    // request. With an endpoint, admit may return a refusal, which is sent as a normal reply
    // before the connection closes; an endpoint without admit accepts everyone.
    if (beast::websocket::is_upgrade(req)) {
      if (auto endpoint = server_.websocket(request)) {
        std::optional<HttpReply> refusal = endpoint->admit ? endpoint->admit(request) : std::nullopt;
        if (!refusal) return upgrade(std::move(req), std::move(request), std::move(*endpoint));
        reply_ = std::move(*refusal);
        keep_alive_ = false;
        return respond();
      }
    }
    reply_ = server_.dispatch(request);
    if (reply_.close) keep_alive_ = false;
    after(reply_.delay, [](Session& self) { self.respond(); });
  }

  // Runs `next` after `delay` (at once when zero) unless the server stops.
  template <class Next>
  void after(std::chrono::milliseconds delay, Next next) {
    if (delay.count() <= 0) return next(*this);
    timer_.expires_after(delay);
    timer_.async_wait([self = this->shared_from_this(), next](beast::error_code ec) {
      if (ec) return self->close();
      next(*self);
    });
  }

  template <class Message>
  void fill_head(Message& res) {
    res.version(11);
    res.result(static_cast<unsigned>(reply_.status));
    // insert adds a field beside one of the same name, so a reply can repeat a header such as
    // Set-Cookie. The callers set the body framing after this, on top of the reply's own headers.
    for (const auto& [name, value] : reply_.headers) res.insert(name, value);
    res.keep_alive(keep_alive_);
  }

  // Chooses one of four forms, in this order: head only, a body under an announced length, a plain
  // body, or chunks. An earlier form wins, so chunks are not sent when announced_length is set.
  void respond() {
    if (head_only_) {
      // The head of the response a GET would get, without its body.
      head_ = std::make_shared<bhttp::response<bhttp::empty_body>>();
      fill_head(*head_);
      head_->content_length(reply_.body.size());
      // The serializer refers to *head_ and the write refers to the serializer, so both are
      // members that outlast the asynchronous call.
      serializer_ = std::make_shared<bhttp::response_serializer<bhttp::empty_body>>(*head_);
      bhttp::async_write_header(socket_, *serializer_,
                                [self = this->shared_from_this()](
                                    beast::error_code ec, std::size_t) { self->finish(ec); });
      return;
    }
    // The announced length need not match the body. With 100 announced and a body of 10 bytes, the
    // client gets 10 and then sees the connection close 90 short. Closing is required here, since
    // the next reply could not be told apart from the missing bytes.
    if (reply_.announced_length) {
      head_ = std::make_shared<bhttp::response<bhttp::empty_body>>();
      fill_head(*head_);
      head_->content_length(*reply_.announced_length);
      serializer_ = std::make_shared<bhttp::response_serializer<bhttp::empty_body>>(*head_);
      bhttp::async_write_header(
          socket_, *serializer_, [self = this->shared_from_this()](beast::error_code ec, std::size_t) {
            if (ec) return self->close();
            net::async_write(self->socket_, net::buffer(self->reply_.body),
                             [self](beast::error_code, std::size_t) { self->close(); });
          });
      return;
    }
    if (reply_.chunks.empty()) {
      auto res = std::make_shared<bhttp::response<bhttp::string_body>>();
      fill_head(*res);
      res->body() = reply_.body;
      res->prepare_payload();
      // The write keeps a reference to the message, so the callback captures res to hold it until
      // the write ends.
      bhttp::async_write(socket_, *res,
                         [self = this->shared_from_this(), res](beast::error_code ec, std::size_t) {
                           self->finish(ec);
                         });
      return;
    }
    head_ = std::make_shared<bhttp::response<bhttp::empty_body>>();
    fill_head(*head_);
    head_->chunked(true);
    serializer_ = std::make_shared<bhttp::response_serializer<bhttp::empty_body>>(*head_);
    bhttp::async_write_header(socket_, *serializer_,
                              [self = this->shared_from_this()](beast::error_code ec, std::size_t) {
                                if (ec) return self->close();
                                // A kept connection can send several chunked replies, so the index
                                // starts over for each.
                                self->next_chunk_ = 0;
                                self->send_chunk();
                              });
  }

  void send_chunk() {
    if (next_chunk_ == reply_.chunks.size()) {
      net::async_write(socket_, bhttp::make_chunk_last(),
                       [self = this->shared_from_this()](beast::error_code ec, std::size_t) {
                         self->finish(ec);
                       });
      return;
    }
    after(reply_.chunks[next_chunk_].delay, [](Session& self) { self.write_piece(); });
  }

  void write_piece() {
    // A reference is enough while the write runs: reply_ is not replaced until a later request has
    // been read. The index already moves on here, so the following send_chunk() sees the next
    // piece or the end.
    const std::string& data = reply_.chunks[next_chunk_++].data;
    // An empty chunk would end the body: there is nothing to send.
    if (data.empty()) return send_chunk();
    net::async_write(socket_, bhttp::make_chunk(net::buffer(data)),
                     [self = this->shared_from_this()](beast::error_code ec, std::size_t) {
                       if (ec) return self->close();
                       self->send_chunk();
                     });
  }

  void finish(beast::error_code ec) {
    if (ec || !keep_alive_) return close();
    read();
  }

  // The connection becomes a WebSocket: each message in is answered with
  // the endpoint's messages, until the client closes it.
  void upgrade(bhttp::request<bhttp::string_body> req, HttpRequest request,
               HttpServer::WebSocketHandler endpoint) {
    upgrade_request_ = std::move(req);
    upgraded_ = std::move(request);
    endpoint_ = std::move(endpoint);
    // The WebSocket stream wraps a reference to socket_, so the session still owns the connection
    // and close() works the same after an upgrade. ws_ is declared after socket_ and is therefore
    // destroyed first.
    ws_.emplace(socket_);
    ws_->async_accept(upgrade_request_, [self = this->shared_from_this()](beast::error_code ec) {
      if (ec) return self->close();
      self->ws_read();
    });
  }

  void ws_read() {
    ws_->async_read(ws_buffer_, [self = this->shared_from_this()](beast::error_code ec, std::size_t) {
      if (ec) return self->close();
      // The text is copied out and the buffer emptied, because the next read appends to whatever
      // is left in it.
      const std::string message = beast::buffers_to_string(self->ws_buffer_.data());
      self->ws_buffer_.consume(self->ws_buffer_.size());
      if (self->endpoint_.message) {
        for (std::string& out : self->endpoint_.message(self->upgraded_, message))
          self->outbox_.push_back(std::move(out));
      }
      self->ws_write();
    });
  }

  // Sends the queue one message at a time, as a WebSocket stream allows one write in progress. The
  // front entry is removed only after its write, which reads from that string. Two answers thus go
  // write, pop, write, pop, and the empty queue then leads back to ws_read().
  void ws_write() {
    if (outbox_.empty()) return ws_read();
    ws_->text(true);
    ws_->async_write(net::buffer(outbox_.front()),
                     [self = this->shared_from_this()](beast::error_code ec, std::size_t) {
                       if (ec) return self->close();
                       self->outbox_.pop_front();
                       self->ws_write();
                     });
  }

  // Closes the TCP socket under the TLS or WebSocket layer directly, without a closing exchange.
  // The overloads that take an error code do not throw when the peer has already gone.
  void close() {
    beast::error_code ignored;
    auto& lowest = beast::get_lowest_layer(socket_);
    lowest.shutdown(tcp::socket::shutdown_both, ignored);
    lowest.close(ignored);
  }

  Stream socket_;
  // Serves both the reply's delay and the delays between chunks, which never overlap.
  net::steady_timer timer_;
  HttpServer::Impl& server_;
  beast::flat_buffer buffer_;
  std::optional<bhttp::request_parser<bhttp::string_body>> parser_;
  HttpReply reply_;
  bool keep_alive_ = true;
  bool head_only_ = false;
  std::size_t next_chunk_ = 0;
  std::shared_ptr<bhttp::response<bhttp::empty_body>> head_;
  std::shared_ptr<bhttp::response_serializer<bhttp::empty_body>> serializer_;
  // After an upgrade.
  bhttp::request<bhttp::string_body> upgrade_request_;
  HttpRequest upgraded_;
  HttpServer::WebSocketHandler endpoint_;
  std::optional<beast::websocket::stream<Stream&>> ws_;
  beast::flat_buffer ws_buffer_;
  std::deque<std::string> outbox_;
};

}  // namespace

// Each accept queues the next one after starting the session, so the chain lasts until an accept
// fails. The raw this is valid in the callback because the I/O thread is joined before Impl is
// destroyed.
void HttpServer::Impl::accept() {
  acceptor.async_accept([this](beast::error_code ec, tcp::socket socket) {
    if (ec) return;  // the acceptor was closed
    {
      std::lock_guard lock(m);
      ++connections;
    }
    if (tls) {
      std::make_shared<Session<ssl::stream<tcp::socket>>>(
          ssl::stream<tcp::socket>(std::move(socket), *tls), *this)
          ->start();
    } else {
      std::make_shared<Session<tcp::socket>>(std::move(socket), *this)->start();
    }
    accept();
  });
}

HttpServer::HttpServer() : impl_(std::make_unique<Impl>()) {
  start(nullptr);
}

HttpServer::HttpServer(const TlsIdentity& identity) : impl_(std::make_unique<Impl>()) {
  start(&identity);
}

void HttpServer::start(const TlsIdentity* identity) {
  if (identity != nullptr) {
    impl_->tls.emplace(ssl::context::tls_server);
    impl_->tls->use_certificate_chain(net::buffer(identity->cert_pem));
    impl_->tls->use_private_key(net::buffer(identity->key_pem), ssl::context::pem);
  }
  // Port 0 lets the kernel choose a free port, which is read back after the bind.
  const tcp::endpoint endpoint(net::ip::make_address("127.0.0.1"), 0);
  impl_->acceptor.open(endpoint.protocol());
  impl_->acceptor.bind(endpoint);
  impl_->acceptor.listen();
  impl_->port = impl_->acceptor.local_endpoint().port();
  // Must come before the thread starts: run() returns at once when the context has no work.
  impl_->accept();
  impl_->thread = std::thread([impl = impl_.get()] { impl->ioc.run(); });
}

HttpServer::~HttpServer() {
  // stop() does not wait for pending operations, but join() waits for a handler that is running. A
  // test that holds a handler must let it go before the server is destroyed.
  impl_->ioc.stop();
  impl_->thread.join();
  // The sessions still waiting go with the I/O context's pending handlers,
  // which close their sockets.
}

void HttpServer::on(std::string method, std::string path, Handler handler) {
  std::lock_guard lock(impl_->m);
  // Registering the same method and path again replaces the handler; requests already dispatched
  // finish with their copy.
  impl_->handlers[{std::move(method), std::move(path)}] = std::move(handler);
}

void HttpServer::on_websocket(std::string path, WebSocketHandler handler) {
  std::lock_guard lock(impl_->m);
  impl_->websockets[std::move(path)] = std::move(handler);
}

std::uint16_t HttpServer::port() const {
  return impl_->port;
}

std::string HttpServer::url(std::string_view path_and_query) const {
  return (impl_->tls ? "https://127.0.0.1:" : "http://127.0.0.1:") + std::to_string(impl_->port) +
         std::string(path_and_query);
}

// Takes the path without a query, as split_target() leaves it. A path not requested gives 0 and
// adds no entry.
std::size_t HttpServer::count(std::string_view path) const {
  std::lock_guard lock(impl_->m);
  auto it = impl_->counts.find(path);
  return it == impl_->counts.end() ? 0 : it->second;
}

std::size_t HttpServer::connections() const {
  std::lock_guard lock(impl_->m);
  // Counts connections accepted since the start; closing one does not lower it, and a TLS
  // connection counts even if its handshake fails.
  return impl_->connections;
}

namespace {

// What `write` puts into a memory BIO, as text.
template <class Write>
std::string to_pem(Write write) {
  std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new(BIO_s_mem()), BIO_free);
  write(bio.get());
  char* data = nullptr;
  const long n = BIO_get_mem_data(bio.get(), &data);
  // The bytes belong to the BIO, so they are copied before it is freed on return.
  return std::string(data, static_cast<std::size_t>(n));
}

}  // namespace

TlsIdentity make_test_identity() {
  return make_test_identity({});
}

TlsIdentity make_test_identity(const std::vector<std::string>& dns_names) {
  std::string names = "IP:127.0.0.1,DNS:localhost";
  for (const std::string& n : dns_names) names += ",DNS:" + n;
  auto fail = [](const char* what) -> TlsIdentity {
    throw std::runtime_error(std::string("test certificate: ") + what);
  };
  std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> key(EVP_EC_gen("P-256"), EVP_PKEY_free);
  std::unique_ptr<X509, decltype(&X509_free)> cert(X509_new(), X509_free);
  if (!key || !cert) return fail("allocation");
  X509* x = cert.get();
  // Version numbers count from zero, so 2 means X.509 v3, the version that allows extensions.
  X509_set_version(x, 2);
  ASN1_INTEGER_set(X509_get_serialNumber(x), static_cast<long>(std::time(nullptr)));
  // Valid from an hour ago until a day from now.
  X509_gmtime_adj(X509_getm_notBefore(x), -3600);
  X509_gmtime_adj(X509_getm_notAfter(x), 86400);
  X509_set_pubkey(x, key.get());
  X509_NAME* name = X509_get_subject_name(x);
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                             reinterpret_cast<const unsigned char*>("kovra loopback test"), -1, -1,
                             0);
  X509_set_issuer_name(x, name);
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  // Issuer and subject are the same certificate, as it signs itself. The "hash" identifier is
  // computed from the subject's public key, so the key must be set before the extensions are
  // built.
  X509V3_set_ctx(&ctx, x, x, nullptr, nullptr, 0);
  const std::pair<int, const char*> extensions[] = {
      {NID_basic_constraints, "critical,CA:TRUE"},
      {NID_key_usage, "critical,digitalSignature,keyCertSign"},
      {NID_subject_alt_name, names.c_str()},
      {NID_subject_key_identifier, "hash"},
  };
  for (const auto& [nid, value] : extensions) {
    X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value);
    if (ext == nullptr) return fail("extension");
    // Adds a copy, so ext is still owned here and freed next.
    X509_add_ext(x, ext, -1);
    X509_EXTENSION_free(ext);
  }
  // The signature covers all the fields above, so it comes last.
  if (X509_sign(x, key.get(), EVP_sha256()) == 0) return fail("signature");

  TlsIdentity identity;
  identity.cert_pem = to_pem([&](BIO* b) { PEM_write_bio_X509(b, x); });
  identity.key_pem = to_pem([&](BIO* b) {
    PEM_write_bio_PrivateKey(b, key.get(), nullptr, nullptr, 0, nullptr, nullptr);
  });
  return identity;
}

// Makes a self-signed CA and a server certificate signed by it. The CA's private key is dropped on
// return, so no further certificate can be issued from the chain. The server's PEM holds its own
// certificate alone; a client verifies it with ca_pem.
TestChain make_test_chain() {
  auto fail = [](const char* what) -> TestChain {
    throw std::runtime_error(std::string("test chain: ") + what);
  };
  using Key = std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)>;
  using Cert = std::unique_ptr<X509, decltype(&X509_free)>;
  Key ca_key(EVP_EC_gen("P-256"), EVP_PKEY_free);
  Key leaf_key(EVP_EC_gen("P-256"), EVP_PKEY_free);
  Cert ca(X509_new(), X509_free);
  Cert leaf(X509_new(), X509_free);
  if (!ca_key || !leaf_key || !ca || !leaf) return fail("allocation");
  // Fills `x` for `key`, signed by `issuer` with `issuer_key`.
  auto make = [](X509* x, EVP_PKEY* key, const char* cn, long serial, X509* issuer,
                 EVP_PKEY* issuer_key,
                 std::initializer_list<std::pair<int, const char*>> extensions) {
    X509_set_version(x, 2);
    ASN1_INTEGER_set(X509_get_serialNumber(x), serial);
    X509_gmtime_adj(X509_getm_notBefore(x), -3600);
    X509_gmtime_adj(X509_getm_notAfter(x), 86400);
    X509_set_pubkey(x, key);
    X509_NAME_add_entry_by_txt(X509_get_subject_name(x), "CN", MBSTRING_ASC,
                               reinterpret_cast<const unsigned char*>(cn), -1, -1, 0);
    // For the CA, issuer is x itself, so its subject name has to be set before this copy.
    X509_set_issuer_name(x, X509_get_subject_name(issuer));
    X509V3_CTX ctx;
    X509V3_set_ctx_nodb(&ctx);
    // "keyid" is taken from the issuer's subject key identifier, so the CA must be complete before
    // the server certificate is made.
    X509V3_set_ctx(&ctx, issuer, x, nullptr, nullptr, 0);
    for (const auto& [nid, value] : extensions) {
      X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value);
      if (ext == nullptr) return false;
      X509_add_ext(x, ext, -1);
      X509_EXTENSION_free(ext);
    }
    return X509_sign(x, issuer_key, EVP_sha256()) != 0;
  };
  const long serial = static_cast<long>(std::time(nullptr));
  if (!make(ca.get(), ca_key.get(), "kovra loopback test CA", serial, ca.get(), ca_key.get(),
            {{NID_basic_constraints, "critical,CA:TRUE"},
             {NID_key_usage, "critical,keyCertSign,cRLSign"},
             {NID_subject_key_identifier, "hash"}})) {
    return fail("CA certificate");
  }
  // The serial is one higher because certificates of the same issuer must have different serials.
  if (!make(leaf.get(), leaf_key.get(), "kovra loopback test", serial + 1, ca.get(), ca_key.get(),
            {{NID_basic_constraints, "critical,CA:FALSE"},
             {NID_key_usage, "critical,digitalSignature"},
             {NID_ext_key_usage, "serverAuth"},
             {NID_subject_alt_name, "IP:127.0.0.1,DNS:localhost"},
             {NID_authority_key_identifier, "keyid"}})) {
    return fail("server certificate");
  }
  TestChain chain;
  chain.server.cert_pem = to_pem([&](BIO* b) { PEM_write_bio_X509(b, leaf.get()); });
  chain.server.key_pem = to_pem([&](BIO* b) {
    PEM_write_bio_PrivateKey(b, leaf_key.get(), nullptr, nullptr, 0, nullptr, nullptr);
  });
  chain.ca_pem = to_pem([&](BIO* b) { PEM_write_bio_X509(b, ca.get()); });
  return chain;
}

std::uint16_t closed_port() {
  net::io_context ioc;
  // Below the range the kernel hands to sockets bound to port 0 and to
  // outgoing connections: a test that later listens on the port (a proxy
  // started on it) does not find another test's server or client there.
  int low = 32768;
  if (std::ifstream range("/proc/sys/net/ipv4/ip_local_port_range"); range) range >> low;
  const int from = 10000;
  // With low at 32768 the choice is among ports 10000 to 32767. With low at 10500 only 500 ports
  // would remain, too few, so the kernel picks one below.
  if (low - from >= 1000) {
    std::mt19937 random(std::random_device{}());
    std::uniform_int_distribution<int> pick(from, low - 1);
    for (int tries = 0; tries < 100; ++tries) {
      const auto port = static_cast<std::uint16_t>(pick(random));
      tcp::acceptor acceptor(ioc);
      boost::system::error_code ec;
      acceptor.open(tcp::v4(), ec);
      // A successful bind shows that the port is free. The acceptor never listens and is closed on
      // return, so the port is left unused.
      if (!ec) acceptor.bind(tcp::endpoint(net::ip::make_address("127.0.0.1"), port), ec);
      if (!ec) return port;
    }
  }
  tcp::acceptor acceptor(ioc, tcp::endpoint(net::ip::make_address("127.0.0.1"), 0));
  return acceptor.local_endpoint().port();
}

PortHolder::PortHolder(std::uint16_t port) : fd_(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
  sockaddr_in at{};
  at.sin_family = AF_INET;
  at.sin_port = htons(port);
  at.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // A failure does not throw; it stops the chain and leaves listening_ false, for instance when
  // the port is already taken.
  listening_ = fd_ >= 0 && ::bind(fd_, reinterpret_cast<const sockaddr*>(&at), sizeof at) == 0 &&
               ::listen(fd_, 4) == 0;
}

void PortHolder::release() {
  if (fd_ >= 0) ::close(fd_);
  // Makes a second release() harmless: the descriptor number may by then belong to another file.
  fd_ = -1;
  listening_ = false;
}

}  // namespace kovra_test
