// Whatever the bytes of "projects.json" from a backup: checking never
// crashes, and a store that passes normalises again to the same value.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "app/projects/library.h"

namespace projects = kovra_app::projects;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  auto normalized = projects::portable::normalize(text);
  if (!normalized.ok()) return 0;
  auto again = projects::portable::normalize(normalized->dump());
  if (!again.ok() || *again != *normalized) std::abort();
  return 0;
}
