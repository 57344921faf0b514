// The JSON5 reader: one tokenizer that keeps the exact text between tokens,
// and one recursive-descent parser (depth-limited) that builds the round-trip
// tree and the value in the same pass.
#include "core/formats/json5_reader.h"

#include <locale.h>
#include <re2/re2.h>
#include <stdlib.h>

#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <limits>
#include <optional>
#include <type_traits>
#include <unordered_map>

#include "core/encoding.h"
#include "core/formats/json_escape.h"

namespace kovra_core::jsonc {
namespace detail {
namespace {

// ---- Characters ----------------------------------------------------------------

// Decodes the code point at `i` of text already known to be UTF-8.
char32_t code_point_at(std::string_view s, std::size_t i, std::size_t& len) {
  // The length comes from the lead byte alone and the following bytes are read without a bounds
  // check, so the text must have passed the UTF-8 check in read_json5 or decode_key_token. For
  // example, E2 80 A8 takes the three-byte branch and gives 0x2000 | 0 | 0x28 = U+2028.
  const auto b = [&](std::size_t k) { return static_cast<unsigned char>(s[i + k]); };
  const unsigned char c = b(0);
  if (c < 0x80) {
    len = 1;
    return c;
  }
  if (c < 0xE0) {
    len = 2;
    return (char32_t(c & 0x1F) << 6) | (b(1) & 0x3F);
  }
  if (c < 0xF0) {
    len = 3;
    return (char32_t(c & 0x0F) << 12) | (char32_t(b(1) & 0x3F) << 6) | (b(2) & 0x3F);
  }
  len = 4;
  return (char32_t(c & 0x07) << 18) | (char32_t(b(1) & 0x3F) << 12) | (char32_t(b(2) & 0x3F) << 6) |
         (b(3) & 0x3F);
}

// JSON5 white space beyond ASCII: no-break space, byte order mark, the line
// and paragraph separators, and the Unicode space separators (Zs).
bool is_unicode_space(char32_t cp) {
  return cp == 0xA0 || cp == 0x1680 || (cp >= 0x2000 && cp <= 0x200A) || cp == 0x2028 ||
         cp == 0x2029 || cp == 0x202F || cp == 0x205F || cp == 0x3000 || cp == 0xFEFF;
}

// ECMAScript 5 identifier characters beyond ASCII, by Unicode category.
bool matches_class(const RE2& re, char32_t cp) {
  // RE2 matches UTF-8 text rather than single code points, so the character is encoded first and
  // the full match then tests exactly that one character.
  std::string one;
  encoding::append_utf8(one, cp);
  return RE2::FullMatch(one, re);
}
const RE2& id_start_class() {
  // The pattern is compiled on the first call and shared by later ones. The ASCII tests in
  // is_id_start and is_id_part come first, so plain identifiers do not reach the regular
  // expression.
  static const RE2 re(R"([\p{Lu}\p{Ll}\p{Lt}\p{Lm}\p{Lo}\p{Nl}])");
  return re;
}
const RE2& id_part_class() {
  // A later character may also be a combining mark, a decimal digit, connector punctuation, or one
  // of the two zero-width joiners, U+200C and U+200D.
  static const RE2 re(
      R"([\p{Lu}\p{Ll}\p{Lt}\p{Lm}\p{Lo}\p{Nl}\p{Mn}\p{Mc}\p{Nd}\p{Pc}\x{200C}\x{200D}])");
  return re;
}

bool is_ascii_letter(char32_t c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}
bool is_digit(char32_t c) {
  return c >= '0' && c <= '9';
}

bool is_id_start(char32_t cp) {
  if (cp < 0x80) return is_ascii_letter(cp) || cp == '$' || cp == '_';
  return matches_class(id_start_class(), cp);
}
bool is_id_part(char32_t cp) {
  if (cp < 0x80) return is_ascii_letter(cp) || is_digit(cp) || cp == '$' || cp == '_';
  return matches_class(id_part_class(), cp);
}

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Reads `count` hexadecimal digits at `i`.
bool read_hex(std::string_view s, std::size_t i, int count, char32_t& out) {
  // The bound is checked before any byte is read, so callers may pass a position at or near the
  // end of the text. When a digit is bad, `out` is left holding a partial value.
  if (i + count > s.size()) return false;
  out = 0;
  for (int k = 0; k < count; ++k) {
    const int v = hex_value(s[i + k]);
    if (v < 0) return false;
    out = out * 16 + static_cast<char32_t>(v);
  }
  return true;
}

// Length of the line terminator at `i` (LF, CR, U+2028, U+2029), or 0.
std::size_t line_terminator_at(std::string_view s, std::size_t i) {
  // `i` must be inside the text. A CR LF pair counts as a terminator of length 1 at the CR;
  // callers that treat the pair as one line break step over the LF themselves.
  const char c = s[i];
  if (c == '\n' || c == '\r') return 1;
  if (c == '\xE2' && i + 2 < s.size() && s[i + 1] == '\x80' &&
      (s[i + 2] == '\xA8' || s[i + 2] == '\xA9')) {
    return 3;
  }
  return 0;
}

// ---- Tokens ----------------------------------------------------------------------

enum class Tok : std::uint8_t {
  LBrace,
  RBrace,
  LBracket,
  RBracket,
  Colon,
  Comma,
  String,
  Number,
  Identifier,
  End,
  Error,
};

// Both views point into the text given to the Lexer and are usable only while that text lives. The
// kind starts as Error, so a token returned early, before it is classified, already counts as a
// failure.
struct Token {
  Tok kind = Tok::Error;
  std::string_view trivia;  // white space and comments before the token
  std::string_view text;    // the token as written
};

class Lexer {
 public:
  explicit Lexer(std::string_view s) : s_(s) {}

