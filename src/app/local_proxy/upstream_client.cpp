#include "app/local_proxy/upstream_client.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <charconv>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include <openssl/bio.h>
#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>
#include <boost/asio/buffer.hpp>
#include <boost/asio/error.hpp>
#include <boost/beast/core/flat_static_buffer.hpp>
#include <boost/beast/http.hpp>

#include "app/local_proxy/loop.h"
#include "app/local_proxy/reply_parser.h"
#include "app/local_proxy/sync_stream.h"
#include "app/local_proxy/system_proxy.h"
#include "core/net/url.h"
#include "core/text.h"

namespace kovra_app::local_proxy {
namespace {

namespace http = kovra_core::http;
namespace net = boost::asio;
namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
using kovra_core::ErrorCode;
using kovra_core::KovraError;
using kovra_core::Result;
using Clock = std::chrono::steady_clock;

// Connections kept idle for later requests, over every host.
constexpr std::size_t kMaxIdle = 64;
// What one read of a reply may take: a head and what follows it, or a piece
// of its body.
constexpr std::size_t kReadBytes = 64u << 10;

KovraError failure(http::Failure kind, const std::string& host, std::string message) {
  ErrorCode code = ErrorCode::ApiError;
  switch (kind) {
    case http::Failure::Resolve:
    case http::Failure::Connect:
    case http::Failure::Timeout:
    case http::Failure::Tls:
    case http::Failure::Connection:
      code = ErrorCode::NetworkUnreachable;
      break;
    case http::Failure::Cancelled:
      code = ErrorCode::Internal;
      break;
    default:
      break;
  }
  return KovraError(code, std::move(message))
      .with("http_failure", http::failure_name(kind))
      .with("host", host);
}

// The characters of a token (a method, a field's name), by byte.
constexpr std::array<bool, 256> kTokenChars = [] {
  std::array<bool, 256> out{};
  for (int c = '0'; c <= '9'; ++c) out[static_cast<std::size_t>(c)] = true;
  for (int c = 'a'; c <= 'z'; ++c) out[static_cast<std::size_t>(c)] = true;
  for (int c = 'A'; c <= 'Z'; ++c) out[static_cast<std::size_t>(c)] = true;
  for (const char c : std::string_view("!#$%&'*+-.^_`|~")) out[static_cast<unsigned char>(c)] = true;
  return out;
}();

bool is_token(std::string_view s) {
  if (s.empty()) return false;
  return std::all_of(s.begin(), s.end(), [](char c) { return kTokenChars[static_cast<unsigned char>(c)]; });
}

bool is_field_value(std::string_view s) {
  return std::none_of(s.begin(), s.end(), [](char c) { return c == '\r' || c == '\n' || c == '\0'; });
}

// Field names are ASCII: no locale decides their case.
using kovra_core::text::ascii_iequals;

bool ip_literal(const std::string& host) {
  unsigned char addr[sizeof(in6_addr)];
  return ::inet_pton(AF_INET, host.c_str(), addr) == 1 || ::inet_pton(AF_INET6, host.c_str(), addr) == 1;
}

class Conn;
int conn_fd(const Conn& conn);
int conn_wait(const Conn& conn, short events);

// TLS records go through send(2) with MSG_NOSIGNAL, so that a peer that
// closed its end cannot raise SIGPIPE in the process. The socket is
// non-blocking: a record that cannot go or come yet waits for the socket
// (until the connection's deadline, while one is set), so that OpenSSL sees
// a blocking stream.
const Conn& bio_conn(BIO* bio) { return *static_cast<const Conn*>(BIO_get_data(bio)); }

// After a failed call: true to try again, false with errno set.
bool bio_again(BIO* bio, short events) {
  if (errno == EINTR) return true;
  if (errno != EAGAIN && errno != EWOULDBLOCK) return false;
  const int waited = conn_wait(bio_conn(bio), events);
  if (waited == 0) return true;
  errno = waited;
  return false;
}

int bio_write(BIO* bio, const char* data, int size) {
  BIO_clear_retry_flags(bio);
  for (;;) {
    const ssize_t n = ::send(conn_fd(bio_conn(bio)), data, static_cast<std::size_t>(size), MSG_NOSIGNAL);
    if (n >= 0) return static_cast<int>(n);
    if (!bio_again(bio, POLLOUT)) return -1;
  }
}

int bio_read(BIO* bio, char* data, int size) {
  BIO_clear_retry_flags(bio);
  for (;;) {
    const ssize_t n = ::recv(conn_fd(bio_conn(bio)), data, static_cast<std::size_t>(size), 0);
    if (n >= 0) return static_cast<int>(n);
    if (!bio_again(bio, POLLIN)) return -1;
  }
}

long bio_ctrl(BIO*, int command, long, void*) { return command == BIO_CTRL_FLUSH ? 1 : 0; }

int bio_create(BIO* bio) {
  BIO_set_init(bio, 1);
  return 1;
}

BIO_METHOD* socket_method() {
  static BIO_METHOD* method = [] {
    BIO_METHOD* m = BIO_meth_new(BIO_get_new_index() | BIO_TYPE_SOURCE_SINK, "kovra upstream socket");
    BIO_meth_set_write(m, bio_write);
    BIO_meth_set_read(m, bio_read);
    BIO_meth_set_ctrl(m, bio_ctrl);
    BIO_meth_set_create(m, bio_create);
    return m;
  }();
  return method;
}

std::string openssl_text() {
  const unsigned long code = ERR_get_error();
  ERR_clear_error();
  if (code == 0) return "handshake failed";
  char text[256];
  ERR_error_string_n(code, text, sizeof text);
  return text;
}

// One upstream connection, plain or TLS, on a non-blocking socket: a call
// that would block waits for the socket (on a loop, parking its task); a
// stream in the sense of Beast's synchronous reads. On a loop the socket
// stays in that loop's epoll set from its first wait to its close, through
// every request it serves, so that no wait arms it anew.
class Conn : public ThrowingStreamCalls<Conn> {
 public:
  using ThrowingStreamCalls::read_some;
  explicit Conn(int fd) : fd_(fd) { registration_.emplace(fd); }
  ~Conn() {
    registration_.reset();  // out of the epoll set before the close
    if (ssl_ != nullptr) SSL_free(ssl_);
    ::close(fd_);
  }
  Conn(const Conn&) = delete;
  Conn& operator=(const Conn&) = delete;

