#include "app/sessions/line_scan.h"

#include <algorithm>
#include <bit>
#include <cstring>

#include "app/sessions/files.h"
#include "core/formats/json_escape.h"
#include "core/formats/json_string_blocks.h"

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace kovra_app::sessions {

namespace {

constexpr std::uint64_t kOnes = 0x0101010101010101ull;
constexpr std::uint64_t kHighs = 0x8080808080808080ull;

// Whether any of the 8 bytes is a quote, a backslash, a control character
// or not ASCII: the bytes a string's fast path stops at.
inline bool special(std::uint64_t w) {
  const std::uint64_t q = w ^ (kOnes * '"');
  const std::uint64_t b = w ^ (kOnes * '\\');
  const std::uint64_t found = ((q - kOnes) & ~q) | ((b - kOnes) & ~b) | (w - kOnes * 0x20) | w;
  return (found & kHighs) != 0;
}

inline bool space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

int hex(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// The four hex digits at `p` (which has at least four bytes), or -1.
int code_unit(const char* p) {
  int v = 0;
  for (int k = 0; k < 4; ++k) {
    const int h = hex(p[k]);
    if (h < 0) return -1;
    v = v * 16 + h;
  }
  return v;
}

// The code point of the \u escape at `p` (its backslash), a surrogate pair
// as one; `p` moves past the escape.
std::uint32_t unicode_escape(const char*& p) {
  auto cp = static_cast<std::uint32_t>(code_unit(p + 2));
  p += 6;
  if (cp >= 0xD800 && cp <= 0xDBFF) {
    const auto low = static_cast<std::uint32_t>(code_unit(p + 2));
    p += 6;
    cp = 0x10000 + ((cp - 0xD800) << 10) + (low - 0xDC00);
  }
  return cp;
}

// The character a short escape (the letter after the backslash) stands for.
inline char short_escape(char c) {
  switch (c) {
    case 'b': return '\b';
    case 'f': return '\f';
    case 'n': return '\n';
    case 'r': return '\r';
    case 't': return '\t';
    default: return c;  // " \ /
  }
}

// The length of the well-formed UTF-8 sequence at `i` (not ASCII), or 0.
std::size_t utf8_length(std::string_view s, std::size_t i) {
  const auto at = [&](std::size_t k) { return k < s.size() ? static_cast<unsigned char>(s[k]) : 0u; };
  const unsigned c = at(i);
  const auto cont = [](unsigned x, unsigned lo = 0x80, unsigned hi = 0xBF) { return x >= lo && x <= hi; };
  if (c >= 0xC2 && c <= 0xDF) return cont(at(i + 1)) ? 2 : 0;
  if (c == 0xE0) return cont(at(i + 1), 0xA0) && cont(at(i + 2)) ? 3 : 0;
  if ((c >= 0xE1 && c <= 0xEC) || c == 0xEE || c == 0xEF) return cont(at(i + 1)) && cont(at(i + 2)) ? 3 : 0;
  if (c == 0xED) return cont(at(i + 1), 0x80, 0x9F) && cont(at(i + 2)) ? 3 : 0;
  if (c == 0xF0) return cont(at(i + 1), 0x90) && cont(at(i + 2)) && cont(at(i + 3)) ? 4 : 0;
  if (c >= 0xF1 && c <= 0xF3) return cont(at(i + 1)) && cont(at(i + 2)) && cont(at(i + 3)) ? 4 : 0;
  if (c == 0xF4) return cont(at(i + 1), 0x80, 0x8F) && cont(at(i + 2)) && cont(at(i + 3)) ? 4 : 0;
  return 0;
}

// Writes the code point as UTF-8 at `to`; returns the end.
char* put_utf8(char* to, std::uint32_t cp) {
  if (cp < 0x80) {
    *to++ = static_cast<char>(cp);
  } else if (cp < 0x800) {
    *to++ = static_cast<char>(0xC0 | (cp >> 6));
    *to++ = static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    *to++ = static_cast<char>(0xE0 | (cp >> 12));
    *to++ = static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    *to++ = static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    *to++ = static_cast<char>(0xF0 | (cp >> 18));
    *to++ = static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    *to++ = static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    *to++ = static_cast<char>(0x80 | (cp & 0x3F));
  }
  return to;
}

}  // namespace

bool LineScan::string_at(std::size_t& at, bool& escaped, bool& reprinted) const {
  const std::string_view s = text_;
  const std::size_t n = s.size();
  std::size_t i = at + 1;  // past the opening quote
#if defined(KOVRA_JSON_WIDE)
  // Past the first sixteen bytes (most names and short values end there),
  // whole 64-byte blocks are decided from their masks; a block they leave
  // goes by the stops below before they are tried again.
  std::size_t wide_from = i + 16;
#endif
  for (;;) {
#if defined(KOVRA_JSON_WIDE)
    if (wide_ && i >= wide_from && n - i >= 64) {
      const auto* bytes = reinterpret_cast<const unsigned char*>(s.data());
      std::size_t end = 0;
      bool canonical = true;
      const bool ended =
          kovra_core::json_blocks::string_blocks(bytes, n, i, end, escaped, true, canonical);
      reprinted |= !canonical;
      if (ended) {
        at = end + 1;
        return true;
      }
      wide_from = i + 64;
    }
#endif
#if defined(__SSE2__)
    // 16 bytes at a time: a quote, a backslash, or a byte below 0x20 as a
    // signed byte (control characters and every byte of a UTF-8 sequence).
    // A hit is the byte to look at next; only the last few bytes of the
    // line go the slower ways below.
    const __m128i quote = _mm_set1_epi8('"');
    const __m128i backslash = _mm_set1_epi8('\\');
    const __m128i space_char = _mm_set1_epi8(0x20);
    for (;;) {
      if (i + 16 > n) break;
      const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(s.data() + i));
      const __m128i hit = _mm_or_si128(_mm_or_si128(_mm_cmpeq_epi8(v, quote), _mm_cmpeq_epi8(v, backslash)),
                                       _mm_cmplt_epi8(v, space_char));
      const int mask = _mm_movemask_epi8(hit);
      if (mask != 0) {
        i += static_cast<std::size_t>(__builtin_ctz(static_cast<unsigned>(mask)));
        goto special_byte;
      }
      i += 16;
    }
#endif
    while (i + 8 <= n) {
      std::uint64_t w;
      std::memcpy(&w, s.data() + i, 8);
      if (special(w)) break;
      i += 8;
    }
    if (i >= n) return false;
#if defined(__SSE2__)
  special_byte:
#endif
    const unsigned char c = static_cast<unsigned char>(s[i]);
    if (c == '"') {
      at = i + 1;
      return true;
    }
    if (c < 0x20) return false;
    if (c < 0x80 && c != '\\') {
      ++i;
      continue;
    }
    if (c >= 0x80) {
      // A run of characters beyond ASCII (a sentence in Chinese) at once.
#if defined(__SSE2__)
      // Five three-byte characters at a time: leads of E1-EC or EE-EF
      // (which need no check of the second byte) every third byte, the
      // bytes between them continuation bytes.
      const __m128i high4 = _mm_set1_epi8(static_cast<char>(0xF0));
      const __m128i high2 = _mm_set1_epi8(static_cast<char>(0xC0));
      while (i + 16 <= n) {
        const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(s.data() + i));
        const int lead = _mm_movemask_epi8(_mm_cmpeq_epi8(_mm_and_si128(v, high4), _mm_set1_epi8(static_cast<char>(0xE0))));
        const int cont = _mm_movemask_epi8(_mm_cmpeq_epi8(_mm_and_si128(v, high2), _mm_set1_epi8(static_cast<char>(0x80))));
        const int checked = _mm_movemask_epi8(_mm_or_si128(_mm_cmpeq_epi8(v, _mm_set1_epi8(static_cast<char>(0xE0))),
                                                           _mm_cmpeq_epi8(v, _mm_set1_epi8(static_cast<char>(0xED)))));
        constexpr int kLeads = 0x1249;  // bytes 0, 3, 6, 9, 12
        if ((lead & 0x7FFF) != kLeads || (cont & 0x7FFF) != (0x7FFF & ~kLeads) || (checked & kLeads) != 0) break;
        i += 15;
      }
      if (i >= n || static_cast<unsigned char>(s[i]) < 0x80) continue;
#endif
      do {
        // Most three-byte characters (CJK among them) need no table.
        const unsigned lead = static_cast<unsigned char>(s[i]);
        if (lead >= 0xE1 && lead <= 0xEF && lead != 0xED && i + 2 < n &&
            (static_cast<unsigned char>(s[i + 1]) & 0xC0) == 0x80 &&
            (static_cast<unsigned char>(s[i + 2]) & 0xC0) == 0x80) {
          i += 3;
          continue;
        }
        const std::size_t len = utf8_length(s, i);
        if (len == 0) return false;
        i += len;
      } while (i < n && static_cast<unsigned char>(s[i]) >= 0x80);
      continue;
    }
    escaped = true;
    if (i + 1 >= n) return false;
    const char e = s[i + 1];
    if (e == '"' || e == '\\' || e == '/' || e == 'b' || e == 'f' || e == 'n' || e == 'r' || e == 't') {
      reprinted |= e == '/';
      i += 2;
      continue;
    }
    if (e != 'u' || i + 6 > n) return false;
    const int first = code_unit(s.data() + i + 2);
    if (first < 0) return false;
    // The writer escapes only control characters this way, those without a
    // short form, in lowercase hex digits.
    const char last_digit = s[i + 5];
    reprinted |= first >= 0x20 || first == '\b' || first == '\t' || first == '\n' || first == '\f' || first == '\r' ||
                 (last_digit >= 'A' && last_digit <= 'F');
    i += 6;
    if (first >= 0xDC00 && first <= 0xDFFF) return false;
    if (first >= 0xD800 && first <= 0xDBFF) {
      if (i + 6 > n || s[i] != '\\' || s[i + 1] != 'u') return false;
      const int second = code_unit(s.data() + i + 2);
      if (second < 0xDC00 || second > 0xDFFF) return false;
      i += 6;
    }
  }
}

