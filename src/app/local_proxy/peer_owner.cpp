#include "app/local_proxy/peer_owner.h"

#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/sock_diag.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>

namespace kovra_app::local_proxy {

PeerOwners::~PeerOwners() {
  if (fd_ >= 0) ::close(fd_);
}

std::optional<uid_t> PeerOwners::owner(const sockaddr_in& peer, const sockaddr_in& local) {
  if (fd_ < 0) {
    fd_ = ::socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, NETLINK_SOCK_DIAG);
    if (fd_ < 0) return std::nullopt;
  }
  // One socket, named by both ends (no dump): the peer's end is the local
  // one of the socket asked for.
  struct {
    nlmsghdr head;
    inet_diag_req_v2 request;
  } ask{};
  ask.head.nlmsg_len = sizeof ask;
  ask.head.nlmsg_type = SOCK_DIAG_BY_FAMILY;
  ask.head.nlmsg_flags = NLM_F_REQUEST;
  ask.head.nlmsg_seq = ++sequence_;
  ask.request.sdiag_family = AF_INET;
  ask.request.sdiag_protocol = IPPROTO_TCP;
  ask.request.idiag_states = ~0u;
  ask.request.id.idiag_sport = peer.sin_port;
  ask.request.id.idiag_dport = local.sin_port;
  ask.request.id.idiag_src[0] = peer.sin_addr.s_addr;
  ask.request.id.idiag_dst[0] = local.sin_addr.s_addr;
  ask.request.id.idiag_cookie[0] = INET_DIAG_NOCOOKIE;
  ask.request.id.idiag_cookie[1] = INET_DIAG_NOCOOKIE;
  sockaddr_nl kernel{};
  kernel.nl_family = AF_NETLINK;
  if (::sendto(fd_, &ask, sizeof ask, 0, reinterpret_cast<const sockaddr*>(&kernel), sizeof kernel) !=
      static_cast<ssize_t>(sizeof ask)) {
    return std::nullopt;
  }
  // The answer is queued before sendto returns; an answer to an earlier
  // question (whose reading failed) is passed over.
  alignas(nlmsghdr) char answer[8192];
  for (;;) {
    const ssize_t got = ::recv(fd_, answer, sizeof answer, MSG_DONTWAIT);
    if (got <= 0) return std::nullopt;
    for (std::size_t at = 0; at + sizeof(nlmsghdr) <= static_cast<std::size_t>(got);) {
      const auto* m = reinterpret_cast<const nlmsghdr*>(answer + at);
      if (m->nlmsg_len < sizeof(nlmsghdr) || m->nlmsg_len > static_cast<std::size_t>(got) - at) break;
      at += NLMSG_ALIGN(m->nlmsg_len);
      if (m->nlmsg_seq != sequence_) continue;
      if (m->nlmsg_type != SOCK_DIAG_BY_FAMILY || m->nlmsg_len < NLMSG_LENGTH(sizeof(inet_diag_msg))) {
        return std::nullopt;
      }
      inet_diag_msg found;
      std::memcpy(&found, NLMSG_DATA(m), sizeof found);
      return static_cast<uid_t>(found.idiag_uid);
    }
  }
}

}  // namespace kovra_app::local_proxy