  int fd() const { return fd_; }
  // Until the connection's deadline, while one is set.
  int wait(short events) const { return registration_->wait(events, deadline); }
  // Whether the calling task may use it: only tasks of the loop whose set
  // holds it do.
  bool usable_here() const { return registration_->waitable_here(); }
  bool stranded() const { return registration_->stranded(); }
  void attach(SSL* ssl) { ssl_ = ssl; }
  // Reply bytes read since the last send.
  std::size_t received() const { return received_; }
  bool reused = false;
  // While set (the TLS handshake), waits end here.
  std::optional<Clock::time_point> deadline;

  template <class Buffers>
  std::size_t read_some(const Buffers& buffers, boost::system::error_code& ec) {
    for (auto it = net::buffer_sequence_begin(buffers); it != net::buffer_sequence_end(buffers); ++it) {
      const net::mutable_buffer piece = *it;
      if (piece.size() != 0) return read_into(piece.data(), piece.size(), ec);
    }
    ec = {};
    return 0;
  }

  // The request head and body, whole: in one write where the socket takes
  // it all at once.
  bool send(std::string_view head, std::span<const std::string_view> body) {
    received_ = 0;
    sent_ = ssl_ == nullptr;
    if (ssl_ != nullptr) {
      if (!tls_write(head)) return false;
      return std::all_of(body.begin(), body.end(),
                         [&](std::string_view piece) { return tls_write(piece); });
    }
    std::array<iovec, kMaxPieces + 1> iov;
    std::size_t count = 0;
    iov[count++] = {const_cast<char*>(head.data()), head.size()};
    for (const std::string_view piece : body) {
      if (!piece.empty()) iov[count++] = {const_cast<char*>(piece.data()), piece.size()};
    }
    msghdr msg{};
    msg.msg_iov = iov.data();
    msg.msg_iovlen = count;
    while (msg.msg_iovlen > 0) {
      const ssize_t sent = ::sendmsg(fd_, &msg, MSG_NOSIGNAL);
      if (sent < 0) {
        if (errno == EINTR) continue;
        if ((errno == EAGAIN || errno == EWOULDBLOCK) && wait(POLLOUT) == 0) continue;
        return false;
      }
      auto left = static_cast<std::size_t>(sent);
      while (msg.msg_iovlen > 0 && left >= msg.msg_iov[0].iov_len) {
        left -= msg.msg_iov[0].iov_len;
        ++msg.msg_iov;
        --msg.msg_iovlen;
      }
      if (msg.msg_iovlen > 0) {
        msg.msg_iov[0].iov_base = static_cast<char*>(msg.msg_iov[0].iov_base) + left;
        msg.msg_iov[0].iov_len -= left;
      }
    }
    return true;
  }

  // The most pieces a body may come in.
  static constexpr std::size_t kMaxPieces = 15;

 private:
  bool tls_write(std::string_view data) {
    if (data.empty()) return true;
    std::size_t written = 0;
    if (SSL_write_ex(ssl_, data.data(), data.size(), &written) == 1 && written == data.size()) return true;
    ERR_clear_error();
    return false;
  }

  std::size_t read_into(void* data, std::size_t size, boost::system::error_code& ec) {
    ec = {};
    if (ssl_ != nullptr) {
      std::size_t got = 0;
      if (SSL_read_ex(ssl_, data, size, &got) == 1) {
        received_ += got;
        return got;
      }
      const int why = SSL_get_error(ssl_, 0);
      ERR_clear_error();
      if (why == SSL_ERROR_ZERO_RETURN) {
        ec = net::error::eof;
      } else {
        ec.assign(errno != 0 ? errno : ECONNRESET, boost::system::system_category());
      }
      return 0;
    }
    // Right after the request went out its reply is not here yet: waiting
    // first spares the read that would find nothing.
    if (std::exchange(sent_, false)) {
      if (const int waited = wait(POLLIN); waited != 0) {
        ec.assign(waited, boost::system::system_category());
        return 0;
      }
    }
    for (;;) {
      const ssize_t got = ::recv(fd_, data, size, 0);
      if (got > 0) {
        received_ += static_cast<std::size_t>(got);
        return static_cast<std::size_t>(got);
      }
      if (got == 0) {
        ec = net::error::eof;
        return 0;
      }
      if (errno == EINTR) continue;
      if (errno == EAGAIN || errno == EWOULDBLOCK) {
        if (const int waited = wait(POLLIN); waited != 0) {
          ec.assign(waited, boost::system::system_category());
          return 0;
        }
        continue;
      }
      ec.assign(errno, boost::system::system_category());
      return 0;
    }
  }

