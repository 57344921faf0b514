#include "app/local_proxy/server.h"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <charconv>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <limits>
#include <map>
#include <mutex>
#include <optional>
#include <thread>
#include <utility>
#include <vector>

#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

#include "app/local_proxy/loop.h"
#include "app/local_proxy/peer_owner.h"
#include "app/local_proxy/proxy_log.h"
#include "app/local_proxy/request_head.h"
#include "app/local_proxy/sync_stream.h"
#include "app/local_proxy/watchdog.h"

namespace kovra_app::local_proxy {
namespace {

namespace net = boost::asio;
namespace beast = boost::beast;
namespace bhttp = boost::beast::http;

// accept(2) errors after which the listener keeps going; running out of
// descriptors also waits a moment first.
bool transient(int err, bool& back_off) {
  switch (err) {
    case EMFILE:
    case ENFILE:
    case ENOBUFS:
    case ENOMEM:
      back_off = true;
      return true;
    case ECONNABORTED:
    case EINTR:
    case EAGAIN:
    case EPROTO:
    case EPERM:
    case ENETDOWN:
    case ENOPROTOOPT:
    case EHOSTDOWN:
    case ENONET:
    case EHOSTUNREACH:
    case EOPNOTSUPP:
    case ENETUNREACH:
    case ETIMEDOUT:
      return true;
    default:
      return false;
  }
}

// A served connection's socket, non-blocking, read and written by the task
// that serves it: a call that would block waits for the socket (on a loop,
// parking the task; elsewhere in poll(2)); while a read deadline is set, a
// read that finds nothing by then fails with `timed_out`, and a write that
// the client takes nothing of within `write_stall` fails the same way.
//
// A read always tries the socket first and waits only when it has nothing:
// its readiness is reported once per arrival, so bytes that came with an
// earlier arrival (pipelined requests, a body sent with its head) would
// never wake a wait.
class ClientStream : public ThrowingStreamCalls<ClientStream> {
 public:
  using ThrowingStreamCalls::read_some;
  using ThrowingStreamCalls::write_some;
  using Clock = loop::Clock;

  ClientStream(int fd, std::chrono::milliseconds write_stall)
      : fd_(fd), registration_(fd), write_stall_(write_stall) {}

  void read_deadline(std::optional<Clock::time_point> deadline) { deadline_ = deadline; }
  // The client's hang-up, while the task waits on an upstream.
  void watch(std::function<void()> gone) { registration_.watch(std::move(gone)); }
  void unwatch() { registration_.unwatch(); }

  template <class Buffers>
  std::size_t read_some(const Buffers& buffers, boost::system::error_code& ec) {
    return read(buffers, ec, true);
  }
  // As read_some(), but what the socket does not hold yet is not waited
  // for: net::error::would_block then.
  template <class Buffers>
  std::size_t read_ready(const Buffers& buffers, boost::system::error_code& ec) {
    return read(buffers, ec, false);
  }
  template <class Buffers>
  std::size_t read(const Buffers& buffers, boost::system::error_code& ec, bool waits) {
    iovec iov[kMaxPieces];
    const int n = gather(buffers, iov);
    if (n == 0) {
      ec = {};
      return 0;
    }
    if (deadline_ && Clock::now() >= *deadline_) {
      ec = net::error::timed_out;
      return 0;
    }
    // One piece (the usual case) takes the socket call without the vector's
    // import; several take recvmsg, which costs less than readv.
    msghdr msg{};
    msg.msg_iov = iov;
    msg.msg_iovlen = static_cast<std::size_t>(n);
    for (;;) {
      const ssize_t got = n == 1 ? ::recv(fd_, iov[0].iov_base, iov[0].iov_len, 0) : ::recvmsg(fd_, &msg, 0);
      if (got > 0) {
        ec = {};
        ++reads_;
        return static_cast<std::size_t>(got);
      }
      if (got == 0) {
        ec = net::error::eof;
        return 0;
      }
      if (!waits && (errno == EAGAIN || errno == EWOULDBLOCK)) {
        ec = net::error::would_block;
        return 0;
      }
      if (!again(POLLIN, deadline_, ec)) return 0;
    }
  }
  template <class Buffers>
  std::size_t write_some(const Buffers& buffers, boost::system::error_code& ec) {
    iovec iov[kMaxPieces];
    const int n = gather(buffers, iov);
    if (n == 0) {
      ec = {};
      return 0;
    }
    msghdr msg{};
    msg.msg_iov = iov;
    msg.msg_iovlen = static_cast<std::size_t>(n);
    for (;;) {
      const ssize_t sent =
          n == 1 ? ::send(fd_, iov[0].iov_base, iov[0].iov_len, MSG_NOSIGNAL) : ::sendmsg(fd_, &msg, MSG_NOSIGNAL);
      if (sent >= 0) {
        ec = {};
        return static_cast<std::size_t>(sent);
      }
      // Each write that makes progress gives the next its whole limit.
      if (!again(POLLOUT, Clock::now() + write_stall_, ec)) return 0;
    }
  }
  int native_handle() const { return fd_; }
  // Waits until the client has sent something (or the read deadline), after
  // a read found nothing: false with `ec` set when it does not.
  bool wait_readable(boost::system::error_code& ec) {
    ec = {};
    return await(POLLIN, deadline_, ec);
  }
  // Reads that returned bytes so far.
  std::uint64_t reads() const { return reads_; }

