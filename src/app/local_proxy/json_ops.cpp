#include "app/local_proxy/json_ops.h"

#include <algorithm>
#include <array>
#include <bit>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <utility>
#include <vector>

#include "core/encoding.h"
#include "core/formats/json.h"
#include "core/formats/json_escape.h"
#include "core/formats/json_string_blocks.h"

#if defined(__SSE2__)
#include <emmintrin.h>
#endif
#if defined(__x86_64__) && (defined(__GNUC__) || defined(__clang__))
#include <immintrin.h>
#endif

namespace kovra_app::local_proxy::json_ops {

using kovra_core::ErrorCode;
using kovra_core::KovraError;
using kovra_core::Result;
using kovra_core::encoding::utf8_length_at;
using kovra_core::json_escape::plain_end;
#if defined(__SSE2__)
using kovra_core::json_escape::stop_mask;
#endif

const Json* member(const Json& value, std::string_view key) {
  if (!value.is_object()) return nullptr;
  for (const auto& entry : value.get_ref<const Json::object_t&>()) {
    if (entry.first == key) return &entry.second;
  }
  return nullptr;
}

Json* member(Json& value, std::string_view key) {
  if (!value.is_object()) return nullptr;
  for (auto& entry : value.get_ref<Json::object_t&>()) {
    if (entry.first == key) return &entry.second;
  }
  return nullptr;
}

const std::string* string_member(const Json& value, std::string_view key) {
  const Json* m = member(value, key);
  if (m == nullptr || !m->is_string()) return nullptr;
  return &m->get_ref<const std::string&>();
}

bool erase_into_gap(Json& object, std::string_view key) {
  if (!object.is_object()) return false;
  auto& entries = object.get_ref<Json::object_t&>();
  auto begin = entries.begin();
  const std::size_t size = entries.size();
  std::size_t at = size;
  for (std::size_t i = 0; i < size; ++i) {
    if (begin[i].first == key) {
      at = i;
      break;
    }
  }
  if (at == size) return false;
  const std::size_t last = size - 1;
  // The keys of the underlying pairs are const: rebuild the sequence, moving
  // every value, with the last member standing where the removed one stood.
  Json::object_t rebuilt;
  rebuilt.reserve(last);
  for (std::size_t i = 0; i < last; ++i) {
    auto& source = begin[i == at ? last : i];
    rebuilt.emplace_back(source.first, std::move(source.second));
  }
  entries = std::move(rebuilt);
  return true;
}

namespace {

bool is_integer(const Json& v) { return v.is_number_integer(); }  // signed or unsigned

}  // namespace

bool same(const Json& a, const Json& b) {
  if (is_integer(a) || is_integer(b)) {
    if (!is_integer(a) || !is_integer(b)) return false;
    const bool ua = a.is_number_unsigned();
    const bool ub = b.is_number_unsigned();
    if (ua == ub) return a == b;
    // One signed, one unsigned: equal only when the signed one is not
    // negative and the values match.
    const Json& s = ua ? b : a;
    const Json& u = ua ? a : b;
    const auto sv = s.get<std::int64_t>();
    return sv >= 0 && static_cast<std::uint64_t>(sv) == u.get<std::uint64_t>();
  }
  if (a.type() != b.type()) return false;
  if (a.is_object()) {
    if (a.size() != b.size()) return false;
    for (const auto& entry : a.get_ref<const Json::object_t&>()) {
      const Json* other = member(b, entry.first);
      if (other == nullptr || !same(entry.second, *other)) return false;
    }
    return true;
  }
  if (a.is_array()) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
      if (!same(a[i], b[i])) return false;
    }
    return true;
  }
  return a == b;
}

namespace {

// What may follow a backslash in a string, other than 'u'.
constexpr auto kEscaped = [] {
  std::array<bool, 256> escaped{};
  for (const char c : std::string_view("\"\\/bfnrt")) escaped[static_cast<unsigned char>(c)] = true;
  return escaped;
}();

// A JSON string literal, escaped as nlohmann writes it (only '"', '\\' and
// control characters; other text as it is). False on text that is not UTF-8.
bool put_string(std::string& out, std::string_view text) {
  return kovra_core::json_escape::append(out, text, {.utf8_only = true});
}

bool write_value(std::string& out, const Json& value) {
  switch (value.type()) {
    case Json::value_t::object: {
      out += '{';
      bool first = true;
      for (const auto& entry : value.get_ref<const Json::object_t&>()) {
        if (!first) out += ',';
        first = false;
        if (!put_string(out, entry.first)) return false;
        out += ':';
        if (!write_value(out, entry.second)) return false;
      }
      out += '}';
      return true;
    }
    case Json::value_t::array: {
      out += '[';
      bool first = true;
      for (const Json& element : value.get_ref<const Json::array_t&>()) {
        if (!first) out += ',';
        first = false;
        if (!write_value(out, element)) return false;
      }
      out += ']';
      return true;
    }
    case Json::value_t::string:
      return put_string(out, value.get_ref<const std::string&>());
    case Json::value_t::null:
      out += "null";
      return true;
    case Json::value_t::boolean:
      out += value.get<bool>() ? "true" : "false";
      return true;
    case Json::value_t::number_integer:
    case Json::value_t::number_unsigned: {
      // Decimal digits, as the library writes integers.
      char digits[24];
      const auto end = value.is_number_unsigned()
                           ? std::to_chars(digits, digits + sizeof digits, value.get<std::uint64_t>()).ptr
                           : std::to_chars(digits, digits + sizeof digits, value.get<std::int64_t>()).ptr;
      out.append(digits, static_cast<std::size_t>(end - digits));
      return true;
    }
    default: {
      // Numbers (and binary values, which parsed text never holds) as the
      // library writes them, so floating-point text round-trips exactly.
      try {
        nlohmann::detail::serializer<Json> s(
            nlohmann::detail::output_adapter<char, std::string>(out), ' ');
        s.dump(value, false, false, 0);
      } catch (const std::exception&) {
        return false;
      }
      return true;
    }
  }
}

}  // namespace

