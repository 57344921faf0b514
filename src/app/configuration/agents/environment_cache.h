// The tool probes of the agents view, taken together and kept for less than
// 120 s. A probe runs several child processes per tool, so the page's
// refreshes share one: the cache holds one entry, taken under an identity of
// the environment (home, tool folders, PATH and npm prefix variables) and a
// counter that every tool installation moves when it starts and when it
// ends, so that no probe taken before or during an installation is served
// after it.
//
//   auto held = EnvironmentMutation::begin();   // around an installation
//   auto view = environment_cache().get_or_probe(environment_identity(),
//                                                false, probe_environment);
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>

#include "agents/detection.h"
#include "agents/installer/tool_check.h"
#include "core/error.h"
#include "core/runtime/runtime_clock.h"

namespace kovra_app::agents {

using kovra_core::Result;

// The five probe results; never written as JSON itself.
struct EnvironmentView {
  kovra_agents::Detection codex;
  kovra_agents::Detection claude;
  std::optional<kovra_agents::Detection> codex_desktop;
  kovra_agents::install::ToolCheck node;
  kovra_agents::install::ToolCheck npm;

  bool operator==(const EnvironmentView&) const = default;
};

struct CachedEnvironment {
  std::string identity;
  EnvironmentView view;
  kovra_core::runtime::TimePoint taken_at;
  std::uint64_t generation = 0;
};

// An entry is served while its whole seconds of age are at most this.
inline constexpr std::int64_t kFreshSeconds = 119;

class EnvironmentCache {
 public:
  using Probe = std::function<Result<EnvironmentView>()>;

  explicit EnvironmentCache(const kovra_core::runtime::Clock& clock =
                                kovra_core::runtime::Clock::system())
      : clock_(&clock) {}
  EnvironmentCache(const EnvironmentCache&) = delete;
  EnvironmentCache& operator=(const EnvironmentCache&) = delete;

  // The entry when it matches `identity` and the counter and is fresh
  // (forced: only when it was taken after this call began); otherwise runs
  // `probe` with the cache locked, so that concurrent callers wait for one
  // probe. A failed probe leaves the entry as it was. A probe that throws
  // is INTERNAL "环境检测未完成：<what>".
  Result<EnvironmentView> get_or_probe(const std::string& identity, bool force_refresh,
                                       const Probe& probe);

  // One step of the mutation counter (EnvironmentMutation does both).
  void bump() { generation_.fetch_add(1, std::memory_order_seq_cst); }
  std::uint64_t generation() const { return generation_.load(std::memory_order_acquire); }

 private:
  const kovra_core::runtime::Clock* clock_;
  std::mutex m_;
  std::optional<CachedEnvironment> entry_;
  std::atomic<std::uint64_t> generation_{0};
};

// The process-wide cache, made on first use.
EnvironmentCache& environment_cache();

// Home, Codex home, Claude Code folder, then PATH, PATHEXT,
// npm_config_prefix and NPM_CONFIG_PREFIX, each unset value told apart from
// an empty one.
std::string environment_identity();

// Held around every installation or removal of tools: moves the counter
// when made and again when it ends.
class EnvironmentMutation {
 public:
  static EnvironmentMutation begin(EnvironmentCache& cache = environment_cache());
  ~EnvironmentMutation();
  EnvironmentMutation(EnvironmentMutation&& other) noexcept : cache_(other.cache_) {
    other.cache_ = nullptr;
  }
  EnvironmentMutation(const EnvironmentMutation&) = delete;
  EnvironmentMutation& operator=(const EnvironmentMutation&) = delete;
  EnvironmentMutation& operator=(EnvironmentMutation&&) = delete;

 private:
  explicit EnvironmentMutation(EnvironmentCache* cache) : cache_(cache) {}
  EnvironmentCache* cache_;
};

}  // namespace kovra_app::agents