 private:
  static constexpr int kMaxPieces = 16;

  template <class Buffers>
  static int gather(const Buffers& buffers, iovec (&iov)[kMaxPieces]) {
    int n = 0;
    for (auto it = net::buffer_sequence_begin(buffers); it != net::buffer_sequence_end(buffers) && n < kMaxPieces;
         ++it) {
      const auto piece = *it;
      if (piece.size() == 0) continue;
      iov[n].iov_base = const_cast<void*>(static_cast<const void*>(piece.data()));
      iov[n].iov_len = piece.size();
      ++n;
    }
    return n;
  }
  // After a failed call: true to try again (interrupted, or the socket is
  // ready now), false with `ec` set otherwise.
  bool again(short events, std::optional<Clock::time_point> deadline, boost::system::error_code& ec) {
    const int err = errno;
    if (err == EINTR) return true;
    if (err == EAGAIN || err == EWOULDBLOCK) return await(events, deadline, ec);
    ec.assign(err, boost::system::system_category());
    return false;
  }
  // Waits for the socket: true when it is ready, false with `ec` set.
  bool await(short events, std::optional<Clock::time_point> deadline, boost::system::error_code& ec) {
    const int waited = registration_.wait(events, deadline);
    if (waited == 0) return true;
    if (waited == ETIMEDOUT) {
      ec = net::error::timed_out;
    } else {
      ec.assign(waited, boost::system::system_category());
    }
    return false;
  }

  int fd_;
  // The connection's waits, with epoll set up once for all of them.
  loop::Registration registration_;
  std::optional<Clock::time_point> deadline_;
  std::chrono::milliseconds write_stall_;
  std::uint64_t reads_ = 0;
};

// A number's digits, in `base` (10 or 16, lower case).
void append_number(std::string& out, std::size_t value, int base) {
  char digits[24];
  const auto end = std::to_chars(digits, digits + sizeof digits, value, base).ptr;
  out.append(digits, static_cast<std::size_t>(end - digits));
}

// "HTTP/1.1 200 OK\r\n", with the reason Beast gives each status.
void append_status_line(std::string& out, int status) {
  const auto reason = bhttp::obsolete_reason(static_cast<bhttp::status>(status));
  out.append("HTTP/1.1 ");
  if (status >= 100 && status <= 999) {
    append_number(out, static_cast<unsigned>(status), 10);
  } else {
    char number[16];
    const auto n = std::snprintf(number, sizeof number, "%03u", static_cast<unsigned>(status));
    out.append(number, static_cast<std::size_t>(n));
  }
  out.append(" ").append(reason.data(), reason.size()).append("\r\n");
}

// The storage of bodies read on this thread and no longer needed (a loop's
// tasks never move to another thread), for the next ones: one for each
// request its connections send at once, at most kSpareBytes in all, so that
// one large upload holds no memory afterwards.
constexpr std::size_t kSpareBytes = 1u << 20;
constexpr std::size_t kSpareBodies = 16;
struct Spares {
  std::vector<std::string> bodies;
  std::size_t bytes = 0;

  // Storage for at least `size` bytes, its old bytes left as they were;
  // empty when none is kept.
  std::string take(std::size_t size) {
    for (std::size_t i = 0; i < bodies.size(); ++i) {
      if (bodies[i].capacity() < size) continue;
      std::string out = std::move(bodies[i]);
      bodies[i] = std::move(bodies.back());
      bodies.pop_back();
      bytes -= out.capacity();
      return out;
    }
    return {};
  }
  // Kept when it fits, the smaller ones given up for it where need be.
  // A string's own inline room is no storage worth keeping.
  void give(std::string body) {
    const std::size_t size = body.capacity();
    if (size <= std::string().capacity() || size > kSpareBytes) return;
    while (bytes + size > kSpareBytes || bodies.size() >= kSpareBodies) {
      const auto smallest = std::min_element(bodies.begin(), bodies.end(), [](const auto& a, const auto& b) {
        return a.capacity() < b.capacity();
      });
      if (smallest == bodies.end() || smallest->capacity() >= size) return;
      bytes -= smallest->capacity();
      *smallest = std::move(bodies.back());
      bodies.pop_back();
    }
    bytes += size;
    bodies.push_back(std::move(body));
  }
};
thread_local Spares spare_bodies;

// The first bytes of a request's body, read with its head straight into a
// body's storage (see Server::Impl::first_read): `bytes` of `storage`.
// Storage not taken for a body goes back to this thread's spares.
struct Ahead {
  std::string storage;
  std::size_t bytes = 0;

