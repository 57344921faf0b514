/*
 * Serves one shared environment probe to concurrent callers and drops it once an installation has
 * begun or ended. get_or_probe compares the stored entry's identity, generation and age under the
 * mutex, while EnvironmentMutation moves the atomic generation without taking that mutex, so an
 * installation need not wait for a running probe.
 */
#include "app/configuration/agents/environment_cache.h"

#include <cstdlib>
#include <exception>

#include "core/paths.h"

namespace kovra_app::agents {

using kovra_core::ErrorCode;
using kovra_core::KovraError;

Result<EnvironmentView> EnvironmentCache::get_or_probe(const std::string& identity,
                                                       bool force_refresh, const Probe& probe) {
  // Read before waiting for the lock: a forced call made at second 10 that waits for another
  // caller's probe finishing at second 12 accepts that result and does not probe again.
  const kovra_core::runtime::TimePoint started = clock_->now();
  std::lock_guard lock(m_);
  // Read before the probe and stored with its result, so a bump during the probe makes the new
  // entry mismatch on the next call.
  const std::uint64_t current = generation();
  if (entry_ && entry_->identity == identity && entry_->generation == current) {
    const auto age =
        std::chrono::duration_cast<std::chrono::seconds>(clock_->now() - entry_->taken_at).count();
    // The age is cut to whole seconds: 119.9 s counts as 119 and is served, 120 s is not.
    if (age <= kFreshSeconds && (!force_refresh || entry_->taken_at >= started))
      return entry_->view;
  }
  Result<EnvironmentView> probed = [&]() -> Result<EnvironmentView> {
    try {
      return probe();
    } catch (const std::exception& e) {
      return KovraError(ErrorCode::Internal, std::string("环境检测未完成：") + e.what());
    } catch (...) {
      return KovraError(ErrorCode::Internal, "环境检测未完成：unknown failure");
    }
  }();
  if (!probed.ok()) return probed;
  entry_ = CachedEnvironment{identity, *probed, clock_->now(), current};
  return probed;
}

EnvironmentCache& environment_cache() {
  static EnvironmentCache cache;
  return cache;
}

// Length prefixes keep neighbouring values apart: "ab", "c" gives "2:ab;1:c;" and "a", "bc" gives
// "1:a;2:bc;". An empty variable gives "0:;", an unset one "-;".
std::string environment_identity() {
  std::string out;
  auto part = [&](std::string_view value) {
    out += std::to_string(value.size());
    out += ':';
    out += value;
    out += ';';
  };
  part(kovra_core::paths::home_dir().string());
  part(kovra_core::paths::codex_home().string());
  part(kovra_core::paths::claude_dir().string());
  for (const char* name : {"PATH", "PATHEXT", "npm_config_prefix", "NPM_CONFIG_PREFIX"}) {
    const char* value = std::getenv(name);
    if (value == nullptr) {
      out += "-;";
    } else {
      part(value);
    }
  }
  return out;
}

EnvironmentMutation EnvironmentMutation::begin(EnvironmentCache& cache) {
  cache.bump();
  return EnvironmentMutation(&cache);
}

EnvironmentMutation::~EnvironmentMutation() {
  // A moved-from object holds null, so only the last holder makes the closing step.
  if (cache_ != nullptr) cache_->bump();
}

}  // namespace kovra_app::agents