Result<void> write_compact(std::string& out, const Json& value) {
  const std::size_t mark = out.size();
  if (!write_value(out, value)) {
    out.resize(mark);
    return KovraError(ErrorCode::Internal, "JSON 文本无法写出。");
  }
  return kovra_core::ok();
}

Result<std::string> compact(const Json& value) {
  std::string out;
  KOVRA_TRY(write_compact(out, value));
  return out;
}

bool non_negative_integer(const Json& value, std::uint64_t& out) {
  if (value.is_number_unsigned()) {
    out = value.get<std::uint64_t>();
    return true;
  }
  if (value.is_number_integer()) {
    const auto v = value.get<std::int64_t>();
    if (v < 0) return false;
    out = static_cast<std::uint64_t>(v);
    return true;
  }
  return false;
}

namespace {

// Whether "\\u" with `code` in four hex digits, the last `last`, is the
// writer's own form: a control character without a short escape, in
// lowercase digits (the only digit that can be a letter is the last).
bool writers_u_escape(std::uint32_t code, unsigned char last) {
  const bool short_form = code == '\b' || code == '\t' || code == '\n' || code == '\f' || code == '\r';
  return code < 0x20 && !short_form && !(last > '9' && last < 'a');
}

#if defined(__SSE2__)
// The 64-byte blocks of a checked string literal, each decided at once:
// which of its bytes an escape takes (the byte after a run of backslashes
// of odd length, the run perhaps begun in the block before), so that its
// first quote not taken ends the string. Of the bytes taken before that
// end, only '/' and 'u' may make an escape other than the writer's own.
enum class LiteralBlocks {
  end,   // the string ends at `end`
  odd,   // a '/' or 'u' taken by an escape at `odd`, before any end
  rest,  // fewer than 64 bytes are left from `i`
};

// One block's quotes, backslashes, and '/' and 'u', a bit per byte.
struct LiteralMasks {
  std::uint64_t quotes = 0, slashes = 0, odd = 0;
};

// What a block's masks decide; `carried` says whether its first byte is
// taken and becomes the same for the next block. The odd escapes before
// `seen` are passed over.
__attribute__((always_inline)) inline LiteralBlocks decide(const LiteralMasks& m, std::size_t i,
                                                            std::uint64_t& carried, std::size_t seen,
                                                            std::size_t& end, std::size_t& odd) {
  constexpr std::uint64_t kEven = 0x5555555555555555ull;
  const std::uint64_t escapes = m.slashes & ~carried;
  const std::uint64_t follows = (escapes << 1) | carried;
  const std::uint64_t odd_starts = escapes & ~kEven & ~follows;
  std::uint64_t even_starts = 0;
  const bool over = __builtin_add_overflow(odd_starts, escapes, &even_starts);
  const std::uint64_t taken = (kEven ^ (even_starts << 1)) & follows;
  const std::uint64_t ends = m.quotes & ~taken;
  const std::uint64_t before = ends != 0 ? (ends & (0 - ends)) - 1 : ~std::uint64_t{0};
  const std::uint64_t unseen = seen <= i ? ~std::uint64_t{0} : seen - i >= 64 ? 0 : ~std::uint64_t{0} << (seen - i);
  if (const std::uint64_t odd_taken = taken & before & m.odd & unseen; odd_taken != 0) {
    odd = i + static_cast<std::size_t>(std::countr_zero(odd_taken));
    return LiteralBlocks::odd;
  }
  if (ends != 0) {
    end = i + static_cast<std::size_t>(std::countr_zero(ends)) + 1;
    return LiteralBlocks::end;
  }
  carried = over ? 1 : 0;
  return LiteralBlocks::rest;
}

// A block decided from its masks: true when it ends the blocks' walk with
// `found` (an odd escape leaves `i` and the carry as they came, so that the
// block is gone through again once the escape is looked at), else `i` moves
// to the next block.
__attribute__((always_inline)) inline bool settle(const LiteralMasks& m, std::size_t& i, std::uint64_t& carried,
                                                  std::size_t seen, std::size_t& end, std::size_t& odd,
                                                  LiteralBlocks& found) {
  const std::uint64_t carry = carried;
  found = decide(m, i, carried, seen, end, odd);
  if (found == LiteralBlocks::odd) carried = carry;
  if (found != LiteralBlocks::rest) return true;
  i += 64;
  return false;
}

// The blocks from s[i] until one decides; `i` moves to the first block not
// gone through. A block with an odd escape not yet seen is gone through
// again once that escape is looked at: `i` stays on it, its carry as it
// came.
LiteralBlocks literal_blocks_sse2(const unsigned char* s, std::size_t n, std::size_t& i, std::uint64_t& carried,
                                  std::size_t seen, std::size_t& end, std::size_t& odd) {
  const __m128i quote = _mm_set1_epi8('"');
  const __m128i backslash = _mm_set1_epi8('\\');
  const __m128i slash = _mm_set1_epi8('/');
  const __m128i u = _mm_set1_epi8('u');
  while (n - i >= 64) {
    LiteralMasks m;
    for (int k = 0; k < 4; ++k) {
      const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(s + i + 16 * k));
      const auto shift = static_cast<unsigned>(16 * k);
      const auto bits = [&](__m128i x) {
        return static_cast<std::uint64_t>(static_cast<std::uint32_t>(_mm_movemask_epi8(x))) << shift;
      };
      m.quotes |= bits(_mm_cmpeq_epi8(v, quote));
      m.slashes |= bits(_mm_cmpeq_epi8(v, backslash));
      m.odd |= bits(_mm_or_si128(_mm_cmpeq_epi8(v, slash), _mm_cmpeq_epi8(v, u)));
    }
    if (LiteralBlocks found; settle(m, i, carried, seen, end, odd, found)) return found;
  }
  return LiteralBlocks::rest;
}