bool LineScan::number_at(std::size_t& i, bool& is_unsigned) const {
  const std::string_view s = text_;
  const std::size_t n = s.size();
  const auto digit = [&](std::size_t k) { return k < n && s[k] >= '0' && s[k] <= '9'; };
  const bool negative = s[i] == '-';
  if (negative) ++i;
  if (!digit(i)) return false;
  const std::size_t int_start = i;
  if (s[i] == '0') {
    ++i;
  } else {
    while (digit(i)) ++i;
  }
  const std::size_t int_end = i;
  bool plain = true;
  if (i < n && s[i] == '.') {
    plain = false;
    ++i;
    if (!digit(i)) return false;
    while (digit(i)) ++i;
  }
  if (i < n && (s[i] == 'e' || s[i] == 'E')) {
    plain = false;
    ++i;
    if (i < n && (s[i] == '+' || s[i] == '-')) ++i;
    if (!digit(i)) return false;
    while (digit(i)) ++i;
  }
  is_unsigned = false;
  if (!negative && plain) {
    const std::string_view digits = s.substr(int_start, int_end - int_start);
    constexpr std::string_view kMax = "18446744073709551615";
    is_unsigned = digits.size() < kMax.size() || (digits.size() == kMax.size() && digits <= kMax);
  }
  return true;
}

