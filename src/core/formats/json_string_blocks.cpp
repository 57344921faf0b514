#include "core/formats/json_string_blocks.h"

#include <atomic>
#include <bit>
#include <cstdint>

#if defined(KOVRA_JSON_WIDE)
#include <immintrin.h>
#endif

namespace kovra_core::json_blocks {

namespace {

std::atomic<bool> wide_allowed{true};

}  // namespace

bool wide() {
#if defined(KOVRA_JSON_WIDE)
  static const bool has = __builtin_cpu_supports("avx2");
  return has && wide_allowed.load(std::memory_order_relaxed);
#else
  return false;
#endif
}

void allow_wide(bool allow) {
  wide_allowed.store(allow, std::memory_order_relaxed);
}

#if defined(KOVRA_JSON_WIDE)
namespace {

// Faults of UTF-8 that a byte shows with the one before it, by class, as
// three looked-up sets whose common bits are the faults (the lookup of
// Keiser and Lemire, "Validating UTF-8 in less than one instruction per
// byte"): the high half of the byte before, its low half, the high half of
// the byte. A continuation after a continuation is a fault unless a lead of
// three or four bytes wants it, which the caller settles.
namespace utf8 {
constexpr std::uint8_t kTooShort = 1 << 0;   // a lead, then no continuation
constexpr std::uint8_t kTooLong = 1 << 1;    // ASCII, then a continuation
constexpr std::uint8_t kOverlong3 = 1 << 2;  // E0, then 80..9F
constexpr std::uint8_t kTooLarge = 1 << 3;   // F4, then 90..BF; F5..FF, then 90..BF
constexpr std::uint8_t kSurrogate = 1 << 4;  // ED, then A0..BF
constexpr std::uint8_t kOverlong2 = 1 << 5;  // C0 or C1, then a continuation
constexpr std::uint8_t kFour80 = 1 << 6;     // F0 or F5..FF, then 80..8F
constexpr std::uint8_t kTwoConts = 1 << 7;   // a continuation, then one
constexpr std::uint8_t kCarry = kTooShort | kTooLong | kTwoConts;
constexpr std::uint8_t kLarge = kCarry | kTooLarge | kFour80;
constexpr std::uint8_t kConts8 = kTooLong | kOverlong2 | kTwoConts | kOverlong3 | kFour80;
constexpr std::uint8_t kConts9 = kTooLong | kOverlong2 | kTwoConts | kOverlong3 | kTooLarge;
constexpr std::uint8_t kContsAB = kTooLong | kOverlong2 | kTwoConts | kSurrogate | kTooLarge;
}  // namespace utf8

alignas(32) constexpr std::uint8_t kBeforeHigh[32] = {
#define KOVRA_ROW                                                                                 \
  utf8::kTooLong, utf8::kTooLong, utf8::kTooLong, utf8::kTooLong, utf8::kTooLong, utf8::kTooLong, \
      utf8::kTooLong, utf8::kTooLong, utf8::kTwoConts, utf8::kTwoConts, utf8::kTwoConts,          \
      utf8::kTwoConts, utf8::kTooShort | utf8::kOverlong2, utf8::kTooShort,                       \
      utf8::kTooShort | utf8::kOverlong3 | utf8::kSurrogate,                                      \
      utf8::kTooShort | utf8::kTooLarge | utf8::kFour80
    KOVRA_ROW, KOVRA_ROW};
#undef KOVRA_ROW
alignas(32) constexpr std::uint8_t kBeforeLow[32] = {
#define KOVRA_ROW                                                                                  \
  utf8::kCarry | utf8::kOverlong3 | utf8::kOverlong2 | utf8::kFour80,                              \
      utf8::kCarry | utf8::kOverlong2, utf8::kCarry, utf8::kCarry, utf8::kCarry | utf8::kTooLarge, \
      utf8::kLarge, utf8::kLarge, utf8::kLarge, utf8::kLarge, utf8::kLarge, utf8::kLarge,          \
      utf8::kLarge, utf8::kLarge, utf8::kLarge | utf8::kSurrogate, utf8::kLarge, utf8::kLarge
    KOVRA_ROW, KOVRA_ROW};
#undef KOVRA_ROW
alignas(32) constexpr std::uint8_t kOwnHigh[32] = {
#define KOVRA_ROW                                                                        \
  utf8::kTooShort, utf8::kTooShort, utf8::kTooShort, utf8::kTooShort, utf8::kTooShort,   \
      utf8::kTooShort, utf8::kTooShort, utf8::kTooShort, utf8::kConts8, utf8::kConts9,   \
      utf8::kContsAB, utf8::kContsAB, utf8::kTooShort, utf8::kTooShort, utf8::kTooShort, \
      utf8::kTooShort
    KOVRA_ROW, KOVRA_ROW};
#undef KOVRA_ROW
// Subtracted from the last 32 bytes of a block: what is left is above zero
// where a lead wants bytes beyond them.
alignas(32) constexpr std::uint8_t kTailLeads[32] = {
    0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff,     0xff,     0xff,    0xff,
    0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff,     0xff,     0xff,    0xff,
    0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xf0 - 1, 0xe0 - 1, 0xc0 - 1};

// What may follow a backslash in a block, a bit per class of the byte's
// high half (2, 5, 6, 7) looked up by each half: " \ / b f n r t and no
// other ("\u" and its digits are the stops' to decide).
alignas(32) constexpr std::uint8_t kEscapeByLow[32] = {0, 0, 13, 0, 8, 0, 4, 0,  0, 0, 0,
                                                       0, 2, 0,  4, 1, 0, 0, 13, 0, 8, 0,
                                                       4, 0, 0,  0, 0, 0, 2, 0,  4, 1};
alignas(32) constexpr std::uint8_t kEscapeByHigh[32] = {
    0, 0, 1, 0, 0, 2, 4, 8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1, 0, 0, 2, 4, 8, 0, 0, 0, 0, 0, 0, 0, 0};

__attribute__((target("avx2"), always_inline)) inline __m256i table32(const std::uint8_t* t) {
  return _mm256_load_si256(reinterpret_cast<const __m256i*>(t));
}

__attribute__((target("avx2"), always_inline)) inline std::uint64_t bits64(__m256i a, __m256i b) {
  return static_cast<std::uint64_t>(static_cast<std::uint32_t>(_mm256_movemask_epi8(a))) |
         static_cast<std::uint64_t>(static_cast<std::uint32_t>(_mm256_movemask_epi8(b))) << 32;
}

// Bytes of `v` that may not follow a backslash.
__attribute__((target("avx2"), always_inline)) inline __m256i not_escapable(__m256i v) {
  const __m256i nibble = _mm256_set1_epi8(0x0f);
  const __m256i low = _mm256_shuffle_epi8(table32(kEscapeByLow), _mm256_and_si256(v, nibble));
  const __m256i high = _mm256_shuffle_epi8(table32(kEscapeByHigh),
                                           _mm256_and_si256(_mm256_srli_epi16(v, 4), nibble));
  return _mm256_cmpeq_epi8(_mm256_and_si256(low, high), _mm256_setzero_si256());
}

// The bytes of a 64-byte block that a backslash escapes: after a run of
// backslashes of odd length.
inline std::uint64_t escaped_by(std::uint64_t slashes) {
  constexpr std::uint64_t kEven = 0x5555555555555555ull;
  const std::uint64_t follows = slashes << 1;
  const std::uint64_t odd_starts = slashes & ~kEven & ~follows;
  return (kEven ^ ((odd_starts + slashes) << 1)) & follows;
}

// The faults of UTF-8 in `v`, the 32 bytes after `prev`.
__attribute__((target("avx2"), always_inline)) inline __m256i utf8_faults(__m256i v, __m256i prev) {
  const __m256i nibble = _mm256_set1_epi8(0x0f);
  const auto high_half = [&](__m256i x) __attribute__((target("avx2"), always_inline)) {
    return _mm256_and_si256(_mm256_srli_epi16(x, 4), nibble);
  };
  const __m256i joined = _mm256_permute2x128_si256(prev, v, 0x21);
  const __m256i prev1 = _mm256_alignr_epi8(v, joined, 15);
  const __m256i prev2 = _mm256_alignr_epi8(v, joined, 14);
  const __m256i prev3 = _mm256_alignr_epi8(v, joined, 13);
  const __m256i found = _mm256_and_si256(
      _mm256_and_si256(_mm256_shuffle_epi8(table32(kBeforeHigh), high_half(prev1)),
                       _mm256_shuffle_epi8(table32(kBeforeLow), _mm256_and_si256(prev1, nibble))),
      _mm256_shuffle_epi8(table32(kOwnHigh), high_half(v)));
  // The continuations that a lead of three or four bytes wants.
  const __m256i wanted =
      _mm256_or_si256(_mm256_subs_epu8(prev2, _mm256_set1_epi8(static_cast<char>(0xe0 - 1))),
                      _mm256_subs_epu8(prev3, _mm256_set1_epi8(static_cast<char>(0xf0 - 1))));
  const __m256i wants = _mm256_and_si256(_mm256_cmpgt_epi8(wanted, _mm256_setzero_si256()),
                                         _mm256_set1_epi8(static_cast<char>(0x80)));
  return _mm256_xor_si256(found, wants);
}

// wide_string_blocks() for a string with text beyond ASCII from s[i] on:
// its blocks' bytes beyond ASCII are checked as UTF-8 as well. False with
// `i` on the lead of a sequence that the block where it stops cuts.
__attribute__((target("avx2"), noinline)) bool wide_text_blocks(const unsigned char* s,
                                                                std::size_t n, std::size_t& i,
                                                                std::size_t& end, bool& escapes,
                                                                bool canonical_check,
                                                                bool& canonical) {
  const __m256i quote = _mm256_set1_epi8('"');
  const __m256i backslash = _mm256_set1_epi8('\\');
  const __m256i control = _mm256_set1_epi8(0x1f);
  const __m256i slash = _mm256_set1_epi8('/');
  // A quote or a control character: where a plain run stops.
  const auto stop = [&](__m256i v) __attribute__((target("avx2"), always_inline)) {
    return _mm256_or_si256(_mm256_cmpeq_epi8(v, quote),
                           _mm256_cmpeq_epi8(_mm256_max_epu8(v, control), control));
  };
  const std::size_t from = i;
  // On the way out before the string's end: back to the lead of a sequence
  // that the block's edge cut (the bytes before s[i] are whole UTF-8 so far).
  const auto leave = [&] {
    for (std::size_t k = 1; k <= 3 && i - from >= k; ++k) {
      const unsigned char c = s[i - k];
      if (c < 0x80) break;
      if (c >= 0xc0) {
        const std::size_t length = c >= 0xf0 ? 4 : c >= 0xe0 ? 3 : 2;
        if (length > k) i -= k;
        break;
      }
    }
    return false;
  };
  // The 32 bytes before the block, for the sequences it goes on with (none
  // began before s[from]); and whether they end with a sequence the block
  // must finish.
  __m256i last = _mm256_setzero_si256();
  bool open_tail = false;
  while (n - i >= 64) {
    const __m256i lo = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(s + i));
    const __m256i hi = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(s + i + 32));
    const std::uint64_t slashes =
        bits64(_mm256_cmpeq_epi8(lo, backslash), _mm256_cmpeq_epi8(hi, backslash));
    if ((slashes >> 63) != 0) return leave();
    const std::uint64_t taken = escaped_by(slashes);
    // The first stop not escaped, and the bytes before it.
    const std::uint64_t open = bits64(stop(lo), stop(hi)) & ~taken;
    const std::uint64_t first = open & (0 - open);
    if (const std::uint64_t escaped = taken & (first - 1); escaped != 0) {
      if ((escaped & bits64(not_escapable(lo), not_escapable(hi))) != 0) return leave();
      escapes = true;
      if (canonical_check &&
          (escaped & bits64(_mm256_cmpeq_epi8(lo, slash), _mm256_cmpeq_epi8(hi, slash))) != 0) {
        canonical = false;
      }
    }
    // The block's bytes as UTF-8 (those after the string's end are the
    // document's, and ASCII where it is well formed).
    if (open_tail || _mm256_movemask_epi8(_mm256_or_si256(lo, hi)) != 0) {
      const __m256i wrong = _mm256_or_si256(utf8_faults(lo, last), utf8_faults(hi, lo));
      if (!_mm256_testz_si256(wrong, wrong)) return leave();
      const __m256i leads = _mm256_subs_epu8(hi, table32(kTailLeads));
      open_tail = !_mm256_testz_si256(leads, leads);
    }
    last = hi;
    if (first != 0) {
      // The string's end, or a control character the stops decide.
      const std::size_t at = i + static_cast<std::size_t>(std::countr_zero(first));
      if (s[at] != '"') return leave();
      end = at;
      return true;
    }
    i += 64;
  }
  return leave();
}

