// Internal to the JSONC editor: one pass of the JSON5 reader that builds the
// round-trip tree, the value, or both.
#pragma once

#include <string>
#include <string_view>

#include "core/formats/jsonc.h"

namespace kovra_core::jsonc::detail {

// Reads `text` into `tree` and/or `value` (a null pointer skips that view).
// False on any syntax error, invalid UTF-8 or nesting deeper than kMaxDepth.
bool read_json5(std::string_view text, RtDocument* tree, Json* value);

// Decodes `token` when it is exactly one key token (identifier or quoted
// string) and nothing else; false otherwise.
bool decode_key_token(std::string_view token, std::string& out);

// Appends `s` as a double-quoted JSON string: quotation mark, backslash and
// control characters escaped, everything else as it is. False when `s` is not
// UTF-8.
bool append_quoted(std::string& out, std::string_view s);

}  // namespace kovra_core::jsonc::detail