  Ahead() = default;
  Ahead(const Ahead&) = delete;
  Ahead& operator=(const Ahead&) = delete;
  ~Ahead() { give_back(); }
  void give_back() {
    bytes = 0;
    if (storage.capacity() > 0) spare_bodies.give(std::move(storage));
    storage = std::string();
  }
  // Into `buffer`, after what it holds, as one read would have left them.
  void put_back(beast::flat_static_buffer_base& buffer) {
    if (bytes > 0) {
      std::memcpy(buffer.prepare(bytes).data(), storage.data(), bytes);
      buffer.commit(bytes);
    }
    give_back();
  }
};

class SocketConnection final : public Connection, loop::Deferred {
 public:
  // `pending` is the connection's storage for a reply's bytes, kept from
  // one request to the next.
  SocketConnection(ClientStream& socket, beast::flat_static_buffer_base& buffer, HeadParser& parser, Ahead& ahead,
                   std::chrono::milliseconds body_time, std::string& pending)
      : socket_(socket), buffer_(buffer), parser_(parser), ahead_(ahead), body_time_(body_time), pending_(pending) {}
  ~SocketConnection() {
    send();
    // What a long stream gathered is not held for the connection's life.
    if (pending_.capacity() > kKeptPending) std::string().swap(pending_);
  }

  Result<std::string> read_body(std::size_t limit) override {
    // The whole body within its limit from here, so that a stalled upload
    // cannot hold a request permit.
    socket_.read_deadline(ClientStream::Clock::now() + body_time_);
    struct Clear {
      ClientStream& s;
      ~Clear() { s.read_deadline(std::nullopt); }
    } clear{socket_};
    const auto length = parser_.content_length();
    if (length && *length > limit) {
      body_failed_ = true;
      return KovraError::make(kovra_core::ErrorCode::Io, "request body too large");
    }
    // A client that waits for leave to send its body gets it, unless the
    // body has come already.
    if (parser_.expects_continue() && !parser_.is_done() &&
        !(length && buffer_.size() + ahead_.bytes >= *length)) {
      static constexpr std::string_view kContinue = "HTTP/1.1 100 Continue\r\n\r\n";
      boost::system::error_code ec;
      net::write(socket_, net::buffer(kContinue.data(), kContinue.size()), ec);
      if (ec) {
        body_failed_ = true;
        return KovraError::make(kovra_core::ErrorCode::Io, "client gone");
      }
    }
    boost::system::error_code ec;
    std::string body;
    if (length && !parser_.chunked()) {
      // A body of known length goes straight into its own storage: what
      // came with the head, then reads as large as the rest. The storage
      // is an earlier body's of this thread when one is large enough; every
      // byte of it is read over, so only what it grows by is filled first.
      // A body read ahead has its first bytes in that storage already.
      const bool ahead = ahead_.bytes > 0;
      body = ahead ? std::exchange(ahead_.storage, std::string())
                   : spare_bodies.take(static_cast<std::size_t>(*length));
      body.resize(static_cast<std::size_t>(*length));
      std::size_t got = std::exchange(ahead_.bytes, 0);
      if (!ahead) {
        got = std::min(buffer_.size(), body.size());
        if (got != 0) std::memcpy(body.data(), buffer_.data().data(), got);
        buffer_.consume(got);
      }
      while (got < body.size() && !ec)
        got += socket_.read_some(net::buffer(body.data() + got, body.size() - got), ec);
    } else {
      // Chunked: Beast's parser takes the framing off.
      parser_.body_limit(limit);
      bhttp::read(socket_, buffer_, parser_, ec);
      if (!ec) body = std::move(parser_.body());
    }
    if (ec) {
      body_failed_ = true;
      auto error = KovraError::make(kovra_core::ErrorCode::Io, "request body not read");
      if (ec == net::error::timed_out) return std::move(error).with("timed_out", true);
      return error;
    }
    body_read_ = true;
    return body;
  }

  // Kept for the next body read on this thread: storage allocated anew for
  // each body of tens of KiB costs the page faults of fresh memory.
  void recycle(std::string body) override { spare_bodies.give(std::move(body)); }
  std::string spare(std::size_t size) override { return spare_bodies.take(size); }

