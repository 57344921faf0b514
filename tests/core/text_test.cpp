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

namespace {

TEST(TextTest, ControlCharacters) {
  using kovra_core::text::has_control;
  EXPECT_FALSE(has_control("plain text, 服务商 and é"));
  EXPECT_FALSE(has_control(""));
  EXPECT_TRUE(has_control("tab\there"));
  EXPECT_TRUE(has_control(std::string("nul\0", 4)));
  EXPECT_TRUE(has_control("del\x7f"));
  EXPECT_TRUE(has_control("next line \xc2\x85"));
  EXPECT_TRUE(has_control("\xc2\x9f"));
  EXPECT_FALSE(has_control("\xc2\xa0"));  // no-break space is no control
  EXPECT_FALSE(has_control("\xc2"));      // a cut sequence is not one either
}

}  // namespace