  // The first character after the trivia decides the kind, and the matching scanner then moves
  // pos_ past the token. At the end of the input the End token still carries the trivia before it,
  // which is how trailing comments reach the tree.
  Token next() {
    Token t;
    const std::size_t start = pos_;
    // Trivia fails on an unclosed block comment or on a slash that starts no comment, and the
    // default Error token goes back.
    if (!skip_trivia()) return t;
    t.trivia = s_.substr(start, pos_ - start);
    if (pos_ == s_.size()) {
      t.kind = Tok::End;
      return t;
    }
    const std::size_t tok_start = pos_;
    const char c = s_[pos_];
    bool ok = true;
    switch (c) {
      case '{':
        t.kind = Tok::LBrace;
        ++pos_;
        break;
      case '}':
        t.kind = Tok::RBrace;
        ++pos_;
        break;
      case '[':
        t.kind = Tok::LBracket;
        ++pos_;
        break;
      case ']':
        t.kind = Tok::RBracket;
        ++pos_;
        break;
      case ':':
        t.kind = Tok::Colon;
        ++pos_;
        break;
      case ',':
        t.kind = Tok::Comma;
        ++pos_;
        break;
      case '"':
      case '\'':
        t.kind = Tok::String;
        ok = scan_string(c);
        break;
      // Signed forms such as -Infinity come through here, while a bare Infinity or NaN starts with
      // a letter and is scanned as an identifier. parse_value therefore handles those two names in
      // its identifier case as well.
      case '+':
      case '-':
      case '.':
      case '0':
      case '1':
      case '2':
      case '3':
      case '4':
      case '5':
      case '6':
      case '7':
      case '8':
      case '9':
        t.kind = Tok::Number;
        ok = scan_number();
        break;
      default:
        t.kind = Tok::Identifier;
        ok = scan_identifier();
        break;
    }
    if (!ok) {
      t.kind = Tok::Error;
      return t;
    }
    t.text = s_.substr(tok_start, pos_ - tok_start);
    return t;
  }