  // A reply that is not an event stream goes out in as few writes as
  // possible: its head and pieces wait until the end or until 64 KiB have
  // gathered. An event stream's head and pieces go out before the task next
  // waits (for the upstream's next piece, or the client's next request), so
  // that what the upstream sent together leaves together.
  bool start(int status, const Headers& headers) override {
    // The status line, the reply's fields and the chunked framing.
    pending_.clear();
    append_status_line(pending_, status);
    for (const auto& [name, value] : headers.entries()) pending_.append(name).append(": ").append(value).append("\r\n");
    pending_.append("Transfer-Encoding: chunked\r\n\r\n");
    const auto type = headers.get("content-type");
    immediate_ = type && type->find("text/event-stream") != std::string_view::npos;
    started_ = true;
    return immediate_ ? send_soon() : !gone_;
  }
  bool chunk(std::string_view data) override {
    if (data.empty()) return !gone_;
    append_number(pending_, data.size(), 16);
    pending_.append("\r\n");
    pending_.append(data);
    pending_.append("\r\n");
    if (pending_.size() >= kGather) return send();
    return immediate_ ? send_soon() : !gone_;
  }
  bool finish() override {
    pending_.append("0\r\n\r\n");
    return send();
  }
  void abort() override {
    // What was gathered still goes out: the client sees the reply cut short.
    send();
    gone_ = true;
    ::shutdown(socket_.native_handle(), SHUT_RDWR);
  }

  void watch_client(std::function<void()> gone) override {
    on_gone_ = std::move(gone);
    socket_.watch([this] { lost(); });
  }
  void unwatch_client() override {
    socket_.unwatch();
    on_gone_ = nullptr;
  }

  // A request answered without its body (refused before it was read) keeps
  // its connection when the body has already arrived whole: it is passed
  // over in memory, and the client's next request needs no new connection.
  bool reusable() {
    if (gone_ || body_failed_) return false;
    if (body_read_ || parser_.is_done()) return true;
    // A body left unread is passed over from the buffer, as if it had come
    // there whole.
    ahead_.put_back(buffer_);
    const auto length = parser_.content_length();
    if (!length || *length > buffer_.size()) return false;
    boost::system::error_code ec;
    while (!ec && !parser_.is_done() && buffer_.size() > 0) {
      const std::size_t used = parser_.put(buffer_.data(), ec);
      buffer_.consume(used);
      if (used == 0) break;
    }
    return !ec && parser_.is_done();
  }
  bool gone() const { return gone_; }

 private:
  static constexpr std::size_t kGather = 64u << 10;
  static constexpr std::size_t kKeptPending = 16u << 10;

  // Before the task next waits.
  void run() override { send(); }
  bool send_soon() {
    if (gone_) return false;
    loop::defer(this);
    return !gone_;
  }

  bool send() {
    loop::undefer(this);
    if (gone_) return false;
    if (pending_.empty()) return true;
    boost::system::error_code ec;
    net::write(socket_, net::buffer(pending_), ec);
    pending_.clear();
    if (ec) lost();
    return !ec;
  }
  // The client left, or takes nothing more: whoever waits on its behalf
  // (the upstream exchange) gives up now.
  void lost() {
    gone_ = true;
    if (auto gone = std::exchange(on_gone_, nullptr)) gone();
  }
  ClientStream& socket_;
  beast::flat_static_buffer_base& buffer_;
  HeadParser& parser_;
  Ahead& ahead_;
  std::chrono::milliseconds body_time_;
  std::string& pending_;
  std::function<void()> on_gone_;
  bool immediate_ = true;
  bool started_ = false;
  bool gone_ = false;
  bool body_read_ = false;
  bool body_failed_ = false;
};

}  // namespace

class Server::Impl : public std::enable_shared_from_this<Server::Impl> {
 public:
  Impl(std::shared_ptr<const Runtime> runtime, Options options)
      : base_(std::move(runtime)), options_(std::move(options)), user_(::geteuid()) {}
  ~Impl() {
    if (listener_ >= 0) ::close(listener_);
  }

  std::size_t loop_count() const { return options_.loops; }

  Result<void> bind(std::uint16_t port) {
    listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    const int on = 1;
    sockaddr_in at{};
    at.sin_family = AF_INET;
    at.sin_port = htons(port);
    at.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t size = sizeof at;
    if (listener_ < 0 || ::setsockopt(listener_, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on) != 0 ||
        ::bind(listener_, reinterpret_cast<const sockaddr*>(&at), sizeof at) != 0 ||
        ::listen(listener_, SOMAXCONN) != 0 ||
        ::getsockname(listener_, reinterpret_cast<sockaddr*>(&at), &size) != 0) {
      return KovraError(kovra_core::ErrorCode::ConfigAmbiguous,
                        "代理端口被占用或无法监听，请修改端口。");
    }
    port_ = ntohs(at.sin_port);
    local_ = at;
    return {};
  }