#if defined(KOVRA_JSON_WIDE)
// literal_blocks_sse2() 32 bytes at a time.
__attribute__((target("avx2"))) LiteralBlocks literal_blocks_avx2(const unsigned char* s, std::size_t n,
                                                                  std::size_t& i, std::uint64_t& carried,
                                                                  std::size_t seen, std::size_t& end,
                                                                  std::size_t& odd) {
  const __m256i quote = _mm256_set1_epi8('"');
  const __m256i backslash = _mm256_set1_epi8('\\');
  const __m256i slash = _mm256_set1_epi8('/');
  const __m256i u = _mm256_set1_epi8('u');
  while (n - i >= 64) {
    const __m256i lo = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(s + i));
    const __m256i hi = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(s + i + 32));
    const auto bits = [](__m256i a, __m256i b) __attribute__((target("avx2"))) {
      return static_cast<std::uint64_t>(static_cast<std::uint32_t>(_mm256_movemask_epi8(a))) |
             static_cast<std::uint64_t>(static_cast<std::uint32_t>(_mm256_movemask_epi8(b))) << 32;
    };
    LiteralMasks m;
    m.quotes = bits(_mm256_cmpeq_epi8(lo, quote), _mm256_cmpeq_epi8(hi, quote));
    m.slashes = bits(_mm256_cmpeq_epi8(lo, backslash), _mm256_cmpeq_epi8(hi, backslash));
    m.odd = bits(_mm256_or_si256(_mm256_cmpeq_epi8(lo, slash), _mm256_cmpeq_epi8(lo, u)),
                 _mm256_or_si256(_mm256_cmpeq_epi8(hi, slash), _mm256_cmpeq_epi8(hi, u)));
    if (LiteralBlocks found; settle(m, i, carried, seen, end, odd, found)) return found;
  }
  return LiteralBlocks::rest;
}

#endif
#endif

// The length of the string literal at the start of `text` (its quotes
// included) and whether its escapes are all the writer's own, for a text
// already checked whole: only its quotes and backslashes are looked at. 0
// when the text has no end to it (not a checked text).
std::size_t checked_literal(std::string_view text, bool& canonical) {
  canonical = true;
  const auto* s = reinterpret_cast<const unsigned char*>(text.data());
  const std::size_t n = text.size();
  std::size_t i = 1;
  // The escape at s[at]: where the text goes on after it, 0 when it has
  // none (not a checked text).
  const auto escape = [&](std::size_t at) -> std::size_t {
    if (at + 1 >= n) return 0;
    const unsigned char e = s[at + 1];
    if (e != 'u') {
      if (e == '/') canonical = false;
      return at + 2;
    }
    // A surrogate pair is two escapes of code points from 0xd800, neither
    // of them the writer's.
    if (n - at < 6) return 0;
    std::uint32_t code = 0;
    for (std::size_t k = at + 2; k < at + 6; ++k) {
      const unsigned char d = s[k];
      code = code * 16 + (d <= '9' ? d - '0' : (d | 0x20) - 'a' + 10);
    }
    if (!writers_u_escape(code, s[at + 5])) canonical = false;
    return at + 6;
  };
#if defined(__SSE2__)
  std::uint64_t carried = 0;  // the next block's first byte is taken by an escape
  std::size_t end = 0;
  std::size_t odd = 0;  // a byte that may make an escape other than the writer's
#if defined(KOVRA_JSON_WIDE)
  const bool wide = kovra_core::json_blocks::wide();
#else
  const bool wide = false;
#endif
  std::size_t seen = 0;  // the odd escapes before it are looked at
  for (;;) {
    const LiteralBlocks found = wide ? literal_blocks_avx2(s, n, i, carried, seen, end, odd)
                                     : literal_blocks_sse2(s, n, i, carried, seen, end, odd);
    if (found == LiteralBlocks::end) return end;
    if (found == LiteralBlocks::rest) break;
    // The escape's backslash is the byte before, perhaps the last of the
    // block before. Once one is not the writer's, the others need no look.
    if (escape(odd - 1) == 0) return 0;
    seen = canonical ? odd + 1 : n;
  }
  if (carried != 0) {
    i = escape(i - 1);
    if (i == 0) return 0;
  }
#endif
  for (;;) {
    while (i < n && s[i] != '"' && s[i] != '\\') ++i;
    if (i >= n) return 0;
    if (s[i] == '"') return i + 1;
    i = escape(i);
    if (i == 0) return 0;
  }
}

// Whether two keys are the same; most keys differ in their length or their
// first or last byte.
bool same_key(std::string_view a, std::string_view b) {
  return a.size() == b.size() && (a.empty() || (a.front() == b.front() && a.back() == b.back() &&
                                                std::memcmp(a.data(), b.data(), a.size()) == 0));
}

// Builds the value from the parser's events; objects wait in `members`
// until they end.
class Builder {
 public:
  using number_integer_t = Json::number_integer_t;
  using number_unsigned_t = Json::number_unsigned_t;
  using number_float_t = Json::number_float_t;
  using string_t = Json::string_t;
  using binary_t = Json::binary_t;

  bool null() { return put(Json(nullptr)); }
  bool boolean(bool v) { return put(Json(v)); }
  bool number_integer(number_integer_t v) { return put(Json(v)); }
  bool number_unsigned(number_unsigned_t v) { return put(Json(v)); }
  bool number_float(number_float_t v, const string_t&) { return put(Json(v)); }
  bool string(string_t& v) { return put(Json(std::move(v))); }
  bool binary(binary_t& v) { return put(Json::binary(std::move(v))); }

  bool start_object(std::size_t) {
    if (frames_.size() >= kovra_core::json::kMaxDepth) return false;
    frames_.push_back(Frame{true, members_.size(), {}, {}});
    return true;
  }
  bool key(string_t& k) {
    frames_.back().key = std::move(k);
    return true;
  }
  bool end_object() {
    Frame frame = std::move(frames_.back());
    frames_.pop_back();
    Json object(Json::value_t::object);
    auto& map = object.get_ref<Json::object_t&>();
    // Room for the members the proxy adds (the model, the stream options)
    // without moving the others.
    map.reserve(members_.size() - frame.first + 2);
    for (std::size_t i = frame.first; i < members_.size(); ++i) {
      // A repeated key keeps its first place and takes the last value.
      map[std::move(members_[i].first)] = std::move(members_[i].second);
    }
    members_.resize(frame.first);
    return put(std::move(object));
  }
  bool start_array(std::size_t) {
    if (frames_.size() >= kovra_core::json::kMaxDepth) return false;
    frames_.push_back(Frame{false, 0, {}, Json(Json::value_t::array)});
    return true;
  }
  bool end_array() {
    Json array = std::move(frames_.back().array);
    frames_.pop_back();
    return put(std::move(array));
  }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) { return false; }

  Json take() { return std::move(root_); }

 private:
  struct Frame {
    bool object;
    std::size_t first;  // an object's first member in `members_`
    std::string key;    // an object's member being read
    Json array;
  };

  bool put(Json value) {
    if (frames_.empty()) {
      root_ = std::move(value);
    } else if (Frame& top = frames_.back(); top.object) {
      members_.emplace_back(std::move(top.key), std::move(value));
    } else {
      top.array.get_ref<Json::array_t&>().push_back(std::move(value));
    }
    return true;
  }

  std::vector<Frame> frames_;
  std::vector<std::pair<std::string, Json>> members_;
  Json root_;
};

