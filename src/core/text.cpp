#include "core/text.h"

#include <cstdint>

#include "core/encoding.h"

namespace kovra_core::text {

bool is_white_space(char32_t c) {
  switch (c) {
    case 0x09:
    case 0x0A:
    case 0x0B:
    case 0x0C:
    case 0x0D:
    case 0x20:
    case 0x85:
    case 0xA0:
    case 0x1680:
    case 0x2000:
    case 0x2001:
    case 0x2002:
    case 0x2003:
    case 0x2004:
    case 0x2005:
    case 0x2006:
    case 0x2007:
    case 0x2008:
    case 0x2009:
    case 0x200A:
    case 0x2028:
    case 0x2029:
    case 0x202F:
    case 0x205F:
    case 0x3000:
      return true;
    default:
      return false;
  }
}

std::string_view trim_start(std::string_view s) {
  std::size_t i = 0;
  while (i < s.size()) {
    char32_t c = 0;
    const std::size_t len = encoding::decode_utf8_at(s, i, c);
    if (len == 0 || !is_white_space(c)) break;
    i += len;
  }
  return s.substr(i);
}

std::string_view trim(std::string_view s) {
  s = trim_start(s);
  std::size_t end = 0;  // just past the last character that is not white space
  std::size_t i = 0;
  while (i < s.size()) {
    char32_t c = 0;
    std::size_t len = encoding::decode_utf8_at(s, i, c);
    const bool space = len != 0 && is_white_space(c);
    if (len == 0) len = 1;
    i += len;
    if (!space) end = i;
  }
  return s.substr(0, end);
}

}  // namespace kovra_core::text
