// Reply bodies of the desktop-configuration endpoint: reading must never
// crash, and whatever it accepts must be canonical: normalising it again
// changes nothing, and its compact form reads back to the same record.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "core/site/published_config.h"

namespace dc = kovra_core::desktop_config;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view body(reinterpret_cast<const char*>(data), size);
  auto parsed = dc::PublishedDesktopConfig::parse_response(body);
  if (!parsed.ok()) return 0;
  dc::PublishedDesktopConfig again = parsed.value();
  if (!again.normalize().ok() || !(again == parsed.value())) std::abort();
  auto text = kovra_core::json::to_compact(kovra_core::json::write(again));
  if (!text.ok()) std::abort();
  auto back = dc::read_published(text.value());
  if (!back.ok() || !(back.value() == again)) std::abort();
  return 0;
}
