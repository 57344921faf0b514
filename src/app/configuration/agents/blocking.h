// Waiting for a task of the runtime whose failure must become an error
// value: what the task threw is reported with `prefix` before its text.
#pragma once

#include <exception>
#include <string>
#include <string_view>

#include "core/error.h"
#include "core/runtime/runtime.h"

namespace kovra_app::agents {

template <class T>
kovra_core::Result<T> joined(kovra_core::runtime::Task<T>& task, std::string_view prefix,
                             kovra_core::ErrorCode code = kovra_core::ErrorCode::Internal) {
  try {
    return task.join();
  } catch (const std::exception& e) {
    return kovra_core::KovraError(code, std::string(prefix) + e.what());
  } catch (...) {
    return kovra_core::KovraError(code, std::string(prefix) + "task ended abnormally");
  }
}

// Runs `f` on the blocking pool and waits for it.
template <class F>
auto on_blocking_pool(F&& f, std::string_view prefix = {})
    -> kovra_core::Result<decltype(f())> {
  auto task = kovra_core::runtime::Runtime::global().run_blocking(std::forward<F>(f));
  return joined(task, prefix);
}

}  // namespace kovra_app::agents
