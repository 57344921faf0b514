// CA bundles split into public certificates: never a crash; what is
// accepted is canonical (one base64 line per certificate), sorted, unique,
// and splitting the joined result gives it back unchanged.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "agents/codex_recovery/guarded_files.h"

namespace recovery = kovra_agents::codex_recovery;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  auto parts = recovery::pem_parts(bytes);
  if (!parts.ok()) return 0;
  if (parts->empty()) std::abort();
  std::string joined;
  for (std::size_t i = 0; i < parts->size(); ++i) {
    const std::string& p = (*parts)[i];
    if (!p.starts_with("-----BEGIN CERTIFICATE-----\n") ||
        !p.ends_with("\n-----END CERTIFICATE-----\n"))
      std::abort();
    if (i > 0 && !((*parts)[i - 1] < p)) std::abort();
    joined += p;
  }
  auto again = recovery::pem_parts(joined);
  if (!again.ok() || *again != *parts) std::abort();
  return 0;
}