  int fd_;
  // Waits on a const connection (TLS reads and writes) still move its
  // registration's state.
  mutable std::optional<loop::Registration> registration_;
  SSL* ssl_ = nullptr;
  std::size_t received_ = 0;
  bool sent_ = false;  // a plain request has just gone out
};

int conn_fd(const Conn& conn) { return conn.fd(); }
int conn_wait(const Conn& conn, short events) { return conn.wait(events); }

// The descriptor an exchange is blocked on, for a cancellation from another
// thread to cut.
using Current = ExchangeCancel;

struct Target {
  bool tls = false;
  std::string host;  // as errors name it
  std::string name;  // to resolve and to verify (IPv6 without brackets)
  std::uint16_t port = 0;
  std::string key;  // scheme, host and port: the pool's key
};

// What a request's URL gives the client, parsed once per thread and URL:
// the proxy sends the same few URLs over and over. Shared, so that a
// request holds its own while the thread's list changes.
struct Where {
  std::string scheme;
  std::string hostname;  // IPv6 in brackets
  std::string host;      // with ":port" when set
  std::string path;      // path and query
  Target target;
};

std::shared_ptr<const Where> where(const std::string& text) {
  thread_local std::unordered_map<std::string, std::shared_ptr<const Where>> known;
  if (const auto it = known.find(text); it != known.end()) return it->second;
  auto url = kovra_core::url::Url::parse(text);
  if (!url || !url->has_host()) return nullptr;
  auto out = std::make_shared<Where>();
  out->scheme = url->scheme();
  out->hostname = url->hostname();
  out->host = url->host();
  out->path = url->pathname() + url->search();
  Target& target = out->target;
  target.host = out->hostname;
  target.tls = out->scheme == "https";
  target.name = target.host;
  if (target.name.size() > 2 && target.name.front() == '[') target.name = target.name.substr(1, target.name.size() - 2);
  target.port = url->port_or_default().value_or(target.tls ? 443 : 80);
  target.key = out->scheme + "://" + out->host;
  if (known.size() >= 64) known.clear();
  known.emplace(text, out);
  return out;
}

// The storage of heads and header fields this thread wrote before, for the
// next requests: a task takes its own (the tasks of a loop share its thread
// and park while they wait) and gives it back wiped. A few small ones only.
constexpr std::size_t kKeptTexts = 16;
// What a head or a request's fields start with: room for most, so that
// the one kept serves either.
constexpr std::size_t kTextBytes = 1024;
constexpr std::size_t kKeptTextBytes = 4u << 10;
thread_local std::vector<std::string> kept_texts;

std::string take_text() {
  if (kept_texts.empty()) return {};
  std::string out = std::move(kept_texts.back());
  kept_texts.pop_back();
  return out;
}

// Wiped first: what was written may hold a credential.
void give_text(std::string& text) {
  if (text.empty() && text.capacity() <= std::string().capacity()) return;
  OPENSSL_cleanse(text.data(), text.size());
  text.clear();
  if (text.capacity() > kKeptTextBytes || kept_texts.size() >= kKeptTexts) {
    OPENSSL_cleanse(text.data(), text.capacity());
    std::string().swap(text);
    return;
  }
  kept_texts.push_back(std::move(text));
  text = std::string();
}

// Each "name: value\r\n" line of written fields.
template <class Fn>
void each_field(std::string_view text, Fn&& fn) {
  while (!text.empty()) {
    const auto colon = text.find(": ");
    const auto end = text.find("\r\n", colon);
    if (colon == std::string_view::npos || end == std::string_view::npos) return;
    fn(text.substr(0, colon), text.substr(colon + 2, end - colon - 2));
    text.remove_prefix(end + 2);
  }
}

}  // namespace

void ExchangeCancel::set(int fd) {
  // Only the exchange sets it: none again takes no lock.
  if (fd < 0 && fd_.load(std::memory_order_relaxed) < 0) return;
  std::lock_guard lock(mutex_);
  fd_ = fd;
  if (cancelled_ && fd_ >= 0) ::shutdown(fd_, SHUT_RDWR);
}

void ExchangeCancel::cancel() {
  std::lock_guard lock(mutex_);
  cancelled_ = true;
  if (fd_ >= 0) ::shutdown(fd_, SHUT_RDWR);
  if (token_ != nullptr) token_->cancel();
}

void ExchangeCancel::link(const kovra_core::runtime::CancelToken* token) {
  std::lock_guard lock(mutex_);
  token_ = token;
  if (cancelled_ && token_ != nullptr) token_->cancel();
}

HeadFields::HeadFields() : text_(take_text()) {}
HeadFields::~HeadFields() { give_text(text_); }
HeadFields::HeadFields(HeadFields&& other) noexcept
    : text_(std::exchange(other.text_, std::string())),
      bad_(std::exchange(other.bad_, false)),
      agent_(std::exchange(other.agent_, false)),
      accept_(std::exchange(other.accept_, false)) {}
HeadFields& HeadFields::operator=(HeadFields&& other) noexcept {
  if (this != &other) {
    give_text(text_);
    text_ = std::exchange(other.text_, std::string());
    bad_ = std::exchange(other.bad_, false);
    agent_ = std::exchange(other.agent_, false);
    accept_ = std::exchange(other.accept_, false);
  }
  return *this;
}

void HeadFields::add(std::string_view name, std::initializer_list<std::string_view> value) {
  std::size_t length = 0;
  bool fit = is_token(name);
  for (const std::string_view part : value) {
    fit = fit && is_field_value(part);
    length += part.size();
  }
  if (!fit) {
    bad_ = true;
    return;
  }
  // What frames the message is the client's own; the names are told apart
  // by their length first.
  switch (name.size()) {
    case 4:
      if (ascii_iequals(name, "host")) return;
      break;
    case 6:
      accept_ = accept_ || ascii_iequals(name, "accept");
      break;
    case 10:
      if (ascii_iequals(name, "connection")) return;
      agent_ = agent_ || ascii_iequals(name, "user-agent");
      break;
    case 14:
      if (ascii_iequals(name, "content-length")) return;
      break;
    case 17:
      if (ascii_iequals(name, "transfer-encoding")) return;
      break;
    default:
      break;
  }
  if (text_.capacity() < kTextBytes) text_.reserve(kTextBytes);
  std::size_t at = text_.size();
  text_.resize(at + name.size() + length + 4);
  char* out = text_.data();
  const auto put = [&](std::string_view piece) {
    if (!piece.empty()) std::memcpy(out + at, piece.data(), piece.size());
    at += piece.size();
  };
  put(name);
  put(": ");
  for (const std::string_view part : value) put(part);
  put("\r\n");
}

bool HeadFields::has(std::string_view name) const {
  bool found = false;
  each_field(text_, [&](std::string_view n, std::string_view) { found = found || ascii_iequals(n, name); });
  return found;
}

void HeadFields::clear() {
  OPENSSL_cleanse(text_.data(), text_.size());
  text_.clear();
  bad_ = agent_ = accept_ = false;
}

http::Headers HeadFields::headers() const {
  http::Headers out;
  each_field(text_, [&](std::string_view n, std::string_view v) { out.add(std::string(n), std::string(v)); });
  return out;
}

class UpstreamClient::Impl {
 public:
  explicit Impl(http::ClientOptions options)
      : options_(std::move(options)), general_(options_), direct_(without_system_proxy(options_)) {}
  ~Impl() {
    {
      std::lock_guard lock(shards_mutex_);
      shards_.clear();
    }
    common_.idle.clear();
    if (tls_ != nullptr) SSL_CTX_free(tls_);
  }

