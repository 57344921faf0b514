// Whatever the bytes of "servers.json": reading never crashes, and a store
// that reads is written in the one indented form, which reads back to the
// same store and is written again byte for byte.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "app/mcp/library.h"

namespace mcp = kovra_app::mcp;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  auto doc = kovra_core::json::parse(text);
  if (!doc.ok()) return 0;
  auto store = kovra_core::json::read<mcp::Store>(doc->root());
  if (!store.ok()) return 0;
  auto bytes = mcp::McpLibrary::store_bytes(*store);
  if (!bytes.ok()) return 0;
  auto back = kovra_core::json::read_text<mcp::Store>(*bytes);
  if (!back.ok()) std::abort();
  auto again = mcp::McpLibrary::store_bytes(*back);
  if (!again.ok() || *again != *bytes) std::abort();
  return 0;
}
