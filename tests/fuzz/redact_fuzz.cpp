// full_mask leaves nothing the secret pattern would still find, and masking
// twice changes nothing; prefix_suffix never cuts inside a character.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include <re2/re2.h>

#include "core/encoding.h"
#include "core/redact.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  namespace redact = kovra_core::redact;
  const std::string_view text(reinterpret_cast<const char*>(data), size);

  const std::string once = redact::full_mask(text);
  if (RE2::PartialMatch(once, redact::secret_re())) std::abort();
  if (redact::full_mask(once) != once) std::abort();

  const std::string shown = redact::prefix_suffix(text);
  if (!kovra_core::encoding::is_valid_utf8(shown)) std::abort();
  return 0;
}