__attribute__((target("avx2"))) bool wide_string_blocks(const unsigned char* s, std::size_t n,
                                                        std::size_t& i, std::size_t& end,
                                                        bool& escapes, bool canonical_check,
                                                        bool& canonical) {
  const __m256i quote = _mm256_set1_epi8('"');
  const __m256i backslash = _mm256_set1_epi8('\\');
  const __m256i space = _mm256_set1_epi8(0x20);
  const __m256i slash = _mm256_set1_epi8('/');
  // A quote, a control character or a byte beyond ASCII (below a space as
  // signed bytes, all three): where a plain run stops.
  const auto stop = [&](__m256i v) __attribute__((target("avx2"), always_inline)) {
    return _mm256_or_si256(_mm256_cmpeq_epi8(v, quote), _mm256_cmpgt_epi8(space, v));
  };
  while (n - i >= 64) {
    const __m256i lo = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(s + i));
    const __m256i hi = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(s + i + 32));
    const std::uint64_t slashes =
        bits64(_mm256_cmpeq_epi8(lo, backslash), _mm256_cmpeq_epi8(hi, backslash));
    if ((slashes >> 63) != 0) return false;
    const std::uint64_t taken = escaped_by(slashes);
    // The first stop not escaped, and the bytes before it.
    const std::uint64_t open = bits64(stop(lo), stop(hi)) & ~taken;
    const std::uint64_t first = open & (0 - open);
    if (const std::uint64_t escaped = taken & (first - 1); escaped != 0) {
      if ((escaped & bits64(not_escapable(lo), not_escapable(hi))) != 0) return false;
      escapes = true;
      if (canonical_check &&
          (escaped & bits64(_mm256_cmpeq_epi8(lo, slash), _mm256_cmpeq_epi8(hi, slash))) != 0) {
        canonical = false;
      }
    }
    if (first != 0) {
      const std::size_t at = i + static_cast<std::size_t>(std::countr_zero(first));
      if (s[at] == '"') {
        end = at;
        return true;
      }
      // Text beyond ASCII from this block on (every byte before it is
      // ASCII), or a control character the stops decide.
      if (s[at] >= 0x80) return wide_text_blocks(s, n, i, end, escapes, canonical_check, canonical);
      return false;
    }
    i += 64;
  }
  return false;
}

}  // namespace

__attribute__((target("avx2"))) bool string_blocks(const unsigned char* s, std::size_t n,
                                                   std::size_t& i, std::size_t& end, bool& escapes,
                                                   bool canonical_check, bool& canonical) {
  return wide_string_blocks(s, n, i, end, escapes, canonical_check, canonical);
}
#endif

}  // namespace kovra_core::json_blocks
