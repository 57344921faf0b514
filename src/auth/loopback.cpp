/*
 * Receives the redirect of a browser sign-in on a local port and answers it with a page. The calls
 * go in order: bind(), redirect_uri() for the address to give out, wait(), then respond(). wait()
 * polls the listening socket, a wake-up pipe and the open connections on the calling thread, and
 * passes what arrives to examine(). The connection of the callback that is taken moves to client_,
 * where respond() finds it. A listener serves one wait: however it ends, the listening socket is
 * closed.
 */
#include "auth/loopback.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <optional>
#include <string_view>
#include <vector>

#include "core/store/secret.h"
#include "core/text.h"
#include "core/net/url.h"

namespace kovra_auth::loopback {

using kovra_core::ErrorCode;
using kovra_core::KovraError;
using kovra_core::Result;

namespace {

// A request head larger than this is not a browser's callback.
constexpr std::size_t kMaxHeadBytes = 16 * 1024;
// Connections held at once (the browser may open a spare one). A newcomer
// beyond this replaces the connection that has been silent longest; one
// that has sent part of a request goes only when none is silent.
constexpr std::size_t kMaxConnections = 8;
// The system keeps a connection that has sent nothing out of accept() for
// about this long, so a crowd of silent ones does not take the places of the
// browser, whose connection arrives with its request.
constexpr int kDeferAcceptSeconds = 2;
// Connections the system may hold for us meanwhile.
constexpr int kBacklog = 512;

using kovra_core::text::ascii_lower;

// Optional white space of a header line.
std::string_view trim(std::string_view s) { return kovra_core::text::trim_ascii(s, " \t"); }

// Resets the caller's variable, so closing a second time does nothing.
void close_fd(int& fd) {
  if (fd >= 0) ::close(fd);
  fd = -1;
}

// Gives up silently on any error but an interruption; on a non-blocking socket that includes a
// full send buffer. MSG_NOSIGNAL keeps a peer that has gone away from raising SIGPIPE, which would
// end the process by default.
void send_all(int fd, std::string_view data) {
  while (!data.empty()) {
    const ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    data.remove_prefix(static_cast<std::size_t>(n));
  }
}

std::string reply(int status, std::string_view reason, std::string_view body) {
  std::string out = "HTTP/1.1 " + std::to_string(status) + " " + std::string(reason) + "\r\n";
  out += "Content-Type: text/html; charset=utf-8\r\n";
  // Counts bytes, not characters, as it must for the UTF-8 text of the Chinese page.
  out += "Content-Length: " + std::to_string(body.size()) + "\r\n";
  out += "Cache-Control: no-store\r\n";
  // The address bar still holds the code: keep it out of any later request.
  out += "Referrer-Policy: no-referrer\r\n";
  out += "X-Content-Type-Options: nosniff\r\n";
  // callback_page() carries its style inline, so that is the one thing allowed; scripts and
  // outside resources are not.
  out += "Content-Security-Policy: default-src 'none'; style-src 'unsafe-inline'\r\n";
  out += "Connection: close\r\n\r\n";
  out += body;
  return out;
}

// The plus signs are replaced before percent-decoding, so an encoded one survives: "a+b%2Bc"
// becomes "a b+c".
std::string form_decode(std::string_view text) {
  std::string plus(text);
  for (char& c : plus) {
    if (c == '+') c = ' ';
  }
  return kovra_core::url::percent_decode(plus);
}

// Splits before decoding, so an encoded "&" or "=" stays inside its value.
// "code=1&code=2&x=a=b&flag" gives code "1", x "a=b" and an empty flag.
std::map<std::string, std::string> parse_query(std::string_view query) {
  std::map<std::string, std::string> out;
  while (!query.empty()) {
    const std::size_t amp = query.find('&');
    const std::string_view pair = query.substr(0, amp);
    query = amp == std::string_view::npos ? std::string_view() : query.substr(amp + 1);
    if (pair.empty()) continue;
    const std::size_t eq = pair.find('=');
    std::string name = form_decode(pair.substr(0, eq));
    std::string value =
        eq == std::string_view::npos ? std::string() : form_decode(pair.substr(eq + 1));
    // emplace() does nothing when the name is already there, which is what keeps the first value.
    out.emplace(std::move(name), std::move(value));
  }
  return out;
}

// Does not close its descriptor on destruction: whoever removes an entry closes it first, and
// wipes the buffer, which may hold the sign-in code.
struct Connection {
  int fd = -1;
  std::string buffer;
  // The time of acceptance; later reads do not change it.
  std::chrono::steady_clock::time_point since;
};

// The connection a newcomer replaces: the one silent longest, else the oldest.
std::size_t eviction_victim(const std::vector<Connection>& connections) {
  // The size of the list stands for "none found". The list must not be empty, since the fallback
  // is index 0, the oldest entry because newcomers are appended.
  std::size_t victim = connections.size();
  for (std::size_t i = 0; i < connections.size(); ++i) {
    if (!connections[i].buffer.empty()) continue;
    if (victim == connections.size() || connections[i].since < connections[victim].since) victim = i;
  }
  return victim == connections.size() ? 0 : victim;
}

// NeedMore keeps the connection open, Callback means the output was filled in, and Drop means any
// answer has been sent and the connection can go.
enum class Verdict { NeedMore, Callback, Drop };

// Looks at what a connection has sent so far; answers anything that is not
// the callback and marks the connection for closing.
Verdict examine(Connection& c, Callback& out) {
  // Runs over the whole buffer after each read, so a blank line split between two reads is still
  // found.
  const std::size_t end = c.buffer.find("\r\n\r\n");
  if (end == std::string::npos) {
    // Checked only while the head is incomplete. As reads bring at most 4096 bytes, the buffer can
    // reach 20480 bytes before this refuses it.
    if (c.buffer.size() > kMaxHeadBytes) {
      send_all(c.fd, reply(431, "Request Header Fields Too Large", ""));
      return Verdict::Drop;
    }
    return Verdict::NeedMore;
  }
  // A view into the connection's buffer, valid only while that does not change; what goes into
  // `out` is copied. The closing blank line is left out, so the last line has no line break after
  // it.
  const std::string_view head(c.buffer.data(), end);
  const std::size_t line_end = head.find("\r\n");
  const std::string_view request_line = head.substr(0, line_end);
  // In "GET /oauth/callback?code=1 HTTP/1.1" the spaces are at 3 and 26, so the target is the 22
  // characters from 4 on.
  const std::size_t sp1 = request_line.find(' ');
  const std::size_t sp2 = sp1 == std::string_view::npos ? sp1 : request_line.find(' ', sp1 + 1);
  if (sp2 == std::string_view::npos) {
    send_all(c.fd, reply(400, "Bad Request", ""));
    return Verdict::Drop;
  }
  const std::string_view method = request_line.substr(0, sp1);
  const std::string_view target = request_line.substr(sp1 + 1, sp2 - sp1 - 1);
  const std::size_t q = target.find('?');
  const std::string_view path = target.substr(0, q);
  // The path is compared as sent, without decoding, and before the method: a POST elsewhere gets
  // 404, a POST to the callback path 405.
  if (path != kCallbackPath) {
    send_all(c.fd, reply(404, "Not Found", ""));
    return Verdict::Drop;
  }
  if (method != "GET") {
    send_all(c.fd, reply(405, "Method Not Allowed", ""));
    return Verdict::Drop;
  }
  out.params = parse_query(q == std::string_view::npos ? std::string_view() : target.substr(q + 1));
  std::string_view rest =
      line_end == std::string_view::npos ? std::string_view() : head.substr(line_end + 2);
  // Looks for the first Accept-Language line and ignores the rest. Without one, `chinese` stays
  // false.
  while (!rest.empty()) {
    const std::size_t e = rest.find("\r\n");
    const std::string_view line = rest.substr(0, e);
    rest = e == std::string_view::npos ? std::string_view() : rest.substr(e + 2);
    const std::size_t colon = line.find(':');
    if (colon == std::string_view::npos) continue;
    if (ascii_lower(trim(line.substr(0, colon))) == "accept-language") {
      out.chinese = prefers_chinese(trim(line.substr(colon + 1)));
      break;
    }
  }
  return Verdict::Callback;
}

}  // namespace

// Keeps the language with the highest weight seen so far. "en;q=0.8, zh-CN;q=0.9" gives true; "en,
// zh" gives false, as both weigh 1 and the earlier one stays.
bool prefers_chinese(std::string_view accept_language) {
  std::string best;
  double best_q = -1;
  while (!accept_language.empty()) {
    const std::size_t comma = accept_language.find(',');
    std::string_view item = trim(accept_language.substr(0, comma));
    accept_language =
        comma == std::string_view::npos ? std::string_view() : accept_language.substr(comma + 1);
    double q = 1.0;
    const std::size_t semi = item.find(';');
    if (semi != std::string_view::npos) {
      std::string_view params = item.substr(semi + 1);
      item = trim(item.substr(0, semi));
      params = trim(params);
      // The weight is read only when it comes first among the parameters; otherwise it stays 1.
      if (params.size() > 2 && (params[0] == 'q' || params[0] == 'Q') && params[1] == '=') {
        const std::string value(trim(params.substr(2)));
        char* end = nullptr;
        q = std::strtod(value.c_str(), &end);
        // A weight that is no number or lies outside 0 to 1 becomes 0, which drops the language on
        // the next check.
        if (end == value.c_str() || q < 0 || q > 1) q = 0;
      }
    }
    if (item.empty() || q <= 0) continue;
    if (q > best_q) {
      best_q = q;
      best = ascii_lower(item);
    }
  }
  // The hyphen is part of the prefix so that a longer code merely beginning with "zh" does not
  // match.
  return best == "zh" || best.starts_with("zh-");
}

// Built from fixed text only. Nothing from the request goes into the page, so nothing needs
// escaping; a value added later would.
std::string callback_page(bool ok, bool chinese) {
  const char* lang = chinese ? "zh-CN" : "en";
  const char* title;
  const char* text;
  if (ok) {
    title = chinese ? "登录已完成" : "Sign-in complete";
    text = chinese ? "登录信息已交给 Kovra Desktop，可以关闭此页面并返回应用。"
                   : "Kovra Desktop has received your sign-in. You can close this page and "
                     "return to the application.";
  } else {
    title = chinese ? "登录未完成" : "Sign-in failed";
    text = chinese ? "登录未能完成，请关闭此页面，回到 Kovra Desktop 重新登录。"
                   : "The sign-in could not be completed. Close this page and sign in again "
                     "from Kovra Desktop.";
  }
  std::string page = "<!DOCTYPE html><html lang=\"";
  page += lang;
  page += "\"><head><meta charset=\"utf-8\"><title>";
  page += title;
  page +=
      "</title><style>body{font-family:sans-serif;margin:4em auto;max-width:32em;"
      "text-align:center;color:#222}</style></head><body><h1>";
  page += title;
  page += "</h1><p>";
  page += text;
  page += "</p></body></html>";
  return page;
}

Result<Listener> Listener::bind() {
  // Non-blocking, so that the accept loop in wait() ends when no connection is left instead of
  // hanging.
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) return KovraError::last_os_error();
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = 0;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  const int defer = kDeferAcceptSeconds;
  // Best effort: without it, silent connections are only evicted.
  ::setsockopt(fd, IPPROTO_TCP, TCP_DEFER_ACCEPT, &defer, sizeof defer);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      ::listen(fd, kBacklog) != 0) {
    // The error is taken before close(), which may overwrite errno.
    KovraError e = KovraError::last_os_error();
    ::close(fd);
    return e;
  }
  // Port 0 asked the system to choose; this reads back the port it chose.
  socklen_t len = sizeof addr;
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    KovraError e = KovraError::last_os_error();
    ::close(fd);
    return e;
  }
  return Listener(fd, ntohs(addr.sin_port));
}