void LineScan::Entries::reserve(std::size_t n) {
  if (n <= room_) return;
  // Entries have no constructor of their own: the new room is not written.
  std::unique_ptr<Entry[]> grown(new Entry[n]);
  if (size_ > 0) std::memcpy(grown.get(), data_.get(), size_ * sizeof(Entry));
  advise_large_pages(grown.get(), n * sizeof(Entry));
  data_ = std::move(grown);
  room_ = n;
}

// The walk's helpers below are written once each but must not be calls.
#define SCAN_INLINE __attribute__((always_inline))

bool LineScan::scan(std::string_view line) {
  text_ = line;
  entries_.clear();
  open_.clear();
  depth_ = 0;
  // A whole chat document holds a value every few dozen bytes: room for
  // them at once, in large pages, spares the copies of a growing list.
  constexpr std::size_t kLargeText = 1u << 20;
  constexpr std::size_t kBytesPerValue = 24;
  if (line.size() >= kLargeText && entries_.capacity() < line.size() / kBytesPerValue)
    entries_.reserve(line.size() / kBytesPerValue);
  const std::string_view s = line;
  const std::size_t n = s.size();
  std::size_t i = 0;
  if (n > 0 && static_cast<unsigned char>(s[0]) == 0xEF) {
    if (n < 3 || static_cast<unsigned char>(s[1]) != 0xBB || static_cast<unsigned char>(s[2]) != 0xBF) return false;
    i = 3;
  }
  // The position is handed to string_at as a copy: its own address never
  // leaves this function, so that it stays in a register through the walk
  // rather than being reloaded after every store to the list.
  const auto string_through = [this](std::size_t& at, bool& escaped, bool& reprinted) SCAN_INLINE {
    std::size_t end = at;
    if (!string_at(end, escaped, reprinted)) return false;
    at = end;
    return true;
  };
  const auto skip = [&]() SCAN_INLINE {
    while (i < n && space(s[i])) ++i;
  };
  wide_ = kovra_core::json_blocks::wide();
  // A string at s[i]: most names and short values end within sixteen bytes
  // with nothing to look at on the way, which is settled here in line.
  const auto string_here = [&](bool& escaped, bool& reprinted) SCAN_INLINE {
#if defined(__SSE2__)
    if (n - i > 16) {
      const auto* bytes = reinterpret_cast<const unsigned char*>(s.data()) + i + 1;
      if (const std::uint32_t stops = kovra_core::json_escape::stop_mask(bytes); stops != 0) {
        const auto at = static_cast<std::size_t>(std::countr_zero(stops));
        if (bytes[at] == '"') {
          i += at + 2;
          return true;
        }
      }
    }
#endif
    return string_through(i, escaped, reprinted);
  };
  const auto scalar = [&](ScanValue::Kind kind, std::size_t begin, bool escaped = false, bool reprinted = false)
                          SCAN_INLINE {
    const auto at = static_cast<std::uint32_t>(entries_.size());
    entries_.push_back(
        Entry{kind, escaped, reprinted, static_cast<std::uint32_t>(begin), static_cast<std::uint32_t>(i), at + 1});
  };
  // A member's name and its colon.
  const auto key = [&]() SCAN_INLINE -> bool {
    skip();
    if (i >= n || s[i] != '"') return false;
    const std::size_t begin = i;
    bool escaped = false;
    bool reprinted = false;
    if (!string_here(escaped, reprinted)) return false;
    scalar(ScanValue::Kind::String, begin, escaped, reprinted);
    skip();
    if (i >= n || s[i] != ':') return false;
    ++i;
    return true;
  };
  const auto close = [&]() SCAN_INLINE {
    Entry& e = entries_[open_.back()];
    e.end = static_cast<std::uint32_t>(i + 1);
    e.next = static_cast<std::uint32_t>(entries_.size());
    open_.pop_back();
    ++i;
  };
  bool want_value = true;
  for (;;) {
    if (want_value) {
      skip();
      if (i >= n) return false;
      const char c = s[i];
      const std::size_t begin = i;
      if (c == '{' || c == '[') {
        const bool object = c == '{';
        open_.push_back(static_cast<std::uint32_t>(entries_.size()));
        depth_ = std::max(depth_, open_.size());
        entries_.push_back(Entry{object ? ScanValue::Kind::Object : ScanValue::Kind::Array, false, false,
                                 static_cast<std::uint32_t>(begin), 0, 0});
        ++i;
        skip();
        if (i < n && s[i] == (object ? '}' : ']')) {
          close();
          want_value = false;
        } else if (object && !key()) {
          return false;
        }
        continue;
      }
      if (c == '"') {
        bool escaped = false;
        bool reprinted = false;
        if (!string_here(escaped, reprinted)) return false;
        scalar(ScanValue::Kind::String, begin, escaped, reprinted);
      } else if (c == '-' || (c >= '0' && c <= '9')) {
        bool is_unsigned = false;
        if (!number_at(i, is_unsigned)) return false;
        scalar(is_unsigned ? ScanValue::Kind::Unsigned : ScanValue::Kind::Number, begin);
      } else {
        std::string_view word;
        ScanValue::Kind kind = ScanValue::Kind::Bool;
        if (c == 't') word = "true";
        else if (c == 'f') word = "false";
        else if (c == 'n') word = "null", kind = ScanValue::Kind::Null;
        else return false;
        if (s.substr(i, word.size()) != word) return false;
        i += word.size();
        scalar(kind, begin);
      }
      want_value = false;
      continue;
    }
    skip();
    if (open_.empty()) return i == n;
    if (i >= n) return false;
    const bool object = entries_[open_.back()].kind == ScanValue::Kind::Object;
    if (s[i] == ',') {
      ++i;
      if (object && !key()) return false;
      want_value = true;
    } else if (s[i] == (object ? '}' : ']')) {
      close();
    } else {
      return false;
    }
  }
}

