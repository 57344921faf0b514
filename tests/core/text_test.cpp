#include "core/text.h"

#include <gtest/gtest.h>

#include <string>

namespace {

namespace text = kovra_core::text;

TEST(TextTest, UnicodeWhiteSpace) {
  struct Case {
    std::string in;
    std::string trimmed;
  };
  const Case cases[] = {
      {"", ""},
      {" \t\n\v\f\r", ""},
      {"\u0085\u00a0\u1680\u2000\u200a\u2028\u2029\u202f\u205f\u3000x ", "x "},
      {"\u200bx", "\u200bx"},  // zero-width space is not white space
      {"\xc2", "\xc2"},        // a cut sequence is text
      {"\xe3\x80", "\xe3\x80"},
      {"\xc0\xa0x", "\xc0\xa0x"},  // overlong form of a space is not a space
  };
  for (const Case& c : cases) EXPECT_EQ(text::trim_start(c.in), c.trimmed) << c.in;
  EXPECT_TRUE(text::is_blank("\u3000 "));
  EXPECT_FALSE(text::is_blank(" a"));
}

}  // namespace