// Reads the JSON that bodies are made of, fast: it gives up (false) on
// anything it does not know for sure, where the library's parser then
// decides, so that what it gives is always what the library would give.
// It gives up on: text that is not JSON, a byte order mark, nesting deeper
// than kDeepest, an integer beyond 64 bits, a floating-point number out of
// range either way.
class Reader {
 public:
  explicit Reader(std::string_view text) : p_(text.data()), end_(text.data() + text.size()) {}

  // Single steps, for Scanner: how far the reader went, a value checked
  // and passed over, a string read or passed over.
  std::size_t used(std::string_view text) const { return static_cast<std::size_t>(p_ - text.data()); }
  bool pass_value(int depth) { return pass(depth); }
  bool string_value(std::string& out) { return string(out); }
  // A literal pass_literal() passed, written as put_string() writes the
  // text it stands for, without decoding the text first.
  static bool rewrite_literal(std::string_view literal, std::string& out) {
    if (literal.size() < 2) return false;
    const auto* s = reinterpret_cast<const unsigned char*>(literal.data());
    const std::size_t n = literal.size() - 1;  // the closing quote
    std::size_t i = 1, run = 1;
    out += '"';
    while (i < n) {
      i = plain_end(s, i, n);
      if (i >= n) break;
      const unsigned char c = s[i];
      if (c >= 0x80) {
        const std::size_t len = utf8_length_at(s, i, n);
        if (len == 0) return false;
        i += len;
        continue;
      }
      if (c != '\\' || i + 1 >= n) return false;
      const unsigned char e = s[i + 1];
      if (e != '/' && e != 'u') {
        if (!kEscaped[e]) return false;
        i += 2;  // written as it stands
        continue;
      }
      out.append(literal.data() + run, i - run);
      i += 2;
      run = i;
      if (e == '/') {
        out += '/';
        continue;
      }
      std::uint32_t code = 0;
      if (!code_point(s, i, n, code)) return false;
      run = i;
      if (code == '"' || code == '\\' || code < 0x20) {
        const char c = static_cast<char>(code);
        kovra_core::json_escape::append(out, std::string_view(&c, 1), {.quoted = false});
      } else {
        kovra_core::encoding::append_utf8(out, static_cast<char32_t>(code));
      }
    }
    out.append(literal.data() + run, n - run);
    out += '"';
    return true;
  }

  // As pass_string(), telling whether every escape is one the writer
  // writes the same way.
  bool pass_literal(bool& canonical) {
    canonical = true;
    return scan_string<true>(canonical);
  }

  bool read(Json& out) {
    skip_space();
    if (!value(out, 0)) return false;
    skip_space();
    return p_ == end_;
  }

  // As read(), but of a top-level object only the members named in `keep`
  // are made into values; the others are checked and passed over. A text
  // that is not an object gives up.
  bool read_members(Json& out, std::initializer_list<std::string_view> keep) {
    skip_space();
    if (p_ == end_ || *p_ != '{') return false;
    out = Json(Json::value_t::object);
    auto& map = out.get_ref<Json::object_t&>();
    // Room for every member kept: a member placed never moves, so that no
    // growth copies the values kept before it.
    map.reserve(keep.size());
    std::string key;
    const bool read = each_member(key, [&](std::string& name) {
      if (std::find(keep.begin(), keep.end(), name) == keep.end()) return pass(1);
      Json member;
      if (!value(member, 1)) return false;
      // A repeated key takes the last value, as in read().
      map[name] = std::move(member);
      return true;
    });
    if (!read) return false;
    skip_space();
    return p_ == end_;
  }

  // Where each member of a top-level object stands, every value checked as
  // read() reads it. A text that is not an object gives up.
  bool read_object(std::vector<ObjectText::Member>& members, std::size_t& close) {
    const char* const start = p_;
    skip_space();
    if (p_ == end_ || *p_ != '{') return false;
    std::string key;
    const bool read = each_member(key, [&](std::string& name) {
      const auto begin = static_cast<std::size_t>(p_ - start);
      if (!pass(1)) return false;
      members.push_back({std::move(name), begin, static_cast<std::size_t>(p_ - start)});
      return true;
    });
    if (!read) return false;
    close = static_cast<std::size_t>(p_ - start) - 1;
    skip_space();
    return p_ == end_;
  }

  // pick(): of a top-level object the members at `paths`.
  bool pick(std::span<const PickPath> paths, std::span<Picked> out, std::string& texts) {
    for (std::size_t j = 0; j < paths.size(); j = paths[j].end) out[j] = Picked{};
    skip_space();
    if (p_ == end_ || *p_ != '{') return false;
    if (!pick_members(paths, out, texts, 0, paths.size(), 1)) return false;
    skip_space();
    return p_ == end_;
  }

 private:
  static constexpr int kDeepest = 128;

  void skip_space() {
    while (p_ != end_ && (*p_ == ' ' || *p_ == '\n' || *p_ == '\r' || *p_ == '\t')) ++p_;
  }
  bool literal(std::string_view word) {
    if (static_cast<std::size_t>(end_ - p_) < word.size() || std::string_view(p_, word.size()) != word) return false;
    p_ += word.size();
    return true;
  }

