/*
 * Checks, compares and prints JSON values and scans JSON text for number tokens. The duplicate
 * check walks the nodes of a parsed document, whereas the number scan works on raw text, since a
 * parsed value does not keep the spelling of a number.
 */
#include "migrate/json_util.h"

#include "core/encoding.h"

namespace kovra_migrate::json_util {

using kovra_core::KovraError;
using kovra_core::Result;

namespace {

bool duplicates_below(const kovra_core::json::Node& node, std::size_t depth) {
  const Json& v = node.value();
  // Nesting past the limit is reported as a duplicate, which also bounds the recursion. The root
  // has depth 0.
  if (depth > kovra_core::json::kMaxDepth + 1) return true;
  if (v.is_object()) {
    if (!node.duplicates().empty()) return true;
    for (auto it = v.begin(); it != v.end(); ++it) {
      if (duplicates_below(node.child(it.value()), depth + 1)) return true;
    }
  } else if (v.is_array()) {
    for (const Json& item : v) {
      if (duplicates_below(node.child(item), depth + 1)) return true;
    }
  }
  return false;
}

}  // namespace

bool has_duplicates(const kovra_core::json::Doc& doc) { return duplicates_below(doc.root(), 0); }

bool equal(const Json& a, const Json& b) {
  // Tested before the types, because the library stores signed, unsigned and floating numbers as
  // different types: 1 and 1.0 are equal here.
  if (a.is_number() && b.is_number()) return a == b;
  if (a.type() != b.type()) return false;
  if (a.is_object()) {
    // With equal sizes and unique keys, finding each member of `a` in `b` is enough; no reverse
    // pass is needed.
    if (a.size() != b.size()) return false;
    for (auto it = a.begin(); it != a.end(); ++it) {
      const auto other = b.find(it.key());
      if (other == b.end() || !equal(it.value(), *other)) return false;
    }
    return true;
  }
  if (a.is_array()) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
      if (!equal(a[i], b[i])) return false;
    }
    return true;
  }
  return a == b;
}

std::vector<std::string> number_lexemes(std::string_view text) {
  std::vector<std::string> out;
  std::size_t i = 0;
  while (i < text.size()) {
    const char c = text[i];
    // Strings are skipped whole so that digits inside them do not count, and a backslash takes the
    // next character with it. From {"a1":"x\"2","b":-3.5e+2} only -3.5e+2 is returned.
    if (c == '"') {
      ++i;
      while (i < text.size() && text[i] != '"') i += text[i] == '\\' ? 2 : 1;
      ++i;
    } else if (c == '-' || (c >= '0' && c <= '9')) {
      const std::size_t start = i;
      while (i < text.size() && (text[i] == '-' || text[i] == '+' || text[i] == '.' || text[i] == 'e' ||
                                 text[i] == 'E' || (text[i] >= '0' && text[i] <= '9'))) {
        ++i;
      }
      out.emplace_back(text.substr(start, i - start));
    } else {
      ++i;
    }
  }
  return out;
}

kovra_core::Result<std::string> compact(const Json& v) {
  try {
    // The strict handler throws on a string that is not valid UTF-8; the catch turns that into an
    // error result.
    return v.dump(-1, ' ', false, Json::error_handler_t::strict);
  } catch (const std::exception& e) {
    return kovra_core::KovraError::from_json(e);
  }
}

Result<Json> path_json(const std::filesystem::path& p) {
  // Checked up front, since a Json string accepts any bytes and would fail only when written out.
  if (!kovra_core::encoding::is_valid_utf8(p.native())) {
    return KovraError::from_json(std::string(kovra_core::json::kInvalidPathMessage));
  }
  return Json(p.native());
}

Result<std::pair<const Json*, const Json*>> pair_of(const kovra_core::json::Node& node) {
  const Json& v = node.value();
  if (!v.is_array()) return kovra_core::json::invalid_type(v, "a tuple of size 2");
  if (v.size() != 2) return KovraError::from_json("invalid length " + std::to_string(v.size()) + ", expected a tuple of size 2");
  // The pointers refer to elements of the node's own array and are valid only as long as its
  // document is.
  return std::pair{&v[0], &v[1]};
}

}  // namespace kovra_migrate::json_util
