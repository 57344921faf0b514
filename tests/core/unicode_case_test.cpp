/*
 * Checks full lowercasing and NFC composition of UTF-8 text; malformed bytes come back as a flag
 * from the former and as no value from the latter.
 */
#include "core/unicode_case.h"

#include <gtest/gtest.h>

namespace {

namespace unicode_case = kovra_core::unicode_case;

TEST(UnicodeCase, LowersAndComposes) {
  // U+0130 lowers to two code points, i and U+0307.
  EXPECT_EQ(unicode_case::full_lower("CAF\u00c9 \u0130").text, "caf\u00e9 i\u0307");
  EXPECT_TRUE(unicode_case::full_lower("\xff").not_utf8);

  EXPECT_EQ(unicode_case::nfc("cafe\u0301.md"), "caf\u00e9.md");
  EXPECT_EQ(unicode_case::nfc("caf\u00e9.md"), "caf\u00e9.md");
  // A character that decomposes without composing again grows the text.
  EXPECT_EQ(unicode_case::nfc("\u0958"), "\u0915\u093c");
  EXPECT_EQ(unicode_case::nfc(""), "");
  EXPECT_EQ(unicode_case::nfc("a\xC3"), std::nullopt);
}

}  // namespace
