// Masking a key inside an error before it leaves the configuration engine.
#pragma once

#include <string_view>

#include "core/error.h"

namespace kovra_app::configuration {

// Every occurrence of `key` in the message and in every string of the params
// (object keys included, at any depth) becomes "[已隐藏]", then the redactor's
// full mask runs over the same texts. Masking string by string, rather than
// over the serialised params, leaves the params' structure intact whatever
// the key holds. An empty or blank key replaces nothing; the full mask still
// runs. The code is unchanged.
kovra_core::KovraError sanitize_error(kovra_core::KovraError error, std::string_view key);

}  // namespace kovra_app::configuration
