// The body of a JSON string literal checked 64 bytes at a time, for the
// readers that must take exactly what the JSON parser takes (the proxy's
// body check, the session scanner): a block's quotes, backslashes, control
// characters and bytes beyond ASCII become masks, and a block that holds
// only plain bytes, the short escapes and whole UTF-8 is decided at once,
// without a branch per escape. What the masks do not decide (a "\u"
// escape, a fault, a block cut short) is left to the reader's own scan.
#pragma once

#include <cstddef>

#if defined(__x86_64__) && (defined(__GNUC__) || defined(__clang__))
#define KOVRA_JSON_WIDE 1
#endif

namespace kovra_core::json_blocks {

// Whether the blocks are read 32 bytes at a time: the processor has AVX2
// (asked once), and the tests have not turned it off.
bool wide();
// For tests: the wide forms allowed where the processor has them (the
// default), or not, so that the readers' narrower forms are run too.
void allow_wide(bool allow);

#if defined(KOVRA_JSON_WIDE)
// The blocks of a string's body from s[i] (no byte of it taken yet), when
// wide() holds: plain bytes, the short escapes (\" \\ \/ \b \f \n \r \t)
// and, from the first block with text beyond ASCII on, whole UTF-8. True
// with `end` on the closing quote when one of them ends the string; false
// with `i` on the first block that holds anything else before its end (a
// "\u" escape, a fault, a backslash as its last byte) or on the lead of a
// sequence it cuts, or with fewer than 64 bytes left: the reader's own scan
// decides from there. `escapes` turns true at an escape in the blocks
// passed; with `canonical_check`, `canonical` turns false at a "\/".
bool string_blocks(const unsigned char* s, std::size_t n, std::size_t& i, std::size_t& end,
                   bool& escapes, bool canonical_check, bool& canonical);
#endif

}  // namespace kovra_core::json_blocks