  bool at_end() const { return pos_ == s_.size(); }

 private:
  bool skip_trivia() {
    const std::size_t n = s_.size();
    while (pos_ < n) {
      const char c = s_[pos_];
      if (c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f') {
        ++pos_;
        continue;
      }
      if (c == '/') {
        if (pos_ + 1 < n && s_[pos_ + 1] == '/') {
          // The comment stops in front of its line terminator, which the next turn of the outer
          // loop skips as white space. Stepping byte by byte is sound because the terminator test
          // matches at a lead byte, not inside another character.
          pos_ += 2;
          while (pos_ < n && line_terminator_at(s_, pos_) == 0) ++pos_;
          continue;
        }
        if (pos_ + 1 < n && s_[pos_ + 1] == '*') {
          const std::size_t close = s_.find("*/", pos_ + 2);
          if (close == std::string_view::npos) return false;
          pos_ = close + 2;
          continue;
        }
        return false;
      }
      // Anything that is not a space ends the trivia here and is left for scan_identifier to
      // accept or refuse.
      if (static_cast<unsigned char>(c) >= 0x80) {
        std::size_t len;
        if (is_unicode_space(code_point_at(s_, pos_, len))) {
          pos_ += len;
          continue;
        }
      }
      break;
    }
    return true;
  }

  // Finds the closing quote; escapes are checked when the string is decoded.
  bool scan_string(char quote) {
    const std::size_t n = s_.size();
    ++pos_;
    while (pos_ < n) {
      const char c = s_[pos_];
      if (c == quote) {
        ++pos_;
        return true;
      }
      // A bare LF or CR ends the attempt, but U+2028 and U+2029 may stand unescaped inside a
      // string.
      if (c == '\n' || c == '\r') return false;
      if (c == '\\') {
        // The character after a backslash is stepped over so that an escaped quote does not close
        // the string. After an escaped CR the LF is skipped too, since it would otherwise be taken
        // for a bare line break on the next turn. For a multi-byte character only the lead byte is
        // skipped, and the remaining bytes cannot equal a quote or backslash.
        ++pos_;
        if (pos_ >= n) return false;
        if (s_[pos_] == '\r' && pos_ + 1 < n && s_[pos_ + 1] == '\n') ++pos_;
      }
      ++pos_;
    }
    return false;
  }

  // sign? ( Infinity | NaN | 0x hex+ | decimal ) where decimal is
  // (0 | [1-9] digit*) ('.' digit*)? | '.' digit+, then an optional exponent.
  bool scan_number() {
    // The scan takes the longest number and does not look at what follows. In "12abc" it stops
    // after 12, and the parser then refuses the identifier where it expects a comma or a closing
    // bracket.
    const std::size_t n = s_.size();
    if (s_[pos_] == '+' || s_[pos_] == '-') ++pos_;
    const std::string_view rest = s_.substr(pos_);
    if (rest.starts_with("Infinity")) {
      pos_ += 8;
      return true;
    }
    if (rest.starts_with("NaN")) {
      pos_ += 3;
      return true;
    }
    if (pos_ >= n) return false;
    if (s_[pos_] == '0' && pos_ + 1 < n && (s_[pos_ + 1] == 'x' || s_[pos_ + 1] == 'X')) {
      pos_ += 2;
      const std::size_t digits = pos_;
      while (pos_ < n && hex_value(s_[pos_]) >= 0) ++pos_;
      return pos_ > digits;
    }
    if (s_[pos_] == '.') {
      ++pos_;
      // A leading point needs a digit after it, whereas "5." is accepted further down, where the
      // fraction digits may be absent.
      if (pos_ >= n || !is_digit(s_[pos_])) return false;
      while (pos_ < n && is_digit(s_[pos_])) ++pos_;
    } else if (is_digit(s_[pos_])) {
      if (s_[pos_] == '0') {
        ++pos_;
        if (pos_ < n && is_digit(s_[pos_])) return false;  // no octal, no leading zeros
      } else {
        while (pos_ < n && is_digit(s_[pos_])) ++pos_;
      }
      if (pos_ < n && s_[pos_] == '.') {
        ++pos_;
        while (pos_ < n && is_digit(s_[pos_])) ++pos_;
      }
    } else {
      return false;
    }
    if (pos_ < n && (s_[pos_] == 'e' || s_[pos_] == 'E')) {
      ++pos_;
      if (pos_ < n && (s_[pos_] == '+' || s_[pos_] == '-')) ++pos_;
      const std::size_t digits = pos_;
      while (pos_ < n && is_digit(s_[pos_])) ++pos_;
      if (pos_ == digits) return false;
    }
    return true;
  }

