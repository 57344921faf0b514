#include "app/local_proxy/manager.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <vector>

#include "app/written_keys.h"
#include "core/atomic.h"
#include "core/encoding.h"
#include "core/runtime/runtime.h"
#include "core/store/secret.h"

namespace kovra_app::local_proxy {
namespace {

// Whether something else listens on 127.0.0.1 at `port` (or on every
// address there), found by binding as the proxy would.
bool held_by_another(std::uint16_t port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  const int on = 1;
  sockaddr_in at{};
  at.sin_family = AF_INET;
  at.sin_port = htons(port);
  at.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  const bool taken = ::bind(fd, reinterpret_cast<const sockaddr*>(&at), sizeof at) != 0 && errno == EADDRINUSE;
  ::close(fd);
  return taken;
}

using kovra_core::ErrorCode;

KovraError refuse(std::string message) { return KovraError(ErrorCode::ConfigAmbiguous, std::move(message)); }

bool is_official(const LocalProvider& p) { return p.vault_handle.empty() && p.id.starts_with("official-"); }

constexpr const char* kDamaged = "代理状态锁异常。";

// The successor slots whose holder left in the middle of a change, by the
// runtime that owns the slot; a slot is refused from then on. Expired
// runtimes drop out, so a new runtime at a reused address starts clean.
class DamagedSlots {
 public:
  void mark(const std::shared_ptr<const Runtime>& runtime) {
    std::lock_guard lock(mutex_);
    prune();
    slots_.push_back(runtime);
  }
  bool contains(const std::shared_ptr<const Runtime>& runtime) {
    std::lock_guard lock(mutex_);
    prune();
    return std::any_of(slots_.begin(), slots_.end(),
                       [&](const std::weak_ptr<const Runtime>& w) { return w.lock() == runtime; });
  }

 private:
  void prune() {
    std::erase_if(slots_, [](const std::weak_ptr<const Runtime>& w) { return w.expired(); });
  }
  std::mutex mutex_;
  std::vector<std::weak_ptr<const Runtime>> slots_;
};

DamagedSlots& damaged_slots() {
  static DamagedSlots slots;
  return slots;
}

// The write lock of a runtime's successor slot. A holder that leaves by an
// exception marks the slot damaged, since its change may be half done.
class SuccessorWrite {
 public:
  explicit SuccessorWrite(std::shared_ptr<const Runtime> runtime)
      : runtime_(std::move(runtime)), lock_(runtime_->successor_mutex), exceptions_(std::uncaught_exceptions()) {}
  ~SuccessorWrite() {
    if (std::uncaught_exceptions() > exceptions_) damaged_slots().mark(runtime_);
  }
  SuccessorWrite(const SuccessorWrite&) = delete;
  SuccessorWrite& operator=(const SuccessorWrite&) = delete;

  bool damaged() const { return damaged_slots().contains(runtime_); }
  void unlock() { lock_.unlock(); }

