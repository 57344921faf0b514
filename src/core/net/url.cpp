/*
 * Parses URL text into a Url record, changes parts of such a record and writes it out again.
 * Parser::run() cleans the input, and parse() walks it byte by byte through a state machine that
 * fills the record. Host text passes through set_host() to parse_host_impl(), which tells IPv6,
 * opaque, IPv4 and domain hosts apart and stores them in serialized form, so href() has only to
 * join the parts. set_pathname(), set_search() and set_hash() run the same machine from a later
 * state on a copy, and take the copy over only on success.
 */
#include "core/net/url.h"

#include <idn2.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <memory>

#include "core/encoding.h"
#include "core/text.h"

namespace kovra_core::url {
namespace {

// Bytes are widened through unsigned char to 0..255 before they are compared, so -1 cannot collide
// with one. The character tests take int so that they can be given this value too.
constexpr int kEof = -1;

bool is_alpha(int c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}
bool is_digit(int c) {
  return c >= '0' && c <= '9';
}
bool is_hex(int c) {
  return is_digit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}
char lower(char c) {
  return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
}
// Precondition: is_hex(c). The last return treats whatever is left as "A" to "F".
int hex_value(int c) {
  if (is_digit(c)) return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return c - 'A' + 10;
}

using kovra_core::text::ascii_lower;

// Only s is lower-cased, so prefix must already be in lower case or it can never match.
bool starts_with_ci(std::string_view s, std::string_view prefix) {
  if (s.size() < prefix.size()) return false;
  for (std::size_t i = 0; i < prefix.size(); ++i) {
    if (lower(s[i]) != prefix[i]) return false;
  }
  return true;
}

// The sets build on each other: Query feeds SpecialQuery and Path, Path feeds Userinfo, then
// Component, then FormUrlencoded, so a byte added to one reaches those above it. Control and
// non-ASCII bytes are in every set. "%" enters with Component ("$" to "&"), so the narrower sets
// leave an escape such as "%41" as it is.
bool in_set(unsigned char c, EncodeSet set) {
  if (c < 0x20 || c > 0x7E) return true;
  switch (set) {
    case EncodeSet::C0Control:
      return false;
    case EncodeSet::Fragment:
      return c == ' ' || c == '"' || c == '<' || c == '>' || c == '`';
    case EncodeSet::Query:
      return c == ' ' || c == '"' || c == '#' || c == '<' || c == '>';
    case EncodeSet::SpecialQuery:
      return in_set(c, EncodeSet::Query) || c == '\'';
    case EncodeSet::Path:
      return in_set(c, EncodeSet::Query) || c == '?' || c == '^' || c == '`' || c == '{' ||
             c == '}';
    case EncodeSet::Userinfo:
      return in_set(c, EncodeSet::Path) || c == '/' || c == ':' || c == ';' || c == '=' ||
             c == '@' || (c >= '[' && c <= ']') || c == '|';
    case EncodeSet::Component:
      return in_set(c, EncodeSet::Userinfo) || (c >= '$' && c <= '&') || c == '+' || c == ',';
    case EncodeSet::FormUrlencoded:
      return in_set(c, EncodeSet::Component) || c == '!' || (c >= '\'' && c <= ')') || c == '~';
  }
  return true;
}

// Works on single bytes, so a multi-byte character becomes several escapes: U+00E9 is C3 A9 in
// UTF-8 and comes out as "%C3%A9".
void append_encoded(std::string& out, unsigned char c, EncodeSet set) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  if (in_set(c, set)) {
    out += '%';
    out += kHex[c >> 4];
    out += kHex[c & 15];
  } else {
    out += static_cast<char>(c);
  }
}

// "%" is absent here, which lets an opaque host keep its escapes. is_forbidden_domain() adds it,
// because a domain has been percent-decoded by the time it is checked.
bool is_forbidden_host(unsigned char c) {
  switch (c) {
    case 0x00:
    case '\t':
    case '\n':
    case '\r':
    case ' ':
    case '#':
    case '/':
    case ':':
    case '<':
    case '>':
    case '?':
    case '@':
    case '[':
    case '\\':
    case ']':
    case '^':
    case '|':
      return true;
    default:
      return false;
  }
}

bool is_forbidden_domain(unsigned char c) {
  return is_forbidden_host(c) || c <= 0x1F || c == '%' || c == 0x7F;
}

// ---- IPv4 ----------------------------------------------------------------

// One part of an IPv4 address: decimal, "0x" hex or "0" octal. Values above
// 2^32 saturate, which is enough to refuse them later.
std::optional<std::uint64_t> parse_ipv4_number(std::string_view s) {
  if (s.empty()) return std::nullopt;
  int radix = 10;
  // The size test keeps a lone "0" decimal. "0x" with nothing after it passes through the loop
  // without a digit and yields 0, while "08" is refused because 8 is no octal digit.
  if (s.size() >= 2 && s[0] == '0' && (s[1] == 'x' || s[1] == 'X')) {
    s.remove_prefix(2);
    radix = 16;
  } else if (s.size() >= 2 && s[0] == '0') {
    s.remove_prefix(1);
    radix = 8;
  }
  std::uint64_t value = 0;
  for (char ch : s) {
    const int c = static_cast<unsigned char>(ch);
    int digit;
    if (radix == 16 && is_hex(c)) {
      digit = hex_value(c);
    } else if (radix == 10 && is_digit(c)) {
      digit = c - '0';
    } else if (radix == 8 && c >= '0' && c <= '7') {
      digit = c - '0';
    } else {
      return std::nullopt;
    }
    // The cap of 2^40 keeps value * 16 + 15 far inside 64 bits however many digits follow, and it
    // still lies above 2^32, the largest limit parse_ipv4() allows.
    value = std::min<std::uint64_t>(value * radix + digit, std::uint64_t{1} << 40);
  }
  return value;
}

// Decides whether a host must be read as IPv4. The last label counts, after one trailing dot is
// ignored. All digits are enough even if they form no valid number: "a.09" returns true, so
// parse_ipv4() then refuses it instead of the host passing as a domain.
bool ends_in_number(std::string_view host) {
  std::vector<std::string_view> parts;
  std::size_t start = 0;
  for (;;) {
    const std::size_t dot = host.find('.', start);
    parts.push_back(host.substr(start, dot == std::string_view::npos ? dot : dot - start));
    if (dot == std::string_view::npos) break;
    start = dot + 1;
  }
  if (parts.back().empty()) {
    if (parts.size() == 1) return false;
    parts.pop_back();
  }
  const std::string_view last = parts.back();
  if (!last.empty() && std::all_of(last.begin(), last.end(), [](char c) { return is_digit(c); }))
    return true;
  return last.size() >= 2 && last[0] == '0' && (last[1] == 'x' || last[1] == 'X') &&
         parse_ipv4_number(last).has_value();
}

// Accepts one to four parts, where the last one fills all the bytes the others leave. "127.1"
// gives the numbers 127 and 1; the result is 1 + (127 << 24), which is 127.0.0.1.
Result<std::uint32_t> parse_ipv4(std::string_view host) {
  std::vector<std::string_view> parts;
  std::size_t start = 0;
  for (;;) {
    const std::size_t dot = host.find('.', start);
    parts.push_back(host.substr(start, dot == std::string_view::npos ? dot : dot - start));
    if (dot == std::string_view::npos) break;
    start = dot + 1;
  }
  // One trailing dot is dropped. A second one leaves an empty part, which parse_ipv4_number()
  // refuses.
  if (parts.back().empty() && parts.size() > 1) parts.pop_back();
  const auto fail = [] { return KovraError(ErrorCode::ConfigAmbiguous, "invalid IPv4 address"); };
  if (parts.size() > 4) return fail();
  std::vector<std::uint64_t> numbers;
  for (std::string_view part : parts) {
    const auto n = parse_ipv4_number(part);
    if (!n) return fail();
    numbers.push_back(*n);
  }
  for (std::size_t i = 0; i + 1 < numbers.size(); ++i) {
    if (numbers[i] > 255) return fail();
  }
  // With 1 to 4 numbers the limit runs from 2^32 down to 2^8. The check for more than four parts
  // has to come first, since it bounds this shift.
  const std::uint64_t limit = std::uint64_t{1} << (8 * (5 - numbers.size()));
  if (numbers.back() >= limit) return fail();
  std::uint64_t address = numbers.back();
  for (std::size_t i = 0; i + 1 < numbers.size(); ++i) {
    address += numbers[i] << (8 * (3 - i));
  }
  return static_cast<std::uint32_t>(address);
}

std::string serialize_ipv4(std::uint32_t address) {
  std::string out;
  for (int shift = 24; shift >= 0; shift -= 8) {
    out += std::to_string((address >> shift) & 0xFF);
    if (shift != 0) out += '.';
  }
  return out;
}

// ---- IPv6 ----------------------------------------------------------------

Result<std::array<std::uint16_t, 8>> parse_ipv6(std::string_view in) {
  const auto fail = [] { return KovraError(ErrorCode::ConfigAmbiguous, "invalid IPv6 address"); };
  std::array<std::uint16_t, 8> address{};
  // piece is the next slot to write. compress is the slot just after the "::", or -1 while none
  // has been seen.
  int piece = 0;
  int compress = -1;
  std::size_t p = 0;
  const auto at = [&](std::size_t i) -> int {
    return i < in.size() ? static_cast<unsigned char>(in[i]) : kEof;
  };
  // A leading colon is valid only as part of "::". The "::" takes up one zero piece itself, hence
  // the increment before compress is set.
  if (at(p) == ':') {
    if (at(p + 1) != ':') return fail();
    p += 2;
    ++piece;
    compress = piece;
  }
  while (at(p) != kEof) {
    // Tested before each piece, so the writes to address[piece] stay within the eight slots.
    if (piece == 8) return fail();
    // The colon that ends a piece was already consumed with that piece, so a colon here is the
    // second half of a "::". Only one is allowed, as two would leave the number of zeros in each
    // undefined.
    if (at(p) == ':') {
      if (compress != -1) return fail();
      ++p;
      ++piece;
      compress = piece;
      continue;
    }
    unsigned value = 0;
    int length = 0;
    // Stops after four digits. A fifth one is neither ".", ":" nor the end, so the chain below
    // refuses it.
    while (length < 4 && is_hex(at(p))) {
      value = value * 16 + static_cast<unsigned>(hex_value(at(p)));
      ++p;
      ++length;
    }
    if (at(p) == '.') {
      if (length == 0) return fail();
      // The digits just read as hex were really the first decimal number of an embedded IPv4
      // address. Go back to their start and read them again as decimal.
      p -= static_cast<std::size_t>(length);
      // The embedded address fills two pieces, so it can start at piece 6 at the latest.
      if (piece > 6) return fail();
      int numbers_seen = 0;
      while (at(p) != kEof) {
        int v4 = -1;
        if (numbers_seen > 0) {
          if (at(p) == '.' && numbers_seen < 4) {
            ++p;
          } else {
            return fail();
          }
        }
        if (!is_digit(at(p))) return fail();
        while (is_digit(at(p))) {
          const int number = at(p) - '0';
          // -1 means that no digit has been read yet. A 0 followed by another digit is a leading
          // zero and is refused here, whereas parse_ipv4() reads it as octal.
          if (v4 == -1) {
            v4 = number;
          } else if (v4 == 0) {
            return fail();
          } else {
            v4 = v4 * 10 + number;
          }
          if (v4 > 255) return fail();
          ++p;
        }
        address[piece] = static_cast<std::uint16_t>(address[piece] * 0x100 + v4);
        ++numbers_seen;
        if (numbers_seen == 2 || numbers_seen == 4) ++piece;
      }
      if (numbers_seen != 4) return fail();
      break;
    } else if (at(p) == ':') {
      ++p;
      // Refuses a single trailing colon as in "1:". In "1::" the second colon is still ahead, so
      // that passes.
      if (at(p) == kEof) return fail();
    } else if (at(p) != kEof) {
      return fail();
    }
    address[piece] = static_cast<std::uint16_t>(value);
    ++piece;
  }
  if (compress != -1) {
    // Moves the pieces after "::" to the end, last one first, and leaves zeros in the gap. "1::2"
    // is read as {1, 0, 2} with compress 2 and piece 3, so one swap exchanges slots 7 and 2 and
    // gives 1:0:0:0:0:0:0:2.
    int swaps = piece - compress;
    piece = 7;
    while (piece != 0 && swaps > 0) {
      std::swap(address[piece], address[compress + swaps - 1]);
      --piece;
      --swaps;
    }
  } else if (piece != 8) {
    return fail();
  }
  return address;
}

std::string serialize_ipv6(const std::array<std::uint16_t, 8>& a) {
  // The first longest run of two or more zero pieces becomes "::".
  int best = -1, best_len = 1;
  for (int i = 0; i < 8;) {
    if (a[i] != 0) {
      ++i;
      continue;
    }
    int j = i;
    while (j < 8 && a[j] == 0) ++j;
    // best_len starts at 1, so a single zero piece is not shortened, and the strict comparison
    // keeps the earlier of two equally long runs.
    if (j - i > best_len) {
      best = i;
      best_len = j - i;
    }
    i = j;
  }
  std::string out = "[";
  static constexpr char kHex[] = "0123456789abcdef";
  bool ignore0 = false;
  for (int i = 0; i < 8; ++i) {
    // Skips the rest of the run that has already been written as "::".
    if (ignore0 && a[i] == 0) continue;
    ignore0 = false;
    if (i == best) {
      // A piece before the run has already written one colon, so one more completes the "::"; at
      // index 0 there is no such piece. {1, 0, 0, 0, 0, 0, 0, 2} is written as "1:", ":" and "2".
      out += i == 0 ? "::" : ":";
      ignore0 = true;
      continue;
    }
    bool started = false;
    for (int shift = 12; shift >= 0; shift -= 4) {
      const int d = (a[i] >> shift) & 15;
      // Drops leading zeros but writes the last digit in any case: 0x00a0 becomes "a0" and 0
      // becomes "0".
      if (d != 0 || started || shift == 0) {
        out += kHex[d];
        started = true;
      }
    }
    if (i != 7) out += ':';
  }
  out += ']';
  return out;
}

// ---- Domains -------------------------------------------------------------

KovraError idna_error() {
  return KovraError(ErrorCode::ConfigAmbiguous, "invalid international domain name");
}

// UTS #46 ToASCII of one label through libidn2: non-transitional mapping,
// STD3 rules off. Hyphen and DNS length checks of libidn2 cannot be switched
// off; callers only hand it labels that need IDNA at all.
Result<std::string> idna_label(const std::string& label) {
  char* out = nullptr;
  const int rc =
      idn2_lookup_u8(reinterpret_cast<const std::uint8_t*>(label.c_str()),
                     reinterpret_cast<std::uint8_t**>(&out), IDN2_NONTRANSITIONAL | IDN2_NFC_INPUT);
  if (rc != IDN2_OK) return idna_error();
  // The buffer was allocated by libidn2 and has to go back through idn2_free. The owner frees it
  // even if copying the text throws.
  std::unique_ptr<char, decltype(&idn2_free)> owned(out, &idn2_free);
  return ascii_lower(out);
}

// The dots UTS #46 maps to ".": full stop, ideographic, fullwidth, halfwidth.
std::size_t dot_length(std::string_view s, std::size_t i) {
  if (s[i] == '.') return 1;
  const std::string_view rest = s.substr(i);
  // The result is a length in bytes, so it tells idna_domain() both that a dot starts here and how
  // far to step over it. Zero means no dot.
  for (std::string_view dot : {"\xE3\x80\x82", "\xEF\xBC\x8E", "\xEF\xBD\xA1"}) {
    if (rest.starts_with(dot)) return dot.size();
  }
  return 0;
}

// The labels of a domain with non-ASCII text, each through libidn2 unless
// it is plain ASCII.
Result<std::string> idna_domain(std::string_view domain) {
  std::vector<std::string> labels;
  std::string current;
  for (std::size_t i = 0; i < domain.size();) {
    const std::size_t dl = dot_length(domain, i);
    if (dl != 0) {
      labels.push_back(std::move(current));
      // A moved-from string has an unspecified value, so it is cleared before the next label is
      // collected.
      current.clear();
      i += dl;
    } else {
      current += domain[i++];
    }
  }
  // Added even when empty, so a trailing dot leaves an empty last label and appears again in the
  // joined result.
  labels.push_back(std::move(current));

  std::string result;
  for (std::size_t i = 0; i < labels.size(); ++i) {
    const std::string& label = labels[i];
    const bool ascii = std::all_of(label.begin(), label.end(),
                                   [](char c) { return static_cast<unsigned char>(c) < 0x80; });
    if (i != 0) result += '.';
    if (ascii && !starts_with_ci(label, "xn--")) {
      // Keeping plain labels away from libidn2 keeps its hyphen and length
      // rules, which the URL Standard turns off, off them.
      result += ascii_lower(label);
    } else {
      // An ASCII "xn--" label gets here only if the domain holds a non-ASCII byte somewhere;
      // domain_to_ascii() does not send a fully ASCII domain through this function.
      result += KOVRA_TRY(idna_label(ascii ? ascii_lower(label) : label));
    }
  }
  return result;
}

Result<std::string> domain_to_ascii(std::string_view domain) {
  const bool all_ascii = std::all_of(domain.begin(), domain.end(),
                                     [](char c) { return static_cast<unsigned char>(c) < 0x80; });
  // An ASCII domain is only lower-cased, "xn--" labels included: browsers do
  // not validate them, and the punycode stays as written.
  const std::string result = all_ascii ? ascii_lower(domain) : KOVRA_TRY(idna_domain(domain));
  // Tested on the result and not on the input, so that it also covers text that became empty on
  // the way. The character check below likewise runs on the mapped text, because mapping can
  // produce ASCII characters that the input did not contain.
  if (result.empty()) return idna_error();
  for (char c : result) {
    if (is_forbidden_domain(static_cast<unsigned char>(c))) {
      return KovraError(ErrorCode::ConfigAmbiguous, "invalid domain character");
    }
  }
  return result;
}

// text is the serialized host, with the brackets included for IPv6.
struct Host {
  HostKind kind;
  std::string text;
};

// The order of the tests matters. A bracket means IPv6 for every scheme, then opaque hosts leave
// before any decoding. The IPv4 test comes last because percent-decoding and mapping can both
// create digits and dots: "%30x7f.1" decodes to "0x7f.1" and ends as 127.0.0.1.
Result<Host> parse_host_impl(std::string_view input, bool opaque) {
  if (!input.empty() && input.front() == '[') {
    if (input.back() != ']' || input.size() < 2) {
      return KovraError(ErrorCode::ConfigAmbiguous, "invalid IPv6 address");
    }
    const auto address = KOVRA_TRY(parse_ipv6(input.substr(1, input.size() - 2)));
    return Host{HostKind::Ipv6, serialize_ipv6(address)};
  }
  if (opaque) {
    std::string out;
    for (char c : input) {
      if (is_forbidden_host(static_cast<unsigned char>(c))) {
        return KovraError(ErrorCode::ConfigAmbiguous, "invalid domain character");
      }
      // C0Control leaves "%" alone, so escapes already in an opaque host are stored as they were
      // written.
      append_encoded(out, static_cast<unsigned char>(c), EncodeSet::C0Control);
    }
    return Host{out.empty() ? HostKind::Empty : HostKind::Opaque, out};
  }
  const std::string decoded = percent_decode(input);
  // Invalid UTF-8 decodes to U+FFFD, which no domain may hold.
  if (!encoding::is_valid_utf8(decoded)) return idna_error();
  const std::string ascii = KOVRA_TRY(domain_to_ascii(decoded));
  if (ends_in_number(ascii)) {
    return Host{HostKind::Ipv4, serialize_ipv4(KOVRA_TRY(parse_ipv4(ascii)))};
  }
  return Host{HostKind::Domain, ascii};
}

// ---- Path helpers ------------------------------------------------------

bool is_windows_drive_letter(std::string_view s, bool normalized) {
  // Input may spell the drive as "C:" or "C|". With normalized set, only the colon form counts,
  // which is how the Path state stores it.
  return s.size() == 2 && is_alpha(static_cast<unsigned char>(s[0])) &&
         (s[1] == ':' || (!normalized && s[1] == '|'));
}

// The letter must be the whole text or be followed by a separator: "C:/x" matches, "C:x" does not.
bool starts_with_windows_drive_letter(std::string_view s) {
  if (s.size() < 2 || !is_windows_drive_letter(s.substr(0, 2), false)) return false;
  if (s.size() == 2) return true;
  const char c = s[2];
  return c == '/' || c == '\\' || c == '?' || c == '#';
}

bool equals_ci(std::string_view s, std::string_view lower_text) {
  return s.size() == lower_text.size() && starts_with_ci(s, lower_text);
}

// Paths are not decoded while parsing, so the escaped spellings of a dot have to be recognized as
// text, here and in is_double_dot().
bool is_single_dot(std::string_view s) {
  return s == "." || equals_ci(s, "%2e");
}

bool is_double_dot(std::string_view s) {
  // ".." has two characters and the longest spelling, "%2e%2e", has six, so other lengths are
  // turned away before the comparisons.
  if (s.size() < 2 || s.size() > 6) return false;
  return s == ".." || equals_ci(s, ".%2e") || equals_ci(s, "%2e.") || equals_ci(s, "%2e%2e");
}

// The input as an error may name it: without user name, password, query or
// fragment, which can hold credentials. The input did not parse, so this is
// read lexically: the authority runs from after "scheme:" and its slashes to
// the next slash, "?" or "#", and everything in it up to its last "@" goes.
std::string shown_input(std::string_view raw) {
  std::string text = encoding::is_valid_utf8(raw) ? std::string(raw) : encoding::utf8_lossy(raw);
  // Done first, so that a ":" or "@" inside the query or fragment cannot be mistaken for part of
  // the authority. Without either character, min() turns the erase into one at the end, which
  // removes nothing.
  text.erase(std::min(text.find_first_of("?#"), text.size()));
  std::size_t start = 0;
  const std::size_t colon = text.find(':');
  if (colon != std::string::npos && colon > 0 && is_alpha(static_cast<unsigned char>(text[0])) &&
      std::all_of(text.begin(), text.begin() + static_cast<std::ptrdiff_t>(colon), [](char c) {
        const int u = static_cast<unsigned char>(c);
        return is_alpha(u) || is_digit(u) || c == '+' || c == '-' || c == '.';
      })) {
    start = colon + 1;
  }
  while (start < text.size() && (text[start] == '/' || text[start] == '\\')) ++start;
  const std::size_t end = std::min(text.find_first_of("/\\", start), text.size());
  const std::size_t at = text.rfind('@', end == 0 ? 0 : end - 1);
  if (at != std::string::npos && at >= start && at < end) text.erase(start, at + 1 - start);
  return text;
}

KovraError parse_error(std::string_view message, std::string_view input) {
  return KovraError(ErrorCode::ConfigAmbiguous, std::string(message))
      .with("url", shown_input(input));
}

}  // namespace

