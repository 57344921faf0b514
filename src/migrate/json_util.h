// JSON helpers the readers and rewriters of session files share.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>
#include <utility>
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

// A path as a JSON string; refused when its bytes are not UTF-8.
kovra_core::Result<Json> path_json(const std::filesystem::path& p);

// The two elements of a JSON array of exactly two.
kovra_core::Result<std::pair<const Json*, const Json*>> pair_of(const kovra_core::json::Node& node);

// A JSON array, each element decoded by `read_one`.
template <class T, class F>
kovra_core::Result<std::vector<T>> read_list(const kovra_core::json::Node& node, F read_one) {
  const Json& v = node.value();
  if (!v.is_array()) return kovra_core::json::invalid_type(v, "a sequence");
  std::vector<T> out;
  out.reserve(v.size());
  for (const Json& item : v) out.push_back(KOVRA_TRY(read_one(node.child(item))));
  return out;
}

// A member read by a reader of its own: found through the record reader
// (so that duplicates, order and the array form count), then decoded by
// `read`. A failure is left in the record reader.
template <class T, class F>
void member(kovra_core::json::RecordReader& r, std::string_view key, T& out, const kovra_core::json::Node& node,
            F read) {
  const Json* v = r.raw(key);
  if (r.failed()) return;
  if (!v) {
    r.fail(kovra_core::KovraError::from_json(r.is_array() ? std::string("invalid length, expected struct with more elements")
                                                          : "missing field `" + std::string(key) + "`"));
    return;
  }
  auto value = read(node.child(*v));
  if (value.ok()) {
    out = std::move(*value);
  } else {
    r.fail(std::move(value).error());
  }
}

}  // namespace kovra_migrate::json_util