  // Every loop accepts: a task of its own takes each new connection the
  // listener has and starts a task on the same loop to serve it, so a new
  // connection wakes one thread only. The connections' sockets are
  // non-blocking: a task whose socket is not ready parks, and its loop serves
  // the others meanwhile.
  Result<void> run(std::size_t loops) {
    loops_ = std::make_unique<loop::Loops>(loops);
    if (!loops_->running()) return KovraError(kovra_core::ErrorCode::Io, "本地代理无法启动。");
    loops_->each([self = shared_from_this()] { self->accept_loop(); });
    return {};
  }

  void accept_loop() {
    while (!stopping_ && accepting_) {
      const auto limits = current()->limits;
      int fd = -1;
      int err = 0;
      std::optional<std::uint64_t> admitted;
      std::atomic<std::uint8_t>* phase = nullptr;
      {
        // Taken and counted under one lock: the loops accept at the same
        // time, and a connection that came later must not be counted in
        // before one that came earlier.
        std::lock_guard lock(mutex_);
        sockaddr_in peer{};
        socklen_t size = sizeof peer;
        if (auto fault = options_.accept_fault ? options_.accept_fault() : std::error_code()) {
          err = fault.value();
        } else {
          fd = ::accept4(listener_, reinterpret_cast<sockaddr*>(&peer), &size, SOCK_CLOEXEC | SOCK_NONBLOCK);
          if (fd < 0) err = errno;
        }
        if (fd >= 0 && !stopping_ && accepting_) {
          // Whose the newcomer is, asked only when the slots are short: one
          // of another account is refused then, and takes no tool's slot.
          auto owner = Owner::Unknown;
          bool room = counted_ < limits.max_connections;
          if (!room) {
            owner = owner_of(peer);
            room = owner != Owner::Foreign && make_room();
          }
          if (room) {
            admitted = next_id_++;
            auto& open = open_.try_emplace(*admitted, fd, peer, owner).first->second;
            phase = &open.phase;
            ++counted_;
          }
        }
      }
      if (stopping_ || !accepting_) {
        if (fd >= 0 && !admitted) ::close(fd);
        if (admitted) forget(fd, *admitted);
        break;
      }
      if (fd >= 0) {
        if (!admitted) {
          // Beyond the connections served at once, each of them a tool's:
          // closed on arrival.
          ::close(fd);
        } else {
          const auto id = *admitted;
          auto self = shared_from_this();
          loop::spawn_here([self, fd, id, limits, phase] { self->serve_connection(fd, id, *phase, limits); },
                           [self, fd, id] { self->forget(fd, id); });
        }
        // The connections' tasks go first, the new one among them: in a
        // storm of connections the queue never empties, and refused clients
        // come back at once.
        loop::yield();
        continue;
      }
      if (err == EAGAIN || err == EWOULDBLOCK) {
        // Nothing waiting (or another loop took it): until the next one.
        loop::wait(listener_, POLLIN);
        continue;
      }
      bool back_off = false;
      if (!transient(err, back_off)) {
        log(LogLevel::Warn, "accept failed, the proxy stops: " + std::system_category().message(err));
        end_accepting();
        break;
      }
      log(LogLevel::Warn, "accept failed, retrying: " + std::system_category().message(err));
      if (back_off) {
        loop::sleep_until(loop::Clock::now() + std::chrono::milliseconds(100));
      } else {
        loop::yield();
      }
    }
  }

  // With every slot taken, a connection of this account's gives its slot
  // up to the newcomer, the first of these found, oldest first:
  // - one of another local account (nothing of theirs is a tool of this
  //   account's; whose each is, is asked once, here);
  // - one that has not yet sent a whole request head with the proxy's
  //   token, so that connections which only hold slots never keep a tool
  //   out;
  // - a tool's kept-alive connection between requests, with nothing sent
  //   since its last reply: its client opens another when it needs one.
  // A connection with a request in flight never gives way. None such: false,
  // and the newcomer is refused. mutex_ held.
  bool make_room() {
    const auto evict = [this](auto& open) {
      open.evicted = true;
      --counted_;
      // Its task sees the end at its next read and closes it.
      ::shutdown(open.fd, SHUT_RDWR);
      return true;
    };
    for (auto& [id, open] : open_) {
      if (open.evicted || open.proven) continue;
      if (open.owner == Owner::Unknown) open.owner = owner_of(open.peer);
      if (open.owner == Owner::Foreign) return evict(open);
    }
    for (auto& [id, open] : open_) {
      if (!open.evicted && !open.proven) return evict(open);
    }
    for (auto& [id, open] : open_) {
      if (open.evicted || !open.proven || open.phase.load(std::memory_order_acquire) != kIdle) continue;
      // A next request may have come since.
      char byte;
      if (::recv(open.fd, &byte, 1, MSG_PEEK | MSG_DONTWAIT) > 0) continue;
      auto idle = kIdle;
      if (open.phase.compare_exchange_strong(idle, kGone)) return evict(open);
    }
    return false;
  }
  // The peer's account: this one's, another's, or unknown when the kernel
  // cannot tell (then it is taken for this account's). mutex_ held.
  enum class Owner : std::uint8_t { Unknown, Same, Foreign };
  Owner owner_of(const sockaddr_in& peer) {
    const auto uid = owners_.owner(peer, local_);
    if (!uid) return Owner::Same;
    return *uid == user_ ? Owner::Same : Owner::Foreign;
  }