// ---- The parser ----------------------------------------------------------

enum class State {
  // A whole URL starts here. set_pathname() enters at PathStart, set_search() at Query and
  // set_hash() at Fragment.
  SchemeStart,
  Scheme,
  NoScheme,
  SpecialRelativeOrAuthority,
  PathOrAuthority,
  Relative,
  RelativeSlash,
  SpecialAuthoritySlashes,
  SpecialAuthorityIgnoreSlashes,
  Authority,
  Host,
  Port,
  File,
  FileSlash,
  FileHost,
  PathStart,
  Path,
  OpaquePath,
  Query,
  Fragment,
};

// Holds the state of one parse and is created only by run(). The states communicate through p_,
// url_ and the local variables of parse().
class Parser {
 public:
  // `url` is the record to fill; with a state override only that part of the
  // record is parsed (the setters), and failures leave it as it was.
  static Result<Url> run(std::string_view raw, const Url* base, Url url,
                         std::optional<State> override) {
    Parser parser(raw, base, std::move(url), override);
    KOVRA_TRY(parser.parse());
    return std::move(parser.url_);
  }

 private:
  Parser(std::string_view raw, const Url* base, Url url, std::optional<State> override)
      : base_(base), url_(std::move(url)), override_(override) {
    // Input is a string of scalar values: repair invalid UTF-8 first.
    std::string text = encoding::is_valid_utf8(raw) ? std::string(raw) : encoding::utf8_lossy(raw);
    // Only a whole URL is trimmed. A value given to a setter keeps its outer spaces, so set_hash("
    // a") stores "%20a".
    if (!override) {
      std::size_t b = 0, e = text.size();
      while (b < e && static_cast<unsigned char>(text[b]) <= 0x20) ++b;
      while (e > b && static_cast<unsigned char>(text[e - 1]) <= 0x20) --e;
      text = text.substr(b, e - b);
    }
    // Tabs and line breaks are dropped wherever they stand, even inside the scheme or host, so no
    // state has to deal with them.
    for (char c : text) {
      if (c != '\t' && c != '\n' && c != '\r') input_ += c;
    }
    original_ = raw;
  }

