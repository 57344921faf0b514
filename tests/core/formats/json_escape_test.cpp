/*
 * Checks the escaper that appends text to an output as a quoted or bare string literal, and
 * plain_end, the scan that finds how far bytes can be copied unchanged. Tables pair inputs and
 * options with exact results, malformed UTF-8 shows what a refusal leaves behind, and
 * nlohmann::json serves as the reference for the default form. Output goes to std::string and to
 * SecretString, which must agree.
 */
#include "core/formats/json_escape.h"

#include <gtest/gtest.h>

#include <string>

#include <nlohmann/json.hpp>

#include "core/store/secret.h"

namespace {

namespace json_escape = kovra_core::json_escape;

constexpr json_escape::Options kJson{};
constexpr json_escape::Options kUtf8{.utf8_only = true};
constexpr json_escape::Options kToml{.upper_hex = true, .escape_delete = true};
constexpr json_escape::Options kBare{.quoted = false};

TEST(JsonEscapeTest, EscapesAsEachOptionSays) {
  struct Case {
    const char* name;
    std::string in;
    json_escape::Options options;
    std::string out;
  };
  // Forty is two sixteen-byte blocks and eight bytes over, so the newline at offset 40 falls
  // inside a block and the second run starts at offset 41.
  const std::string plain40(40, 'p');
  const Case cases[] = {
      {"empty", "", kJson, R"("")"},
      {"empty bare", "", kBare, ""},
      {"short forms", "\"\\\b\t\n\f\r", kJson, R"("\"\\\b\t\n\f\r")"},
      {"other controls", std::string("\x00\x01\x0b\x1f", 4), kJson, R"("\u0000\u0001\u000b\u001f")"},
      {"upper-case digits", "\x0b\x1f\x1a", kToml, R"("\u000B\u001F\u001A")"},
      {"short forms stay short in upper case", "\b\n", kToml, R"("\b\n")"},
      {"DEL as it is", "a\x7f", kJson, "\"a\x7f\""},
      {"DEL escaped", "a\x7f", kToml, R"("a\u007F")"},
      {"slash and printable ASCII as they are", "/ ~<>&'", kJson, R"("/ ~<>&'")"},
      {"non-ASCII as it is", "服务商 \xe2\x80\xa8 é", kUtf8, "\"服务商 \xe2\x80\xa8 é\""},
      {"invalid UTF-8 copied when allowed", "a\xff\xc0\x80\xed\xa0\x80", kJson, "\"a\xff\xc0\x80\xed\xa0\x80\""},
      {"C1 controls as their bytes", "\xc2\x85\xc2\x9f", kUtf8, "\"\xc2\x85\xc2\x9f\""},
      {"bare", "a\"b\x01", kBare, R"(a\"b\u0001)"},
      // Escapes on both sides of a sixteen-byte block.
      {"escapes across blocks", plain40 + "\n" + plain40 + "\x7f\"", kToml,
       "\"" + plain40 + "\\n" + plain40 + "\\u007F\\\"\""},
      {"escape ends the text", plain40 + "\x1e", kJson, "\"" + plain40 + "\\u001e\""},
  };
  for (const Case& c : cases) {
    // The bracket shows that the result is added after what the output already holds.
    std::string out = "[";
    EXPECT_TRUE(json_escape::append(out, c.in, c.options)) << c.name;
    EXPECT_EQ(out, "[" + c.out) << c.name;
  }
}

TEST(JsonEscapeTest, RefusesTextThatIsNotUtf8LeavingTheOutputAsItWas) {
  const std::string bad[] = {
      "\xff",
      "\x80",
      "ab\xc2",                  // cut off
      "\xc0\xaf",                // overlong
      "\xe0\x9f\xbf",            // overlong
      "\xed\xa0\x80",            // surrogate
      "\xf4\x90\x80\x80",        // past U+10FFFF
      "\xf5\x80\x80\x80",
      std::string(33, 'x') + "\n\"\xe4\xbd",  // after escapes and a block
  };
  // The output starts as half an object, as when JSON is built piece by piece. The last text fails
  // at offset 35, after 33 plain bytes and two escapes, and nothing written for those may remain.
  for (const std::string& text : bad) {
    std::string out = "{\"k\":";
    EXPECT_FALSE(json_escape::append(out, text, kUtf8)) << text;
    EXPECT_EQ(out, "{\"k\":");
    kovra_core::SecretString secret(std::string_view("{\"k\":"));
    EXPECT_FALSE(json_escape::append(secret, text, kUtf8)) << text;
    EXPECT_EQ(secret.view(), "{\"k\":");
  }
  // These lie just inside the limits: ed 9f bf is U+D7FF, the last before the surrogates, and f4
  // 8f bf bf is U+10FFFF.
  const std::string good[] = {"\xc2\x80", "\xdf\xbf", "\xe0\xa0\x80", "\xed\x9f\xbf", "\xf0\x90\x80\x80",
                              "\xf4\x8f\xbf\xbf"};
  for (const std::string& text : good) {
    std::string out;
    EXPECT_TRUE(json_escape::append(out, text, kUtf8)) << text;
    EXPECT_EQ(out, "\"" + text + "\"");
  }
}

// The JSON form is the library's own, byte for byte, for every byte and
// for text long enough to cross several blocks, into both kinds of output.
TEST(JsonEscapeTest, MatchesTheJsonLibrary) {
  std::string all;
  for (int c = 0; c < 0x80; ++c) all += static_cast<char>(c);
  const std::string texts[] = {all, all + all + "服务商" + all, std::string(1000, '\\'), "x" + all.substr(0, 0x20)};
  for (const std::string& text : texts) {
    // By default dump() throws on malformed UTF-8, so the texts here must be valid.
    const std::string expected = nlohmann::json(text).dump();
    std::string out;
    ASSERT_TRUE(json_escape::append(out, text, kUtf8));
    EXPECT_EQ(out, expected);
    kovra_core::SecretString secret;
    json_escape::append(secret, text);
    EXPECT_EQ(secret.view(), expected);
  }
}

TEST(JsonEscapeTest, PlainRunsEndWhereAReaderMustLook) {
  struct Case {
    std::string text;
    // The scan starts at from. A byte of 0x80 or above ends the run for end_high but counts as
    // plain for end_kept: with three such bytes after 20 plain ones, the first stops at 20 and the
    // second at the newline, 20 + 3 + 20 = 43.
    std::size_t from, end_high, end_kept;
  };
  const std::string p20(20, 'p');
  const Case cases[] = {
      {"", 0, 0, 0},
      {"abc", 0, 3, 3},
      {p20 + "\"", 0, 20, 20},
      {p20 + "\\", 3, 20, 20},
      {p20 + "\x1f", 0, 20, 20},
      {p20 + "\xe4\xbd\xa0" + p20 + "\n", 0, 20, 43},
      {p20 + "\x7f" + "\x01", 0, 21, 21},
      {"\x80" + p20, 1, 21, 21},
      {"ab\"", 2, 2, 2},
      // A stop before the start, in the last block read, does not count.
      {p20.substr(10) + "\"" + p20.substr(10), 12, 21, 21},
  };
  for (const Case& c : cases) {
    const auto* s = reinterpret_cast<const unsigned char*>(c.text.data());
    EXPECT_EQ((json_escape::plain_end<true, false>(s, c.from, c.text.size())), c.end_high) << c.text;
    EXPECT_EQ((json_escape::plain_end<false, false>(s, c.from, c.text.size())), c.end_kept) << c.text;
  }
  // The second template flag makes DEL a stop, so the run ends at 20 instead of 21.
  const std::string del = p20 + "\x7f";
  EXPECT_EQ((json_escape::plain_end<false, true>(reinterpret_cast<const unsigned char*>(del.data()), 0, del.size())),
            20u);
}

}  // namespace
