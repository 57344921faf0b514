// How transport failures reach the account API's callers: only a peer that
// cannot be reached (refused, timed out) counts as the network being down;
// a peer that answers with something that is not HTTP is an API error.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <thread>

#include "api/client.h"
#include "api/errors.h"
#include "support/http_server.h"

namespace {

using kovra_api::client::ApiClient;
using kovra_core::ErrorCode;

// Accepts one connection on 127.0.0.1, reads what arrives and answers with
// bytes that are no HTTP reply, then closes.
class GarbagePeer {
 public:
  GarbagePeer() {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    EXPECT_EQ(::listen(fd_, 1), 0);
    socklen_t len = sizeof addr;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
    thread_ = std::thread([this] {
      const int c = ::accept(fd_, nullptr, nullptr);
      if (c < 0) return;
      char buf[4096];
      (void)::recv(c, buf, sizeof buf, 0);
      const char reply[] = "SSH-2.0-not-http\r\n\r\n";
      (void)::send(c, reply, sizeof reply - 1, MSG_NOSIGNAL);
      ::close(c);
    });
  }
  ~GarbagePeer() {
    ::shutdown(fd_, SHUT_RDWR);
    ::close(fd_);
    thread_.join();
  }
  std::uint16_t port() const { return port_; }

 private:
  int fd_ = -1;
  std::uint16_t port_ = 0;
  std::thread thread_;
};

ApiClient client_for(std::uint16_t port) {
  kovra_api::client::ApiClientOptions options;
  options.http.use_system_proxy = false;
  const std::string origin = "http://127.0.0.1:" + std::to_string(port);
  return ApiClient::create(origin, origin, options).value();
}

TEST(NetworkErr, RefusedIsUnreachableAndANonHttpPeerIsAnApiError) {
  auto refused = client_for(kovra_test::closed_port()).quota("tok");
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().code(), ErrorCode::NetworkUnreachable);
  EXPECT_EQ(*refused.error().param("http_failure"), "connect");

  GarbagePeer peer;
  auto garbage = client_for(peer.port()).quota("tok");
  ASSERT_FALSE(garbage.ok());
  EXPECT_EQ(garbage.error().code(), ErrorCode::ApiError) << garbage.error().to_string();
  EXPECT_NE(garbage.error().message(), "");
}

}  // namespace