  bool value(Json& out, int depth) {
    if (p_ == end_) return false;
    switch (*p_) {
      case '{': return object(out, depth + 1);
      case '[': return array(out, depth + 1);
      case '"': {
        std::string text;
        if (!string(text)) return false;
        out = Json(std::move(text));
        return true;
      }
      case 't':
        if (!literal("true")) return false;
        out = Json(true);
        return true;
      case 'f':
        if (!literal("false")) return false;
        out = Json(false);
        return true;
      case 'n':
        if (!literal("null")) return false;
        out = Json(nullptr);
        return true;
      default:
        return number(out);
    }
  }

  // Checks a value as value() reads it (giving up where it gives up)
  // without making it.
  bool pass(int depth) {
    if (p_ == end_) return false;
    switch (*p_) {
      case '{':
        if (depth + 1 > kDeepest) return false;
        return pass_members(depth + 1);
      case '[':
        if (depth + 1 > kDeepest) return false;
        return each_element([&] { return pass(depth + 1); });
      case '"':
        return pass_string();
      case 't':
        return literal("true");
      case 'f':
        return literal("false");
      case 'n':
        return literal("null");
      default: {
        if (std::uint64_t count = 0; small_count(count)) return true;
        Json number_value;
        return number(number_value);
      }
    }
  }

  // The members of an object, p_ on its '{', checked as each_member()
  // reads them and passed over, their values at `depth`: keys, of which
  // none is kept, are checked as the strings they are.
  bool pass_members(int depth) {
    return object_members([&] { return pass_string(); }, [&] { return pass(depth); });
  }

  // The members of an object, p_ on its '{': each key is read into `key`,
  // then `on_member(key)` reads its value. False at the first fault.
  template <class OnMember>
  bool each_member(std::string& key, OnMember&& on_member) {
    return object_members(
        [&] {
          key.clear();
          return string(key);
        },
        [&] { return on_member(key); });
  }

  // The members of an object, p_ on its '{': `read_key()` reads or passes
  // over each key (p_ on its opening quote), then `read_value()` its value
  // (p_ on the value). False at the first fault.
  template <class ReadKey, class ReadValue>
  bool object_members(ReadKey&& read_key, ReadValue&& read_value) {
    ++p_;
    skip_space();
    if (p_ != end_ && *p_ == '}') {
      ++p_;
      return true;
    }
    for (;;) {
      skip_space();
      if (p_ == end_ || *p_ != '"' || !read_key()) return false;
      skip_space();
      if (p_ == end_ || *p_ != ':') return false;
      ++p_;
      skip_space();
      if (!read_value()) return false;
      skip_space();
      if (p_ == end_) return false;
      if (*p_ == '}') {
        ++p_;
        return true;
      }
      if (*p_ != ',') return false;
      ++p_;
    }
  }

  // The members of the object at p_, its values at `depth`: those named by
  // the sibling paths from `first` to `last` are picked, the others checked
  // and passed over.
  bool pick_members(std::span<const PickPath> paths, std::span<Picked> out, std::string& texts,
                    std::size_t first, std::size_t last, int depth) {
    std::string_view key;
    const auto read_key = [&] {
      // A key without escapes is compared as it stands.
      const char* const key_start = p_ + 1;
#if defined(__SSE2__)
      // A short plain key: its quote is the first stop of its first
      // sixteen bytes.
      if (end_ - key_start >= 16) {
        const auto* k = reinterpret_cast<const unsigned char*>(key_start);
        if (const std::uint32_t stops = stop_mask(k); stops != 0) {
          const auto size = static_cast<std::size_t>(std::countr_zero(stops));
          if (k[size] == '"') {
            key = std::string_view(key_start, size);
            p_ = key_start + size + 1;
            return true;
          }
        }
      }
#endif
      if (!pass_string()) return false;
      key = std::string_view(key_start, static_cast<std::size_t>(p_ - key_start) - 1);
      if (key.find('\\') == std::string_view::npos) return true;
      p_ = key_start - 1;
      scratch_.clear();
      if (!string(scratch_)) return false;
      key = scratch_;
      return true;
    };
    const std::uint32_t siblings = first < last ? paths[first].siblings : 0;
    return object_members(read_key, [&] {
      std::size_t at = siblings == 0 || (siblings & key_bit(key)) != 0 ? first : last;
      while (at < last && !same_key(paths[at].key, key)) at = paths[at].end;
      return at < last ? pick_value(paths, out, texts, at, depth) : pass(depth);
    });
  }

  // The value at p_ of the member `paths[at]`, at `depth`; the last of a
  // repeated member's values holds.
  bool pick_value(std::span<const PickPath> paths, std::span<Picked> out, std::string& texts, std::size_t at,
                  int depth) {
    if (p_ == end_) return false;
    Picked& slot = out[at];
    slot = Picked{};
    switch (*p_) {
      case '{': {
        const std::size_t end = paths[at].end;
        if (end == at + 1) {
          slot.kind = Picked::Kind::object;
          return pass(depth);
        }
        if (depth + 1 > kDeepest) return false;
        for (std::size_t j = at + 1; j < end; j = paths[j].end) out[j] = Picked{};
        slot.kind = Picked::Kind::object;
        return pick_members(paths, out, texts, at + 1, end, depth + 1);
      }
      case '"':
        slot.kind = Picked::Kind::string;
        if (!paths[at].text) return pass_string();
        {
          const std::size_t begin = texts.size();
          if (!string(texts)) return false;
          if (texts.size() > 0xffffffffu) return false;
          slot.begin = static_cast<std::uint32_t>(begin);
          slot.size = static_cast<std::uint32_t>(texts.size() - begin);
        }
        return true;
      case 'n':
        slot.kind = Picked::Kind::null;
        return literal("null");
      case '[':
      case 't':
      case 'f':
        slot.kind = Picked::Kind::other;
        return pass(depth);
      default: {
        if (small_count(slot.count)) {
          slot.kind = Picked::Kind::count;
          return true;
        }
        Json number_value;
        if (!number(number_value)) return false;
        slot.kind = non_negative_integer(number_value, slot.count) ? Picked::Kind::count : Picked::Kind::other;
        return true;
      }
    }
  }

