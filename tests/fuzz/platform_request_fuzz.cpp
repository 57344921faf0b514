// Whatever the page sends as a platform provider's request, reading it never
// crashes and a request that reads is written to text that reads back to the
// same request; the address and option rules never crash on what it holds,
// and an address they accept is accepted again unchanged.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "app/configuration/local_providers/platform.h"
#include "core/formats/json_fields.h"

namespace {

namespace json = kovra_core::json;
namespace pf = kovra_app::configuration::local_providers::platform;

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  auto r = json::read_text<pf::Request>(text);
  if (!r.ok()) return 0;
  auto written = json::to_compact(json::write(*r));
  if (!written.ok()) std::abort();
  auto again = json::read_text<pf::Request>(*written);
  if (!again.ok() || !(json::write(*again) == json::write(*r))) std::abort();

  (void)pf::options::validate(r->agent, r->advanced, r->models);
  for (const auto& m : r->models) (void)pf::valid_model_id(m);
  const std::string format = r->api_format.value_or("openai_responses");
  auto endpoint = pf::options::endpoint(r->line_id, format, r->api_base_url);
  if (endpoint.ok()) {
    auto twice = pf::options::endpoint(r->line_id, format, *endpoint);
    if (!twice.ok() || *twice != *endpoint) std::abort();
  }
  (void)pf::options::model_base(r->line_id);
  return 0;
}
