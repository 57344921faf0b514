// Whatever a settings file holds, reading it never crashes, and a record that
// reads is written (compact, and in the saved key-sorted form) to text that
// reads back to the same record.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "core/store/settings.h"

namespace {

namespace json = kovra_core::json;
using kovra_core::settings::Settings;

void check_reads_back(const Settings& s, const kovra_core::Result<std::string>& text) {
  if (!text.ok()) std::abort();
  auto again = json::read_text<Settings>(*text);
  if (!again.ok() || !(json::write(*again) == json::write(s))) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  auto s = json::read_text<Settings>(text);
  if (!s.ok()) return 0;
  check_reads_back(*s, json::to_compact(json::write(*s)));
  check_reads_back(*s, json::to_pretty(kovra_core::settings::sort_value(json::write(*s))));
  return 0;
}