// Both descriptors of the source become -1, so its destructor does not close what this object now
// owns.
Listener::Listener(Listener&& other) noexcept
    : fd_(other.fd_), client_(other.client_), port_(other.port_), refused_(other.refused_) {
  other.fd_ = -1;
  other.client_ = -1;
}

Listener& Listener::operator=(Listener&& other) noexcept {
  // Without this test, assigning a listener to itself would close its own sockets.
  if (this != &other) {
    close();
    fd_ = other.fd_;
    client_ = other.client_;
    port_ = other.port_;
    refused_ = other.refused_;
    other.fd_ = -1;
    other.client_ = -1;
  }
  return *this;
}

Listener::~Listener() {
  close();
}

// Uses the address the socket is bound to, not a host name that might resolve elsewhere. The port
// number outlasts close(), so this still works afterwards.
std::string Listener::redirect_uri() const {
  return "http://127.0.0.1:" + std::to_string(port_) + std::string(kCallbackPath);
}

void Listener::close() {
  close_fd(fd_);
  close_fd(client_);
}

Result<Callback> Listener::wait(std::chrono::milliseconds timeout,
                                const kovra_core::runtime::CancelToken* cancel,
                                const std::function<bool(const Callback&)>& accept) {
  if (fd_ < 0) return KovraError(ErrorCode::Internal, "the sign-in listener is closed");
  // A cancellation from another thread wakes the poll through this pipe.
  int wake[2];
  // Non-blocking, so the cancelling thread cannot get stuck in its write. The byte is not read
  // back, because the loop ends once it sees the cancellation.
  if (::pipe2(wake, O_CLOEXEC | O_NONBLOCK) != 0) {
    KovraError e = KovraError::last_os_error();
    close();
    return e;
  }
  kovra_core::runtime::Registration registration;
  if (cancel != nullptr) {
    const int write_end = wake[1];
    registration = cancel->on_cancel([write_end] {
      const char byte = 1;
      [[maybe_unused]] const ssize_t n = ::write(write_end, &byte, 1);
    });
  }
  std::vector<Connection> connections;
  // Each exit from here on goes through this function. `keep` is the descriptor to leave open for
  // respond(), or -1 to close them all; the buffers are wiped either way.
  auto finish = [&](Result<Callback> result, int keep) -> Result<Callback> {
    // Dropped before the pipe is closed: in the other order, a cancellation in between could write
    // to a descriptor already closed or reused.
    registration = kovra_core::runtime::Registration();
    ::close(wake[0]);
    ::close(wake[1]);
    for (Connection& c : connections) {
      kovra_core::wipe(c.buffer);
      if (c.fd != keep) ::close(c.fd);
    }
    close_fd(fd_);
    client_ = keep;
    return result;
  };
  // A fixed point on the steady clock, so neither clock changes nor refused callbacks extend the
  // wait.
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    // Tested before the time left, so a cancellation wins over a timeout. It also catches one that
    // came before the wait began.
    if (cancel != nullptr && cancel->is_cancelled()) {
      return finish(KovraError(ErrorCode::SessionExpired, "login was cancelled or replaced"), -1);
    }
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) {
      return finish(
          KovraError(ErrorCode::TokenExchangeFailed, "login timed out waiting for the browser"),
          -1);
    }
    // Rebuilt each round because connections come and go. Entry 0 is the listening socket, 1 the
    // pipe, and connection k is at k + 2.
    std::vector<pollfd> fds;
    fds.push_back({fd_, POLLIN, 0});
    fds.push_back({wake[0], POLLIN, 0});
    for (const Connection& c : connections) fds.push_back({c.fd, POLLIN, 0});
    // The cap keeps the cast to int in range. A longer wait just takes more rounds: five minutes
    // are at least five polls.
    const int wait_ms = static_cast<int>(std::min<long long>(left.count(), 60'000));
    const int ready = ::poll(fds.data(), fds.size(), wait_ms);
    if (ready < 0) {
      if (errno == EINTR) continue;
      return finish(KovraError::last_os_error(), -1);
    }
    // Reads what connection `i` has sent; a callback this sign-in takes ends
    // the wait (nullopt: go on). A connection that is done is removed.
    auto serve = [&](std::size_t i) -> std::optional<Result<Callback>> {
      Connection& c = connections[i];
      char buf[4096];
      const ssize_t n = ::recv(c.fd, buf, sizeof buf, 0);
      // Stays Drop when the peer has closed (0 bytes read) or the read failed for good.
      Verdict verdict = Verdict::Drop;
      Callback callback;
      if (n > 0) {
        c.buffer.append(buf, static_cast<std::size_t>(n));
        verdict = examine(c, callback);
      } else if (n < 0 && (errno == EAGAIN || errno == EINTR)) {
        verdict = Verdict::NeedMore;
      }
      if (verdict == Verdict::Callback) {
        // finish() closes the other connections and keeps this one. An empty `accept` takes the
        // first callback that arrives.
        if (!accept || accept(callback)) return finish(std::move(callback), c.fd);
        // Not this sign-in's callback: the page is small enough for the
        // socket's buffer, so the send does not wait on the sender.
        ++refused_;
        send_all(c.fd, reply(400, "Bad Request", callback_page(false, callback.chinese)));
        ::shutdown(c.fd, SHUT_WR);
        verdict = Verdict::Drop;
      }
      if (verdict == Verdict::Drop) {
        kovra_core::wipe(c.buffer);
        ::close(c.fd);
        // Erasing shifts the later entries down and ends the use of `c`, so this comes last and
        // callers must not rely on higher indices afterwards.
        connections.erase(connections.begin() + static_cast<std::ptrdiff_t>(i));
      }
      return std::nullopt;
    };
    // Connections first: a request that has arrived is answered before new
    // connections are taken.
    for (std::size_t i = fds.size(); i-- > 2;) {
      // Hang-ups and errors count too; the read in serve() then finds out which it is.
      if (fds[i].revents == 0) continue;
      if (auto done = serve(i - 2)) return std::move(*done);
    }
    if (fds[0].revents & POLLIN) {
      for (;;) {
        const int client = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
        // Usually means that the queue is empty; any other failure also just ends this round.
        if (client < 0) break;
        if (connections.size() >= kMaxConnections) {
          const std::size_t victim = eviction_victim(connections);
          kovra_core::wipe(connections[victim].buffer);
          ::close(connections[victim].fd);
          connections.erase(connections.begin() + static_cast<std::ptrdiff_t>(victim));
        }
        connections.push_back(Connection{client, {}, std::chrono::steady_clock::now()});
        // What came with the connection is read now, before a newer
        // connection can take its place.
        if (auto done = serve(connections.size() - 1)) return std::move(*done);
      }
    }
  }
}

// Without a kept connection, as after a failed wait or an earlier call, this only closes.
void Listener::respond(bool ok, bool chinese) {
  if (client_ >= 0) {
    // Blocking again for the short write of the page.
    const int flags = ::fcntl(client_, F_GETFL);
    if (flags >= 0) ::fcntl(client_, F_SETFL, flags & ~O_NONBLOCK);
    // Limits each blocking send to five seconds, so a browser that stops reading cannot hold up
    // the caller for good.
    timeval tv{5, 0};
    ::setsockopt(client_, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
    send_all(client_, reply(ok ? 200 : 400, ok ? "OK" : "Bad Request", callback_page(ok, chinese)));
    ::shutdown(client_, SHUT_WR);
  }
  close();
}

}  // namespace kovra_auth::loopback
