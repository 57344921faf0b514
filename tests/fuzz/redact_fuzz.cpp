// full_mask leaves nothing the secret pattern would still find, and masking
// twice changes nothing; what it hides in a text it hides in the same text
// written as a JSON string (as a report or a preview writes its values),
// with or without the characters beyond ASCII escaped, and written as Python
// writes bytes and C a string (control characters and bytes beyond ASCII as
// \xNN, so a terminal's ESC as "\x1b"); a known key given to
// mask_with_key never comes back; prefix_suffix never cuts inside a
// character.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>
#include <re2/re2.h>

#include "core/encoding.h"
#include "core/redact.h"
#include "core/text.h"

namespace {

std::size_t count(std::string_view text, std::string_view what) {
  std::size_t n = 0;
  for (std::size_t at = text.find(what); at != std::string_view::npos;
       at = text.find(what, at + what.size()))
    ++n;
  return n;
}

// "\t", "\n", "\r" and a doubled backslash; other control characters, DEL
// and every byte beyond ASCII as \xNN.
std::string hex_escaped(std::string_view text) {
  constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  for (char c : text) {
    const auto byte = static_cast<unsigned char>(c);
    if (c == '\t') out += "\\t";
    else if (c == '\n') out += "\\n";
    else if (c == '\r') out += "\\r";
    else if (c == '\\') out += "\\\\";
    else if (byte >= 0x20 && byte < 0x7f) out += c;
    else out.append("\\x").append(1, kHex[byte >> 4]).append(1, kHex[byte & 15]);
  }
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  namespace redact = kovra_core::redact;
  constexpr std::string_view kReplacement = "[REDACTED]";
  const std::string_view text(reinterpret_cast<const char*>(data), size);

  const std::string once = redact::full_mask(text);
  if (RE2::PartialMatch(once, redact::secret_re())) std::abort();
  if (redact::full_mask(once) != once) std::abort();

  if (kovra_core::encoding::is_valid_utf8(text)) {
    const std::size_t hidden = count(once, kReplacement);
    for (bool ensure_ascii : {false, true}) {
      const std::string quoted = nlohmann::json(std::string(text)).dump(-1, ' ', ensure_ascii);
      if (count(redact::full_mask(quoted), kReplacement) < hidden) std::abort();
    }
    if (count(redact::full_mask(hex_escaped(text)), kReplacement) < hidden) std::abort();
  }

  // The text's first line as a known key: replaced before the pattern runs,
  // it goes whole. (A key that shares a bracket with the replacement, or is
  // part of it, may be written anew by it and proves nothing.)
  const std::string_view key = text.substr(0, text.find('\n'));
  if (key.size() < text.size() && !kovra_core::text::is_blank(key) &&
      key.find_first_of("[]") == std::string_view::npos &&
      kReplacement.find(key) == std::string_view::npos) {
    const std::string masked =
        redact::mask_with_key(text.substr(key.size() + 1), key, kReplacement);
    if (masked.find(key) != std::string::npos) std::abort();
  }

  const std::string shown = redact::prefix_suffix(text);
  if (!kovra_core::encoding::is_valid_utf8(shown)) std::abort();
  return 0;
}
