// The JSONC editor on arbitrary bytes: no crash, both readers agree on what
// they accept, an untouched tree renders back byte for byte, and edits of a
// parsed document always validate.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "core/formats/jsonc.h"

namespace jsonc = kovra_core::jsonc;

namespace {
void check(bool condition) {
  if (!condition) std::abort();
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  auto tree = jsonc::parse_round_trip(text);
  check(tree.ok() == jsonc::parse_json5(text).ok());
  if (!tree.ok()) return 0;
  check(jsonc::render(*tree) == text);

  auto doc = jsonc::JsoncDocument::parse(text);
  if (!doc.ok()) return 0;
  auto same = doc->apply(doc->value());
  check(same.ok() && !*same);
  auto out = doc->validated_source();
  check(out.ok() && *out == text);

  // Remove the first member and append a new one: both are always allowed.
  const char* key = "\x01kovra-fuzz";
  if (doc->root_key_count(key).value_or(1) != 0) return 0;
  jsonc::Json target = doc->value();
  if (!target.empty()) target.erase(target.begin());
  target[key] = jsonc::Json::array({1, jsonc::Json::object({{"k", "v"}})});
  check(doc->apply(target).ok());
  auto edited = doc->validated_source();
  check(edited.ok());
  auto reread = jsonc::parse_json5(*edited);
  check(reread.ok() && jsonc::values_equal(*reread, target));
  return 0;
}
