// The step hook of core, under this library's name.
#pragma once

#include "core/runtime/step_hook.h"

namespace kovra_app::step_hook {

using kovra_core::step_hook::Hook;
using kovra_core::step_hook::reached;
using kovra_core::step_hook::Scoped;

}  // namespace kovra_app::step_hook