  // Out-of-range indexes on either side give kEof, which lets the states look at the end of input
  // as if it were one more character.
  int at(std::ptrdiff_t i) const {
    return i >= 0 && static_cast<std::size_t>(i) < input_.size()
               ? static_cast<unsigned char>(input_[static_cast<std::size_t>(i)])
               : kEof;
  }
  // The text after the current character. from_pointer() includes the current one.
  std::string_view remaining() const {
    const auto next = static_cast<std::size_t>(p_ + 1);
    return next <= input_.size() ? std::string_view(input_).substr(next) : std::string_view();
  }
  std::string_view from_pointer() const {
    const auto here = static_cast<std::size_t>(p_);
    return here <= input_.size() ? std::string_view(input_).substr(here) : std::string_view();
  }
  KovraError fail(std::string_view message) const { return parse_error(message, original_); }

  // Asked for nearly every character; the scheme changes rarely.
  bool special() {
    // The cache is keyed by the scheme text, so states may assign url_.scheme_ directly without
    // having to invalidate anything. The initial empty scheme matches special_ being false.
    if (special_scheme_ != url_.scheme_) {
      special_scheme_ = url_.scheme_;
      special_ = is_special_scheme(url_.scheme_);
    }
    return special_;
  }

  void shorten_path() {
    auto& path = url_.path_;
    if (url_.scheme_ == "file" && path.size() == 1 && is_windows_drive_letter(path[0], true)) {
      return;
    }
    if (!path.empty()) path.pop_back();
  }

