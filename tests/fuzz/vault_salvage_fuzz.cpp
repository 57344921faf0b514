// What is read back from a secure-store file set aside as damaged, on
// arbitrary bytes: no crash; the entries found, written as a store file,
// are found again as they are.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "core/store/vault_file.h"

namespace vault = kovra_core::vault;

namespace {
void check(bool condition) {
  if (!condition) std::abort();
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  vault::FileMap found;
  found.entries = vault::salvage_entries(text);
  auto rendered = vault::render_map(found);
  check(rendered.ok());
  const auto again = vault::salvage_entries(rendered->view());
  check(again.size() == found.entries.size());
  for (const auto& [name, value] : found.entries) {
    const auto it = again.find(name);
    check(it != again.end() && it->second.view() == value.view());
  }
  return 0;
}