#undef SCAN_INLINE

std::string_view ScanValue::raw() const {
  const auto& e = scan_->entries_[at_];
  return scan_->text_.substr(e.begin, e.end - e.begin);
}

namespace {

// The first backslash of `s` from `i` on, or nullptr. The runs between
// escapes are short in most texts: this looks at them without a call.
inline const char* next_backslash(std::string_view s, std::size_t i) {
#if defined(__SSE2__)
  const __m128i backslash = _mm_set1_epi8('\\');
  for (; i + 16 <= s.size(); i += 16) {
    const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(s.data() + i));
    const int mask = _mm_movemask_epi8(_mm_cmpeq_epi8(v, backslash));
    if (mask != 0) return s.data() + i + __builtin_ctz(static_cast<unsigned>(mask));
  }
#endif
  return static_cast<const char*>(std::memchr(s.data() + i, '\\', s.size() - i));
}

// Hands the text of an escaped string body to `put` in pieces: the runs
// between escapes as they lie, each escape's character on its own.
template <class Put>
void decode_pieces(std::string_view body, Put&& put) {
  for (std::size_t i = 0; i < body.size();) {
    const char* found = next_backslash(body, i);
    const std::size_t stop = found ? static_cast<std::size_t>(found - body.data()) : body.size();
    if (stop > i) put(body.substr(i, stop - i));
    if (!found) break;
    const char c = body[stop + 1];
    i = stop + 2;
    if (c == 'u') {
      const char* at = body.data() + stop;
      const std::uint32_t cp = unicode_escape(at);
      i = static_cast<std::size_t>(at - body.data());
      char bytes[4];
      put(std::string_view(bytes, static_cast<std::size_t>(put_utf8(bytes, cp) - bytes)));
      continue;
    }
    const char one = short_escape(c);
    put(std::string_view(&one, 1));
  }
}

}  // namespace

