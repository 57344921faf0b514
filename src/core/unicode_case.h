#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace kovra_core::unicode_case {

// Full Unicode lower-casing in the root locale: special casings such as "İ"
// and a final sigma included. `text` is what came out, or nothing when ICU
// could not lower-case it: `not_utf8` for input that is not valid UTF-8,
// else `failure` names ICU's error. Callers decide what a failure means.
struct Lowered {
  std::optional<std::string> text;
  bool not_utf8 = false;
  const char* failure = nullptr;
};
Lowered full_lower(std::string_view utf8);

// The canonical composition (NFC) of valid UTF-8, or nothing when the text is
// not valid UTF-8 or ICU fails: "cafe\u0301" and "caf\u00e9" both give the
// latter, as file systems that normalise names take them for one name.
std::optional<std::string> nfc(std::string_view utf8);

}  // namespace kovra_core::unicode_case
