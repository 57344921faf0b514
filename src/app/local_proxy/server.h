// The loopback listener of the local proxy: HTTP/1.1 on 127.0.0.1 only, each
// connection served by a task on one of a few loop threads (at most
// Limits::max_connections; one more is closed on arrival), each request
// handed to handle(). A newer runtime is installed without closing the
// listener or any connection.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <system_error>

#include "app/local_proxy/proxy.h"

namespace kovra_app::local_proxy {

struct ServerOptions {
  // Seam for tests: asked before each accept; an error is handled as if
  // accept(2) had failed with it.
  std::function<std::error_code()> accept_fault;
  // The loop threads serving the connections. Two serve a desktop's tools
  // with room to spare, and each shares its wake-ups among many
  // connections: a loop that finds several sockets ready serves them all.
  std::size_t loops = 2;
};

class Server {
 public:
  using Options = ServerOptions;

  // Binds 127.0.0.1:`port` (0: any free port) and starts accepting.
  static Result<std::unique_ptr<Server>> start(std::shared_ptr<const Runtime> runtime,
                                               std::uint16_t port, Options options = {});
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  std::uint16_t port() const;
  // False once the accept loop has ended.
  bool accepting() const;
  // The runtime of new requests from now on; open connections stay.
  void install(std::shared_ptr<const Runtime> next);
  std::shared_ptr<const Runtime> current() const;
  // The runtime the server was started with (it holds the successor slot).
  std::shared_ptr<const Runtime> started() const;
  // Stops accepting, cuts every connection and waits for their threads.
  void stop();

  class Impl;

 private:
  explicit Server(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}
  std::shared_ptr<Impl> impl_;
};

}  // namespace kovra_app::local_proxy