char* LineScan::decode(std::string_view body, char* to) {
  decode_pieces(body, [&](std::string_view piece) {
    std::memcpy(to, piece.data(), piece.size());
    to += piece.size();
  });
  return to;
}

void ScanValue::put_lines(std::string& out, std::string_view margin, std::size_t stop_after) const {
  if (!is_string()) return;
  const auto& e = scan_->entries_[at_];
  const std::string_view body = scan_->text_.substr(e.begin + 1, e.end - e.begin - 2);
  if (body.empty()) return;
  out += margin;
  if (!e.escaped) {
    // (a stretch at a time while it is short of `stop_after`, so that it ends
    // soon after passing it)
    constexpr std::size_t kPlainStretch = 64 * 1024;
    for (std::size_t at = 0; at < body.size(); at += kPlainStretch) {
      if (out.size() > stop_after) return;
      out.append(body.substr(at, kPlainStretch));
    }
    out += '\n';
    return;
  }
  // The text is decoded straight into `out`, a stretch of the body at a
  // time into room made for it: the runs between escapes are copied 16
  // bytes at a time (what a block writes past its run is written over or
  // cut), an escape gives fewer bytes than it has, and only a line feed
  // gives more (the next line's margin): the room has a quarter more for
  // the margins, and where lines are shorter than that allows, a line feed
  // that leaves too little ends the stretch.
  constexpr std::size_t kStretch = 16 * 1024;
  constexpr std::size_t kLongestEscape = 12;  // a surrogate pair
  const std::size_t m = margin.size();
  const std::size_t slack = kLongestEscape + 16 + 2 * m + 1;
  std::size_t line = out.size();  // where the open line's text starts
  bool open = true;
  const char* p = body.data();
  const char* const end = p + body.size();
  while (p < end) {
    const char* const stop = p + std::min<std::size_t>(kStretch, static_cast<std::size_t>(end - p));
    const std::size_t base = out.size();
    const auto length = static_cast<std::size_t>(stop - p);
    out.resize(base + length + length / 4 + slack);
    char* const start = out.data();
    char* const limit = start + out.size();
    char* w = start + base;
    const auto open_line = [&] {
      if (open) return;
      std::memcpy(w, margin.data(), m);
      w += m;
      line = static_cast<std::size_t>(w - start);
      open = true;
    };
    // False when the rest of the stretch may not fit.
    const auto end_line = [&] {
      if (!open) {
        std::memcpy(w, margin.data(), m);
        w += m;
      } else if (static_cast<std::size_t>(w - start) > line && w[-1] == '\r') {
        --w;
      }
      *w++ = '\n';
      open = false;
      return limit - w >= (stop - p) + static_cast<std::ptrdiff_t>(slack);
    };
    while (p < stop) {
      if (*p != '\\') {
        open_line();
        const char* found = nullptr;
#if defined(__SSE2__)
        const __m128i backslash = _mm_set1_epi8('\\');
        while (stop - p >= 16) {
          const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
          _mm_storeu_si128(reinterpret_cast<__m128i*>(w), v);
          const int mask = _mm_movemask_epi8(_mm_cmpeq_epi8(v, backslash));
          if (mask != 0) {
            const int k = __builtin_ctz(static_cast<unsigned>(mask));
            p += k;
            w += k;
            found = p;
            break;
          }
          p += 16;
          w += 16;
        }
#endif
        if (!found) {
          found = static_cast<const char*>(std::memchr(p, '\\', static_cast<std::size_t>(stop - p)));
          const char* const run_end = found ? found : stop;
          std::memcpy(w, p, static_cast<std::size_t>(run_end - p));
          w += run_end - p;
          p = run_end;
          if (!found) break;
        }
      }
      bool fits = true;
      if (p[1] == 'u') {
        const std::uint32_t cp = unicode_escape(p);
        if (cp == '\n') {
          fits = end_line();
        } else {
          open_line();
          w = put_utf8(w, cp);
        }
      } else {
        const char one = short_escape(p[1]);
        p += 2;
        if (one == '\n') {
          fits = end_line();
        } else {
          open_line();
          *w++ = one;
        }
      }
      if (!fits) break;
    }
    out.resize(static_cast<std::size_t>(w - start));
    if (out.size() > stop_after) return;
  }
  if (open) {
    if (out.size() > line && out.back() == '\r') out.pop_back();
    out += '\n';
  }
}

