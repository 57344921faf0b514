// Whatever the bytes of a tool's file: reading its MCP entries never crashes;
// an entry the library accepts can be written back into the file, is found
// there again (for Codex and Claude Code with the same description), is
// gone after it is taken out, and the cut taken out puts the file back
// byte for byte. The first byte picks the tool.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "app/mcp/catalog.h"
#include "app/mcp/clients.h"

namespace mcp = kovra_app::mcp;

namespace {

void check(bool ok) {
  if (!ok) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  static const char* const kClients[] = {"codex", "claude", "gemini", "opencode"};
  const std::string client = kClients[data[0] % 4];
  const std::string text(reinterpret_cast<const char*>(data + 1), size - 1);
  auto entries = mcp::native_entries(text, client);
  if (!entries.ok()) return 0;
  int budget = 4;
  for (const auto& [name, native] : *entries) {
    if (budget-- == 0) break;
    auto spec = mcp::clients::from_native(client, native);
    if (!spec.ok()) continue;
    (void)mcp::server(name, client, *spec, false, mcp::revision(*spec));
    auto written = mcp::write_source_text(text, client, name, *spec);
    if (!written.ok()) continue;
    auto again = mcp::source_text_value(*written, client, name);
    check(again.ok() && again->has_value());
    if (client == "codex" || client == "claude") {
      check(mcp::revision(**again) == mcp::revision(*spec));
    }
    auto removed = mcp::remove_source_text(*written, client, name);
    check(removed.ok() && removed->has_value());
    auto gone = mcp::source_text_value(**removed, client, name);
    check(gone.ok() && !gone->has_value());
    // What a disable took out goes back byte for byte.
    if (auto cut = mcp::splice_of(*written, **removed)) {
      check(mcp::unsplice(**removed, *cut) == *written);
    }
  }
  return 0;
}
