// The provider migration's plan as the journal stores it: reading never
// crashes; a plan it accepts is written in both forms and each reads back
// equal, with the same token; a stored line that decodes re-encodes to the
// same text.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "core/encoding.h"
#include "migrate/plan_record.h"

namespace plan = kovra_migrate::transaction::plan;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  auto read = plan::parse(text);
  if (read.ok()) {
    auto compact = plan::compact(*read);
    if (compact.ok()) {
      auto pretty = plan::pretty(*read);
      if (!pretty.ok()) std::abort();
      for (const std::string* form : {&*compact, &*pretty}) {
        auto again = plan::parse(*form);
        if (!again.ok() || !(*again == *read)) std::abort();
        if (*plan::compact(*again) != *compact) std::abort();
      }
    }
    for (const auto& f : read->files) {
      for (const std::string* line : {&f.before, &f.after}) {
        auto bytes = plan::decode(*line);
        if (bytes.ok() && kovra_core::encoding::base64_encode(*bytes) != *line) std::abort();
      }
    }
  }
  auto bytes = plan::decode(text.substr(0, 256));
  if (bytes.ok() && kovra_core::encoding::base64_encode(*bytes) != text.substr(0, 256)) std::abort();
  return 0;
}
