// The proxy's configuration text and the usage tap over reply bytes.
// Property: no crash; an accepted configuration written out and read back
// is the same record, and its text does not change on a second round.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "app/local_proxy/config.h"
#include "app/local_proxy/proxy.h"

using namespace kovra_app::local_proxy;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  if (auto config = parse_config(text)) {
    const auto once = pretty(*config);
    auto again = parse_config(once);
    if (!again || pretty(*again) != once) std::abort();
    if (!(*again == *config)) std::abort();
  }
  for (const bool stream : {true, false}) {
    Observer observer(stream, 4096, 4);
    observer.feed(text.substr(0, size / 2));
    observer.feed(text.substr(size / 2));
    for (const char* protocol : {"anthropic", "gemini_native", "openai_chat", "openai_responses"}) {
      (void)observer.usage(protocol);
    }
  }
  return 0;
}
