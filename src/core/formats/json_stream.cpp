#include "core/formats/json_stream.h"

#include <cassert>
#include <charconv>
#include <cstdlib>

#include "core/encoding.h"
#include "core/formats/json.h"

namespace kovra_core::json_stream {
namespace {

bool is_ws(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r';
}
bool is_digit(char c) {
  return c >= '0' && c <= '9';
}

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

std::string backquoted(std::string_view key) {
  std::string out;
  out.reserve(key.size() + 2);
  out += '`';
  out += key;
  out += '`';
  return out;
}

// "expected `a`", "expected `a` or `b`", "expected one of `a`, `b`, `c`".
std::string expected_keys(std::span<const std::string_view> keys) {
  if (keys.empty()) return "there are no fields";
  if (keys.size() == 1) return "expected " + backquoted(keys[0]);
  if (keys.size() == 2) return "expected " + backquoted(keys[0]) + " or " + backquoted(keys[1]);
  std::string out = "expected one of ";
  for (std::size_t i = 0; i < keys.size(); ++i) {
    if (i > 0) out += ", ";
    out += backquoted(keys[i]);
  }
  return out;
}

// The value of a number token as the type error describes it.
json::Json number_value(std::string_view lexeme, bool integral) {
  if (integral) {
    if (lexeme.front() == '-') {
      std::int64_t v = 0;
      auto [end, ec] = std::from_chars(lexeme.data(), lexeme.data() + lexeme.size(), v);
      if (ec == std::errc() && end == lexeme.data() + lexeme.size()) return json::Json(v);
    } else {
      std::uint64_t v = 0;
      auto [end, ec] = std::from_chars(lexeme.data(), lexeme.data() + lexeme.size(), v);
      if (ec == std::errc() && end == lexeme.data() + lexeme.size()) return json::Json(v);
    }
  }
  // Fractions, exponents and integers beyond 64 bits read as a double.
  const std::string copy(lexeme);
  return json::Json(std::strtod(copy.c_str(), nullptr));
}

}  // namespace

KovraError Reader::error(std::string message) const {
  std::size_t line = 1;
  std::size_t line_start = 0;
  for (std::size_t i = 0; i < pos_ && i < text_.size(); ++i) {
    if (text_[i] == '\n') {
      ++line;
      line_start = i + 1;
    }
  }
  message += " at line " + std::to_string(line) + " column " + std::to_string(pos_ - line_start);
  return KovraError::from_json(std::move(message));
}

KovraError Reader::syntax_error(std::string message) {
  return error(std::move(message));
}

void Reader::skip_ws() {
  while (pos_ < text_.size() && is_ws(text_[pos_])) ++pos_;
}

std::optional<char> Reader::peek() {
  skip_ws();
  if (pos_ >= text_.size()) return std::nullopt;
  return text_[pos_];
}

Result<void> Reader::read_string_token(std::string& out) {
  ++pos_;  // the opening quote
  out.clear();
  std::size_t run = pos_;
  for (;;) {
    if (pos_ >= text_.size()) return syntax_error("EOF while parsing a string");
    const auto c = static_cast<unsigned char>(text_[pos_]);
    if (c == '"') {
      out.append(text_.data() + run, pos_ - run);
      ++pos_;
      return ok();
    }
    if (c < 0x20) {
      ++pos_;
      return syntax_error("control character (\\u0000-\\u001F) found while parsing a string");
    }
    if (c < 0x80 && c != '\\') {
      ++pos_;
      continue;
    }
    if (c >= 0x80) {
      char32_t decoded = 0;
      const std::size_t len = encoding::decode_utf8_at(text_, pos_, decoded);
      if (len == 0) {
        ++pos_;
        return syntax_error("invalid unicode code point");
      }
      pos_ += len;
      continue;
    }
    // An escape.
    out.append(text_.data() + run, pos_ - run);
    ++pos_;
    if (pos_ >= text_.size()) return syntax_error("EOF while parsing a string");
    const char e = text_[pos_++];
    switch (e) {
      case '"':
        out += '"';
        break;
      case '\\':
        out += '\\';
        break;
      case '/':
        out += '/';
        break;
      case 'b':
        out += '\b';
        break;
      case 'f':
        out += '\f';
        break;
      case 'n':
        out += '\n';
        break;
      case 'r':
        out += '\r';
        break;
      case 't':
        out += '\t';
        break;
      case 'u': {
        auto hex4 = [&](char32_t& cp) -> Result<void> {
          cp = 0;
          for (int k = 0; k < 4; ++k) {
            if (pos_ >= text_.size()) return syntax_error("EOF while parsing a string");
            const int h = hex_value(text_[pos_++]);
            if (h < 0) return syntax_error("invalid escape");
            cp = (cp << 4) | static_cast<char32_t>(h);
          }
          return ok();
        };
        char32_t cp = 0;
        KOVRA_TRY(hex4(cp));
        if (cp >= 0xDC00 && cp <= 0xDFFF) {
          return syntax_error("lone trailing surrogate in hex escape");
        }
        if (cp >= 0xD800 && cp <= 0xDBFF) {
          if (pos_ + 1 >= text_.size() || text_[pos_] != '\\' || text_[pos_ + 1] != 'u') {
            return syntax_error("lone leading surrogate in hex escape");
          }
          pos_ += 2;
          char32_t low = 0;
          KOVRA_TRY(hex4(low));
          if (low < 0xDC00 || low > 0xDFFF) {
            return syntax_error("lone leading surrogate in hex escape");
          }
          cp = 0x10000 + ((cp - 0xD800) << 10) + (low - 0xDC00);
        }
        encoding::append_utf8(out, cp);
        break;
      }
      default:
        return syntax_error("invalid escape");
    }
    run = pos_;
  }
}

Result<void> Reader::read_number_token(std::string_view& lexeme, bool& integral) {
  const std::size_t start = pos_;
  integral = true;
  auto fail = [&]() {
    if (pos_ >= text_.size()) return syntax_error("EOF while parsing a value");
    ++pos_;
    return syntax_error("invalid number");
  };
  if (text_[pos_] == '-') ++pos_;
  if (pos_ >= text_.size() || !is_digit(text_[pos_])) return fail();
  if (text_[pos_] == '0') {
    ++pos_;
  } else {
    while (pos_ < text_.size() && is_digit(text_[pos_])) ++pos_;
  }
  if (pos_ < text_.size() && text_[pos_] == '.') {
    integral = false;
    ++pos_;
    if (pos_ >= text_.size() || !is_digit(text_[pos_])) return fail();
    while (pos_ < text_.size() && is_digit(text_[pos_])) ++pos_;
  }
  if (pos_ < text_.size() && (text_[pos_] == 'e' || text_[pos_] == 'E')) {
    integral = false;
    ++pos_;
    if (pos_ < text_.size() && (text_[pos_] == '+' || text_[pos_] == '-')) ++pos_;
    if (pos_ >= text_.size() || !is_digit(text_[pos_])) return fail();
    while (pos_ < text_.size() && is_digit(text_[pos_])) ++pos_;
  }
  lexeme = text_.substr(start, pos_ - start);
  return ok();
}

Result<void> Reader::read_literal(std::string_view word) {
  for (char expected : word) {
    if (pos_ >= text_.size()) return syntax_error("EOF while parsing a value");
    if (text_[pos_++] != expected) return syntax_error("expected value");
  }
  return ok();
}

KovraError Reader::invalid_type_here(std::string_view expected) {
  skip_ws();
  if (pos_ >= text_.size()) return syntax_error("EOF while parsing a value");
  json::Json found;
  switch (text_[pos_]) {
    case '{':
      ++pos_;
      found = json::Json::object();
      break;
    case '[':
      ++pos_;
      found = json::Json::array();
      break;
    case '"': {
      std::string s;
      if (auto r = read_string_token(s); !r.ok()) return std::move(r).error();
      found = json::Json(std::move(s));
      break;
    }
    case 't':
    case 'f':
    case 'n': {
      const char first = text_[pos_];
      const std::string_view word = first == 't' ? "true" : first == 'f' ? "false" : "null";
      if (auto r = read_literal(word); !r.ok()) return std::move(r).error();
      found = first == 'n' ? json::Json(nullptr) : json::Json(first == 't');
      break;
    }
    default: {
      if (text_[pos_] != '-' && !is_digit(text_[pos_])) {
        ++pos_;
        return syntax_error("expected value");
      }
      std::string_view lexeme;
      bool integral = true;
      if (auto r = read_number_token(lexeme, integral); !r.ok()) return std::move(r).error();
      found = number_value(lexeme, integral);
      break;
    }
  }
  return error("invalid type: " + json::describe(found) + ", expected " + std::string(expected));
}

Result<void> Reader::object_impl(std::string_view struct_name,
                                 std::span<const std::string_view> keys,
                                 std::uint64_t optional_mask, MemberFn member) {
  assert(keys.size() <= 64);
  const auto c = peek();
  if (!c) return syntax_error("EOF while parsing a value");
  if (*c != '{') return invalid_type_here("struct " + std::string(struct_name));
  ++pos_;
  std::uint64_t seen = 0;
  std::string key;
  if (peek() == '}') {
    ++pos_;
  } else {
    for (;;) {
      const auto k = peek();
      if (!k) return syntax_error("EOF while parsing an object");
      if (*k != '"') {
        ++pos_;
        return syntax_error("key must be a string");
      }
      KOVRA_TRY(read_string_token(key));
      std::size_t index = keys.size();
      for (std::size_t i = 0; i < keys.size(); ++i) {
        if (keys[i] == key) {
          index = i;
          break;
        }
      }
      if (index == keys.size()) {
        return error("unknown field " + backquoted(key) + ", " + expected_keys(keys));
      }
      const std::uint64_t bit = std::uint64_t{1} << index;
      if ((seen & bit) != 0) return error("duplicate field " + backquoted(key));
      seen |= bit;
      const auto colon = peek();
      if (!colon) return syntax_error("EOF while parsing an object");
      if (*colon != ':') {
        ++pos_;
        return syntax_error("expected `:`");
      }
      ++pos_;
      KOVRA_TRY(member.call(member.self, index));
      const auto next = peek();
      if (!next) return syntax_error("EOF while parsing an object");
      ++pos_;
      if (*next == '}') break;
      if (*next != ',') return syntax_error("expected `,` or `}`");
      if (peek() == '}') {
        ++pos_;
        return syntax_error("trailing comma");
      }
    }
  }
  for (std::size_t i = 0; i < keys.size(); ++i) {
    const std::uint64_t bit = std::uint64_t{1} << i;
    if ((seen & bit) == 0 && (optional_mask & bit) == 0) {
      return error("missing field " + backquoted(keys[i]));
    }
  }
  return ok();
}

Result<void> Reader::array_impl(MemberFn element) {
  const auto c = peek();
  if (!c) return syntax_error("EOF while parsing a value");
  if (*c != '[') return invalid_type_here("a sequence");
  ++pos_;
  if (peek() == ']') {
    ++pos_;
    return ok();
  }
  for (;;) {
    KOVRA_TRY(element.call(element.self, 0));
    const auto next = peek();
    if (!next) return syntax_error("EOF while parsing a list");
    ++pos_;
    if (*next == ']') return ok();
    if (*next != ',') return syntax_error("expected `,` or `]`");
    if (peek() == ']') {
      ++pos_;
      return syntax_error("trailing comma");
    }
  }
}

Result<void> Reader::string(std::string& out) {
  const auto c = peek();
  if (!c) return syntax_error("EOF while parsing a value");
  if (*c != '"') return invalid_type_here("a string");
  return read_string_token(out);
}

Result<void> Reader::nullable_string(std::optional<std::string>& out) {
  const auto c = peek();
  if (c == 'n') {
    KOVRA_TRY(read_literal("null"));
    out.reset();
    return ok();
  }
  std::string value;
  KOVRA_TRY(string(value));
  out = std::move(value);
  return ok();
}

Result<void> Reader::boolean(bool& out) {
  const auto c = peek();
  if (c == 't' || c == 'f') {
    const bool value = *c == 't';
    KOVRA_TRY(read_literal(value ? "true" : "false"));
    out = value;
    return ok();
  }
  return invalid_type_here("a boolean");
}

Result<void> Reader::unsigned_integer(std::uint64_t& out, std::uint64_t max,
                                      std::string_view type_name) {
  const auto c = peek();
  if (!c) return syntax_error("EOF while parsing a value");
  if (*c != '-' && !is_digit(*c)) return invalid_type_here(type_name);
  std::string_view lexeme;
  bool integral = true;
  KOVRA_TRY(read_number_token(lexeme, integral));
  const json::Json value = number_value(lexeme, integral);
  if (value.is_number_float()) {
    return error("invalid type: " + json::describe(value) + ", expected " + std::string(type_name));
  }
  std::uint64_t u = 0;
  if (value.is_number_unsigned()) {
    u = value.get<std::uint64_t>();
  } else {
    // "-0" reads as 0; any other signed value is negative.
    const auto i = value.get<std::int64_t>();
    if (i < 0) {
      return error("invalid value: " + json::describe(value) + ", expected " +
                   std::string(type_name));
    }
    u = static_cast<std::uint64_t>(i);
  }
  if (u > max) {
    return error("invalid value: " + json::describe(value) + ", expected " +
                 std::string(type_name));
  }
  out = u;
  return ok();
}

Result<void> Reader::finish() {
  skip_ws();
  if (pos_ < text_.size()) {
    ++pos_;
    return syntax_error("trailing characters");
  }
  return ok();
}

}  // namespace kovra_core::json_stream