  bool scan_identifier() {
    const std::size_t n = s_.size();
    bool first = true;
    while (pos_ < n) {
      char32_t cp;
      std::size_t len;
      if (s_[pos_] == '\\') {
        // An escape must name a character that is allowed at its position, otherwise the whole
        // token fails. A raw character that does not fit simply ends the identifier, as the colon
        // does in "a:1".
        if (pos_ + 1 >= n || s_[pos_ + 1] != 'u' || !read_hex(s_, pos_ + 2, 4, cp)) return false;
        if (!(first ? is_id_start(cp) : is_id_part(cp))) return false;
        len = 6;
      } else {
        cp = code_point_at(s_, pos_, len);
        if (!(first ? is_id_start(cp) : is_id_part(cp))) break;
      }
      pos_ += len;
      first = false;
    }
    // Nothing was consumed if the first character cannot start an identifier, so stray characters
    // such as '#' become Error tokens here.
    return !first;
  }

  std::string_view s_;
  std::size_t pos_ = 0;
};

// ---- Token values ------------------------------------------------------------------

// Decodes a quoted string token (quotes included), checking its escapes.
bool decode_string(std::string_view token, std::string& out) {
  out.clear();
  // The token must still have both quotes. On failure `out` keeps whatever was decoded up to the
  // bad escape, so callers have to drop it.
  const std::string_view s = token.substr(1, token.size() - 2);
  std::size_t i = 0;
  while (i < s.size()) {
    const std::size_t slash = s.find('\\', i);
    if (slash == std::string_view::npos) {
      out.append(s.substr(i));
      break;
    }
    out.append(s.substr(i, slash - i));
    i = slash + 1;
    // The tokenizer guarantees a character after every backslash.
    const char c = s[i];
    switch (c) {
      case 'b':
        out.push_back('\b');
        ++i;
        break;
      case 'f':
        out.push_back('\f');
        ++i;
        break;
      case 'n':
        out.push_back('\n');
        ++i;
        break;
      case 'r':
        out.push_back('\r');
        ++i;
        break;
      case 't':
        out.push_back('\t');
        ++i;
        break;
      case 'v':
        out.push_back('\v');
        ++i;
        break;
      case '0':
        ++i;
        // \0 stands for the NUL character unless a digit follows, which would make it look like an
        // octal escape.
        if (i < s.size() && is_digit(s[i])) return false;
        out.push_back('\0');
        break;
      case '1':
      case '2':
      case '3':
      case '4':
      case '5':
      case '6':
      case '7':
      case '8':
      case '9':
        return false;
      case 'x': {
        char32_t cp;
        if (!read_hex(s, i + 1, 2, cp)) return false;
        // The two digits name a code point, not a raw byte: \xE9 becomes U+00E9, which takes two
        // bytes in the output.
        encoding::append_utf8(out, cp);
        i += 3;
        break;
      }
      case 'u': {
        char32_t cp;
        if (!read_hex(s, i + 1, 4, cp)) return false;
        i += 5;
        // A low surrogate with no high one before it is refused.
        if (cp >= 0xDC00 && cp <= 0xDFFF) return false;
        if (cp >= 0xD800 && cp <= 0xDBFF) {
          // Only a pair makes a character that UTF-8 can hold.
          char32_t low;
          if (i + 1 >= s.size() || s[i] != '\\' || s[i + 1] != 'u' || !read_hex(s, i + 2, 4, low) ||
              low < 0xDC00 || low > 0xDFFF) {
            return false;
          }
          cp = 0x10000 + ((cp - 0xD800) << 10) + (low - 0xDC00);
          i += 6;
        }
        encoding::append_utf8(out, cp);
        break;
      }
      // An escaped line break continues the string on the next line and adds nothing to the value;
      // CR LF counts as one break.
      case '\r':
        ++i;
        if (i < s.size() && s[i] == '\n') ++i;
        break;
      case '\n':
        ++i;
        break;
      default: {
        const std::size_t term = line_terminator_at(s, i);
        if (term != 0) {  // U+2028 / U+2029 continue the line
          i += term;
          break;
        }
        std::size_t len;
        code_point_at(s, i, len);
        out.append(s.substr(i, len));  // any other character stands for itself
        i += len;
        break;
      }
    }
  }
  return true;
}

// Resolves the \uXXXX escapes of an identifier the tokenizer accepted.
void decode_identifier(std::string_view token, std::string& out) {
  out.clear();
  std::size_t i = 0;
  while (i < token.size()) {
    const std::size_t slash = token.find('\\', i);
    if (slash == std::string_view::npos) {
      out.append(token.substr(i));
      break;
    }
    out.append(token.substr(i, slash - i));
    char32_t cp = 0;
    read_hex(token, slash + 2, 4, cp);
    encoding::append_utf8(out, cp);
    i = slash + 6;
  }
}

// Words such as null, true and Infinity are identifiers to the tokenizer and so are valid keys.
// Numbers, punctuation, End and Error are refused.
bool decode_key(const Token& t, std::string& out) {
  if (t.kind == Tok::String) return decode_string(t.text, out);
  if (t.kind == Tok::Identifier) {
    decode_identifier(t.text, out);
    return true;
  }
  return false;
}

double parse_decimal(std::string_view token) {
  // strtod in the "C" locale, so a decimal comma locale cannot change numbers;
  // out-of-range values become infinity or zero, as in JavaScript.
  static const locale_t c_locale = newlocale(LC_ALL_MASK, "C", locale_t{});
  // strtod needs a terminated string, which a view into the middle of the input is not.
  const std::string copy(token);
  if (c_locale == locale_t{}) return std::strtod(copy.c_str(), nullptr);
  return strtod_l(copy.c_str(), nullptr, c_locale);
}

// Expects a token that scan_number accepted, or a bare Infinity or NaN. Integers that fit become
// unsigned, or signed when negative; a fraction, an exponent or a value too large gives a double,
// so 1.0 stays a floating point number and 1 an integer.
Json number_value(std::string_view token) {
  bool negative = false;
  std::string_view body = token;
  if (body[0] == '+' || body[0] == '-') {
    negative = body[0] == '-';
    body.remove_prefix(1);
  }
  if (body == "Infinity") {
    const double inf = std::numeric_limits<double>::infinity();
    return Json(negative ? -inf : inf);
  }
  if (body == "NaN") return Json(std::numeric_limits<double>::quiet_NaN());

  std::uint64_t magnitude = 0;
  bool fits = true;
  const bool hex = body.size() > 1 && (body[1] == 'x' || body[1] == 'X');
  if (hex) {
    double approx = 0;
    for (const char c : body.substr(2)) {
      const auto d = static_cast<std::uint64_t>(hex_value(c));
      approx = approx * 16 + static_cast<double>(d);
      // Tested before multiplying, so the overflow is seen before the value wraps. With d = 15 the
      // limit is 0x0FFFFFFFFFFFFFFF, which still yields the largest 64-bit value. Once `fits` is
      // false the wrapped magnitude is ignored and the running double is returned.
      if (magnitude > (std::numeric_limits<std::uint64_t>::max() - d) / 16) fits = false;
      magnitude = magnitude * 16 + d;
    }
    if (!fits) return Json(negative ? -approx : approx);
  } else if (body.find_first_of(".eE") == std::string_view::npos) {
    const auto r = std::from_chars(body.data(), body.data() + body.size(), magnitude);
    // Digits beyond 64 bits are read again as a double: 18446744073709551616 becomes 2 to the
    // power 64.
    if (r.ec != std::errc()) return Json(parse_decimal(token));
  } else {
    return Json(parse_decimal(token));
  }
  if (!negative) return Json(static_cast<Json::number_unsigned_t>(magnitude));
  constexpr std::uint64_t kMinMagnitude = std::uint64_t{1} << 63;
  if (magnitude > kMinMagnitude) return Json(-static_cast<double>(magnitude));
  // 2^63 has no positive int64_t form, so the smallest value is returned directly instead of by
  // negation. Larger magnitudes have already become doubles on the line before.
  if (magnitude == kMinMagnitude) return Json(std::numeric_limits<std::int64_t>::min());
  return Json(-static_cast<std::int64_t>(magnitude));
}

// ---- Parser --------------------------------------------------------------------

// Adds a member to an object under construction: a repeated key keeps its
// first position and takes the later value. Large objects get a hash index so
// that building stays linear.
class ObjectBuilder {
 public:
  explicit ObjectBuilder(Json::object_t& obj) : obj_(obj) {}

