// The record of the keys written into the tools' files, read at start-up, on
// arbitrary bytes: no crash; whatever it reads writes back, and that text
// reads to the same record and writes the same text again.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "app/written_keys.h"

namespace wk = kovra_app::written_keys;

namespace {
void check(bool condition) {
  if (!condition) std::abort();
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const wk::Written read = wk::parse(text);
  auto once = wk::print(read);
  check(once.ok());
  const wk::Written again = wk::parse(*once);
  check(again.keys == read.keys && again.urls == read.urls);
  auto twice = wk::print(again);
  check(twice.ok() && *twice == *once);
  return 0;
}
