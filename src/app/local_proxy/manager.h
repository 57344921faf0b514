// The proxy's shared state for the process: at most one live listener and
// the runtime it serves. Starting again on the same port swaps the runtime
// without closing the listener or any connection.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "app/local_proxy/config.h"
#include "app/local_proxy/server.h"

namespace kovra_app::local_proxy {

struct Status {
  bool running = false;
  std::optional<std::string> endpoint;
  Config config;
  std::map<std::string, circuit_breaker::CircuitBreakerStats> circuits;
  usage::Summary usage;
  Json to_json() const;
};

class Manager {
 public:
  explicit Manager(Server::Options options = {}) : options_(std::move(options)) {}
  ~Manager() { stop(); }

  // With a runtime: start on its port, or swap it in when live on that port
  // (refused when live on another). Without: stop. `commit` runs while the
  // manager is held, after the port is bound and before the runtime is used;
  // when it fails nothing changes.
  Result<void> commit_mode(std::shared_ptr<const Runtime> runtime,
                           const std::function<Result<void>()>& commit);
  void stop();
  bool running() const;
  // `config_file` is read only when the proxy is not live.
  Result<Status> status(const std::filesystem::path& config_file,
                        const std::filesystem::path& usage_directory) const;

 private:
  mutable std::mutex mutex_;
  Server::Options options_;
  std::unique_ptr<Server> server_;
};

}  // namespace kovra_app::local_proxy
