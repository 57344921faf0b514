/*
 * Converts between raw bytes and text forms with stateless functions that share two constant
 * alphabets and one decoding table. The URL-safe base64 functions translate characters and
 * padding, then rely on the standard ones for the bit work. UTF-8 validation and repair both walk
 * the input through one sequence check, while the code point decoder does its own arithmetic.
 * Decoders report malformed input through their return value, and random bytes come from OpenSSL.
 */
#include "core/encoding.h"

#include <openssl/rand.h>

#include <array>

namespace kovra_core::encoding {
namespace {

constexpr char kHex[] = "0123456789abcdef";
constexpr char kB64[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// Inverts kB64 at compile time. Bytes outside the alphabet map to -1, and so does '=', which is
// why base64_decode handles padding before it looks a character up.
constexpr std::array<int8_t, 256> make_b64_table() {
  std::array<int8_t, 256> t{};
  for (auto& v : t) v = -1;
  for (int i = 0; i < 64; ++i) t[static_cast<unsigned char>(kB64[i])] = static_cast<int8_t>(i);
  return t;
}
constexpr auto kB64Table = make_b64_table();

// Length of the well-formed UTF-8 sequence at `i`, or 0 when the bytes there
// are not one. `maximal` receives the length of the maximal invalid subpart
// (at least 1) for the replacement rule.
std::size_t sequence_at(std::string_view s, std::size_t i, std::size_t& maximal) {
  const auto b = [&](std::size_t k) { return static_cast<unsigned char>(s[k]); };
  const unsigned char c = b(i);
  maximal = 1;
  if (c < 0x80) return 1;
  std::size_t len;
  // Bounds for the second byte only; later bytes take the full 80 to BF range. The narrowed bounds
  // refuse overlong forms (E0, F0), surrogates (ED) and values past U+10FFFF (F4) without
  // computing the code point.
  unsigned char lo = 0x80, hi = 0xBF;
  if (c >= 0xC2 && c <= 0xDF) {
    len = 2;
  } else if (c >= 0xE0 && c <= 0xEF) {
    len = 3;
    if (c == 0xE0) lo = 0xA0;
    if (c == 0xED) hi = 0x9F;
  } else if (c >= 0xF0 && c <= 0xF4) {
    len = 4;
    if (c == 0xF0) lo = 0x90;
    if (c == 0xF4) hi = 0x8F;
  } else {
    return 0;
  }
  for (std::size_t k = 1; k < len; ++k) {
    if (i + k >= s.size()) return 0;
    const unsigned char x = b(i + k);
    const unsigned char l = k == 1 ? lo : 0x80;
    const unsigned char h = k == 1 ? hi : 0xBF;
    if (x < l || x > h) return 0;
    // Counts the bytes accepted so far. For F0 9F 41 the third byte fails with maximal at 2, so
    // utf8_lossy writes one replacement for F0 9F and still keeps the 41 as "A".
    maximal = k + 1;
  }
  return len;
}

}  // namespace

std::string hex_lower(std::string_view bytes) {
  std::string out;
  out.resize(bytes.size() * 2);
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    const auto c = static_cast<unsigned char>(bytes[i]);
    out[2 * i] = kHex[c >> 4];
    out[2 * i + 1] = kHex[c & 0xF];
  }
  return out;
}

// Both base64 directions size their output once and write by index: the
// secure store encodes and decodes megabytes of values on every change.
std::string base64_encode(std::string_view bytes) {
  // Rounds up to whole groups of three: 4 bytes give (4 + 2) / 3 * 4 = 8 characters. The pointer
  // writes below fill exactly this size, padding included.
  std::string out((bytes.size() + 2) / 3 * 4, '\0');
  const auto* in = reinterpret_cast<const unsigned char*>(bytes.data());
  char* o = out.data();
  std::size_t i = 0;
  for (; i + 3 <= bytes.size(); i += 3) {
    const std::uint32_t v = (in[i] << 16) | (in[i + 1] << 8) | in[i + 2];
    *o++ = kB64[(v >> 18) & 63];
    *o++ = kB64[(v >> 12) & 63];
    *o++ = kB64[(v >> 6) & 63];
    *o++ = kB64[v & 63];
  }
  const std::size_t rest = bytes.size() - i;
  if (rest == 1) {
    const std::uint32_t v = in[i] << 16;
    *o++ = kB64[(v >> 18) & 63];
    *o++ = kB64[(v >> 12) & 63];
    *o++ = '=';
    *o++ = '=';
  } else if (rest == 2) {
    const std::uint32_t v = (in[i] << 16) | (in[i + 1] << 8);
    *o++ = kB64[(v >> 18) & 63];
    *o++ = kB64[(v >> 12) & 63];
    *o++ = kB64[(v >> 6) & 63];
    *o++ = '=';
  }
  return out;
}

// Empty text passes the length check and decodes to an empty string, not to nullopt.
std::optional<std::string> base64_decode(std::string_view text) {
  if (text.size() % 4 != 0) return std::nullopt;
  std::string out(text.size() / 4 * 3, '\0');
  char* o = out.data();
  for (std::size_t i = 0; i < text.size(); i += 4) {
    const bool last = i + 4 == text.size();
    int v[4];
    int pad = 0;
    for (int k = 0; k < 4; ++k) {
      const char ch = text[i + k];
      if (ch == '=') {
        // Padding only in the last group, only in its last two places, and
        // never followed by a data character.
        if (!last || k < 2) return std::nullopt;
        ++pad;
        v[k] = 0;
        continue;
      }
      if (pad > 0) return std::nullopt;
      v[k] = kB64Table[static_cast<unsigned char>(ch)];
      if (v[k] < 0) return std::nullopt;
    }
    // Four 6-bit values form 24 bits. "TQ==" gives 19 and 16, so n is 0x4D0000 and the output is
    // "M". "TR==" gives 0x4D1000, whose leftover bits are not zero, so it is refused; each byte
    // string thus has a single accepted spelling.
    const std::uint32_t n = (v[0] << 18) | (v[1] << 12) | (v[2] << 6) | v[3];
    *o++ = static_cast<char>((n >> 16) & 0xFF);
    if (pad == 2) {
      if ((n & 0xFFFF) != 0) return std::nullopt;
    } else if (pad == 1) {
      if ((n & 0xFF) != 0) return std::nullopt;
      *o++ = static_cast<char>((n >> 8) & 0xFF);
    } else {
      *o++ = static_cast<char>((n >> 8) & 0xFF);
      *o++ = static_cast<char>(n & 0xFF);
    }
  }
  // The buffer was sized as if there were no padding, so it is cut to what was written.
  out.resize(static_cast<std::size_t>(o - out.data()));
  return out;
}

std::string base64url_encode(std::string_view bytes) {
  std::string out = base64_encode(bytes);
  while (!out.empty() && out.back() == '=') out.pop_back();
  for (char& c : out) {
    if (c == '+') c = '-';
    if (c == '/') c = '_';
  }
  return out;
}

std::optional<std::string> base64url_decode(std::string_view text) {
  // One leftover character carries only 6 bits, too few for a byte, so no encoder output has this
  // length.
  if (text.size() % 4 == 1) return std::nullopt;
  std::string standard;
  standard.reserve(text.size() + 3);
  for (const char c : text) {
    // The standard alphabet's own "+", "/" and "=" are not URL-safe text.
    if (c == '+' || c == '/' || c == '=') return std::nullopt;
    standard.push_back(c == '-' ? '+' : c == '_' ? '/' : c);
  }
  while (standard.size() % 4 != 0) standard.push_back('=');
  // With the padding restored, the standard decoder still checks the alphabet and the unused tail
  // bits.
  return base64_decode(standard);
}

bool is_valid_utf8(std::string_view bytes) {
  std::size_t i = 0;
  while (i < bytes.size()) {
    // ASCII shortcut; sequence_at would give the same answer for these bytes.
    if (static_cast<unsigned char>(bytes[i]) < 0x80) {
      ++i;
      continue;
    }
    std::size_t maximal;
    const std::size_t len = sequence_at(bytes, i, maximal);
    if (len == 0) return false;
    i += len;
  }
  return true;
}

std::string utf8_lossy(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  std::size_t i = 0;
  while (i < bytes.size()) {
    // Runs of ASCII are copied whole.
    std::size_t ascii = i;
    while (ascii < bytes.size() && static_cast<unsigned char>(bytes[ascii]) < 0x80) ++ascii;
    out.append(bytes.substr(i, ascii - i));
    i = ascii;
    if (i == bytes.size()) break;
    std::size_t maximal;
    const std::size_t len = sequence_at(bytes, i, maximal);
    if (len == 0) {
      out += "\xEF\xBF\xBD";
      // maximal is at least 1, so the loop advances even on a lone bad byte. The output can
      // outgrow the reserved size, since one bad byte becomes three.
      i += maximal;
    } else {
      out.append(bytes.substr(i, len));
      i += len;
    }
  }
  return out;
}

std::size_t utf16_units(std::string_view utf8) {
  std::size_t units = 0;
  for (const char ch : utf8) {
    const auto c = static_cast<unsigned char>(ch);
    // Continuation bytes (10xxxxxx) add nothing, and a lead byte from F0 up stands for a surrogate
    // pair. "a€😀" is 8 bytes and counts 1 + 1 + 2 = 4 units.
    if ((c & 0xC0) != 0x80) units += c >= 0xF0 ? 2 : 1;
  }
  return units;
}

std::size_t code_points(std::string_view utf8) {
  std::size_t n = 0;
  for (const char ch : utf8) {
    if ((static_cast<unsigned char>(ch) & 0xC0) != 0x80) ++n;
  }
  return n;
}

// Gathers the payload bits first and checks the resulting value afterwards. E2 82 AC yields 2,
// then 0x82, then 0x20AC. On failure code_point is left untouched.
std::size_t decode_utf8_at(std::string_view s, std::size_t i, char32_t& code_point) {
  const auto b0 = static_cast<unsigned char>(s[i]);
  if (b0 < 0x80) {
    code_point = b0;
    return 1;
  }
  std::size_t len = 0;
  char32_t c = 0;
  // Smallest value that needs this length; anything below it is an overlong form, such as C0 80
  // for zero.
  char32_t min = 0;
  if ((b0 & 0xE0) == 0xC0) {
    len = 2, c = b0 & 0x1F, min = 0x80;
  } else if ((b0 & 0xF0) == 0xE0) {
    len = 3, c = b0 & 0x0F, min = 0x800;
  } else if ((b0 & 0xF8) == 0xF0) {
    len = 4, c = b0 & 0x07, min = 0x10000;
  } else {
    return 0;
  }
  // Written as a subtraction, which can't wrap because i is below s.size().
  if (len > s.size() - i) return 0;
  for (std::size_t k = 1; k < len; ++k) {
    const auto b = static_cast<unsigned char>(s[i + k]);
    if ((b & 0xC0) != 0x80) return 0;
    c = (c << 6) | (b & 0x3F);
  }
  if (c < min || c > 0x10FFFF || (c >= 0xD800 && c <= 0xDFFF)) return 0;
  code_point = c;
  return len;
}

// Picks the shortest form by range, then emits 6 bits per continuation byte: U+20AC becomes E2 82
// AC.
void append_utf8(std::string& out, char32_t code_point) {
  const char32_t c = code_point;
  if (c < 0x80) {
    out += static_cast<char>(c);
  } else if (c < 0x800) {
    out += static_cast<char>(0xC0 | (c >> 6));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else if (c < 0x10000) {
    out += static_cast<char>(0xE0 | (c >> 12));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (c >> 18));
    out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  }
}

// A count of zero returns an empty string without calling the generator. When the generator fails,
// the caller gets an error and never the zero-filled buffer.
Result<std::string> secure_random_bytes(std::size_t count) {
  std::string out(count, '\0');
  if (count > 0 &&
      RAND_bytes(reinterpret_cast<unsigned char*>(out.data()), static_cast<int>(count)) != 1) {
    return KovraError(ErrorCode::Internal, "secure random number generator failed");
  }
  return out;
}

}  // namespace kovra_core::encoding