  void add(std::string&& key, Json&& value) {
    if (obj_.size() < kIndexFrom) {
      for (auto& member : obj_) {
        if (member.first == key) {
          member.second = std::move(value);
          return;
        }
      }
    } else {
      // An empty index means it has not been built yet, as the object holds at least kIndexFrom
      // members here. It stores positions rather than pointers because appending may move the
      // members.
      if (index_.empty()) {
        for (std::size_t i = 0; i < obj_.size(); ++i) index_.emplace(obj_.begin()[i].first, i);
      }
      auto it = index_.find(key);
      if (it != index_.end()) {
        obj_.begin()[it->second].second = std::move(value);
        return;
      }
      // The key is copied into the index before it is moved into the object below, and the current
      // size is the position the new member will get.
      index_.emplace(key, obj_.size());
    }
    obj_.emplace_back(std::move(key), std::move(value));
  }

 private:
  static constexpr std::size_t kIndexFrom = 16;
  Json::object_t& obj_;
  std::unordered_map<std::string, std::size_t> index_;
};

class Parser {
 public:
  explicit Parser(std::string_view text) : lex_(text) {}

  // Either output may be null, and that part is then not built. The final token must be End, so "1
  // 2" is refused.
  bool document(RtDocument* tree, Json* value) {
    const Token first = lex_.next();
    if (tree != nullptr) tree->leading = first.trivia;
    if (!parse_value(first, 0, tree != nullptr ? &tree->root : nullptr, value)) return false;
    const Token end = lex_.next();
    if (end.kind != Tok::End) return false;
    if (tree != nullptr) tree->trailing = end.trivia;
    return true;
  }