  bool object(Json& out, int depth) {
    if (depth > kDeepest) return false;
    std::vector<std::pair<std::string, Json>> members;
    std::string key;
    const bool read = each_member(key, [&](std::string& name) {
      Json member;
      if (!value(member, depth)) return false;
      members.emplace_back(std::move(name), std::move(member));
      return true;
    });
    if (!read) return false;
    out = Json(Json::value_t::object);
    auto& map = out.get_ref<Json::object_t&>();
    // Room for the members the proxy adds without moving the others.
    map.reserve(members.size() + 2);
    // A repeated key keeps its first place and takes the last value.
    for (auto& [name, member] : members) map[std::move(name)] = std::move(member);
    return true;
  }

  // The elements of an array, p_ on its '[': `on_element()` reads each.
  // False at the first fault.
  template <class OnElement>
  bool each_element(OnElement&& on_element) {
    ++p_;
    skip_space();
    if (p_ != end_ && *p_ == ']') {
      ++p_;
      return true;
    }
    for (;;) {
      skip_space();
      if (!on_element()) return false;
      skip_space();
      if (p_ == end_) return false;
      if (*p_ == ']') {
        ++p_;
        return true;
      }
      if (*p_ != ',') return false;
      ++p_;
    }
  }

  bool array(Json& out, int depth) {
    if (depth > kDeepest) return false;
    out = Json(Json::value_t::array);
    auto& items = out.get_ref<Json::array_t&>();
    return each_element([&] {
      items.emplace_back();
      return value(items.back(), depth);
    });
  }

  static int hex(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  }
  // A string literal, p_ on its opening quote.
  bool string(std::string& out) {
    ++p_;
    const auto* s = reinterpret_cast<const unsigned char*>(p_);
    const auto n = static_cast<std::size_t>(end_ - p_);
    std::size_t i = 0, run = 0;
    for (;;) {
      i = plain_end(s, i, n);
      if (i == n) return false;
      const unsigned char c = s[i];
      if (c == '"') {
        out.append(p_ + run, i - run);
        p_ += i + 1;
        return true;
      }
      if (c >= 0x80) {
        const std::size_t len = utf8_length_at(s, i, n);
        if (len == 0) return false;
        i += len;
        continue;
      }
      if (c != '\\') return false;  // a control character
      out.append(p_ + run, i - run);
      if (i + 1 >= n) return false;
      const char e = static_cast<char>(s[i + 1]);
      i += 2;
      switch (e) {
        case '"': out += '"'; break;
        case '\\': out += '\\'; break;
        case '/': out += '/'; break;
        case 'b': out += '\b'; break;
        case 'f': out += '\f'; break;
        case 'n': out += '\n'; break;
        case 'r': out += '\r'; break;
        case 't': out += '\t'; break;
        case 'u': {
          std::uint32_t code = 0;
          if (!code_point(s, i, n, code)) return false;
          kovra_core::encoding::append_utf8(out, static_cast<char32_t>(code));
          break;
        }
        default:
          return false;
      }
      run = i;
    }
  }

  // A string literal checked as string() reads it, its text not kept.
  // Where the processor has SSE2 the bytes that end a plain run are found
  // thirty-two at a time and each block is gone through once, however many
  // of them it holds (escapes and text beyond ASCII come every few words in
  // what people write); the last bytes of the text one at a time.
  bool pass_string() {
    bool canonical = true;
    return scan_string<false>(canonical);
  }

  // pass_string() and pass_literal(): with kCanonical, `canonical` turns
  // false at an escape the writer writes otherwise.
  template <bool kCanonical>
  bool scan_string(bool& canonical) {
    ++p_;
    const auto* s = reinterpret_cast<const unsigned char*>(p_);
    const auto n = static_cast<std::size_t>(end_ - p_);
    std::size_t i = 0;
#if defined(__SSE2__)
    // Most keys and many values are short and plain: a quote that is the
    // first stop of the first sixteen bytes ends the string at once.
    if (n >= 16) {
      if (const std::uint32_t stops = stop_mask(s); stops != 0) {
        const auto at = static_cast<std::size_t>(std::countr_zero(stops));
        if (s[at] == '"') {
          p_ += at + 1;
          return true;
        }
      }
    }
#if defined(KOVRA_JSON_WIDE)
    const bool wide = kovra_core::json_blocks::wide();
#endif
    while (n - i >= 32) {
#if defined(KOVRA_JSON_WIDE)
      // The blocks the widest masks decide whole; the first one they leave
      // is gone through by its stops, 32 bytes of it, before they go on.
      if (wide) {
        std::size_t end = 0;
        bool escapes = false;
        if (kovra_core::json_blocks::string_blocks(s, n, i, end, escapes, kCanonical, canonical)) {
          p_ += end + 1;
          return true;
        }
        if (n - i < 32) break;
      }
#endif
      std::uint32_t stops = stop_mask(s + i) | (stop_mask(s + i + 16) << 16);
      if (stops == 0) {
        i += 32;
        continue;
      }
      const std::size_t base = i;
      // Bytes before `i` are taken: a stop among them (an escaped quote or
      // backslash, a sequence's continuation bytes) is passed over.
      do {
        const std::size_t at = base + static_cast<std::size_t>(std::countr_zero(stops));
        stops &= stops - 1;
        if (at < i) continue;
        // The most common stop first: an escape other than "\\u".
        if (s[at] == '\\' && at + 1 < n && kEscaped[s[at + 1]]) {
          if (kCanonical && s[at + 1] == '/') canonical = false;
          i = at + 2;
          continue;
        }
        switch (stop<kCanonical>(s, at, n, i, canonical)) {
          case Stop::fault:
            return false;
          case Stop::end:
            p_ += at + 1;
            return true;
          case Stop::more:
            break;
        }
      } while (stops != 0);
      i = std::max(i, base + 32);
    }
#endif
    for (;;) {
      i = plain_end(s, i, n);
      if (i == n) return false;
      const std::size_t at = i;
      switch (stop<kCanonical>(s, at, n, i, canonical)) {
        case Stop::fault:
          return false;
        case Stop::end:
          p_ += at + 1;
          return true;
        case Stop::more:
          break;
      }
    }
  }

