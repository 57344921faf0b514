#include "core/formats/json_escape.h"

#include <array>

#include "core/encoding.h"
#include "core/store/secret.h"

namespace kovra_core::json_escape {

namespace {

void cut(std::string& out, std::size_t size) { out.resize(size); }
void cut(SecretString& out, std::size_t size) { out.truncate(size); }

// The escape of each byte below 0x80, for those plain_end() stops at: the
// short form where there is one, else \u00xx in lower or in upper case.
struct Escape {
  char text[6];
  std::uint8_t size;
};
using Escapes = std::array<Escape, 0x80>;
constexpr Escapes escapes(const char* hex) {
  Escapes table{};
  for (int c = 0; c < 0x80; ++c) {
    Escape& e = table[c];
    const char shorter = c == '"' ? '"' : c == '\\' ? '\\' : c == '\b' ? 'b' : c == '\t' ? 't' : c == '\n' ? 'n'
                       : c == '\f' ? 'f' : c == '\r' ? 'r' : 0;
    e.text[0] = '\\';
    if (shorter != 0) {
      e.text[1] = shorter;
      e.size = 2;
    } else {
      e.text[1] = 'u';
      e.text[2] = '0';
      e.text[3] = '0';
      e.text[4] = hex[c >> 4];
      e.text[5] = hex[c & 15];
      e.size = 6;
    }
  }
  return table;
}
constexpr Escapes kLower = escapes("0123456789abcdef");
constexpr Escapes kUpper = escapes("0123456789ABCDEF");

template <bool kUtf8, bool kDelete>
inline bool stops(unsigned char c) {
  return c < 0x20 || c == '"' || c == '\\' || (kUtf8 && c >= 0x80) || (kDelete && c == 0x7f);
}

template <bool kUtf8, bool kDelete, class Out>
bool write(Out& out, std::string_view text, const Options& options) {
  const auto* s = reinterpret_cast<const unsigned char*>(text.data());
  const std::size_t n = text.size();
  const std::size_t mark = out.size();
  const Escapes& table = options.upper_hex ? kUpper : kLower;
  if (options.quoted) out.append("\"");
  std::size_t run = 0;  // the start of the bytes not yet written
  std::size_t i = 0;
  while (true) {
    // Escapes often come in pairs ("\r\n", "\\\\"): the byte after one is
    // looked at before a block is.
    if (i < n && !stops<kUtf8, kDelete>(s[i])) i = plain_end<kUtf8, kDelete>(s, i + 1, n);
    if (i == n) break;
    const unsigned char c = s[i];
    if (kUtf8 && c >= 0x80) {
      const std::size_t length = encoding::utf8_length_at(s, i, n);
      if (length == 0) {
        cut(out, mark);
        return false;
      }
      i += length;
      continue;
    }
    out.append(text.substr(run, i - run));
    const Escape& e = table[c];
    out.append(std::string_view(e.text, e.size));
    run = ++i;
  }
  out.append(text.substr(run));
  if (options.quoted) out.append("\"");
  return true;
}

template <class Out>
bool dispatch(Out& out, std::string_view text, const Options& options) {
  if (options.utf8_only) {
    return options.escape_delete ? write<true, true>(out, text, options) : write<true, false>(out, text, options);
  }
  return options.escape_delete ? write<false, true>(out, text, options) : write<false, false>(out, text, options);
}

}  // namespace

bool append(std::string& out, std::string_view text, Options options) { return dispatch(out, text, options); }

bool append(SecretString& out, std::string_view text, Options options) { return dispatch(out, text, options); }

}  // namespace kovra_core::json_escape
