// The stored undo record of an additional client on arbitrary bytes: no
// crash; whatever the strict reader accepts writes back in the compact form,
// and that form reads back to the same record and writes the same text.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "agents/additional_clients/undo.h"

namespace ac = kovra_agents::additional_clients;

namespace {
void check(bool condition) {
  if (!condition) std::abort();
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  auto undo = ac::ConfigUndo::from_json(text);
  if (!undo.ok()) return 0;
  auto normal = undo->to_json();
  check(normal.ok());  // paths read from JSON strings are valid UTF-8
  const std::string once(normal->view());
  auto again = ac::ConfigUndo::from_json(once);
  check(again.ok() && *again == *undo);
  auto twice = again->to_json();
  check(twice.ok() && twice->view() == once);
  return 0;
}