 private:
  // The token `t` has already been read, and `depth` counts the containers around the value, 0 for
  // the root. For containers only the opening bracket is consumed at this point.
  bool parse_value(const Token& t, std::size_t depth, RtValue* rt, Json* v) {
    switch (t.kind) {
      case Tok::LBrace:
        return parse_object(depth, rt, v);
      case Tok::LBracket:
        return parse_array(depth, rt, v);
      case Tok::String:
        if (v != nullptr) {
          std::string s;
          if (!decode_string(t.text, s)) return false;
          *v = std::move(s);
        } else if (!decode_string(t.text, scratch_)) {
          // Without a value to fill, the string is decoded into a scratch buffer just to check its
          // escapes, so a tree-only parse refuses the same strings as a value parse.
          return false;
        }
        break;
      case Tok::Number:
        if (v != nullptr) *v = number_value(t.text);
        break;
      case Tok::Identifier:
        if (t.text == "true" || t.text == "false") {
          if (v != nullptr) *v = t.text == "true";
        } else if (t.text == "null") {
          if (v != nullptr) *v = nullptr;
        } else if (t.text == "Infinity" || t.text == "NaN") {
          if (v != nullptr) *v = number_value(t.text);
        } else {
          return false;
        }
        break;
      default:
        return false;
    }
    if (rt != nullptr) rt->node.emplace<RtScalar>(RtScalar{std::string(t.text)});
    return true;
  }