  enum class Stop { fault, end, more };
  // The byte at s[at] that ends a plain run: the closing quote, text beyond
  // ASCII or an escape (`next` moves past it), or a fault (a control
  // character, a broken sequence, the text's end). With kCanonical,
  // `canonical` turns false at an escape the writer writes otherwise.
  template <bool kCanonical>
  static Stop stop(const unsigned char* s, std::size_t at, std::size_t n, std::size_t& next, bool& canonical) {
    const unsigned char c = s[at];
    if (c == '"') return Stop::end;
    if (c >= 0x80) {
      const std::size_t len = utf8_length_at(s, at, n);
      if (len == 0) return Stop::fault;
      next = at + len;
      return Stop::more;
    }
    if (c != '\\' || at + 1 >= n) return Stop::fault;  // a control character, or the text's end
    const unsigned char e = s[at + 1];
    next = at + 2;
    if (e == 'u') {
      const std::size_t digits = next;
      std::uint32_t code = 0;
      if (!code_point(s, next, n, code)) return Stop::fault;
      // A surrogate pair is two escapes, never the writer's.
      if (kCanonical && (next - digits != 4 || !writers_u_escape(code, s[digits + 3]))) canonical = false;
    } else if (!kEscaped[e]) {
      return Stop::fault;
    } else if (kCanonical && e == '/') {
      canonical = false;
    }
    return Stop::more;
  }

  // After "\\u" at s[i]: four hex digits, and for a high surrogate the
  // "\\u" and four digits of its low one; i moves past them.
  static bool code_point(const unsigned char* s, std::size_t& i, std::size_t n,
                         std::uint32_t& code) {
    if (!hex4_at(s, i, n, code)) return false;
    i += 4;
    if (code >= 0xDC00 && code <= 0xDFFF) return false;
    if (code >= 0xD800 && code <= 0xDBFF) {
      std::uint32_t low = 0;
      if (n - i < 2 || s[i] != '\\' || s[i + 1] != 'u') return false;
      i += 2;
      if (!hex4_at(s, i, n, low) || low < 0xDC00 || low > 0xDFFF) return false;
      i += 4;
      code = 0x10000 + ((code - 0xD800) << 10) + (low - 0xDC00);
    }
    return true;
  }
  static bool hex4_at(const unsigned char* s, std::size_t i, std::size_t n, std::uint32_t& out) {
    if (n - i < 4) return false;
    out = 0;
    for (std::size_t k = 0; k < 4; ++k) {
      const int digit = hex(static_cast<char>(s[i + k]));
      if (digit < 0) return false;
      out = out * 16 + static_cast<std::uint32_t>(digit);
    }
    return true;
  }

  // A non-negative integer of at most 19 digits at p_ (that fits in 64
  // bits whatever its digits), read as number() reads it: false, p_ where
  // it was, for any other number or text, for number() to decide.
  bool small_count(std::uint64_t& out) {
    const char* q = p_;
    std::uint64_t v = 0;
    if (q != end_ && *q == '0') {
      ++q;
    } else {
      const char* const first = q;
      while (q != end_ && *q >= '0' && *q <= '9' && q - first < 19) v = v * 10 + static_cast<std::uint64_t>(*q++ - '0');
      if (q == first || (q != end_ && *q >= '0' && *q <= '9')) return false;
    }
    if (q != end_ && (*q == '.' || *q == 'e' || *q == 'E')) return false;
    out = v;
    p_ = q;
    return true;
  }

  bool number(Json& out) {
    const char* start = p_;
    const char* q = p_;
    const bool negative = q != end_ && *q == '-';
    if (negative) ++q;
    if (q == end_) return false;
    if (*q == '0') {
      ++q;
    } else if (*q >= '1' && *q <= '9') {
      while (q != end_ && *q >= '0' && *q <= '9') ++q;
    } else {
      return false;
    }
    bool integer = true;
    if (q != end_ && *q == '.') {
      integer = false;
      ++q;
      if (q == end_ || *q < '0' || *q > '9') return false;
      while (q != end_ && *q >= '0' && *q <= '9') ++q;
    }
    if (q != end_ && (*q == 'e' || *q == 'E')) {
      integer = false;
      ++q;
      if (q != end_ && (*q == '+' || *q == '-')) ++q;
      if (q == end_ || *q < '0' || *q > '9') return false;
      while (q != end_ && *q >= '0' && *q <= '9') ++q;
    }
    if (integer && negative) {
      std::int64_t v = 0;
      const auto r = std::from_chars(start, q, v);
      if (r.ec != std::errc() || r.ptr != q) return false;
      out = Json(v);
    } else if (integer) {
      std::uint64_t v = 0;
      const auto r = std::from_chars(start, q, v);
      if (r.ec != std::errc() || r.ptr != q) return false;
      out = Json(v);
    } else {
      double v = 0;
      const auto r = std::from_chars(start, q, v);
      if (r.ec != std::errc() || r.ptr != q || !std::isfinite(v)) return false;
      out = Json(v);
    }
    p_ = q;
    return true;
  }

  const char* p_;
  const char* end_;
  std::string scratch_;
};

}  // namespace

void allow_wide_scans(bool allow) { kovra_core::json_blocks::allow_wide(allow); }

std::optional<ObjectText> ObjectText::read(std::string_view text) {
  ObjectText out;
  out.text_ = text;
  // Room for the members a request body has, so that the list is not
  // grown one member at a time.
  out.members_.reserve(8);
  if (!Reader(text).read_object(out.members_, out.close_)) return std::nullopt;
  // A repeated member would leave the other of its values in the text.
  const auto& members = out.members_;
  for (std::size_t i = 1; i < members.size(); ++i) {
    for (std::size_t j = 0; j < i; ++j) {
      if (members[i].key == members[j].key) return std::nullopt;
    }
  }
  return out;
}

std::optional<std::string_view> ObjectText::member(std::string_view key) const {
  for (const Member& m : members_) {
    if (m.key == key) return text_.substr(m.begin, m.end - m.begin);
  }
  return std::nullopt;
}

void ObjectText::set(std::string_view key, std::string value) {
  for (Edit& e : edits_) {
    if (e.key == key) {
      e.value = std::move(value);
      return;
    }
  }
  edits_.push_back({std::string(key), std::move(value)});
}

