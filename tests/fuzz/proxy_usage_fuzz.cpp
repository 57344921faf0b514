// The usage tap reads a reply's bytes as the values made of them read: for
// any bytes, whole or as a stream, and for each protocol, the tap that reads
// the members straight from the text gives the usage of the one that makes
// them into values. The fields taken from a value give what those read from
// its text give.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "app/local_proxy/json_ops.h"
#include "app/local_proxy/proxy.h"

using namespace kovra_app::local_proxy;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const char* const protocols[] = {"anthropic", "gemini_native", "openai_chat", "openai_responses"};
  for (const bool stream : {false, true}) {
    Observer fast(stream, 1u << 16, 8), slow(stream, 1u << 16, 8, Observer::Reading::values);
    // In two pieces, the first ending inside a line.
    for (const auto piece : {text.substr(0, size / 3), text.substr(size / 3)}) {
      fast.feed(piece);
      slow.feed(piece);
    }
    for (const char* protocol : protocols) {
      if (fast.usage(protocol) != slow.usage(protocol)) std::abort();
    }
  }
  usage_parser::ReplyFields read;
  if (read.read(text)) {
    const auto value = json_ops::parse(text);
    if (!value.is_object()) std::abort();
    usage_parser::ReplyFields taken;
    taken.take(value);
    for (const char* protocol : protocols) {
      const auto usage = TokenUsage::from_reply(read, protocol);
      if (usage != TokenUsage::from_reply(taken, protocol) || usage != TokenUsage::from_reply(value, protocol)) {
        std::abort();
      }
    }
  }
  return 0;
}