  // The scheme decides how the host is read, so url_.scheme_ must be set before this is called. An
  // error is rebuilt with the same code and message to attach the input as shown_input() renders
  // it.
  Result<void> set_host(std::string_view buffer) {
    auto host = parse_host_impl(buffer, !special());
    if (!host) {
      return KovraError(host.error().code(), host.error().message())
          .with("url", shown_input(original_));
    }
    url_.host_kind_ = host->kind;
    url_.host_ = std::move(host->text);
    return ok();
  }

  // p_ advances after each pass. A state that does not use up its character does --p_ before it
  // hands over, so the next state sees the same one. The end of input gets a pass of its own with
  // c == kEof, which is where the states flush buffer.
  Result<void> parse() {
    State state = override_.value_or(State::SchemeStart);
    std::string buffer;
    bool at_sign_seen = false, inside_brackets = false, password_token_seen = false;
    for (p_ = 0;; ++p_) {
      const int c = at(p_);
      switch (state) {
        case State::SchemeStart:
          if (is_alpha(c)) {
            buffer += lower(static_cast<char>(c));
            state = State::Scheme;
          } else if (!override_) {
            state = State::NoScheme;
            --p_;
          } else {
            return fail("invalid scheme");
          }
          break;

        case State::Scheme:
          if (is_alpha(c) || is_digit(c) || c == '+' || c == '-' || c == '.') {
            buffer += lower(static_cast<char>(c));
          } else if (c == ':') {
            url_.scheme_ = buffer;
            buffer.clear();
            // "file" is a special scheme too, so it has to be tested before the special()
            // branches.
            if (url_.scheme_ == "file") {
              state = State::File;
            } else if (special() && base_ && base_->scheme_ == url_.scheme_) {
              state = State::SpecialRelativeOrAuthority;
            } else if (special()) {
              state = State::SpecialAuthoritySlashes;
            } else if (remaining().starts_with('/')) {
              state = State::PathOrAuthority;
              // Steps over the slash that remaining() has just seen.
              ++p_;
            } else {
              url_.opaque_path_ = true;
              // An opaque path is kept whole in path_[0]. The OpaquePath state and pathname() rely
              // on that element being there.
              url_.path_.assign(1, std::string());
              state = State::OpaquePath;
            }
          } else if (!override_) {
            buffer.clear();
            state = State::NoScheme;
            // No colon ended the name, so it was not a scheme, as in "a/b". Start over from the
            // first character; the loop raises -1 to 0.
            p_ = -1;
          } else {
            return fail("invalid scheme");
          }
          break;

        case State::NoScheme:
          // A base with an opaque path has no segments to resolve against, so nothing but a
          // fragment can be applied to it.
          if (!base_ || (base_->opaque_path_ && c != '#')) {
            return fail("relative URL without a base");
          } else if (base_->opaque_path_ && c == '#') {
            url_.scheme_ = base_->scheme_;
            url_.opaque_path_ = true;
            url_.path_ = base_->path_;
            url_.query_ = base_->query_;
            url_.fragment_ = std::string();
            state = State::Fragment;
          } else if (base_->scheme_ != "file") {
            state = State::Relative;
            --p_;
          } else {
            state = State::File;
            --p_;
          }
          break;

        case State::SpecialRelativeOrAuthority:
          if (c == '/' && remaining().starts_with('/')) {
            state = State::SpecialAuthorityIgnoreSlashes;
            ++p_;
          } else {
            state = State::Relative;
            --p_;
          }
          break;

        case State::PathOrAuthority:
          if (c == '/') {
            state = State::Authority;
          } else {
            state = State::Path;
            --p_;
          }
          break;

        case State::Relative:
          // base_ is set whenever this state is reached: NoScheme refuses a missing base, and
          // Scheme tests for one before it takes the relative route.
          url_.scheme_ = base_->scheme_;
          if (c == '/' || (special() && c == '\\')) {
            state = State::RelativeSlash;
          } else {
            url_.username_ = base_->username_;
            url_.password_ = base_->password_;
            url_.host_kind_ = base_->host_kind_;
            url_.host_ = base_->host_;
            url_.port_ = base_->port_;
            url_.path_ = base_->path_;
            url_.query_ = base_->query_;
            if (c == '?') {
              url_.query_ = std::string();
              state = State::Query;
            } else if (c == '#') {
              url_.fragment_ = std::string();
              state = State::Fragment;
            } else if (c != kEof) {
              // A new path replaces the last segment and the query of the base: "x" against
              // "/a/b?q" gives "/a/x". An empty reference skips this and keeps both. The base's
              // fragment is not copied in either case.
              url_.query_.reset();
              shorten_path();
              state = State::Path;
              --p_;
            }
          }
          break;

        case State::RelativeSlash:
          if (special() && (c == '/' || c == '\\')) {
            state = State::SpecialAuthorityIgnoreSlashes;
          } else if (c == '/') {
            state = State::Authority;
          } else {
            // A path that starts with one slash keeps the authority of the base, but not its path
            // or query.
            url_.username_ = base_->username_;
            url_.password_ = base_->password_;
            url_.host_kind_ = base_->host_kind_;
            url_.host_ = base_->host_;
            url_.port_ = base_->port_;
            state = State::Path;
            --p_;
          }
          break;

        case State::SpecialAuthoritySlashes:
          state = State::SpecialAuthorityIgnoreSlashes;
          if (c == '/' && remaining().starts_with('/')) {
            ++p_;
          } else {
            --p_;
          }
          break;

        case State::SpecialAuthorityIgnoreSlashes:
          if (c != '/' && c != '\\') {
            state = State::Authority;
            --p_;
          }
          break;

        case State::Authority:
          if (c == '@') {
            // The "@" met before was part of the credentials after all, so it is put back in
            // escaped form. For "a@b@h" the user name becomes "a" and then "a%40b", as the
            // Userinfo set leaves "%" alone.
            if (at_sign_seen) buffer.insert(0, "%40");
            at_sign_seen = true;
            for (char b : buffer) {
              // The first ":" separates user name and password, and later ones are encoded as
              // "%3A". The flag outlives this loop, so text before a further "@" goes on extending
              // the password.
              if (b == ':' && !password_token_seen) {
                password_token_seen = true;
                continue;
              }
              append_encoded(password_token_seen ? url_.password_ : url_.username_,
                             static_cast<unsigned char>(b), EncodeSet::Userinfo);
            }
            buffer.clear();
          } else if (c == kEof || c == '/' || c == '?' || c == '#' || (special() && c == '\\')) {
            if (at_sign_seen && buffer.empty()) return fail("empty host");
            p_ -= static_cast<std::ptrdiff_t>(buffer.size()) + 1;
            buffer.clear();
            state = State::Host;
          } else {
            buffer += static_cast<char>(c);
          }
          break;

        case State::Host:
          if (override_ && url_.scheme_ == "file") {
            --p_;
            state = State::FileHost;
          } else if (c == ':' && !inside_brackets) {
            if (buffer.empty()) return fail("empty host");
            KOVRA_TRY(set_host(buffer));
            buffer.clear();
            state = State::Port;
          } else if (c == kEof || c == '/' || c == '?' || c == '#' || (special() && c == '\\')) {
            --p_;
            if (special() && buffer.empty()) return fail("empty host");
            KOVRA_TRY(set_host(buffer));
            buffer.clear();
            state = State::PathStart;
          } else {
            // Colons between the brackets belong to the IPv6 address and must not start a port.
            if (c == '[') inside_brackets = true;
            if (c == ']') inside_brackets = false;
            buffer += static_cast<char>(c);
          }
          break;

        case State::Port:
          if (is_digit(c)) {
            buffer += static_cast<char>(c);
          } else if (c == kEof || c == '/' || c == '?' || c == '#' || (special() && c == '\\')) {
            // A colon without digits is accepted and leaves the port unset.
            if (!buffer.empty()) {
              std::uint32_t port = 0;
              for (char d : buffer) {
                port = port * 10 + static_cast<std::uint32_t>(d - '0');
                // Checked after each digit, so a long run of digits is refused before port can
                // overflow.
                if (port > 65535) return fail("invalid port number");
              }
              const auto def = default_port(url_.scheme_);
              if (def && *def == port) {
                url_.port_.reset();
              } else {
                url_.port_ = static_cast<std::uint16_t>(port);
              }
              buffer.clear();
            }
            state = State::PathStart;
            --p_;
          } else {
            return fail("invalid port number");
          }
          break;

        case State::File:
          url_.scheme_ = "file";
          url_.host_kind_ = HostKind::Empty;
          url_.host_.clear();
          if (c == '/' || c == '\\') {
            state = State::FileSlash;
          } else if (base_ && base_->scheme_ == "file") {
            url_.host_kind_ = base_->host_kind_;
            url_.host_ = base_->host_;
            url_.path_ = base_->path_;
            url_.query_ = base_->query_;
            if (c == '?') {
              url_.query_ = std::string();
              state = State::Query;
            } else if (c == '#') {
              url_.fragment_ = std::string();
              state = State::Fragment;
            } else if (c != kEof) {
              url_.query_.reset();
              // A drive letter in the reference replaces the whole base path. Any other path
              // replaces its last segment only.
              if (!starts_with_windows_drive_letter(from_pointer())) {
                shorten_path();
              } else {
                url_.path_.clear();
              }
              state = State::Path;
              --p_;
            }
          } else {
            state = State::Path;
            --p_;
          }
          break;

        case State::FileSlash:
          if (c == '/' || c == '\\') {
            state = State::FileHost;
          } else {
            if (base_ && base_->scheme_ == "file") {
              url_.host_kind_ = base_->host_kind_;
              url_.host_ = base_->host_;
              if (!starts_with_windows_drive_letter(from_pointer()) && !base_->path_.empty() &&
                  is_windows_drive_letter(base_->path_[0], true)) {
                url_.path_.push_back(base_->path_[0]);
              }
            }
            state = State::Path;
            --p_;
          }
          break;

        case State::FileHost:
          if (c == kEof || c == '/' || c == '\\' || c == '?' || c == '#') {
            --p_;
            if (!override_ && is_windows_drive_letter(buffer, false)) {
              // "file://C:/x": the drive letter is a path, and buffer keeps
              // it for the path state.
              state = State::Path;
            } else if (buffer.empty()) {
              url_.host_kind_ = HostKind::Empty;
              url_.host_.clear();
              if (override_) return ok();
              state = State::PathStart;
            } else {
              KOVRA_TRY(set_host(buffer));
              if (url_.host_ == "localhost") {
                url_.host_kind_ = HostKind::Empty;
                url_.host_.clear();
              }
              if (override_) return ok();
              // Needed because the Path state goes on with whatever buffer holds; without it the
              // host name would become the start of the first segment.
              buffer.clear();
              state = State::PathStart;
            }
          } else {
            buffer += static_cast<char>(c);
          }
          break;

        case State::PathStart:
          if (special()) {
            state = State::Path;
            if (c != '/' && c != '\\') --p_;
          } else if (!override_ && c == '?') {
            url_.query_ = std::string();
            state = State::Query;
          } else if (!override_ && c == '#') {
            url_.fragment_ = std::string();
            state = State::Fragment;
          } else if (c != kEof) {
            state = State::Path;
            if (c != '/') --p_;
          } else if (override_ && !url_.host_kind_) {
            url_.path_.emplace_back();
          }
          break;

        case State::Path:
          if (c == kEof || c == '/' || (special() && c == '\\') ||
              (!override_ && (c == '?' || c == '#'))) {
            const bool slash = c == '/' || (special() && c == '\\');
            if (is_double_dot(buffer)) {
              shorten_path();
              // A dot segment at the end leaves a trailing slash: "/a/b/.." drops "b" and adds an
              // empty segment, giving "/a/". When a slash follows, the next segment supplies that
              // entry.
              if (!slash) url_.path_.emplace_back();
            } else if (is_single_dot(buffer) && !slash) {
              url_.path_.emplace_back();
            } else if (!is_single_dot(buffer)) {
              if (url_.scheme_ == "file" && url_.path_.empty() &&
                  is_windows_drive_letter(buffer, false)) {
                // Stores "C|" as "C:", the form the normalized checks look for.
                buffer[1] = ':';
              }
              url_.path_.push_back(buffer);
            }
            buffer.clear();
            if (c == '?') {
              url_.query_ = std::string();
              state = State::Query;
            } else if (c == '#') {
              url_.fragment_ = std::string();
              state = State::Fragment;
            }
          } else {
            append_encoded(buffer, static_cast<unsigned char>(c), EncodeSet::Path);
          }
          break;

        case State::OpaquePath:
          if (c == '?') {
            url_.query_ = std::string();
            state = State::Query;
          } else if (c == '#') {
            url_.fragment_ = std::string();
            state = State::Fragment;
          } else if (c == ' ') {
            // A space just before "?" or "#" would be lost to trimming when
            // the query or fragment is removed later.
            const std::string_view rest = remaining();
            url_.path_[0] += (rest.starts_with('?') || rest.starts_with('#')) ? "%20" : " ";
          } else if (c != kEof) {
            append_encoded(url_.path_[0], static_cast<unsigned char>(c), EncodeSet::C0Control);
          }
          break;

        case State::Query:
          // Under an override "#" is ordinary data, so set_search("a#b") stores "a%23b".
          if ((!override_ && c == '#') || c == kEof) {
            // The sets differ in the apostrophe, which is encoded for special schemes only.
            const EncodeSet set = special() ? EncodeSet::SpecialQuery : EncodeSet::Query;
            if (!url_.query_) url_.query_ = std::string();
            for (char b : buffer) append_encoded(*url_.query_, static_cast<unsigned char>(b), set);
            buffer.clear();
            if (c == '#') {
              url_.fragment_ = std::string();
              state = State::Fragment;
            }
          } else {
            buffer += static_cast<char>(c);
          }
          break;

        case State::Fragment:
          if (c != kEof) {
            if (!url_.fragment_) url_.fragment_ = std::string();
            append_encoded(*url_.fragment_, static_cast<unsigned char>(c), EncodeSet::Fragment);
          }
          break;
      }
      // Tested after the switch, so that the pass with kEof takes place. A state that stepped back
      // at the end has lowered p_ and so gets another pass. The comparison is signed because p_
      // can be -1 here.
      if (p_ >= static_cast<std::ptrdiff_t>(input_.size())) break;
    }
    return ok();
  }