  const http::ClientOptions& options() const { return options_; }

  std::size_t idle_connections() const { return idle_count_.load(); }

  // `fields`: the request's header fields written already; none takes
  // the request's own.
  Result<http::StreamResult> stream(const http::Request& request, const HeadFields* fields,
                                    std::span<const std::string_view> body,
                                    const http::Client::HeadFn& on_head,
                                    const http::Client::ChunkFn& on_chunk,
                                    const kovra_core::runtime::CancelToken* cancel, ExchangeCancel* given) {
    std::size_t body_size = 0;
    for (const std::string_view piece : body) body_size += piece.size();
    const auto url = where(request.url);
    if (!url) return failure(http::Failure::InvalidRequest, "", "invalid request URL");
    const std::string& scheme = url->scheme;
    const Target& target = url->target;
    if (scheme != "http" && scheme != "https") {
      return failure(http::Failure::InvalidRequest, target.host,
                     "invalid request to " + target.host + ": only http and https are supported");
    }
    const bool proxied = options_.use_system_proxy && system_proxy_applies(scheme, target.host);
    if (proxied || !options_.pinned_hosts.empty() || !options_.connect_to.empty()) {
      // libcurl blocks: on a loop, on a thread of its own. A host that the
      // system proxy does not apply to goes direct there as well, loopback
      // hosts included, which libcurl would send to the proxy.
      const http::Client& client = proxied ? general_ : direct_;
      if (fields != nullptr && fields->bad()) {
        return failure(http::Failure::InvalidRequest, target.host,
                       "invalid request to " + target.host + ": bad header field");
      }
      // libcurl takes the body whole, and the fields as a list.
      std::optional<http::Request> joined;
      if (fields != nullptr || body.size() != 1 || body.front().data() != request.body.data()) {
        joined.emplace(request);
        joined->body.clear();
        joined->body.reserve(body_size);
        for (const std::string_view piece : body) joined->body.append(piece);
        if (fields != nullptr) joined->headers = fields->headers();
      }
      const http::Request& whole = joined ? *joined : request;
      // The general client ends on a token: one of its own for a
      // cancellation of the exchange's.
      std::optional<kovra_core::runtime::CancelToken> linked;
      if (given != nullptr) given->link(&linked.emplace());
      const kovra_core::runtime::CancelToken* token = linked ? &*linked : cancel;
      std::optional<Result<http::StreamResult>> out;
      loop::offload([&] { out.emplace(client.stream(whole, on_head, on_chunk, token)); });
      if (given != nullptr) given->link(nullptr);
      return std::move(*out);
    }
    if (!is_token(request.method)) {
      return failure(http::Failure::InvalidRequest, target.host, "invalid request to " + target.host + ": bad method");
    }
    if (body.size() > Conn::kMaxPieces) {
      return failure(http::Failure::InvalidRequest, target.host,
                     "invalid request to " + target.host + ": body in too many pieces");
    }

    // The head holds the credential: wiped once sent.
    struct Wiped {
      std::string text = take_text();
      ~Wiped() { give_text(text); }
    } head;
    std::optional<HeadFields> own_fields;
    if (fields == nullptr) {
      own_fields.emplace();
      for (const auto& [name, value] : request.headers.entries()) own_fields->add(name, value);
      fields = &*own_fields;
    }
    if (auto built = build_head(request, *fields, body_size, *url, target, head.text); !built) {
      return built.error();
    }

    const auto now = Clock::now();
    const auto timeout = std::max(request.timeout.value_or(options_.timeout), std::chrono::milliseconds(1));
    const auto deadline = now + timeout;
    auto connect_by = deadline;
    if (const auto limit = request.connect_timeout ? request.connect_timeout : options_.connect_timeout) {
      connect_by = std::min(deadline, now + std::max(*limit, std::chrono::milliseconds(1)));
    }
    const std::size_t limit = request.max_body_bytes.value_or(options_.max_body_bytes);
    const bool head_request = request.method == "HEAD";

    // A token's cancellation reaches the exchange through one of its own.
    std::optional<Current> own_cancel;
    Current& current = given != nullptr ? *given : own_cancel.emplace();
    kovra_core::runtime::Registration wake;
    if (cancel != nullptr) wake = cancel->on_cancel([&current] { current.cancel(); });
    // The caller's outlives the call: it holds no descriptor afterwards,
    // however the exchange ended.
    struct Unset {
      Current* current;
      ~Unset() {
        if (current != nullptr) current->set(-1);
      }
    } unset{given};
    const auto cancelled = [&] { return current.cancelled(); };
    const auto cancelled_error = [&] {
      return failure(http::Failure::Cancelled, target.host, "request to " + target.host + " was cancelled");
    };

    bool fresh_only = !options_.reuse_connections;
    for (;;) {
      if (cancelled()) return cancelled_error();
      std::unique_ptr<Conn> conn = fresh_only ? nullptr : take(target.key);
      if (!conn) {
        auto opened = open(target, connect_by, current);
        if (!opened) return opened.error();
        conn = std::move(*opened);
      }
      current.set(conn->fd());
      const bool sent = conn->send(head.text, body);

      // Room for a reply's head and what follows it, on the task's own
      // stack: no exchange allocates one.
      std::array<char, kReadBytes> storage;
      beast::flat_static_buffer_base buffer(storage.data(), storage.size());
      std::optional<ReplyParser> parser;
      boost::system::error_code ec;
      if (sent) {
        do {
          parser.emplace(head_request);
          bhttp::read_header(*conn, buffer, *parser, ec);
        } while (!ec && parser->status / 100 == 1 && parser->status != 101);
      }
      if (!sent || ec) {
        current.set(-1);
        if (cancelled()) return cancelled_error();
        // A kept connection the server closed meanwhile: the request again
        // on a fresh one, since none of its reply came.
        if (conn->reused && conn->received() == 0) {
          fresh_only = true;
          continue;
        }
        if (Clock::now() >= deadline) {
          return failure(http::Failure::Timeout, target.host, "request to " + target.host + " timed out");
        }
        if (ec && ec.category() == bhttp::make_error_code(bhttp::error::bad_version).category() &&
            ec != bhttp::error::end_of_stream && ec != bhttp::error::partial_message) {
          return failure(http::Failure::Protocol, target.host, "invalid reply from " + target.host);
        }
        return failure(http::Failure::Connection, target.host, "connection to " + target.host + " failed");
      }
      return exchange(std::move(conn), buffer, *parser, target, deadline, limit, head_request, on_head, on_chunk,
                      current, cancelled, cancelled_error);
    }
  }

