// Name resolution and TCP connects bounded by a deadline on the steady
// clock, for the probes that time these steps themselves.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <netinet/in.h>
#include <sys/socket.h>

namespace kovra_lines::net {

using Instant = std::chrono::steady_clock::time_point;

struct Address {
  sockaddr_storage storage{};
  socklen_t length = 0;
  int family() const { return storage.ss_family; }
  // The numeric form, without brackets.
  std::string text() const;
  bool operator==(const Address& other) const;
};

enum class Outcome { Ok, TimedOut, Failed };

struct Resolved {
  Outcome outcome = Outcome::Failed;
  std::vector<Address> addresses;
  std::string error;
};

// getaddrinfo on a blocking thread, waited for until the deadline.
Resolved resolve(const std::string& host, std::uint16_t port, Instant deadline);

struct Connected {
  Outcome outcome = Outcome::Failed;
  std::string error;  // of the last address tried
};

// Tries the addresses in order, stopping at the first that accepts; the
// socket is closed at once.
Connected connect_any(const std::vector<Address>& addresses, Instant deadline);

}  // namespace kovra_lines::net
