// Which local account opened the other end of a loopback connection: the
// owner of the peer's socket, as the kernel's socket diagnostics tell it.
#pragma once

#include <netinet/in.h>
#include <sys/types.h>

#include <cstdint>
#include <optional>

namespace kovra_app::local_proxy {

class PeerOwners {
 public:
  PeerOwners() = default;
  ~PeerOwners();
  PeerOwners(const PeerOwners&) = delete;
  PeerOwners& operator=(const PeerOwners&) = delete;

  // The user id that owns the TCP socket at `peer` connected to `local`
  // (both on this machine); none when the kernel cannot tell (the peer has
  // gone, or socket diagnostics are not there). Never waits: the kernel
  // answers while it is asked. Not for two threads at once.
  std::optional<uid_t> owner(const sockaddr_in& peer, const sockaddr_in& local);

 private:
  int fd_ = -1;
  std::uint32_t sequence_ = 0;
};

}  // namespace kovra_app::local_proxy