  bool parse_object(std::size_t depth, RtValue* rt, Json* v) {
    // The root container has depth 0, so kMaxDepth nested containers are accepted and one more is
    // refused, which bounds the recursion.
    if (depth >= kMaxDepth) return false;
    RtObject* obj = rt != nullptr ? &rt->node.emplace<RtObject>() : nullptr;
    std::optional<ObjectBuilder> builder;
    if (v != nullptr) {
      *v = Json::object();
      builder.emplace(v->get_ref<Json::object_t&>());
    }
    Token k = lex_.next();
    if (obj != nullptr) obj->opening = k.trivia;
    std::string key;
    // The test runs on the first token and again after each comma, so "{}" and a trailing comma
    // both end here, while "{,}" fails because a comma is no key.
    while (k.kind != Tok::RBrace) {
      if (!decode_key(k, key)) return false;
      const Token colon = lex_.next();
      if (colon.kind != Tok::Colon) return false;
      const Token vt = lex_.next();
      RtMember* m = nullptr;
      if (obj != nullptr) {
        // The pointer stays valid until the next emplace_back, and the last use of `m`, for
        // after_comma, comes before that.
        m = &obj->members.emplace_back();
        m->key = k.text;
        m->before_colon = colon.trivia;
        m->after_colon = vt.trivia;
      }
      Json member_value;
      if (!parse_value(vt, depth + 1, m != nullptr ? &m->value : nullptr,
                       builder ? &member_value : nullptr)) {
        return false;
      }
      if (builder) builder->add(std::move(key), std::move(member_value));
      const Token sep = lex_.next();
      if (m != nullptr) m->after_value = sep.trivia;
      if (sep.kind == Tok::RBrace) return true;
      if (sep.kind != Tok::Comma) return false;
      k = lex_.next();
      // after_comma is set even when no trivia follows, since its presence is what makes
      // render_items write the comma. In "{a:1, }" it holds one space and comes back out before
      // the closing brace.
      if (m != nullptr) m->after_comma = std::string(k.trivia);
    }
    return true;
  }

  bool parse_array(std::size_t depth, RtValue* rt, Json* v) {
    if (depth >= kMaxDepth) return false;
    RtArray* arr = rt != nullptr ? &rt->node.emplace<RtArray>() : nullptr;
    Json::array_t* out = nullptr;
    if (v != nullptr) {
      *v = Json::array();
      out = &v->get_ref<Json::array_t&>();
    }
    Token t = lex_.next();
    if (arr != nullptr) arr->opening = t.trivia;
    while (t.kind != Tok::RBracket) {
      // Works as in parse_object: an entry is added first and its trivia is filled in as the
      // tokens arrive. "[1,,2]" fails because the second comma is handed to parse_value.
      RtElement* e = arr != nullptr ? &arr->elements.emplace_back() : nullptr;
      Json element;
      if (!parse_value(t, depth + 1, e != nullptr ? &e->value : nullptr,
                       out != nullptr ? &element : nullptr)) {
        return false;
      }
      if (out != nullptr) out->push_back(std::move(element));
      const Token sep = lex_.next();
      if (e != nullptr) e->after_value = sep.trivia;
      if (sep.kind == Tok::RBracket) return true;
      if (sep.kind != Tok::Comma) return false;
      t = lex_.next();
      if (e != nullptr) e->after_comma = std::string(t.trivia);
    }
    return true;
  }