std::string ObjectText::text() const {
  std::string out;
  std::size_t room = text_.size();
  for (const Edit& e : edits_) room += e.key.size() + e.value.size() + 4;
  out.reserve(room);
  std::size_t copied = 0;
  std::vector<bool> placed(edits_.size(), false);
  for (const Member& m : members_) {
    for (std::size_t i = 0; i < edits_.size(); ++i) {
      if (edits_[i].key != m.key) continue;
      out.append(text_, copied, m.begin - copied);
      out += edits_[i].value;
      copied = m.end;
      placed[i] = true;
      break;
    }
  }
  out.append(text_, copied, close_ - copied);
  bool first = members_.empty();
  for (std::size_t i = 0; i < edits_.size(); ++i) {
    if (placed[i]) continue;
    if (!first) out += ',';
    first = false;
    // Keys come from the proxy itself: plain names without escapes.
    out += '"';
    out += edits_[i].key;
    out += "\":";
    out += edits_[i].value;
  }
  out.append(text_, close_, std::string_view::npos);
  return out;
}

std::vector<std::string_view> ObjectText::pieces() {
  // The members set that the text lacks, before its closing brace.
  added_.clear();
  bool first = members_.empty();
  for (const Edit& e : edits_) {
    if (std::any_of(members_.begin(), members_.end(), [&](const Member& m) { return m.key == e.key; })) continue;
    if (!first) added_ += ',';
    first = false;
    added_ += '"';
    added_ += e.key;
    added_ += "\":";
    added_ += e.value;
  }
  std::vector<std::string_view> out;
  out.reserve(2 * edits_.size() + 2);
  const auto put = [&](std::string_view piece) {
    if (!piece.empty()) out.push_back(piece);
  };
  std::size_t copied = 0;
  for (const Member& m : members_) {
    for (const Edit& e : edits_) {
      if (e.key != m.key) continue;
      put(text_.substr(copied, m.begin - copied));
      put(e.value);
      copied = m.end;
      break;
    }
  }
  put(text_.substr(copied, close_ - copied));
  put(added_);
  put(text_.substr(close_));
  return out;
}

Json parse_members(std::string_view text, std::initializer_list<std::string_view> keep) {
  if (Json out; Reader(text).read_members(out, keep)) return out;
  // Whatever the reader gives up on, the library decides, as for parse().
  Json whole = parse(text);
  if (!whole.is_object()) return whole;
  Json out(Json::value_t::object);
  for (auto& [key, value] : whole.get_ref<Json::object_t&>()) {
    if (std::find(keep.begin(), keep.end(), key) != keep.end()) out[key] = std::move(value);
  }
  return out;
}

Json parse(std::string_view text) {
  if (Json out; Reader(text).read(out)) return out;
  Builder builder;
  if (!Json::sax_parse(text.begin(), text.end(), &builder)) return Json(Json::value_t::discarded);
  return builder.take();
}

char Scanner::peek() {
  while (at_ < text_.size() &&
         (text_[at_] == ' ' || text_[at_] == '\n' || text_[at_] == '\r' || text_[at_] == '\t')) {
    ++at_;
  }
  return at_ < text_.size() ? text_[at_] : '\0';
}

void Scanner::open() { ++at_; }

Scanner::Step Scanner::member(bool& first, std::string& key) {
  const char c = peek();
  if (c == '}') {
    ++at_;
    return Step::End;
  }
  if (!first) {
    if (c != ',') return Step::Fault;
    ++at_;
  }
  first = false;
  if (peek() != '"') return Step::Fault;
  key.clear();
  Reader reader(text_.substr(at_));
  if (!reader.string_value(key)) return Step::Fault;
  at_ += reader.used(text_.substr(at_));
  if (peek() != ':') return Step::Fault;
  ++at_;
  peek();
  return Step::Item;
}

Scanner::Step Scanner::element(bool& first) {
  const char c = peek();
  if (c == ']' && first) {
    ++at_;
    return Step::End;
  }
  if (!first) {
    if (c == ']') {
      ++at_;
      return Step::End;
    }
    if (c != ',') return Step::Fault;
    ++at_;
    peek();
  }
  first = false;
  return Step::Item;
}

bool Scanner::string(std::string& out) {
  if (peek() != '"') return false;
  const std::string_view rest = text_.substr(at_);
  Reader reader(rest);
  if (!reader.string_value(out)) return false;
  at_ += reader.used(rest);
  return true;
}

bool Scanner::string_literal(std::string_view& literal, bool& canonical) {
  if (peek() != '"') return false;
  const std::string_view rest = text_.substr(at_);
  if (checked_) {
    const std::size_t used = checked_literal(rest, canonical);
    if (used == 0) return false;
    literal = rest.substr(0, used);
    at_ += used;
    return true;
  }
  Reader reader(rest);
  if (!reader.pass_literal(canonical)) return false;
  literal = rest.substr(0, reader.used(rest));
  at_ += literal.size();
  return true;
}

bool Scanner::skip(int depth, std::string_view& span) {
  if (peek() == '\0') return false;
  const std::string_view rest = text_.substr(at_);
  Reader reader(rest);
  if (!reader.pass_value(depth)) return false;
  span = rest.substr(0, reader.used(rest));
  at_ += span.size();
  return true;
}

bool Scanner::finish() { return peek() == '\0' && at_ == text_.size(); }

bool write_string(std::string& out, std::string_view text) {
  const std::size_t mark = out.size();
  if (put_string(out, text)) return true;
  out.resize(mark);
  return false;
}

bool write_literal(std::string& out, std::string_view literal, bool canonical) {
  if (canonical) {
    out.append(literal);
    return true;
  }
  const std::size_t mark = out.size();
  if (Reader::rewrite_literal(literal, out)) return true;
  out.resize(mark);
  return false;
}

bool read_exact(std::string_view text, Json& out) { return Reader(text).read(out); }

bool pick(std::string_view text, std::span<const PickPath> paths, std::span<Picked> out, std::string& texts) {
  if (out.size() < paths.size()) return false;
  return Reader(text).pick(paths, out, texts);
}

}  // namespace kovra_app::local_proxy::json_ops