  // Not owned, and null when there is no base. It must outlive the call to run().
  const Url* base_;
  Url url_;
  std::optional<State> override_;
  std::string input_;
  // The input as given, used for error texts only.
  std::string original_;
  std::ptrdiff_t p_ = 0;
  std::string special_scheme_;
  bool special_ = false;
};

// ---- Url -----------------------------------------------------------------

Result<Url> Url::parse(std::string_view input) {
  return Parser::run(input, nullptr, Url(), std::nullopt);
}

Result<Url> Url::parse(std::string_view input, const Url& base) {
  return Parser::run(input, &base, Url(), std::nullopt);
}

Result<Url> Url::parse(std::string_view input, std::string_view base) {
  const Url parsed_base = KOVRA_TRY(parse(base));
  return parse(input, parsed_base);
}

bool Url::is_special() const {
  return is_special_scheme(scheme_);
}

std::optional<std::uint16_t> Url::port_or_default() const {
  return port_ ? port_ : default_port(scheme_);
}

std::string Url::hostname() const {
  return host_kind_ ? host_ : std::string();
}

std::string Url::host() const {
  if (!host_kind_) return {};
  return port_ ? host_ + ":" + std::to_string(*port_) : host_;
}

std::string Url::port() const {
  return port_ ? std::to_string(*port_) : std::string();
}

