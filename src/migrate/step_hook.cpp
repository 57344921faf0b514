/*
 * Keeps one process-wide hook that reached() calls with the step name, while each Scoped swaps its
 * own in and restores the previous one.
 */
#include "migrate/step_hook.h"

#include <atomic>

namespace kovra_migrate::step_hook {

namespace {
std::atomic<const Hook*> g_hook{nullptr};
}

void reached(std::string_view step) {
  if (const Hook* h = g_hook.load()) (*h)(step);
}

Scoped::Scoped(Hook hook) : hook_(std::move(hook)), previous_(g_hook.exchange(&hook_)) {}

Scoped::~Scoped() { g_hook.store(previous_); }

}  // namespace kovra_migrate::step_hook
