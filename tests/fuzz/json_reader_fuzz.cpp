// The strict JSON reader must never crash, whatever the bytes.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "core/formats/json.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  auto doc = kovra_core::json::parse(text);
  if (doc.ok()) (void)kovra_core::json::to_sorted_pretty(doc->value());
  return 0;
}
