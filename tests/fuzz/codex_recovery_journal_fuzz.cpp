// The CA backup journal as the listing and the restore read it: reading
// never crashes; a journal it accepts is written again and reads back equal,
// and that text is stable.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "agents/codex_recovery/ca_store.h"

namespace recovery = kovra_agents::codex_recovery;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  auto read = recovery::parse_journal(text);
  if (!read.ok()) return 0;
  auto written = recovery::journal_text(*read);
  if (!written.ok()) return 0;  // a path that is not UTF-8 has no JSON form
  auto again = recovery::parse_journal(*written);
  if (!again.ok() || !(*again == *read)) std::abort();
  if (recovery::journal_text(*again).value() != *written) std::abort();
  return 0;
}