std::string ScanValue::string() const {
  if (!is_string()) return std::string();
  const auto& e = scan_->entries_[at_];
  const std::string_view body = scan_->text_.substr(e.begin + 1, e.end - e.begin - 2);
  if (!e.escaped) return std::string(body);
  // Decoded text is never longer than its escaped form.
  std::string out(body.size(), '\0');
  out.resize(static_cast<std::size_t>(LineScan::decode(body, out.data()) - out.data()));
  return out;
}

void ScanValue::append_to(std::string& out) const {
  if (!is_string()) return;
  const auto& e = scan_->entries_[at_];
  const std::string_view body = scan_->text_.substr(e.begin + 1, e.end - e.begin - 2);
  if (!e.escaped) {
    out += body;
    return;
  }
  // Decoded text is never longer than its escaped form.
  const std::size_t base = out.size();
  out.resize(base + body.size());
  out.resize(static_cast<std::size_t>(LineScan::decode(body, out.data() + base) - out.data()));
}

std::optional<std::uint64_t> ScanValue::as_unsigned() const {
  if (kind() != Kind::Unsigned) return std::nullopt;
  std::uint64_t v = 0;
  for (char c : raw()) v = v * 10 + static_cast<std::uint64_t>(c - '0');
  return v;
}

std::optional<ScanValue> ScanValue::member(std::string_view key) const {
  if (!is_object()) return std::nullopt;
  const auto& entries = scan_->entries_;
  std::optional<ScanValue> found;
  for (std::uint32_t k = at_ + 1; k < entries[at_].next; k = entries[k + 1].next)
    if (ScanValue(scan_, k).string_equals(key)) found = ScanValue(scan_, k + 1);
  return found;
}

Json ScanValue::parse() const { return Json::parse(raw(), nullptr, false); }

void ScanValue::prefetch() const {
  constexpr std::size_t kAhead = 4096;
  constexpr std::size_t kLine = 64;
  const auto& entries = scan_->entries_;
  const LineScan::Entry& e = entries[at_];
  const auto ahead = [&](const char* from, std::size_t size) {
    for (std::size_t k = 0; k < std::min(size, kAhead); k += kLine) __builtin_prefetch(from + k);
  };
  ahead(scan_->text_.data() + e.begin, e.end - e.begin);
  ahead(reinterpret_cast<const char*>(entries.data() + at_), (e.next - at_) * sizeof(LineScan::Entry));
}