 private:
  // The request line, the host, the client's defaults the request has not
  // got, the request's fields, and what frames its body, into `head`.
  Result<void> build_head(const http::Request& request, const HeadFields& fields, std::size_t body_size,
                          const Where& url, const Target& target, std::string& head) const {
    const auto bad = [&] {
      OPENSSL_cleanse(head.data(), head.size());
      head.clear();
      return failure(http::Failure::InvalidRequest, target.host,
                     "invalid request to " + target.host + ": bad header field");
    };
    if (fields.bad()) return bad();
    head.clear();
    head.reserve(std::max(kTextBytes, 256 + fields.text().size()));
    head.append(request.method).append(1, ' ').append(url.path);
    head.append(std::string_view(" HTTP/1.1\r\nHost: ")).append(url.host).append(std::string_view("\r\n"));
    bool agent = fields.agent(), accept = fields.accept();
    if (!options_.default_headers.empty()) {
      // The client's defaults first, unless the request has its own.
      HeadFields defaults;
      for (const auto& [name, value] : options_.default_headers.entries()) {
        if (!fields.has(name)) defaults.add(name, value);
      }
      if (defaults.bad()) return bad();
      head.append(defaults.text());
      agent = agent || defaults.agent();
      accept = accept || defaults.accept();
    }
    head.append(fields.text());
    if (!agent && !options_.user_agent.empty()) {
      head.append(std::string_view("User-Agent: ")).append(options_.user_agent).append(std::string_view("\r\n"));
    }
    if (!accept) head.append(std::string_view("Accept: */*\r\n"));
    const bool sends_body = body_size != 0 || request.method == "POST" || request.method == "PUT" ||
                            request.method == "PATCH";
    if (sends_body) {
      char digits[24];
      char* end = std::to_chars(digits, digits + sizeof digits, body_size).ptr;
      head.append(std::string_view("Content-Length: ")).append(digits, end).append(std::string_view("\r\n"));
    }
    head.append(std::string_view("\r\n"));
    return {};
  }

