// Masking a key inside an error before it leaves the configuration engine.
#pragma once

#include "core/redact.h"

namespace kovra_app::configuration {

using kovra_core::redact::sanitize_error;

}  // namespace kovra_app::configuration