std::string Url::pathname() const {
  // An opaque path is returned without a slash in front. Otherwise each segment brings its own, so
  // "/a/" is stored as "a" and an empty segment, and a path without segments gives an empty
  // string.
  if (opaque_path_) return path_.empty() ? std::string() : path_[0];
  std::string out;
  for (const std::string& segment : path_) {
    out += '/';
    out += segment;
  }
  return out;
}

std::string Url::search() const {
  return query_ && !query_->empty() ? "?" + *query_ : std::string();
}

std::string Url::hash() const {
  return fragment_ && !fragment_->empty() ? "#" + *fragment_ : std::string();
}

std::string Url::href() const {
  std::string out = scheme_ + ":";
  if (host_kind_) {
    out += "//";
    if (has_credentials()) {
      out += username_;
      if (!password_.empty()) out += ":" + password_;
      out += '@';
    }
    out += host();
  } else if (!opaque_path_ && path_.size() > 1 && path_[0].empty()) {
    // "web+demo:/.//not-a-host/": keeps "//" from reading as an authority.
    out += "/.";
  }
  out += pathname();
  if (query_) out += "?" + *query_;
  if (fragment_) out += "#" + *fragment_;
  return out;
}

std::string Url::origin() const {
  if (scheme_ == "blob") {
    const auto inner = parse(pathname());
    if (inner && (inner->scheme_ == "http" || inner->scheme_ == "https")) return inner->origin();
    return "null";
  }
  if (scheme_ == "ftp" || scheme_ == "http" || scheme_ == "https" || scheme_ == "ws" ||
      scheme_ == "wss") {
    return scheme_ + "://" + host();
  }
  return "null";
}