 private:
  std::shared_ptr<const Runtime> runtime_;
  std::unique_lock<std::shared_mutex> lock_;
  int exceptions_;
};

// A commit step that throws is reported as a failure of its own.
template <class F>
Result<void> contained(F&& run) {
  try {
    return run();
  } catch (const std::exception& e) {
    return KovraError(ErrorCode::Internal, e.what());
  }
}

}  // namespace

Json Status::to_json() const {
  Json out;
  out["running"] = running;
  out["endpoint"] = endpoint ? Json(*endpoint) : Json(nullptr);
  out["config"] = local_proxy::to_json(config);
  out["circuits"] = Json::object();
  for (const auto& [id, stats] : circuits) out["circuits"][id] = stats.to_json();
  out["usage"] = usage.to_json();
  if (port_taken) out["port_taken"] = true;
  if (usage_log) {
    Json log;
    log["writable"] = !usage_log->log_failing;
    log["unsaved_rows"] = usage_log->unsaved_rows;
    log["lost_rows"] = usage_log->lost_rows;
    // The log's records that did not read back: their rows (among those
    // lost) and bytes, kept aside beside it.
    if (usage_log->damaged_bytes > 0) {
      log["unreadable_rows"] = usage_log->unreadable_rows;
      log["damaged_bytes"] = usage_log->damaged_bytes;
    }
    // A name of the log is not a regular file of one link: the log is
    // neither read nor emptied, and rows go into the table at once.
    if (usage_log->log_refused) log["refused"] = true;
    out["usage_log"] = std::move(log);
  }
  return out;
}

Result<std::map<std::string, LocalProvider>> route_profiles(state::App& app,
                                                           const official_auth::ServiceSettings& settings) {
  std::map<std::string, LocalProvider> out = app.settings.read()->local_providers;
  auto accounts = official_auth::list(*app.vault);
  if (!accounts) return accounts.error();
  for (auto& [id, record] : official_auth::profiles(*accounts, settings)) {
    if (!out.emplace(id, std::move(record)).second) return refuse("官方账户与本地服务商标识冲突。");
  }
  return out;
}

Result<std::string> access_token(const kovra_core::vault::Vault& vault) {
  auto stored = vault.get(kAccessTokenEntry);
  if (!stored) return stored.error();
  if (*stored && !(*stored)->view().empty()) return std::string((*stored)->view());
  return renew_access_token(vault);
}

Result<std::string> renew_access_token(const kovra_core::vault::Vault& vault) {
  auto bytes = kovra_core::encoding::secure_random_bytes(32);
  if (!bytes) return refuse("无法生成代理访问令牌。");
  static constexpr char kHex[] = "0123456789abcdef";
  std::string token;
  for (const unsigned char b : *bytes) {
    token.push_back(kHex[b >> 4]);
    token.push_back(kHex[b & 15]);
  }
  kovra_core::wipe(*bytes);
  // The clients routed to the proxy carry the token in their files.
  if (auto known = written_keys::remember(vault, token); !known) return known.error();
  if (auto saved = vault.set(kAccessTokenEntry, token); !saved) return saved.error();
  return token;
}

std::filesystem::path Manager::directory() const {
  return options_.directory.empty() ? local_proxy::directory() : options_.directory;
}
std::filesystem::path Manager::config_file() const {
  return options_.config_file.empty() ? local_proxy::path() : options_.config_file;
}

Result<std::shared_ptr<const Runtime>> Manager::prepare(state::App& app, const Config& config) const {
  auto providers = route_profiles(app, options_.credentials.settings);
  if (!providers) return providers.error();
  if (auto valid = validate(config, *providers); !valid) return valid.error();
  if (config.routes.empty()) return refuse("请先保存至少一条客户端路由。");
  std::map<std::string, Upstream> upstreams;
  for (const auto& [client, ids] : config.routes) {
    for (const auto& id : ids) {
      Upstream up;
      up.provider = providers->at(id);
      if (up.provider.platform && options_.check_binding) {
        if (auto checked = options_.check_binding(app, up.provider); !checked) return checked.error();
      }
      if (is_official(up.provider)) {
        up.official = true;
      } else {
        auto secret = app.vault->get(up.provider.vault_handle);
        if (!secret) return secret.error();
        if (!*secret || (*secret)->view().empty()) return refuse("路由服务商的密钥缺失。");
        up.secret = std::string((*secret)->view());
      }
      upstreams.insert_or_assign(id, std::move(up));
    }
  }
  auto token = access_token(*app.vault);
  if (!token) return token.error();
  std::shared_ptr<Runtime> rt;
  try {
    rt = make_runtime(config, std::move(upstreams), std::move(*token), directory(), options_.limits,
                      options_.http);
  } catch (const std::exception&) {
    return refuse("无法初始化代理网络客户端。");
  }
  rt->login_epoch = app.login_epoch;
  rt->login_epoch_at = app.login_epoch->load();
  rt->vault = app.vault;
  rt->credentials = options_.credentials;
  return std::shared_ptr<const Runtime>(std::move(rt));
}

Result<void> Manager::activate(state::App& app, const Config& config) {
  std::shared_ptr<const Runtime> runtime;
  if (!config.routes.empty()) {
    auto prepared = prepare(app, config);
    if (!prepared) return prepared.error();
    runtime = std::move(*prepared);
  }
  return commit_mode(std::move(runtime), [] { return Result<void>(); });
}

Result<void> Manager::start(state::App& app) {
  auto held = app.config_lock.lock();
  auto stored = config(config_file());
  if (!stored) return stored.error();
  return activate(app, *stored);
}

Result<void> Manager::save(state::App& app, const Config& config) {
  auto held = app.config_lock.lock();
  std::lock_guard lock(mutex_);
  if (live()) return refuse("请先停止代理，再修改路由或定价。");
  auto providers = route_profiles(app, options_.credentials.settings);
  if (!providers) return providers.error();
  if (auto valid = validate(config, *providers); !valid) return valid.error();
  // The token the tools were given on the old port is not taken on the new
  // one: whoever listens there now may have been sent it. The new token is
  // stored before the new port, so no stop in between leaves the proxy on
  // the new port with the old token. Stopped after the token, the proxy
  // stays on its old port with a token no tool has yet, and the routed
  // tools are written again once it listens; a token that cannot be stored
  // leaves the port as it was.
  const auto before = local_proxy::config(config_file());
  if (!before || before->port != config.port) {
    if (auto renewed = renew_access_token(*app.vault); !renewed) return renewed.error();
    token_unsent_ = true;
  }
  return kovra_core::atomic::write_atomic(config_file(), pretty(config), true);
}

void Manager::renew_token_locked(const kovra_core::vault::Vault& vault) {
  if (token_unsent_) return;
  if (renew_access_token(vault)) token_unsent_ = true;
}

Result<Status> Manager::status(state::App& app) {
  // Without the configuration lock a change may be on its way with the
  // token it has read: the token is left for the next look.
  const auto held = app.config_lock.try_lock();
  auto out = status();
  if (out && out->port_taken && held) {
    std::lock_guard lock(mutex_);
    if (!live()) renew_token_locked(*app.vault);
  }
  return out;
}

Result<void> Manager::commit_mode(std::shared_ptr<const Runtime> runtime,
                                  const std::function<Result<void>()>& commit) {
  return contained([&]() -> Result<void> {
    std::lock_guard lock(mutex_);
    if (!runtime) {
      if (live()) {
        SuccessorWrite swap(server_->started());
        if (swap.damaged()) return refuse(kDamaged);
        if (auto done = commit(); !done) return done;
        swap.unlock();
      } else if (auto done = commit(); !done) {
        return done;
      }
      stop_locked();
      return {};
    }
    if (live()) {
      if (server_->port() != runtime->config.port) {
        return refuse("其他客户端仍在使用代理，不能变更端口。");
      }
      const auto base = server_->started();
      SuccessorWrite swap(base);
      if (swap.damaged()) return refuse(kDamaged);
      if (auto done = commit(); !done) return done;
      base->hand_over(runtime);
      base->set_successor_locked(std::move(runtime));
      return {};
    }
    const auto port = runtime->config.port;
    const auto vault = runtime->vault;
    auto started = Server::start(std::move(runtime), port, options_.server);
    if (!started) {
      // Tools routed to the port send it the token: it is made anew.
      if (vault && held_by_another(port)) renew_token_locked(*vault);
      return refuse("代理端口被占用或无法监听，请修改端口。");
    }
    if (auto done = commit(); !done) {
      (*started)->stop();
      return done;
    }
    stop_locked();
    server_ = std::move(*started);
    token_unsent_ = false;
    return {};
  });
}

Result<void> Manager::detach_client(const std::string& client, const Config& expected,
                                    const std::function<Result<void>()>& commit) {
  return contained([&]() -> Result<void> {
    std::lock_guard lock(mutex_);
    if (!live()) return commit();
    const auto base = server_->started();
    SuccessorWrite swap(base);
    if (swap.damaged()) return refuse(kDamaged);
    const auto current = base->successor ? base->successor : base;
    Config remaining = current->config;
    remaining.routes.erase(client);
    remaining.stacks.erase(client);
    if (to_json(remaining) != to_json(expected)) return refuse("其他客户端的代理配置已变化，请先检查后重试。");
    if (remaining.routes.empty()) {
      if (auto done = commit(); !done) return done;
      swap.unlock();
      stop_locked();
      return {};
    }
    auto next = std::make_shared<Runtime>();
    for (const auto& [name, ids] : remaining.routes) {
      for (const auto& id : ids) {
        if (auto up = current->upstreams.find(id); up != current->upstreams.end()) next->upstreams.insert(*up);
        if (auto b = current->breakers.find(id); b != current->breakers.end()) next->breakers.insert(*b);
      }
    }
    next->config = std::move(remaining);
    next->token = current->token;
    next->permits = current->permits;
    next->upstream_client = current->upstream_client;
    next->directory = current->directory;
    next->usage_writer = current->usage_writer;
    next->limits = current->limits;
    next->login_epoch = current->login_epoch;
    next->login_epoch_at = current->login_epoch_at;
    next->vault = current->vault;
    next->credentials = current->credentials;
    if (auto done = commit(); !done) return done;
    base->set_successor_locked(std::move(next));
    return {};
  });
}

void Manager::mark_successor_damaged() {
  std::lock_guard lock(mutex_);
  if (!live()) return;
  damaged_slots().mark(server_->started());
}

Result<void> Manager::ensure_stopped() {
  return while_stopped([] { return Result<void>(); });
}

Result<void> Manager::while_stopped(const std::function<Result<void>()>& step) {
  std::lock_guard lock(mutex_);
  if (live()) return refuse("请先停止代理，再修改官方账户或模型。");
  return step();
}

Result<void> Manager::while_live(
    const std::function<Result<void>(const Runtime& started, const Runtime& current)>& step) {
  std::lock_guard lock(mutex_);
  if (!live()) return refuse("请先启动代理。");
  const auto started = server_->started();
  const auto current = server_->current();
  return step(*started, *current);
}

void Manager::stop_locked() {
  if (server_) server_->stop();
  server_.reset();
}

void Manager::stop() {
  std::lock_guard lock(mutex_);
  stop_locked();
}

bool Manager::running() const {
  std::lock_guard lock(mutex_);
  return live();
}

Result<Status> Manager::status() const { return status(config_file(), directory()); }

Result<Status> Manager::status(const std::filesystem::path& config_file,
                               const std::filesystem::path& usage_directory) const {
  std::lock_guard lock(mutex_);
  Status out;
  out.running = live();
  if (out.running) {
    if (damaged_slots().contains(server_->started())) return refuse("代理状态异常。");
    const auto rt = server_->current();
    out.config = rt->config;
    for (const auto& [id, breaker] : rt->breakers) out.circuits[id] = breaker->get_stats();
    // The rows of the requests answered so far.
    if (rt->usage_writer && rt->usage_writer->directory() == usage_directory) {
      rt->usage_writer->flush();
      out.usage_log = rt->usage_writer->keeping();
    }
    out.endpoint = "http://127.0.0.1:" + std::to_string(out.config.port);
  } else {
    auto read = config(config_file);
    if (!read) return read.error();
    out.config = std::move(*read);
    out.port_taken = held_by_another(out.config.port);
  }
  auto task = kovra_core::runtime::run_blocking([usage_directory, fault = options_.usage_job_fault] {
    if (fault) fault();
    return usage::summary(usage_directory);
  });
  std::optional<Result<usage::Summary>> summary;
  try {
    summary.emplace(task.join());
  } catch (...) {
    return refuse("代理用量任务未完成。");
  }
  if (!*summary) return summary->error();
  out.usage = std::move(**summary);
  // What a fold of the log outside the live writer lost (a status while
  // the proxy was stopped), told beside what the live writer keeps.
  auto keeping = out.usage_log.value_or(usage::Writer::Keeping{});
  keeping += usage::folded_elsewhere(usage_directory);
  out.usage_log.reset();
  if (keeping.worth_telling()) out.usage_log = keeping;
  return out;
}

}  // namespace kovra_app::local_proxy