  // The connection has sent a whole head with the proxy's token: it keeps
  // its slot for the rest of its life.
  void prove(std::uint64_t id) {
    std::lock_guard lock(mutex_);
    if (const auto it = open_.find(id); it != open_.end()) it->second.proven = true;
  }

  void serve_connection(int fd, std::uint64_t id, std::atomic<std::uint8_t>& phase, const Limits& limits) {
    // The connection's whole life is limited: when it is up the socket is
    // cut whatever the connection is doing. The watch is gone before the
    // descriptor is closed, so a reused descriptor is never cut.
    Watchdog::Watch life;
    life.deadline = Watchdog::Clock::now() + limits.connection_life;
    life.fire = [fd] { ::shutdown(fd, SHUT_RDWR); };
    Watchdog::instance().add(&life);
    {
      // Off the loop before the descriptor is closed.
      ClientStream stream(fd, limits.client_write);
      serve(stream, id, phase);
    }
    Watchdog::instance().remove(&life);
    forget(fd, id);
  }

  // The connection has ended: closed, and no longer counted.
  void forget(int fd, std::uint64_t id) {
    std::lock_guard lock(mutex_);
    if (const auto it = open_.find(id); it != open_.end()) {
      if (!it->second.evicted) --counted_;
      open_.erase(it);
    }
    ::close(fd);
    idle_.notify_all();
  }

  // The loop ends: no thread accepts any more and the connections are cut.
  // The listener is shut down, which wakes the threads waiting in accept(2)
  // and stops listening on the port, so that a new server can take it (the
  // descriptor is closed by stop(), when no thread can use it any more).
  void end_accepting() {
    accepting_ = false;
    std::lock_guard lock(mutex_);
    ::shutdown(listener_, SHUT_RDWR);
    for (auto& [id, open] : open_) ::shutdown(open.fd, SHUT_RDWR);
    idle_.notify_all();
  }

