// The chat-repair backup envelope (manifest.json) and the index records it
// embeds: reading never crashes, and a manifest it accepts, written out
// again, reads back equal with the same digest text.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "migrate/chat_repair/persistence.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  namespace persistence = kovra_migrate::chat_repair::persistence;
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  auto envelope = kovra_core::json::read_text<persistence::Envelope>(text);
  if (!envelope.ok()) return 0;
  auto written = persistence::envelope_text(envelope->manifest);
  if (!written.ok()) return 0;  // a path that is not UTF-8 has no written form
  auto again = kovra_core::json::read_text<persistence::Envelope>(*written);
  if (!again.ok() || !(again->manifest == envelope->manifest)) std::abort();
  auto rewritten = persistence::envelope_text(again->manifest);
  if (!rewritten.ok() || *rewritten != *written) std::abort();
  return 0;
}
