// Whatever a client file or the page sends: the preview's masking never
// crashes, gives the fixed text or JSON that masks to itself again, and a
// mode request that reads is written to text that reads back to the same
// request.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "app/configuration/local_providers/modes.h"
#include "core/formats/json_fields.h"

namespace {

namespace json = kovra_core::json;
namespace modes = kovra_app::configuration::local_providers::modes;

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const std::string masked = modes::redact_config(text);
  if (!masked.empty() && masked != modes::kUnpreviewable && modes::redact_config(masked) != masked) std::abort();

  auto r = json::read_text<modes::Request>(text);
  if (!r.ok()) return 0;
  auto written = json::to_compact(json::write(*r));
  if (!written.ok()) std::abort();
  auto again = json::read_text<modes::Request>(*written);
  if (!again.ok() || !(*again == *r)) std::abort();
  return 0;
}
