#include "core/redact.h"

#include <algorithm>
#include <cstdlib>
#include <initializer_list>
#include <vector>

#include <re2/re2.h>

#include "core/encoding.h"
#include "core/text.h"

namespace kovra_core::redact {
namespace {

constexpr std::string_view kReplacement = "[REDACTED]";
constexpr std::string_view kEllipsis = "\xE2\x80\xA6";  // U+2026

// Unicode White_Space; RE2's \s is ASCII only.
constexpr std::string_view kWhiteSpace =
    R"([\t\n\x{0B}\f\r \x{85}\x{A0}\x{1680}\x{2000}-\x{200A}\x{2028}\x{2029}\x{202F}\x{205F}\x{3000}])";

constexpr bool letter(char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); }
static_assert([] {
  for (std::string_view prefix : kTokenPrefixes) {
    if (prefix.empty() || !letter(prefix.front())) return false;
  }
  return true;
}(), "full_mask() tells a secret's start by its first letter");

// What opens an escape of one byte in hex: "%" in URLs (possibly escaped
// again: "%253D"), "\x" in C, Python bytes and shell strings (its backslash
// possibly doubled by a second round of quoting: "\\x3d").
constexpr std::string_view kHexEscape = "(?:%(?:25)*|\\\\+x)";

// White space written escaped, as it is met in URLs and form bodies ("%20",
// "%09", "+"; a percent escape possibly escaped again, "%2520"), in C and
// Python strings ("\x20", "\xc2\xa0") and in JSON and other quoted strings
// ("\n", "\t", "\u00a0"; the backslash possibly doubled by a second round of
// quoting): the same characters as kWhiteSpace.
std::string escaped_white_space() {
  // The hex escapes of a character's UTF-8 bytes.
  const auto escaped = [](std::initializer_list<std::string_view> bytes) {
    std::string p;
    for (std::string_view byte : bytes) p.append(kHexEscape).append(byte);
    return p;
  };
  std::string p = escaped({"(?:0[9A-D]|20)"});
  p.append("|").append(escaped({"C2", "(?:85|A0)"}));
  p.append("|").append(escaped({"E1", "9A", "80"}));
  p.append("|").append(escaped({"E2", "80", "(?:8[0-9A]|A[89F])"}));
  p.append("|").append(escaped({"E2", "81", "9F"}));
  p.append("|").append(escaped({"E3", "80", "80"}));
  p.append("|\\+");
  p.append("|\\\\+(?:[tnrf]|u(?:000[9A-D]|0020|0085|00A0|1680|200[0-9A]|202[89F]|205F|3000))");
  return p;
}

// What a key form's prefix needs after it where that prefix may as well open
// a word: a run with the shape of a key's random part, which a hyphenated or
// snake-case word ("sk-question", "hf_hub_download"), even one of long words
// ("sk-configuration", "hf_hub_downloader"), does not have. That is an
// unbroken run of letters and digits, 10 or more long and holding a digit
// (random base62 or hex: "sk-proj-Ab3dEf6hIj9kLm"), or 30 or more long (a
// token of letters only, as "hf_" tokens are; words are shorter). A run is
// taken from its start after the prefix, a hyphen or an underscore, and split
// at its first digit, so that the pattern counts only a few positions at once.
std::string key_shaped_run() {
  // Parts that come before the run, then the run's start.
  std::string run = "(?:[A-Za-z0-9]*[_-])*(?:";
  // So many letters, the first digit, then letters and digits to make 10.
  for (int letters = 0; letters < 9; ++letters) {
    run.append("[A-Za-z]{").append(std::to_string(letters)).append("}[0-9][A-Za-z0-9]{");
    run.append(std::to_string(9 - letters)).append("}|");
  }
  run.append("[A-Za-z]{9,}[0-9]|[A-Za-z0-9]{30})[A-Za-z0-9_-]*");
  return run;
}

// The forms of a secret, alternatives in their order of priority. A `strict`
// key form ("sk-", "hf_", "fw_") takes only a key-shaped run after its prefix.
std::string secret_forms(bool strict) {
  const std::string run = strict ? key_shaped_run() : "[A-Za-z0-9_-]{8,}";
  constexpr std::string_view part = "[A-Za-z0-9_-]{10,}";
  std::string p = "(?:";
  p.append("sk-").append(run);
  for (std::string_view prefix : kTokenPrefixes)
    p.append("|").append(prefix).append("_").append(run);
  p.append("|eyJ").append(part).append("\\.").append(part).append("\\.").append(part);
  // The header's words are also met escaped: a colon as "%3A" (possibly
  // escaped again), the white space as above.
  p.append("|(?:Bearer|Authorization(?::|%(?:25)*3A))(?:")
      .append(kWhiteSpace)
      .append("|")
      .append(escaped_white_space())
      .append(")+[A-Za-z0-9_.-]{8,}");
  p.append(")");
  return p;
}

// A secret does not start inside a word, so that "task-master-ai" or
// "--disk-cache-dir" keep their "sk-". It starts the text, or follows (all
// matched too) a separator:
//   - a character that is not a letter or digit;
//   - a hex escape of a byte, %XX (itself escaped any number of times: "%3D",
//     "%253D") or \xNN ("\x3d", "\x00"), that holds a digit or follows
//     another escape ("%C3%A9", "\xc3\xa9": escaped UTF-8);
//   - a backslash escape of a JSON string ("\n", "\t", "\u003d"), its
//     backslash possibly doubled;
//   - a terminal's escape: ESC, raw or written "\x1b", "\u001b" or "\033",
//     with the control sequence that it opens ("[", parameters, intermediate
//     bytes, one final byte: "\x1b[1;32m", whose "m" is no word's letter);
//     written in JSON text, the sequence has its '"' escaped;
// and, taking only the strict key forms, after what may just as well be a
// word's own first letters:
//   - a one-letter flag glued to its value ("-k" in "-ksk-…", but not
//     "-ask-question"), its hyphen starting a word or following an escape;
//   - a lone escape of two hex letters ("%de", "\xde", but not
//     "100%desk-organizer").
// A byte that is not UTF-8 matches no class, so full_mask() searches a copy
// where each such byte is a "?".
std::string secret_pattern() {
  const std::string escape = std::string(kHexEscape) + "[0-9A-F]{2}";
  constexpr std::string_view backslash = "\\\\+(?:[bfnrt]|u[0-9A-F]{4})";
  constexpr std::string_view terminal =
      "(?:\\x1B|\\\\+(?:x1B|u001B|033))"
      "(?:\\[[\\x30-\\x3F]*(?:[\\x20-\\x2F]|\\\\+\")*[\\x40-\\x7E])?";
  std::string separator = "^|[^A-Za-z0-9]|";
  separator.append(kHexEscape).append("(?:[0-9][0-9A-F]|[A-F][0-9])|");
  separator.append(escape).append(escape).append("|").append(backslash);
  separator.append("|").append(terminal);
  std::string letter_start = "(?:^|[^A-Za-z0-9_-]|";
  letter_start.append(escape).append("|").append(backslash).append("|").append(terminal);
  letter_start.append(")-[A-Za-z]|").append(kHexEscape).append("[A-F]{2}");
  return "(?:" + separator + ")" + secret_forms(false) + "|(?:" + letter_start + ")" +
         secret_forms(true);
}

// A fixed pattern, compiled for the rest of the process; failing to compile
// is a defect of this file.
const re2::RE2& compile(const std::string& pattern) {
  RE2::Options options;
  options.set_case_sensitive(false);
  options.set_log_errors(false);
  const auto* re = new re2::RE2(pattern, options);
  if (!re->ok()) std::abort();
  return *re;
}

// The secret forms alone, to tell where a match's secret begins.
const re2::RE2& forms_re() {
  static const re2::RE2& re = compile(secret_forms(false));
  return re;
}

// Start of each code point of valid UTF-8, plus the end.
std::vector<std::size_t> boundaries(std::string_view utf8) {
  std::vector<std::size_t> at;
  at.reserve(utf8.size() + 1);
  for (std::size_t i = 0; i < utf8.size(); ++i) {
    if ((static_cast<unsigned char>(utf8[i]) & 0xC0) != 0x80) at.push_back(i);
  }
  at.push_back(utf8.size());
  return at;
}

// Where the secret of a match [at, end) of secret_re() begins, past what it
// follows. Every secret begins with a letter, and a match begins with one
// only where the secret opens the text. After one character that is none of
// "%", a backslash, ESC and "-", the secret comes next, or the hyphen and
// letter of a flag come first. A "%" or a backslash may open an escape or
// stand alone, an ESC may open a control sequence or stand alone, and a "-"
// may open a flag or stand alone: there the secret is the rest of the match
// from the first letter where the secret forms alone match it (a letter that
// may close an escape and open a form, as the "b" of "\bearer …", opens the
// secret). Only the few letters of one escape, control sequence (its
// parameters are no letters) or flag come before it, each failing within a
// few characters: the scan stays linear.
std::size_t secret_start(std::string_view searched, std::size_t at, std::size_t end) {
  if (letter(searched[at])) return at;
  if (searched[at] != '%' && searched[at] != '-' && searched[at] != '\\' && searched[at] != '\x1b') {
    char32_t code_point = 0;
    const std::size_t next =
        at + std::max<std::size_t>(1, encoding::decode_utf8_at(searched, at, code_point));
    return letter(searched[next]) ? next : next + 2;
  }
  const re2::StringPiece input(searched.data(), searched.size());
  std::size_t start = at + 1;
  while (start < end && !(letter(searched[start]) &&
                          forms_re().Match(input, start, end, RE2::ANCHOR_BOTH, nullptr, 0)))
    ++start;
  return start;
}

}  // namespace

