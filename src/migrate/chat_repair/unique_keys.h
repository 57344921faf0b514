// The duplicate-member check of chat records whose meaning would be
// ambiguous if a member were named twice.
#pragma once

#include <string_view>

#include "core/error.h"

namespace kovra_migrate::chat_repair::scanner::unique_keys {

// Deepest nesting (objects and arrays together) that passes.
inline constexpr std::size_t kMaxNesting = 127;

// Reading one is the check itself: the whole text must be one JSON value
// followed only by space, tab, line feed or carriage return, no object may
// name a member twice (names compared after escapes are decoded) and no
// value may nest 128 levels deep.
struct Unique {
  static kovra_core::Result<Unique> parse(std::string_view text);
};

}  // namespace kovra_migrate::chat_repair::scanner::unique_keys
