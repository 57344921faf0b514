/*
 * Trims, folds and checks text byte by byte, decoding UTF-8 only where Unicode white space
 * matters. trim_start and trim advance by the length that encoding::decode_utf8_at returns, and a
 * length of zero marks a malformed byte, which counts as text. The trimming functions return views
 * into the caller's buffer, which has to outlive them, while ascii_lower and read_utf8_lines
 * return their own strings.
 */
#include "core/text.h"

#include <cstdint>
#include <fstream>
#include <sstream>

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

std::optional<std::vector<std::string>> read_utf8_lines(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::ostringstream buf;
  buf << in.rdbuf();
  // Copying an empty file sets failbit on buf, not badbit on in, so it gives an empty list and not
  // nullopt.
  if (in.bad()) return std::nullopt;
  const std::string text = std::move(buf).str();
  if (!encoding::is_valid_utf8(text)) return std::nullopt;
  std::vector<std::string> lines;
  std::size_t start = 0;
  while (start < text.size()) {
    std::size_t end = text.find('\n', start);
    const bool last = end == std::string::npos;
    if (last) end = text.size();
    std::string line = text.substr(start, end - start);
    // Only a "\r" that stands before a "\n" is dropped: "a\r\nb\r" gives "a" and "b\r".
    if (!last && !line.empty() && line.back() == '\r') line.pop_back();
    lines.push_back(std::move(line));
    start = end + 1;
  }
  return lines;
}

std::string_view trim_ascii(std::string_view s, std::string_view chars) {
  const std::size_t first = s.find_first_not_of(chars);
  if (first == std::string_view::npos) return {};
  // A first match guarantees a last one, so the length is at least 1. For "--x-" trimmed of "-",
  // both are 2 and the result is "x".
  return s.substr(first, s.find_last_not_of(chars) - first + 1);
}

std::string ascii_lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

bool has_control(std::string_view s) {
  for (std::size_t i = 0; i < s.size(); ++i) {
    const auto c = static_cast<unsigned char>(s[i]);
    if (c < 0x20 || c == 0x7f) return true;
    // C1 controls are c2 followed by 80 to 9f: c2 85 counts, while c2 a0, the no-break space, does
    // not.
    if (c == 0xc2 && i + 1 < s.size()) {
      const auto d = static_cast<unsigned char>(s[i + 1]);
      if (d >= 0x80 && d <= 0x9f) return true;
    }
  }
  return false;
}

std::string_view trim_trailing_slashes(std::string_view s) {
  while (s.ends_with('/')) s.remove_suffix(1);
  return s;
}

std::string_view trim(std::string_view s) {
  s = trim_start(s);
  std::size_t end = 0;  // just past the last character that is not white space
  std::size_t i = 0;
  // Scans forward because characters vary in length. In "a b  " end moves to 1, stays there over
  // the blank, moves to 3 after b and stays, giving "a b".
  while (i < s.size()) {
    char32_t c = 0;
    std::size_t len = encoding::decode_utf8_at(s, i, c);
    const bool space = len != 0 && is_white_space(c);
    // A malformed byte is stepped over singly; a step of zero would never end the loop.
    if (len == 0) len = 1;
    i += len;
    if (!space) end = i;
  }
  return s.substr(0, end);
}

}  // namespace kovra_core::text