  template <class Cancelled, class CancelledError>
  Result<http::StreamResult> exchange(
      std::unique_ptr<Conn> conn, beast::flat_static_buffer_base& buffer,
      ReplyParser& parser, const Target& target,
      Clock::time_point deadline, std::size_t limit, bool head_request,
      const http::Client::HeadFn& on_head, const http::Client::ChunkFn& on_chunk, Current& current,
      const Cancelled& cancelled, const CancelledError& cancelled_error) {
    http::StreamResult out;
    out.status = parser.status;
    out.timing.connection_reused = conn->reused;
    const bool bodiless = head_request || out.status == 204 || out.status == 304;
    if (const auto length = parser.content_length(); length && !bodiless && *length > limit) {
      current.set(-1);
      return too_large(target, limit);
    }
    http::ResponseHead head{out.status, http::Headers(std::move(parser.fields))};
    const bool go_on = on_head(head);
    out.headers = std::move(head.headers);
    if (!go_on) {
      current.set(-1);
      out.stopped = true;
      return out;
    }
    std::array<char, kReadBytes> piece;
    boost::system::error_code ec;
    const auto length = parser.content_length();
    if (length && !bodiless && !parser.chunked()) {
      // A body of known length: what came with the head as it lies, then
      // reads of the rest straight into the piece handed on.
      std::uint64_t left = *length;
      const auto hand_on = [&](std::string_view data) {
        out.body_bytes += data.size();
        left -= data.size();
        return on_chunk(data);
      };
      if (buffer.size() != 0 && left != 0) {
        const std::size_t first =
            static_cast<std::size_t>(std::min<std::uint64_t>(buffer.size(), left));
        const auto* data = static_cast<const char*>(buffer.data().data());
        const bool more = hand_on(std::string_view(data, first));
        buffer.consume(first);
        if (!more) {
          current.set(-1);
          out.stopped = true;
          return out;
        }
      }
      while (left != 0) {
        const std::size_t want =
            static_cast<std::size_t>(std::min<std::uint64_t>(piece.size(), left));
        const std::size_t got = conn->read_some(net::buffer(piece.data(), want), ec);
        if (ec || got == 0) {
          current.set(-1);
          if (cancelled()) return cancelled_error();
          if (Clock::now() >= deadline) {
            return failure(http::Failure::Timeout, target.host,
                           "request to " + target.host + " timed out");
          }
          return failure(http::Failure::Connection, target.host,
                         "connection to " + target.host + " failed");
        }
        if (!hand_on(std::string_view(piece.data(), got))) {
          current.set(-1);
          out.stopped = true;
          return out;
        }
        if (Clock::now() >= deadline) {
          current.set(-1);
          return failure(http::Failure::Timeout, target.host,
                         "request to " + target.host + " timed out");
        }
      }
      current.set(-1);
      if (cancelled()) return cancelled_error();
      if (parser.keep_alive() && buffer.size() == 0 && out.status != 101 &&
          options_.reuse_connections) {
        give(target.key, std::move(conn));
      }
      return out;
    }
    while (!parser.is_done()) {
      parser.body_at = piece.data();
      parser.body_room = piece.size();
      bhttp::read_some(*conn, buffer, parser, ec);
      if (ec == bhttp::error::need_buffer) ec = {};
      const std::size_t got = piece.size() - parser.body_room;
      if (got != 0) {
        out.body_bytes += got;
        if (out.body_bytes > limit) {
          current.set(-1);
          return too_large(target, limit);
        }
        if (!on_chunk(std::string_view(piece.data(), got))) {
          current.set(-1);
          out.stopped = true;
          return out;
        }
      }
      if (ec) {
        current.set(-1);
        if (cancelled()) return cancelled_error();
        if (Clock::now() >= deadline) {
          return failure(http::Failure::Timeout, target.host, "request to " + target.host + " timed out");
        }
        return failure(http::Failure::Connection, target.host, "connection to " + target.host + " failed");
      }
      if (Clock::now() >= deadline) {
        current.set(-1);
        return failure(http::Failure::Timeout, target.host, "request to " + target.host + " timed out");
      }
    }
    current.set(-1);
    // A reply that ends with its connection reads a cut one as its end.
    if (cancelled()) return cancelled_error();
    // Kept when the reply ended cleanly and nothing followed it.
    if (parser.keep_alive() && buffer.size() == 0 && out.status != 101 && options_.reuse_connections) {
      give(target.key, std::move(conn));
    }
    return out;
  }

  static KovraError too_large(const Target& target, std::size_t limit) {
    return failure(http::Failure::BodyTooLarge, target.host,
                   "response body from " + target.host + " is larger than " + std::to_string(limit) + " bytes")
        .with("limit_bytes", static_cast<std::uint64_t>(limit));
  }

