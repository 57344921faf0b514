// Small text helpers that the checks of identifiers and addresses share:
// Unicode white space (the White_Space property, 25 code points) and trimming
// by it, and the ASCII-only folding and trimming of protocol text.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kovra_core::text {

bool is_white_space(char32_t c);

// The text without its leading white space. Bytes that are not well-formed
// UTF-8 count as text, never as white space.
std::string_view trim_start(std::string_view s);

// ASCII white space: space, tab, line feed, carriage return, form feed,
// vertical tab.
inline bool is_ascii_space(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v';
}

// The text without white space at either end.
std::string_view trim(std::string_view s);

// Empty or white space only.
inline bool is_blank(std::string_view s) {
  return trim_start(s).empty();
}

// The lines of a text file read whole, for scanners of files that other
// programs write (shell profiles, dotenv files): nullopt when the file is
// missing, unreadable or not UTF-8. Lines end at "\n"; a "\r" before it is
// dropped; a last line without "\n" counts, and a final "\n" starts none.
std::optional<std::vector<std::string>> read_utf8_lines(const std::filesystem::path& path);

// ASCII white space: what isspace() means in the C locale.
inline constexpr std::string_view kAsciiSpace = " \t\n\v\f\r";

// `s` without the bytes of `chars` at either end.
std::string_view trim_ascii(std::string_view s, std::string_view chars = kAsciiSpace);

// A-Z folded to a-z; every other byte (non-ASCII text included) kept as it is.
std::string ascii_lower(std::string_view s);

// Whether `a` and `b` are the same but for the case of A-Z (no locale: field
// names and other protocol tokens).
inline bool ascii_iequals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    const auto x = static_cast<unsigned char>(a[i]), y = static_cast<unsigned char>(b[i]);
    if ((x >= 'A' && x <= 'Z' ? x + 32 : x) != (y >= 'A' && y <= 'Z' ? y + 32 : y)) return false;
  }
  return true;
}

// ascii_lower() of the text trimmed of ASCII white space.
inline std::string ascii_lower_trimmed(std::string_view s) {
  return ascii_lower(trim_ascii(s));
}

// Whether `s` holds a control character: U+0000 to U+001F or U+007F to
// U+009F (the C1 controls as their two UTF-8 bytes).
bool has_control(std::string_view s);

// `s` without the '/' characters it ends with ("https://a/b//" -> "https://a/b").
std::string_view trim_trailing_slashes(std::string_view s);

}  // namespace kovra_core::text