  Lexer lex_;
  std::string scratch_;
};

void render_to(const RtValue& value, std::string& out);

// Pieces are written in the order the parser stored them, so an unchanged tree gives back the text
// it was read from.
template <class Item>
void render_items(const std::vector<Item>& items, std::string& out) {
  for (const Item& item : items) {
    if constexpr (std::is_same_v<Item, RtMember>) {
      out += item.key;
      out += item.before_colon;
      out += ':';
      out += item.after_colon;
    }
    render_to(item.value, out);
    out += item.after_value;
    if (item.after_comma) {
      out += ',';
      out += *item.after_comma;
    }
  }
}

void render_to(const RtValue& value, std::string& out) {
  if (const auto* s = std::get_if<RtScalar>(&value.node)) {
    out += s->token;
  } else if (const auto* o = value.object()) {
    out += '{';
    out += o->opening;
    render_items(o->members, out);
    out += '}';
  } else if (const auto* a = value.array()) {
    out += '[';
    out += a->opening;
    render_items(a->elements, out);
    out += ']';
  }
}

}  // namespace

bool read_json5(std::string_view text, RtDocument* tree, Json* value) {
  // This has to come first, as the tokenizer decodes characters without checking them. When false
  // is returned, the outputs may be partly filled.
  if (!encoding::is_valid_utf8(text)) return false;
  try {
    Parser parser(text);
    return parser.document(tree, value);
  } catch (const std::exception&) {  // allocation failure
    return false;
  }
}

bool decode_key_token(std::string_view token, std::string& out) {
  if (!encoding::is_valid_utf8(token)) return false;
  Lexer lex(token);
  const Token t = lex.next();
  // The token has to cover the whole input, with no white space or comments around it. Empty input
  // passes this test as an End token and is then refused by decode_key.
  if (!t.trivia.empty() || t.text.size() != token.size() || !lex.at_end()) return false;
  return decode_key(t, out);
}

bool append_quoted(std::string& out, std::string_view s) {
  return json_escape::append(out, s, {.utf8_only = true});
}

}  // namespace detail

Result<Json> parse_json5(std::string_view text) {
  Json value;
  if (!detail::read_json5(text, nullptr, &value)) return config();
  return value;
}

Result<RtDocument> parse_round_trip(std::string_view text) {
  RtDocument doc;
  if (!detail::read_json5(text, &doc, nullptr)) return config();
  return doc;
}

std::string render(const RtValue& value) {
  std::string out;
  detail::render_to(value, out);
  return out;
}

std::string render(const RtDocument& doc) {
  std::string out;
  // The 64 is only a starting allowance for the root value; the string grows as needed.
  out.reserve(doc.leading.size() + doc.trailing.size() + 64);
  out += doc.leading;
  detail::render_to(doc.root, out);
  out += doc.trailing;
  return out;
}

Result<std::string> json5_key_name(std::string_view token) {
  std::string name;
  // The direct way handles a bare key token. A key with white space or comments around it falls
  // through: " a " is read as "{ a :null}" and gives "a".
  if (detail::decode_key_token(token, name)) return name;
  // Anything else is read the long way, as the key of "{<token>:null}".
  std::string wrapped = "{";
  wrapped += token;
  wrapped += ":null}";
  Json value;
  // The wrapped text can parse and still have no member: "}//" turns into an empty object followed
  // by a comment, and begin() would then have no key to give.
  if (!detail::read_json5(wrapped, nullptr, &value) || !value.is_object() || value.empty()) {
    return config();
  }
  return value.begin().key();
}

}  // namespace kovra_core::jsonc