void Url::set_pathname(std::string_view pathname) {
  if (opaque_path_) return;
  Url copy = *this;
  // The Path state appends to what is there, so the old segments are cleared first. "?" and "#" do
  // not end the path here but are encoded, so "a?b" becomes "/a%3Fb". A failed parse leaves the
  // record unchanged without a report.
  copy.path_.clear();
  auto parsed = Parser::run(pathname, nullptr, std::move(copy), State::PathStart);
  if (parsed) *this = std::move(parsed).value();
}

void Url::set_search(std::string_view search) {
  if (search.starts_with('?')) search.remove_prefix(1);
  // Both "" and "?" remove the query altogether, so href() writes no "?" either.
  if (search.empty()) {
    query_.reset();
    return;
  }
  Url copy = *this;
  // The Query state appends to an existing query, so the old text must go first.
  copy.query_ = std::string();
  auto parsed = Parser::run(search, nullptr, std::move(copy), State::Query);
  if (parsed) *this = std::move(parsed).value();
}

void Url::set_hash(std::string_view hash) {
  if (hash.starts_with('#')) hash.remove_prefix(1);
  if (hash.empty()) {
    fragment_.reset();
    return;
  }
  Url copy = *this;
  copy.fragment_ = std::string();
  auto parsed = Parser::run(hash, nullptr, std::move(copy), State::Fragment);
  if (parsed) *this = std::move(parsed).value();
}

