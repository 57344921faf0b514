// Byte and text encodings shared by every module: hex, strict base64,
// UTF-8 validation, repair, decoding and encoding, UTF-16 unit counting,
// secure random bytes.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/error.h"

namespace kovra_core::encoding {

// Lower-case hexadecimal, two digits per byte, high digit first.
std::string hex_lower(std::string_view bytes);

// Standard alphabet with "=" padding.
std::string base64_encode(std::string_view bytes);
// Strict decoding: standard alphabet only, length a multiple of four, correct
// padding, and zero bits in the unused tail of the last character. Anything
// else (white space included) is refused with nullopt.
std::optional<std::string> base64_decode(std::string_view text);

// The URL-safe alphabet ("-" and "_") without padding (RFC 4648 section 5),
// as JSON Web Tokens, PKCE and opaque handles use it.
std::string base64url_encode(std::string_view bytes);
// Strict: URL-safe alphabet only, no padding, no length of 1 modulo 4, and
// zero bits in the unused tail of the last character.
std::optional<std::string> base64url_decode(std::string_view text);

// Whether the bytes are well-formed UTF-8 (no overlongs, no surrogates, no
// code points above U+10FFFF).
bool is_valid_utf8(std::string_view bytes);
// The bytes decoded as UTF-8 with every invalid or cut-off sequence replaced
// by U+FFFD, one replacement per maximal invalid subpart.
std::string utf8_lossy(std::string_view bytes);
// Number of UTF-16 code units of well-formed UTF-8 text (a four-byte sequence
// counts two). Call only on valid UTF-8.
std::size_t utf16_units(std::string_view utf8);
// Number of code points of well-formed UTF-8 text.
std::size_t code_points(std::string_view utf8);
// Decodes the well-formed UTF-8 sequence that starts at s[i] (i < s.size())
// into `code_point` and returns its length, or 0 when the bytes there are not
// one (no overlongs, surrogates or code points above U+10FFFF).
std::size_t decode_utf8_at(std::string_view s, std::size_t i, char32_t& code_point);
// The length of the well-formed UTF-8 sequence that starts at s[i] (i < n,
// s[i] from 0x80), or 0: for scanners that pass over text a byte at a time.
inline std::size_t utf8_length_at(const unsigned char* s, std::size_t i, std::size_t n) {
  const unsigned char c = s[i];
  auto cont = [&](std::size_t k) { return i + k < n && (s[i + k] & 0xC0) == 0x80; };
  if (c >= 0xC2 && c <= 0xDF) return cont(1) ? 2 : 0;
  if (c >= 0xE0 && c <= 0xEF) {
    if (!cont(1) || !cont(2)) return 0;
    if (c == 0xE0 && s[i + 1] < 0xA0) return 0;  // overlong
    if (c == 0xED && s[i + 1] > 0x9F) return 0;  // surrogate
    return 3;
  }
  if (c >= 0xF0 && c <= 0xF4) {
    if (!cont(1) || !cont(2) || !cont(3)) return 0;
    if (c == 0xF0 && s[i + 1] < 0x90) return 0;  // overlong
    if (c == 0xF4 && s[i + 1] > 0x8F) return 0;  // past U+10FFFF
    return 4;
  }
  return 0;
}
// Appends the UTF-8 form of a code point of at most U+10FFFF, as given: a
// caller that must refuse surrogates checks for them first.
void append_utf8(std::string& out, char32_t code_point);

// Cryptographically secure random bytes.
Result<std::string> secure_random_bytes(std::size_t count);

}  // namespace kovra_core::encoding