// A scanned value for indented_text: values are entry numbers, and a place
// is a member's name entry in an object, the element's entry in an array.
struct ScanValue::IndentTree {
  using Value = std::uint32_t;
  struct Place {
    std::uint32_t k;
    bool object;
    bool operator!=(const Place& o) const { return k != o.k; }
  };
  const LineScan* scan;
  const LineScan::Entry& at(std::uint32_t k) const { return scan->entries_[k]; }
  bool container(Value k) const { return at(k).kind == Kind::Object || at(k).kind == Kind::Array; }
  bool object(Value k) const { return at(k).kind == Kind::Object; }
  Place first(Value k) const { return Place{k + 1, object(k)}; }
  Place last(Value k) const { return Place{at(k).next, object(k)}; }
  void scalar(std::string& out, Value k) const {
    const ScanValue v(scan, k);
    if (v.is_string() && at(k).reprinted) kovra_core::json_escape::append(out, v.string());
    else out += v.raw();  // strings printed as they lie, unsigned numbers, true, false, null
  }
  void name(std::string& out, Place p) const { out += ScanValue(scan, p.k).raw(); }
  Value value(Place p) const { return p.object ? p.k + 1 : p.k; }
  Place next(Place p) const { return Place{at(value(p)).next, p.object}; }
};

bool ScanValue::prints_as_it_lies() const {
  const auto& entries = scan_->entries_;
  const std::uint32_t last = entries[at_].next;
  // Every object's names plain and distinct (of at most kNames names),
  // every number plain unsigned. A name is compared with the object's
  // names before it where they lie, with no list of them kept.
  constexpr std::size_t kNames = 64;
  for (std::uint32_t k = at_; k < last; ++k) {
    const LineScan::Entry& e = entries[k];
    if (e.kind == Kind::Number) return false;
    if (e.kind != Kind::Object) continue;
    std::size_t n = 0;
    for (std::uint32_t m = k + 1; m < e.next; m = entries[m + 1].next) {
      if (entries[m].escaped || n >= kNames) return false;
      const std::string_view name = ScanValue(scan_, m).raw();
      for (std::uint32_t before = k + 1; before != m; before = entries[before + 1].next)
        if (ScanValue(scan_, before).raw() == name) return false;
      ++n;
    }
  }
  return true;
}

std::optional<std::string> ScanValue::indented() const {
  if (!prints_as_it_lies()) return std::nullopt;
  // Indentation makes the text somewhat longer than the value's own bytes.
  return indented_text(IndentTree{scan_}, at_, raw().size() + raw().size() / 4 + 16);
}

bool ScanValue::indented_into(std::string& out, std::string_view margin, std::size_t stop) const {
  if (!prints_as_it_lies()) return false;
  const std::size_t mark = out.size();
  if (put_indented(IndentTree{scan_}, at_, out, margin, stop)) return true;
  if (out.size() <= stop) out.resize(mark);
  return false;
}

ScanValue ScanValue::Iterator::operator*() const { return ScanValue(scan_, object_ ? at_ + 1 : at_); }

ScanValue::Iterator& ScanValue::Iterator::operator++() {
  at_ = scan_->entries_[object_ ? at_ + 1 : at_].next;
  return *this;
}

ScanValue::Iterator ScanValue::begin() const {
  const bool container = is_array() || is_object();
  return Iterator(scan_, container ? at_ + 1 : scan_->entries_[at_].next, is_object());
}

ScanValue::Iterator ScanValue::end() const { return Iterator(scan_, scan_->entries_[at_].next, is_object()); }

std::string text(const ScanValue& value, std::string_view key) {
  const std::optional<ScanValue> m = value.member(key);
  return m && m->is_string() ? m->string() : std::string();
}

std::string value_text(const std::optional<ScanValue>& value) {
  if (!value) return "null";
  if (value->is_string()) return value->string();
  if (std::optional<std::string> printed = value->indented()) return std::move(*printed);
  const Json parsed = value->parse();
  return value_text(parsed);
}

std::optional<std::uint64_t> as_unsigned(const std::optional<ScanValue>& value) {
  return value ? value->as_unsigned() : std::nullopt;
}

Block image_block(const ScanValue& item) { return image_block(item.parse()); }

}  // namespace kovra_app::sessions