// Appends to the stored query without parsing it again, and creates it if absent. "&" and "="
// inside name and value are escaped, so they cannot be read as separators: "a b" with "c&d" adds
// "a+b=c%26d".
void Url::append_query_pair(std::string_view name, std::string_view value) {
  std::string& q = query_ ? *query_ : query_.emplace();
  if (!q.empty()) q += '&';
  q += form_urlencode(name);
  q += '=';
  q += form_urlencode(value);
}

// Takes raw text and keeps it a single segment by escaping separators and "%": "a/b%" becomes
// "a%2Fb%25". Returns false and changes nothing for an opaque path or a dot segment.
bool Url::push_path_segment(std::string_view segment) {
  if (opaque_path_) return false;
  std::string encoded;
  for (char ch : segment) {
    const auto c = static_cast<unsigned char>(ch);
    if (c == '/' || c == '%' || (is_special() && c == '\\')) {
      append_encoded(encoded, c, EncodeSet::Component);
    } else {
      append_encoded(encoded, c, EncodeSet::Path);
    }
  }
  // No spelling of "." or ".." survives the next parse as a segment.
  if (is_single_dot(encoded) || is_double_dot(encoded)) return false;
  path_.push_back(std::move(encoded));
  return true;
}

// Removes the entry behind a trailing slash. For "/v1/", pushing "x" directly would give "/v1//x";
// calling this first gives "/v1/x".
void Url::pop_empty_path_segment() {
  if (!opaque_path_ && !path_.empty() && path_.back().empty()) path_.pop_back();
}

// ---- Free functions ------------------------------------------------------

std::optional<std::uint16_t> default_port(std::string_view scheme) {
  if (scheme == "http" || scheme == "ws") return 80;
  if (scheme == "https" || scheme == "wss") return 443;
  if (scheme == "ftp") return 21;
  // Covers "file" as well, which is special but has no default port.
  return std::nullopt;
}

// Being special changes the parse in several places: a backslash counts as a slash, the host is
// read as a domain or IP address, and the path is not left empty.
bool is_special_scheme(std::string_view scheme) {
  return scheme == "http" || scheme == "https" || scheme == "ws" || scheme == "wss" ||
         scheme == "ftp" || scheme == "file";
}

std::string percent_encode(std::string_view text, EncodeSet set) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) append_encoded(out, static_cast<unsigned char>(c), set);
  return out;
}

std::string percent_decode(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    // An incomplete or malformed escape is copied as it stands. The decoded bytes need not be
    // valid UTF-8, which is why parse_host_impl() checks them afterwards.
    if (text[i] == '%' && i + 2 < text.size() && is_hex(static_cast<unsigned char>(text[i + 1])) &&
        is_hex(static_cast<unsigned char>(text[i + 2]))) {
      out += static_cast<char>(hex_value(static_cast<unsigned char>(text[i + 1])) * 16 +
                               hex_value(static_cast<unsigned char>(text[i + 2])));
      i += 2;
    } else {
      out += text[i];
    }
  }
  return out;
}

std::string form_urlencode(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    // Handled before append_encoded(), which would write "%20". A literal "+" is in the set and
    // becomes "%2B", so the two stay distinct.
    if (c == ' ') {
      out += '+';
    } else {
      append_encoded(out, static_cast<unsigned char>(c), EncodeSet::FormUrlencoded);
    }
  }
  return out;
}

Result<std::string> parse_host(std::string_view input, bool opaque) {
  // An empty opaque host is allowed and gives an empty string.
  if (!opaque && input.empty()) return KovraError(ErrorCode::ConfigAmbiguous, "empty host");
  const Host host = KOVRA_TRY(parse_host_impl(input, opaque));
  return host.text;
}

bool is_loopback(const Url& url) {
  const auto kind = url.host_kind();
  if (!kind) return false;
  const std::string host = url.hostname();
  switch (*kind) {
    case HostKind::Ipv4:
      return host.starts_with("127.");
    case HostKind::Domain:
      return host == "localhost";
    case HostKind::Ipv6:
      return host == "[::1]";
    default:
      return false;
  }
}

}  // namespace kovra_core::url