  Result<std::unique_ptr<Conn>> open(const Target& target, Clock::time_point connect_by, Current& current) {
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_flags = AI_NUMERICSERV;
    addrinfo* found = nullptr;
    const std::string port = std::to_string(target.port);
    int resolved = 0;
    if (ip_literal(target.name)) {
      hints.ai_flags |= AI_NUMERICHOST;
      resolved = ::getaddrinfo(target.name.c_str(), port.c_str(), &hints, &found);
    } else {
      // A name may take a resolver's round trips: on a loop, on a thread
      // of its own.
      loop::offload([&] { resolved = ::getaddrinfo(target.name.c_str(), port.c_str(), &hints, &found); });
    }
    if (resolved != 0 || found == nullptr) {
      return failure(http::Failure::Resolve, target.host, "could not resolve host " + target.host);
    }
    std::unique_ptr<addrinfo, void (*)(addrinfo*)> addresses(found, ::freeaddrinfo);
    std::unique_ptr<Conn> conn;
    int last_error = ECONNREFUSED;
    bool timed_out = false;
    for (const addrinfo* a = found; a != nullptr && !conn && !timed_out; a = a->ai_next) {
      const int fd = ::socket(a->ai_family, a->ai_socktype | SOCK_NONBLOCK | SOCK_CLOEXEC, a->ai_protocol);
      if (fd < 0) {
        last_error = errno;
        continue;
      }
      int error = 0;
      if (::connect(fd, a->ai_addr, a->ai_addrlen) != 0) {
        error = errno;
        if (error == EINPROGRESS) {
          error = 0;
          // Slices, so that a cancellation is seen while connecting.
          for (;;) {
            if (current.cancelled()) {
              ::close(fd);
              return failure(http::Failure::Cancelled, target.host, "request to " + target.host + " was cancelled");
            }
            const auto left = std::chrono::ceil<std::chrono::milliseconds>(connect_by - Clock::now()).count();
            if (left <= 0) {
              timed_out = true;
              break;
            }
            const int waited =
                loop::wait(fd, POLLOUT, Clock::now() + std::chrono::milliseconds(std::min<long long>(left, 100)));
            if (waited == 0) break;
            if (waited != ETIMEDOUT) {
              error = waited;
              break;
            }
          }
          if (!timed_out && error == 0) {
            socklen_t len = sizeof error;
            if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &len) != 0) error = errno;
          }
        }
      }
      if (timed_out || error != 0) {
        if (error != 0) last_error = error;
        ::close(fd);
        continue;
      }
      const int on = 1;
      ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
      conn = std::make_unique<Conn>(fd);
    }
    if (!conn) {
      if (timed_out) {
        return failure(http::Failure::Timeout, target.host, "connection to " + target.host + " timed out");
      }
      return failure(http::Failure::Connect, target.host,
                     "could not connect to " + target.host + ": " + std::strerror(last_error));
    }
    if (target.tls) {
      if (auto shaken = handshake(*conn, target, connect_by, current); !shaken) return shaken.error();
    }
    return conn;
  }

  Result<void> handshake(Conn& conn, const Target& target, Clock::time_point connect_by, Current& current) {
    const auto tls_failed = [&](std::string why) {
      return failure(http::Failure::Tls, target.host, "TLS connection to " + target.host + " failed: " + why);
    };
    SSL_CTX* context = tls_context();
    if (context == nullptr) return tls_failed(tls_error_);
    SSL* ssl = SSL_new(context);
    BIO* bio = ssl != nullptr ? BIO_new(socket_method()) : nullptr;
    if (bio == nullptr) {
      if (ssl != nullptr) SSL_free(ssl);
      return tls_failed("out of memory");
    }
    BIO_set_data(bio, &conn);
    SSL_set_bio(ssl, bio, bio);
    conn.attach(ssl);
    if (ip_literal(target.name)) {
      X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(ssl), target.name.c_str());
    } else {
      SSL_set_tlsext_host_name(ssl, target.name.c_str());
      SSL_set1_host(ssl, target.name.c_str());
    }
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(connect_by - Clock::now());
    if (left.count() <= 0) {
      return failure(http::Failure::Timeout, target.host, "connection to " + target.host + " timed out");
    }
    conn.deadline = connect_by;
    current.set(conn.fd());
    const int shook = SSL_connect(ssl);
    current.set(-1);
    conn.deadline.reset();
    if (shook == 1) return {};
    if (current.cancelled()) {
      ERR_clear_error();
      return failure(http::Failure::Cancelled, target.host, "request to " + target.host + " was cancelled");
    }
    if (Clock::now() >= connect_by) {
      ERR_clear_error();
      return failure(http::Failure::Timeout, target.host, "connection to " + target.host + " timed out");
    }
    const long verified = SSL_get_verify_result(ssl);
    if (verified != X509_V_OK) {
      ERR_clear_error();
      return tls_failed(X509_verify_cert_error_string(verified));
    }
    return tls_failed(openssl_text());
  }

  // Made on the first https request: reading the system's roots costs.
  SSL_CTX* tls_context() {
    std::call_once(tls_once_, [this] {
      SSL_CTX* context = SSL_CTX_new(TLS_client_method());
      if (context == nullptr) {
        tls_error_ = openssl_text();
        return;
      }
      SSL_CTX_set_min_proto_version(context, TLS1_2_VERSION);
      SSL_CTX_set_verify(context, SSL_VERIFY_PEER, nullptr);
      SSL_CTX_set_mode(context, SSL_MODE_AUTO_RETRY);
#ifdef SSL_OP_IGNORE_UNEXPECTED_EOF
      SSL_CTX_set_options(context, SSL_OP_IGNORE_UNEXPECTED_EOF);
#endif
      static const unsigned char kAlpn[] = {8, 'h', 't', 't', 'p', '/', '1', '.', '1'};
      SSL_CTX_set_alpn_protos(context, kAlpn, sizeof kAlpn);
      bool trusted = true;
      if (options_.trust_store) {
        auto* store = static_cast<X509_STORE*>(options_.trust_store->native());
        X509_STORE_up_ref(store);
        SSL_CTX_set_cert_store(context, store);
      } else if (!options_.ca_file.empty()) {
        trusted = SSL_CTX_load_verify_locations(context, options_.ca_file.c_str(), nullptr) == 1;
      } else {
        trusted = SSL_CTX_set_default_verify_paths(context) == 1;
      }
      if (!trusted) {
        tls_error_ = "trust anchors not loaded: " + openssl_text();
        SSL_CTX_free(context);
        return;
      }
      tls_ = context;
    });
    return tls_;
  }

  // Kept connections, each loop's apart so that a loop's tasks take and
  // give theirs without touching another loop's; `common_` has those no loop
  // holds (kept off a loop).
  struct Shard {
    std::shared_ptr<const std::atomic<bool>> loop;  // its loop's end; empty for common_
    std::mutex mutex;
    std::map<std::string, std::vector<std::unique_ptr<Conn>>, std::less<>> idle;
  };

  // The calling task's loop's shard; null off a loop. Each loop thread
  // remembers its own for the client it used last.
  Shard* own_shard() {
    thread_local struct {
      std::uint64_t client = 0;
      Shard* shard = nullptr;
    } last;
    if (last.client == id_) return last.shard;
    auto loop = loop::here();
    if (!loop) return nullptr;
    std::lock_guard lock(shards_mutex_);
    Shard* shard = nullptr;
    for (const auto& s : shards_) {
      if (s->loop == loop) shard = s.get();
    }
    if (shard == nullptr) {
      shards_.push_back(std::make_unique<Shard>());
      shard = shards_.back().get();
      shard->loop = std::move(loop);
    }
    last = {id_, shard};
    return shard;
  }

  // The latest kept connection to `key` that the caller may use: on a loop,
  // one that loop's tasks used before, or one that no loop holds yet; off a
  // loop, one that no loop holds. Those of a loop that has ended go when
  // the caller finds none of its loop's.
  std::unique_ptr<Conn> take(const std::string& key) {
    std::unique_ptr<Conn> conn;
    std::vector<std::unique_ptr<Conn>> stranded;
    const auto from = [&](Shard& shard) {
      std::lock_guard lock(shard.mutex);
      const auto it = shard.idle.find(key);
      if (it == shard.idle.end()) return;
      auto& kept = it->second;
      for (auto at = kept.size(); at-- > 0;) {
        if (!conn && kept[at]->usable_here()) {
          conn = std::move(kept[at]);
        } else if (kept[at]->stranded()) {
          stranded.push_back(std::move(kept[at]));
        } else {
          continue;
        }
        kept.erase(kept.begin() + static_cast<std::ptrdiff_t>(at));
        idle_count_.fetch_sub(1);
        // A loop's own are all usable: the latest is taken at once.
        if (conn && shard.loop) break;
      }
    };
    if (Shard* own = own_shard()) from(*own);
    if (!conn) {
      from(common_);
      drop_ended(stranded);
    }
    if (conn) conn->reused = true;
    return conn;
  }

  // Moves out the connections of loops that have ended, and their shards.
  void drop_ended(std::vector<std::unique_ptr<Conn>>& out) {
    std::lock_guard lock(shards_mutex_);
    for (auto it = shards_.begin(); it != shards_.end();) {
      if (!(*it)->loop->load()) {
        ++it;
        continue;
      }
      // The loop's thread has ended: none takes this shard any more.
      std::lock_guard shard_lock((*it)->mutex);
      for (auto& [name, kept] : (*it)->idle) {
        idle_count_.fetch_sub(kept.size());
        for (auto& c : kept) out.push_back(std::move(c));
      }
      it = shards_.erase(it);
    }
  }

  void give(const std::string& key, std::unique_ptr<Conn> conn) {
    if (idle_count_.fetch_add(1) >= kMaxIdle) {
      idle_count_.fetch_sub(1);
      return;
    }
    Shard* own = own_shard();
    Shard& shard = own != nullptr ? *own : common_;
    std::lock_guard lock(shard.mutex);
    shard.idle[key].push_back(std::move(conn));
  }

  static http::ClientOptions without_system_proxy(http::ClientOptions options) {
    options.use_system_proxy = false;
    return options;
  }

  const http::ClientOptions options_;
  const http::Client general_;
  const http::Client direct_;
  inline static std::atomic<std::uint64_t> next_id_{1};
  // Names this client in the loops' remembered shards (never an earlier
  // client's at the same address).
  const std::uint64_t id_ = next_id_.fetch_add(1);
  std::mutex shards_mutex_;
  std::vector<std::unique_ptr<Shard>> shards_;
  Shard common_;
  std::atomic<std::size_t> idle_count_{0};
  std::once_flag tls_once_;
  SSL_CTX* tls_ = nullptr;
  std::string tls_error_;
};

