// Text written as a JSON string literal, for every writer that prints its
// strings itself (the proxy's forwarded bodies, canonical forms, journals,
// backups and secret records, the JSON5 and TOML editors, exported session
// text): the quotation mark, the backslash and the control characters are
// escaped (\b \t \n \f \r in their short forms, the others as \u00xx), every
// other byte is copied as it is. Runs of such bytes are found sixteen at a
// time and appended whole.
#pragma once

#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace kovra_core {
class SecretString;
}

namespace kovra_core::json_escape {

struct Options {
  // Hex digits of \u escapes in upper case (\u001F), as TOML writers use;
  // lower case (\u001f) otherwise, as the JSON library writes them.
  bool upper_hex = false;
  // DEL (0x7F) escaped as well, as TOML asks of its basic strings.
  bool escape_delete = false;
  // Text that is not well-formed UTF-8 is refused: append() gives false and
  // leaves `out` as it was. Otherwise every byte from 0x80 is copied as it is.
  bool utf8_only = false;
  // The literal between quotation marks; false gives the escaped text alone.
  bool quoted = true;
};

// Appends `text` escaped as `options` say; false only where `utf8_only`
// refuses the text.
bool append(std::string& out, std::string_view text, Options options = {});
bool append(SecretString& out, std::string_view text, Options options = {});

// The end of the run of bytes from s[i] (i <= n) that a literal holds as
// they are: from 0x20, but not '"' or '\\', nor bytes from 0x80 where
// kStopHigh (so that a reader can check their UTF-8), nor DEL where
// kStopDelete. Readers of literals share it with the escaper.
#if defined(__SSE2__)
// The bytes of s[0..16) that end such a run, one bit each.
template <bool kStopHigh = true, bool kStopDelete = false>
__attribute__((always_inline)) inline std::uint32_t stop_mask(const unsigned char* s) {
  const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(s));
  const __m128i control = _mm_set1_epi8(0x1f);
  __m128i stop = _mm_or_si128(
      _mm_or_si128(_mm_cmpeq_epi8(v, _mm_set1_epi8('"')), _mm_cmpeq_epi8(v, _mm_set1_epi8('\\'))),
      _mm_cmpeq_epi8(_mm_max_epu8(v, control), control));
  if constexpr (kStopDelete) stop = _mm_or_si128(stop, _mm_cmpeq_epi8(v, _mm_set1_epi8(0x7f)));
  // The high bit of each byte: its own (from 0x80) or the comparisons'.
  if constexpr (kStopHigh) stop = _mm_or_si128(stop, v);
  return static_cast<std::uint32_t>(_mm_movemask_epi8(stop));
}
#endif

template <bool kStopHigh = true, bool kStopDelete = false>
__attribute__((always_inline)) inline std::size_t plain_end(const unsigned char* s, std::size_t i, std::size_t n) {
#if defined(__SSE2__)
  while (n - i >= 16) {
    const std::uint32_t mask = stop_mask<kStopHigh, kStopDelete>(s + i);
    if (mask != 0) return i + static_cast<std::size_t>(std::countr_zero(mask));
    i += 16;
  }
  // The last bytes as the end of the block that ends the text, the bytes
  // before s[i] left out.
  if (n >= 16) {
    const std::uint32_t mask = stop_mask<kStopHigh, kStopDelete>(s + n - 16) >> (16 - (n - i));
    return mask != 0 ? i + static_cast<std::size_t>(std::countr_zero(mask)) : n;
  }
#else
  // Eight bytes at a time: a borrow can flag a byte above a flagged one,
  // never below it, so the lowest flag is always right.
  if constexpr (std::endian::native == std::endian::little) {
    constexpr std::uint64_t kOnes = 0x0101010101010101ull;
    constexpr std::uint64_t kHighs = 0x8080808080808080ull;
    while (n - i >= 8) {
      std::uint64_t w;
      std::memcpy(&w, s + i, 8);
      const std::uint64_t quote = w ^ (kOnes * '"');
      const std::uint64_t slash = w ^ (kOnes * '\\');
      std::uint64_t flagged = ((quote - kOnes) & ~quote) | ((slash - kOnes) & ~slash) | ((w - kOnes * 0x20) & ~w);
      if constexpr (kStopDelete) {
        const std::uint64_t del = w ^ (kOnes * 0x7f);
        flagged |= (del - kOnes) & ~del;
      }
      if constexpr (kStopHigh) flagged |= w;
      flagged &= kHighs;
      if (flagged != 0) return i + static_cast<std::size_t>(std::countr_zero(flagged)) / 8;
      i += 8;
    }
  }
#endif
  for (; i < n; ++i) {
    const unsigned char c = s[i];
    if (c < 0x20 || c == '"' || c == '\\' || (kStopHigh && c >= 0x80) || (kStopDelete && c == 0x7f)) break;
  }
  return i;
}

}  // namespace kovra_core::json_escape
