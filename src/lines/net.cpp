#include "lines/net.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <memory>

#include "core/runtime/runtime.h"

namespace kovra_lines::net {

namespace rt = kovra_core::runtime;

std::string Address::text() const {
  char buf[INET6_ADDRSTRLEN] = {};
  if (family() == AF_INET) {
    inet_ntop(AF_INET, &reinterpret_cast<const sockaddr_in&>(storage).sin_addr, buf, sizeof buf);
  } else if (family() == AF_INET6) {
    inet_ntop(AF_INET6, &reinterpret_cast<const sockaddr_in6&>(storage).sin6_addr, buf, sizeof buf);
  }
  return buf;
}

bool Address::operator==(const Address& other) const {
  return length == other.length && std::memcmp(&storage, &other.storage, length) == 0;
}

Resolved resolve(const std::string& host, std::uint16_t port, Instant deadline) {
  auto task = rt::run_blocking([host, port]() {
    Resolved out;
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* list = nullptr;
    const std::string service = std::to_string(port);
    const int rc = getaddrinfo(host.c_str(), service.c_str(), &hints, &list);
    if (rc != 0) {
      out.error = rc == EAI_SYSTEM ? std::strerror(errno) : gai_strerror(rc);
      return out;
    }
    for (addrinfo* a = list; a != nullptr; a = a->ai_next) {
      if (a->ai_family != AF_INET && a->ai_family != AF_INET6) continue;
      Address addr;
      std::memcpy(&addr.storage, a->ai_addr, a->ai_addrlen);
      addr.length = a->ai_addrlen;
      out.addresses.push_back(addr);
    }
    freeaddrinfo(list);
    out.outcome = Outcome::Ok;
    return out;
  });
  if (!task.wait_until(rt::Clock::system(), deadline)) {
    return Resolved{Outcome::TimedOut, {}, {}};
  }
  return task.join();
}

Connected connect_any(const std::vector<Address>& addresses, Instant deadline) {
  Connected out;
  out.error = "no address";
  for (const Address& a : addresses) {
    const int fd = ::socket(a.family(), SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0) {
      out.error = std::strerror(errno);
      continue;
    }
    int rc = ::connect(fd, reinterpret_cast<const sockaddr*>(&a.storage), a.length);
    if (rc != 0 && errno != EINPROGRESS) {
      out.error = std::strerror(errno);
      ::close(fd);
      continue;
    }
    if (rc != 0) {
      for (;;) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) {
          ::close(fd);
          return Connected{Outcome::TimedOut, {}};
        }
        pollfd p{fd, POLLOUT, 0};
        const int n = ::poll(&p, 1, static_cast<int>(std::min<long long>(left.count() + 1, 60'000)));
        if (n < 0 && errno == EINTR) continue;
        if (n == 0) continue;
        break;
      }
      int err = 0;
      socklen_t len = sizeof err;
      ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len);
      if (err != 0) {
        out.error = std::strerror(err);
        ::close(fd);
        continue;
      }
    }
    ::close(fd);
    return Connected{Outcome::Ok, {}};
  }
  return out;
}

}  // namespace kovra_lines::net