UpstreamClient::UpstreamClient() : UpstreamClient(http::ClientOptions{}) {}

UpstreamClient::UpstreamClient(http::ClientOptions options)
    : impl_(std::make_shared<Impl>(std::move(options))) {}

Result<http::StreamResult> UpstreamClient::stream(const http::Request& request,
                                                  const http::Client::HeadFn& on_head,
                                                  const http::Client::ChunkFn& on_chunk,
                                                  const kovra_core::runtime::CancelToken* cancel) const {
  const std::string_view body = request.body;
  return impl_->stream(request, nullptr, std::span(&body, 1), on_head, on_chunk, cancel, nullptr);
}

Result<http::StreamResult> UpstreamClient::stream(
    const http::Request& request, std::span<const std::string_view> body,
    const http::Client::HeadFn& on_head, const http::Client::ChunkFn& on_chunk,
    const kovra_core::runtime::CancelToken* cancel) const {
  return impl_->stream(request, nullptr, body, on_head, on_chunk, cancel, nullptr);
}

Result<http::StreamResult> UpstreamClient::stream(
    const http::Request& request, const HeadFields& fields, std::span<const std::string_view> body,
    const http::Client::HeadFn& on_head, const http::Client::ChunkFn& on_chunk, ExchangeCancel* cancel) const {
  return impl_->stream(request, &fields, body, on_head, on_chunk, nullptr, cancel);
}

const http::ClientOptions& UpstreamClient::options() const { return impl_->options(); }

std::size_t UpstreamClient::idle_connections() const { return impl_->idle_connections(); }

}  // namespace kovra_app::local_proxy
