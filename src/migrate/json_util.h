// JSON helpers the readers and rewriters of session files share.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"
#include "core/formats/json.h"

namespace kovra_migrate::json_util {

using kovra_core::json::Json;

// Whether any object of the document names a member more than once.
bool has_duplicates(const kovra_core::json::Doc& doc);

// Same type and content; objects compare as sets of members, whatever their
// order; numbers compare by value.
bool equal(const Json& a, const Json& b);

// The number tokens of a JSON text, in order, as written.
std::vector<std::string> number_lexemes(std::string_view text);

// Compact text, members in their stored order, non-ASCII written as UTF-8.
// INTERNAL with the writer's text when it cannot be written.
kovra_core::Result<std::string> compact(const Json& v);

}  // namespace kovra_migrate::json_util