const re2::RE2& secret_re() {
  // A function-local static: one thread compiles, any others wait.
  static const re2::RE2& re = compile(secret_pattern());
  return re;
}

std::string prefix_suffix(std::string_view secret) {
  const std::string text =
      encoding::is_valid_utf8(secret) ? std::string(secret) : encoding::utf8_lossy(secret);
  const std::vector<std::size_t> at = boundaries(text);
  const std::size_t chars = at.size() - 1;
  if (chars <= 10) return std::string(chars, '*');
  std::string out;
  out.reserve(text.size());
  out.append(text, 0, at[6]);
  out.append(kEllipsis);
  out.append(text, at[chars - 4]);
  return out;
}

std::string full_mask(std::string_view text) {
  const re2::RE2& re = secret_re();
  std::string probe;
  if (!encoding::is_valid_utf8(text)) {
    probe.assign(text);
    char32_t code_point = 0;
    for (std::size_t i = 0; i < probe.size();) {
      const std::size_t length = encoding::decode_utf8_at(probe, i, code_point);
      if (length == 0) probe[i++] = '?';
      else i += length;
    }
  }
  const std::string_view searched = probe.empty() ? text : std::string_view(probe);
  const re2::StringPiece input(searched.data(), searched.size());
  std::string out;
  out.reserve(text.size());
  std::size_t pos = 0;
  re2::StringPiece match;
  // Each search starts where the last secret ended; every alternative has a
  // minimum length, so a secret is never empty and the loop always advances.
  // Only the whole match is asked for (a group would make RE2 run its slower
  // submatch engine over every secret); secret_start() finds the secret in it.
  while (pos < text.size() && re.Match(input, pos, text.size(), RE2::UNANCHORED, &match, 1)) {
    const auto at = static_cast<std::size_t>(match.data() - searched.data());
    const std::size_t end = at + match.size();
    const std::size_t start = secret_start(searched, at, end);
    out.append(text.substr(pos, start - pos));
    out.append(kReplacement);
    pos = end;
  }
  out.append(text.substr(pos));
  return out;
}

