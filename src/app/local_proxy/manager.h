// The proxy's shared state for the process: at most one live listener and
// the runtime it serves. Starting again on the same port swaps the runtime
// without closing the listener or any connection.
//
// Lock order: the application's configuration lock (start, save and the
// callers' own operations), then the manager's mutex, then a runtime's
// successor lock. Preparation runs before the manager is held.
#pragma once

#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "app/local_proxy/config.h"
#include "app/local_proxy/server.h"
#include "app/state.h"

namespace kovra_app::local_proxy {

inline constexpr std::string_view kAccessTokenEntry = "local-proxy-access-token-v1";

struct Status {
  bool running = false;
  // Not running, and the configured port cannot be bound because another
  // program listens there: tools still routed to the proxy would talk to
  // that program. In the JSON only when true.
  bool port_taken = false;
  std::optional<std::string> endpoint;
  Config config;
  std::map<std::string, circuit_breaker::CircuitBreakerStats> circuits;
  usage::Summary usage;
  // While the usage log cannot be written, once rows were lost or records
  // of it did not read back, or once it was refused: how the live writer
  // keeps its rows, with what the folds of the log made while the proxy was
  // stopped lost. In the JSON ("usage_log") only then.
  std::optional<usage::Writer::Keeping> usage_log;
  Json to_json() const;
};

// The saved local providers and the official accounts as provider records,
// by id; "官方账户与本地服务商标识冲突。" when an id is both.
Result<std::map<std::string, LocalProvider>> route_profiles(
    state::App& app,
    const official_auth::ServiceSettings& settings = official_auth::service_settings());

// The local access token: read from the secure store, made (32 random bytes
// as 64 lowercase hex digits) and stored on first use.
Result<std::string> access_token(const kovra_core::vault::Vault& vault);
// A new token made and stored in place of the old one, which no runtime
// prepared from then on accepts.
Result<std::string> renew_access_token(const kovra_core::vault::Vault& vault);

class Manager {
 public:
  struct Options {
    Server::Options server;
    Limits limits;
    kovra_core::http::ClientOptions http;
    official_auth::CredentialOptions credentials;
    // Checks a platform-bound provider against the platform (its line, key,
    // identity and model rights) before a runtime uses it; its error is the
    // preparation's. The shell sets the saved-provider check; none passes.
    std::function<Result<void>(state::App&, const LocalProvider&)> check_binding;
    // The usage database's folder; local_proxy::directory() when empty.
    std::filesystem::path directory;
    // The configuration file; local_proxy::path() when empty.
    std::filesystem::path config_file;
    // Test seam: runs inside the status's usage worker job before the
    // summary; a throw there is a job that ends without a result.
    std::function<void()> usage_job_fault;
  };

  Manager() : Manager(Options{}) {}
  explicit Manager(Options options) : options_(std::move(options)) {}
  ~Manager() { stop(); }

  // A runtime for `config` with fresh breakers; the manager is not held.
  Result<std::shared_ptr<const Runtime>> prepare(state::App& app, const Config& config) const;
  // No routes: stop. Otherwise prepare and install (commit_mode).
  Result<void> activate(state::App& app, const Config& config);
  // Under the configuration lock: activate the stored configuration.
  Result<void> start(state::App& app);
  // Under the configuration lock and the manager, while the proxy is
  // stopped: validate and store the configuration. A new port gets a new
  // access token, stored before the port; the routed tools need theirs
  // written again.
  Result<void> save(state::App& app, const Config& config);

  // With a runtime: start on its port, or swap it in when live on that port
  // (refused when live on another). Without: stop. `commit` runs while the
  // manager is held, after the port is bound and before the runtime is used;
  // when it fails nothing changes. A bind failure is "代理端口被占用或无法
  // 监听，请修改端口。"; a damaged successor slot "代理状态锁异常。"; a step
  // that throws marks the slot damaged and fails as INTERNAL.
  Result<void> commit_mode(std::shared_ptr<const Runtime> runtime,
                           const std::function<Result<void>()>& commit);
  // Removes `client`'s route and aggregate models from a live proxy; the
  // rest must equal `expected`. Other clients' breakers carry over; the
  // last route stops the proxy. `commit` runs under the same hold.
  Result<void> detach_client(const std::string& client, const Config& expected,
                             const std::function<Result<void>()>& commit);
  // Test seam: marks the live runtime's successor slot damaged, as a holder
  // that failed in the middle of a change would; nothing when not live.
  void mark_successor_damaged();
  // "请先停止代理，再修改官方账户或模型。" while live.
  Result<void> ensure_stopped();
  // ensure_stopped, then `step` with the manager still held, so the proxy
  // cannot start before the step is done.
  Result<void> while_stopped(const std::function<Result<void>()>& step);
  // `step` with the runtime the proxy was started with and the current one,
  // the manager held throughout; "请先启动代理。" when not live.
  Result<void> while_live(
      const std::function<Result<void>(const Runtime& started, const Runtime& current)>& step);

  void stop();
  bool running() const;
  // `config_file` is read only when the proxy is not live. "代理状态异常。"
  // while the live runtime's successor slot is damaged; "代理用量任务未完成。"
  // when the usage worker ends without a result.
  Result<Status> status(const std::filesystem::path& config_file,
                        const std::filesystem::path& usage_directory) const;
  Result<Status> status() const;
  // status(); while the proxy is stopped and another program holds its port
  // (where routed tools send the token), the access token is made anew,
  // unless it has been since the proxy last listened or a change holds the
  // configuration lock.
  Result<Status> status(state::App& app);

  std::filesystem::path directory() const;
  std::filesystem::path config_file() const;

 private:
  bool live() const { return server_ && server_->accepting(); }
  void stop_locked();
  // A new access token, unless the stored one was made since the proxy last
  // listened (no tool has been sent it). mutex_ held.
  void renew_token_locked(const kovra_core::vault::Vault& vault);

  mutable std::mutex mutex_;
  Options options_;
  std::unique_ptr<Server> server_;
  // The stored token was made since the proxy last listened: no tool routed
  // to a port has it. Unknown at start-up, so not.
  bool token_unsent_ = false;
};

}  // namespace kovra_app::local_proxy
