// Keeping secrets out of texts shown to the user or sent for support.
//
//   prefix_suffix("sk-abcdefghijklmnop")  -> "sk-abc…mnop"   (display of a known key)
//   full_mask("auth failed for Bearer abc.def.ghi123") -> "auth failed for [REDACTED]"
#pragma once

#include <array>
#include <string>
#include <string_view>

#include "core/error.h"

namespace re2 {
class RE2;
}

namespace kovra_core::redact {

// The letter pairs that open the two underscore token forms ("hf_…" and
// "fw_…"): Hugging Face access tokens and Fireworks AI keys, both met as
// provider keys. Both pairs are rare before an underscore in ordinary words
// and identifiers, which keeps false positives in logs down.
inline constexpr std::array<std::string_view, 2> kTokenPrefixes = {"hf", "fw"};

// A recognisable but unusable form of one known secret, counted in code
// points: more than 10 gives the first 6, "…" and the last 4; otherwise one
// "*" per character. Invalid UTF-8 is repaired (U+FFFD) before counting.
std::string prefix_suffix(std::string_view secret);

// Replaces every key-, token- or credential-like substring that starts a word
// by "[REDACTED]" ("risk-assessment" stays; bytes that are not UTF-8 count as
// a word's end). A %XX or \xNN escape ends a word too ("api_key%3Dsk-…",
// "b'\x00sk-…'"), and so does a JSON string's backslash escape ("\nsk-…",
// "\u003dsk-…") and a terminal's colour code or other control sequence, its
// ESC raw or written ("\x1b[1;32msk-…", "\u001b[0m", "\033[1m"); escaped
// white space counts as white space ("Bearer%09…", "Bearer\u0020…",
// "Bearer\x20…"). After a one-letter flag glued to its value ("-ksk-…") or a
// lone escape of two hex letters ("%de", "\xde"), which may as well be a
// word's first letters, a key form is taken
// only where an unbroken run of letters and digits after its prefix looks
// like a key's random part: 10 or more holding a digit, or 30 or more
// ("-ask-permissions" and "100%desk-organization" stay).
// Matches are leftmost-first and non-overlapping; time is linear in the text.
std::string full_mask(std::string_view text);

// full_mask() of `text` after every occurrence of the known secret `key` (when
// not blank) is replaced by `hidden`: the key goes whole, whatever its form.
std::string mask_with_key(std::string_view text, std::string_view key, std::string_view hidden);

// An error made safe to show: every occurrence of `key` in the message and in
// every string of the params (object keys included, at any depth) becomes
// "[已隐藏]", then full_mask() runs over the same texts. Masking string by
// string, rather than over the serialised params, leaves the params'
// structure intact whatever the key holds. An empty or blank key replaces
// nothing; the full mask still runs. The code is unchanged.
KovraError sanitize_error(KovraError error, std::string_view key);

// The secret pattern, compiled once on first use and shared read-only. A
// secret starts the text or follows (matched too) a separator: a character
// that is not an ASCII letter or digit; a %XX escape (escaped again any
// number of times: "%253D") or \xNN escape (any number of backslashes)
// holding a digit or following another escape; a backslash escape \b \f \n
// \r \t or \uXXXX (any number of backslashes); an ESC (raw, or written
// \x1b, \u001b or \033) with the control sequence it may open: "[", bytes
// 0x30-0x3F, bytes 0x20-0x2F (a '"' also backslash-escaped), one final byte
// 0x40-0x7E.
// It is one of:
//   1. sk-            then 8+ of [A-Za-z0-9_-]
//   2. hf_            then 8+ of the same
//   3. fw_            then 8+ of the same
//   4. eyJ + 10+, "." 10+, "." 10+ of [A-Za-z0-9_-]       (JSON Web Token)
//   5. "Bearer" or "Authorization:" (the colon also as "%3A"), white space
//      (also hex-escaped, as "+", or backslash-escaped as in JSON), 8+ of
//      [A-Za-z0-9_.-]
// After a hyphen and one letter where the hyphen starts a word (or follows an
// escape or a control sequence), or after a lone escape of two hex letters
// (%XX or \xNN), forms 1-3 also need,
// after their prefix, an unbroken run of 10 or more letters and digits that
// holds a digit, or of 30 or more.
// Letter case is ignored everywhere; alternatives are tried in this order.
const re2::RE2& secret_re();

}  // namespace kovra_core::redact
