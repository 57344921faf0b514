#include "app/local_proxy/manager.h"

namespace kovra_app::local_proxy {

Json Status::to_json() const {
  Json out;
  out["running"] = running;
  out["endpoint"] = endpoint ? Json(*endpoint) : Json(nullptr);
  out["config"] = local_proxy::to_json(config);
  out["circuits"] = Json::object();
  for (const auto& [id, stats] : circuits) out["circuits"][id] = stats.to_json();
  out["usage"] = usage.to_json();
  return out;
}

Result<void> Manager::commit_mode(std::shared_ptr<const Runtime> runtime,
                                  const std::function<Result<void>()>& commit) {
  std::lock_guard lock(mutex_);
  const bool live = server_ && server_->accepting();
  if (!runtime) {
    if (auto done = commit(); !done) return done;
    if (server_) server_->stop();
    server_.reset();
    return {};
  }
  if (live) {
    if (server_->port() != runtime->config.port) {
      return KovraError(kovra_core::ErrorCode::ConfigAmbiguous, "其他客户端仍在使用代理，不能变更端口。");
    }
    if (auto done = commit(); !done) return done;
    server_->install(std::move(runtime));
    return {};
  }
  const auto port = runtime->config.port;
  auto started = Server::start(std::move(runtime), port, options_);
  if (!started) return started.error();
  if (auto done = commit(); !done) {
    (*started)->stop();
    return done;
  }
  if (server_) server_->stop();
  server_ = std::move(*started);
  return {};
}

void Manager::stop() {
  std::lock_guard lock(mutex_);
  if (server_) server_->stop();
  server_.reset();
}

bool Manager::running() const {
  std::lock_guard lock(mutex_);
  return server_ && server_->accepting();
}

Result<Status> Manager::status(const std::filesystem::path& config_file,
                               const std::filesystem::path& usage_directory) const {
  std::lock_guard lock(mutex_);
  Status out;
  out.running = server_ && server_->accepting();
  if (out.running) {
    const auto rt = server_->current();
    out.config = rt->config;
    for (const auto& [id, breaker] : rt->breakers) out.circuits[id] = breaker->get_stats();
    out.endpoint = "http://127.0.0.1:" + std::to_string(out.config.port);
  } else {
    auto read = config(config_file);
    if (!read) return read.error();
    out.config = std::move(*read);
  }
  auto summary = usage::summary(usage_directory);
  if (!summary) return summary.error();
  out.usage = std::move(*summary);
  return out;
}

}  // namespace kovra_app::local_proxy