  // `phase` tells the accepting loops whether the connection waits for its
  // next request (kIdle) or has one in hand (kBusy); set kGone by one of
  // them, the connection ends.
  void serve(ClientStream& socket, std::uint64_t id, std::atomic<std::uint8_t>& phase) {
    const auto limits = current()->limits;
    // Replies go out in pieces (head, chunks): none may wait for an ACK.
    const int on = 1;
    ::setsockopt(socket.native_handle(), IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
    // Room for a whole head, and what follows it, in one read: on the
    // task's own stack, so that no connection allocates one, and only the
    // pages reads have written are memory.
    std::array<char, kReadBytes> storage;
    beast::flat_static_buffer_base buffer(storage.data(), storage.size());
    std::string out;
    std::string pending;
    bool proven = false;
    bool cut = false;
    // The connection's request head, one request after the other, with
    // room for the fields most heads have.
    RequestHead head;
    head.headers = Headers([] {
      std::vector<Headers::Entry> fields;
      fields.reserve(16);
      return fields;
    }());
    // The connection's last head and body, when its body was large enough
    // for its next one to be read ahead (first_read).
    std::size_t last_head = 0;
    std::size_t last_body = 0;
    for (bool first = true;; first = false) {
      Ahead ahead;
      HeadParser parser(head);
      parser.header_limit(static_cast<std::uint32_t>(limits.header_bytes));
      // read_body applies the limit, after the checks.
      parser.body_limit(std::numeric_limits<std::uint64_t>::max());
      boost::system::error_code ec;
      // No connection holds its slot without a request on the way: a kept
      // one ends when the next does not begin in time, and a head must be
      // whole in time from its start.
      std::optional<ClientStream::Clock::time_point> head_by;
      if (first) head_by = ClientStream::Clock::now() + limits.head_read;
      if (buffer.size() == 0) {
        // A head and what follows it in one read, up to kFirstRead: the
        // rest of a larger body goes straight into its own storage rather
        // than through this buffer.
        socket.read_deadline(head_by ? *head_by : ClientStream::Clock::now() + limits.keep_alive_idle);
        // Between two requests the connection may give its slot up to a
        // newcomer; once the next one has begun, it keeps it.
        if (!first) phase.store(kIdle, std::memory_order_release);
        first_read(socket, buffer, last_head, last_body, ahead, ec);
        auto idle = kIdle;
        if (!first && !phase.compare_exchange_strong(idle, kBusy)) break;
        if (ec) break;
      }
      socket.read_deadline(head_by ? *head_by : ClientStream::Clock::now() + limits.head_read);
      const std::size_t held = buffer.size();
      const auto reads = socket.reads();
      bhttp::read_header(socket, buffer, parser, ec);
      socket.read_deadline(std::nullopt);
      if (ec) break;
      // The head's length, when it came whole with what was held.
      const bool whole = socket.reads() == reads;
      const std::size_t head_length = whole ? held - buffer.size() : 0;
      // The bytes read ahead are this request's body, or they go back to
      // the buffer: a body of no known length, or bytes beyond it.
      const auto length = parser.content_length();
      if (ahead.bytes > 0 && (!length || parser.chunked() || ahead.bytes > *length || buffer.size() != 0)) {
        ahead.put_back(buffer);
      }
      // Read ahead next time: a head read whole from what was held, and a
      // body of known length worth the trouble.
      const bool again = whole && length && !parser.chunked() && *length >= kAheadBody && *length <= kAheadMost;
      last_head = again ? head_length : 0;
      last_body = again ? static_cast<std::size_t>(*length) : 0;
      if (!proven && authenticated(head.headers, current()->token)) {
        proven = true;
        prove(id);
      }
      const bool keep_alive = parser.keep_alive();
      SocketConnection connection(socket, buffer, parser, ahead, limits.body_read, pending);
      auto reply = handle(base_, head, connection);
      if (!reply) {
        cut = connection.gone();
        if (cut || !keep_alive) break;
        continue;
      }
      const bool reuse = keep_alive && connection.reusable();
      if (!send_whole(socket, *reply, reuse, out)) {
        cut = true;
        break;
      }
      if (!reuse) break;
    }
    // A client that is gone or takes nothing more is not waited for.
    if (!cut) linger_close(socket, limits.drain);
  }

  static constexpr std::size_t kReadBytes = 64u << 10;
  static constexpr std::size_t kFirstRead = 32u << 10;
  // The bodies whose connection's next is read ahead for. Beyond the upper
  // bound the bench found the bodies' storage taken fresh more often (their
  // pages faulted in), which cost more than the copy saved.
  static constexpr std::size_t kAheadBody = 4u << 10;
  static constexpr std::size_t kAheadMost = 64u << 10;

  // A request's first read: a head and what follows it, up to kFirstRead.
  // When the connection's last request had a head of `head_bytes` and a
  // body of `body_bytes` (kAheadBody to kAheadMost), that many bytes go to
  // `buffer` and the rest straight into a body's storage (`ahead`), in one
  // call: a client that sends heads of one length has its bodies land where
  // they are kept, without a copy. When the head does not end there, the
  // bytes go to `buffer` as one read would have left them.
  static void first_read(ClientStream& socket, beast::flat_static_buffer_base& buffer, std::size_t head_bytes,
                         std::size_t body_bytes, Ahead& ahead, boost::system::error_code& ec) {
    const std::size_t first = std::min(buffer.max_size(), kFirstRead);
    if (head_bytes == 0 || head_bytes >= first) {
      buffer.commit(socket.read_some(buffer.prepare(first), ec));
      return;
    }
    const std::size_t room = std::min(body_bytes, first - head_bytes);
    std::size_t got = 0;
    for (;;) {
      ahead.storage = spare_bodies.take(body_bytes);
      // Room for the whole body as the last one was, so that it need not move.
      if (ahead.storage.capacity() < body_bytes) ahead.storage.reserve(body_bytes);
      if (ahead.storage.size() < room) ahead.storage.resize(room);
      const std::array<net::mutable_buffer, 2> into{buffer.prepare(head_bytes),
                                                    net::buffer(ahead.storage.data(), room)};
      got = socket.read_ready(into, ec);
      if (ec != net::error::would_block) break;
      // No body's storage is held while the client has sent nothing.
      ahead.give_back();
      if (!socket.wait_readable(ec)) return;
    }
    if (ec) return;
    const std::size_t head = std::min(got, head_bytes);
    buffer.commit(head);
    ahead.bytes = got - head;
    if (ahead.bytes == 0) {
      ahead.give_back();
      return;
    }
    // The head ends where the buffer does, and nowhere before.
    const std::string_view held(static_cast<const char*>(buffer.data().data()), buffer.size());
    if (held.find("\r\n\r\n") != held.size() - 4) ahead.put_back(buffer);
  }

  // A reply built whole, head and body in one write. The head is written
  // here rather than by Beast's serializer: a status line, the reply's own
  // fields, its length and, when the connection ends, "Connection: close".
  static bool send_whole(ClientStream& socket, const Reply& reply, bool keep_alive, std::string& out) {
    out.clear();
    append_status_line(out, reply.status);
    for (const auto& [name, value] : reply.headers.entries()) {
      out.append(name).append(": ").append(value).append("\r\n");
    }
    if (!keep_alive) out.append("Connection: close\r\n");
    out.append("Content-Length: ");
    append_number(out, reply.body.size(), 10);
    out.append("\r\n\r\n");
    boost::system::error_code ec;
    const std::array<net::const_buffer, 2> pieces{net::buffer(out), net::buffer(reply.body)};
    net::write(socket, pieces, ec);
    return !ec;
  }

  // Stops sending, then reads what the client still sends (an upload
  // refused half way) so that it sees the reply rather than a reset; for
  // `drain` at most, and a client that neither sends nor closes is not
  // waited for beyond it.
  static void linger_close(ClientStream& socket, std::chrono::milliseconds drain) {
    boost::system::error_code ec;
    socket.read_deadline(ClientStream::Clock::now() + drain);
    ::shutdown(socket.native_handle(), SHUT_WR);
    std::array<char, 65536> sink;
    std::size_t drained = 0;
    while (!ec && drained < (64u << 20)) drained += socket.read_some(net::buffer(sink), ec);
  }

  // Set once, before any thread starts.
  std::shared_ptr<const Runtime> base() const { return base_; }
  std::shared_ptr<const Runtime> current() const {
    auto b = base();
    return b->current(b);
  }
  void install(std::shared_ptr<const Runtime> next) { base()->install_successor(std::move(next)); }

  void stop() {
    if (stopping_.exchange(true)) return;
    accepting_ = false;
    std::unique_lock lock(mutex_);
    ::shutdown(listener_, SHUT_RDWR);
    for (auto& [id, open] : open_) ::shutdown(open.fd, SHUT_RDWR);
    idle_.notify_all();
    idle_.wait(lock, [&] { return open_.empty(); });
    const auto started = base_;
    lock.unlock();
    // Every connection's task has ended or is ending: the loops end.
    if (loops_) loops_->stop();
    lock.lock();
    if (listener_ >= 0) ::close(listener_);
    listener_ = -1;
    lock.unlock();
    // Every request has ended: their usage rows go to the database now.
    const auto now = started->current(started);
    if (now->usage_writer) now->usage_writer->flush();
    if (started->usage_writer && started->usage_writer != now->usage_writer) started->usage_writer->flush();
  }

  std::uint16_t port_ = 0;
  std::atomic<bool> accepting_{true};

 private:
  const std::shared_ptr<const Runtime> base_;
  Options options_;
  int listener_ = -1;
  sockaddr_in local_{};
  const uid_t user_;
  std::atomic<bool> stopping_{false};
  // Guards what follows.
  mutable std::mutex mutex_;
  std::condition_variable idle_;
  // The connections being served, oldest first; `counted_` of them hold a
  // slot (the others were evicted and are ending).
  static constexpr std::uint8_t kBusy = 0, kIdle = 1, kGone = 2;
  struct Open {
    Open(int f, const sockaddr_in& p, Owner o) : fd(f), peer(p), owner(o) {}
    int fd = -1;
    sockaddr_in peer{};
    Owner owner = Owner::Unknown;
    bool proven = false;
    bool evicted = false;
    std::atomic<std::uint8_t> phase{kBusy};
  };
  std::map<std::uint64_t, Open> open_;
  std::size_t counted_ = 0;
  std::uint64_t next_id_ = 0;
  PeerOwners owners_;
  std::unique_ptr<loop::Loops> loops_;
};

Result<std::unique_ptr<Server>> Server::start(std::shared_ptr<const Runtime> runtime,
                                              std::uint16_t port, Options options) {
  auto impl = std::make_shared<Impl>(std::move(runtime), std::move(options));
  if (auto bound = impl->bind(port); !bound) return bound.error();
  if (auto ran = impl->run(impl->loop_count()); !ran) return ran.error();
  return std::unique_ptr<Server>(new Server(std::move(impl)));
}

Server::~Server() { stop(); }
std::uint16_t Server::port() const { return impl_->port_; }
bool Server::accepting() const { return impl_->accepting_; }
void Server::install(std::shared_ptr<const Runtime> next) { impl_->install(std::move(next)); }
std::shared_ptr<const Runtime> Server::current() const { return impl_->current(); }
std::shared_ptr<const Runtime> Server::started() const { return impl_->base(); }
void Server::stop() { impl_->stop(); }

}  // namespace kovra_app::local_proxy
