// The page's remote record and the address made from it: no crash, and an
// address that is built parses back to itself.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "app/resource_sync/remote.h"

namespace rs = kovra_app::resource_sync;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  auto doc = kovra_core::json::parse(text);
  if (!doc.ok()) return 0;
  auto remote = rs::Remote::from_json(doc->root());
  if (!remote.ok()) return 0;
  auto address = rs::url(*remote);
  if (!address.ok()) return 0;
  auto again = kovra_core::url::Url::parse(address->href());
  if (!again.ok() || again->href() != address->href()) std::abort();
  return 0;
}
