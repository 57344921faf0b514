// Whatever the bytes of "prompts.json" or of a backed-up prompt store:
// reading never crashes; a store that reads is written in the one indented
// form, which reads back to the same bytes; and a normalised backup store
// normalises again to itself.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "app/prompts/library.h"

namespace prompts = kovra_app::prompts;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  auto normalized = prompts::portable::normalize(text);
  if (normalized.ok()) {
    auto again = prompts::portable::normalize(normalized->dump());
    if (!again.ok() || *again != *normalized) std::abort();
  }
  auto store = kovra_core::json::read_text<prompts::Store>(text);
  if (!store.ok()) return 0;
  auto bytes = prompts::PromptLibrary::store_bytes(*store);
  if (!bytes.ok()) return 0;
  auto back = kovra_core::json::read_text<prompts::Store>(*bytes);
  if (!back.ok() || !(*back == *store)) std::abort();
  auto twice = prompts::PromptLibrary::store_bytes(*back);
  if (!twice.ok() || *twice != *bytes) std::abort();
  return 0;
}