std::string mask_with_key(std::string_view text, std::string_view key, std::string_view hidden) {
  std::string out(text);
  if (!kovra_core::text::is_blank(key)) {
    std::size_t at = 0;
    while ((at = out.find(key, at)) != std::string::npos) {
      out.replace(at, key.size(), hidden);
      at += hidden.size();
    }
  }
  return full_mask(out);
}

namespace {

using Json = KovraError::Json;

constexpr std::string_view kHidden = "[已隐藏]";

std::string mask(std::string_view text, std::string_view key) {
  return mask_with_key(text, key, kHidden);
}

Json mask_value(const Json& value, std::string_view key) {
  if (value.is_string()) return Json(mask(value.get_ref<const std::string&>(), key));
  if (value.is_array()) {
    Json out = Json::array();
    for (const Json& item : value) out.push_back(mask_value(item, key));
    return out;
  }
  if (value.is_object()) {
    Json out = Json::object();
    for (auto it = value.begin(); it != value.end(); ++it) {
      out[mask(it.key(), key)] = mask_value(it.value(), key);
    }
    return out;
  }
  return value;
}

}  // namespace

KovraError sanitize_error(KovraError error, std::string_view key) {
  KovraError out(error.code(), mask(error.message(), key));
  const Json params = mask_value(error.params(), key);
  for (auto it = params.begin(); it != params.end(); ++it) out.set(it.key(), it.value());
  return out;
}

}  // namespace kovra_core::redact
