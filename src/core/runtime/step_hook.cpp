/*
 * Holds one process-wide hook pointer, called by reached(); a Scoped swaps in its own hook and
 * restores the previous one, so nested scopes must end innermost first.
 */
#include "core/runtime/step_hook.h"

#include <atomic>

namespace kovra_core::step_hook {
namespace {

std::atomic<const Hook*> g_hook{nullptr};

}  // namespace

void reached(std::string_view step) {
  const Hook* hook = g_hook.load(std::memory_order_acquire);
  if (hook != nullptr && *hook) (*hook)(step);
}

Scoped::Scoped(Hook hook) : hook_(std::move(hook)), previous_(g_hook.exchange(&hook_)) {}

Scoped::~Scoped() {
  g_hook.store(previous_);
}

}  // namespace kovra_core::step_hook
