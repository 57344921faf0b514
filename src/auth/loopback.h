// The loopback listener of a browser sign-in (RFC 8252 section 7.3): a TCP
// socket on 127.0.0.1 with a port the system picks, which answers the one
// request the browser sends to "/oauth/callback" with a small page, in
// English unless the browser prefers a "zh" language.
//
// Other requests (a favicon, a speculative connection that never sends
// anything) are answered with 404 or dropped and the wait goes on; so is a
// callback the caller does not take as its own (any local process can find
// the port and send one), which is answered with the failure page. The system
// holds a new connection back until it has sent something (for a couple of
// seconds), and when too many are open the one silent longest gives way, so
// silent connections of another program cannot push out the browser's. The
// port is released when the callback has been answered, when the wait fails,
// or when the listener is destroyed, whichever comes first.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <string>

#include "core/error.h"
#include "core/runtime/runtime_clock.h"

namespace kovra_auth::loopback {

inline constexpr std::string_view kCallbackPath = "/oauth/callback";

// The query of the callback request, decoded; a name given twice keeps the
// first value.
struct Callback {
  std::map<std::string, std::string> params;
  bool chinese = false;  // the browser's preferred language is a "zh" one
};

// Whether an Accept-Language value puts a "zh" language first (by weight,
// then by order).
bool prefers_chinese(std::string_view accept_language);

// The page shown to the user: `ok` says that the sign-in goes on in the
// application, otherwise that it failed.
std::string callback_page(bool ok, bool chinese);

class Listener {
 public:
  // Binds 127.0.0.1 on a free port. IO on failure.
  static kovra_core::Result<Listener> bind();

  Listener(Listener&& other) noexcept;
  Listener& operator=(Listener&& other) noexcept;
  Listener(const Listener&) = delete;
  Listener& operator=(const Listener&) = delete;
  ~Listener();

  std::uint16_t port() const { return port_; }
  // "http://127.0.0.1:PORT/oauth/callback".
  std::string redirect_uri() const;
  bool is_open() const { return fd_ >= 0; }

  // Waits for the callback request that `accept` takes (every one when it is
  // empty); one it refuses is answered with status 400 and the failure page,
  // counted in refused(), and the wait goes on. The browser's connection
  // stays open for respond(); the listening socket is closed at once. Fails
  // with TOKEN_EXCHANGE_FAILED "login timed out waiting for the browser"
  // when `timeout` passes, and with SESSION_EXPIRED "login was cancelled or
  // replaced" when `cancel` fires; either failure releases the port.
  kovra_core::Result<Callback> wait(std::chrono::milliseconds timeout,
                                    const kovra_core::runtime::CancelToken* cancel = nullptr,
                                    const std::function<bool(const Callback&)>& accept = {});
  // Callbacks that wait() answered as refused.
  int refused() const { return refused_; }

  // Answers the callback request with the page and closes everything.
  void respond(bool ok, bool chinese);

  // Releases the port and any open connection.
  void close();

 private:
  Listener(int fd, std::uint16_t port) : fd_(fd), port_(port) {}
  int fd_ = -1;
  int client_ = -1;  // the callback's connection until respond()
  std::uint16_t port_ = 0;
  int refused_ = 0;
};

}  // namespace kovra_auth::loopback
