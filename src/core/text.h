// Small text predicates over UTF-8 that the checks of identifiers and
// addresses share: Unicode white space (the White_Space property, 25 code
// points) and trimming by it.
#pragma once

#include <string_view>

namespace kovra_core::text {

bool is_white_space(char32_t c);

// The text without its leading white space. Bytes that are not well-formed
// UTF-8 count as text, never as white space.
std::string_view trim_start(std::string_view s);

// The text without white space at either end.
std::string_view trim(std::string_view s);

// Empty or white space only.
inline bool is_blank(std::string_view s) {
  return trim_start(s).empty();
}

}  // namespace kovra_core::text
