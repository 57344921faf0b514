/*
 * Checks the encoding, digest and timestamp helpers against tables of literal inputs and exact
 * expected outputs. The Base64 and UTF-8 tables run good input both ways where an inverse exists,
 * and separate lists hold malformed input that the strict decoders must refuse. The timestamp
 * tests go from fixed seconds to text, and the last one changes the TZ variable of the whole
 * process. The cases share no fixture, so a new case is normally one more table row.
 */
#include "core/encoding.h"

#include <gtest/gtest.h>

#include "core/digest.h"
#include "core/rfc3339.h"

namespace {

namespace enc = kovra_core::encoding;
namespace rfc3339 = kovra_core::rfc3339;

TEST(DigestTest, Sha256Vectors) {
  EXPECT_EQ(kovra_core::digest::sha256_hex(""),
            "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  EXPECT_EQ(kovra_core::digest::sha256_hex("abc"),
            "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  // One million bytes is exactly 15625 blocks of 64, so this input runs the block loop many times
  // and leaves the padding in a block of its own.
  EXPECT_EQ(kovra_core::digest::sha256_hex(std::string(1000000, 'a')),
            "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0");
}

TEST(Base64Test, Rfc4648VectorsRoundTrip) {
  const std::pair<const char*, const char*> vectors[] = {
      {"", ""},         {"f", "Zg=="},         {"fo", "Zm8="},         {"foo", "Zm9v"},
      {"foob", "Zm9vYg=="}, {"fooba", "Zm9vYmE="}, {"foobar", "Zm9vYmFy"},
  };
  for (const auto& [plain, coded] : vectors) {
    EXPECT_EQ(enc::base64_encode(plain), coded);
    // The decoder's result can be empty, and an empty result differs from an empty string. The
    // first row therefore also proves that "" decodes successfully to no bytes.
    EXPECT_EQ(enc::base64_decode(coded), std::string(plain));
  }
}

TEST(Base64Test, StrictDecodingRefuses) {
  // Correct length and alphabet are not enough. In "Zh==" the h is 33 (100001), so its low four
  // bits, which carry no data, are not zero; "Zg==" is the one accepted spelling of "f". "Zm9="
  // fails likewise on two spare bits.
  for (const char* bad : {"Zg", "Zg=", "Zh==", "Zm9=", "Z===", "Zg==Zg==", "Zm 9v", "Zm9v\n",
                          "Zm-v", "Zm_v", "=Zm9"}) {
    EXPECT_FALSE(enc::base64_decode(bad).has_value()) << bad;
  }
}

TEST(Base64Test, UrlSafeFormWithoutPadding) {
  // The bytes FB FF FE split into the six-bit values 62, 63, 63, 62, so this row reaches both
  // characters in which the URL-safe alphabet differs from the standard one.
  const std::pair<std::string, const char*> vectors[] = {
      {"", ""}, {"f", "Zg"}, {"fo", "Zm8"}, {"foo", "Zm9v"}, {"\xfb\xff\xfe", "-__-"},
  };
  for (const auto& [plain, coded] : vectors) {
    EXPECT_EQ(enc::base64url_encode(plain), coded);
    EXPECT_EQ(enc::base64url_decode(coded), plain);
  }
  // Padding, the standard alphabet's own characters, an impossible length and
  // stray tail bits are all refused.
  for (const char* bad : {"Zg==", "Zm8=", "+__-", "/__-", "Z", "Zh", "Zm9", "Zm 9v"}) {
    EXPECT_FALSE(enc::base64url_decode(bad).has_value()) << bad;
  }
}

TEST(Utf8Test, ValidationAndLossyDecoding) {
  struct Case {
    std::string in;
    bool valid;
    std::string lossy;
  };
  const std::string r = "\xEF\xBF\xBD";
  // The number of U+FFFD marks matters. A valid start that is cut off (E4 B8) becomes one mark,
  // while bytes that can never begin a valid sequence give one mark each, so the surrogate ED A0
  // 80 gives three.
  const Case cases[] = {
      {"plain", true, "plain"},
      {"中文", true, "中文"},
      {"\xF0\x9F\x98\x80", true, "\xF0\x9F\x98\x80"},
      {"a\xE4\xB8", false, "a" + r},               // cut inside a character
      {"\xC0\xAF", false, r + r},                  // overlong
      {"\xED\xA0\x80", false, r + r + r},          // surrogate
      {"\xF4\x90\x80\x80", false, r + r + r + r},  // above U+10FFFF
      {"\xFF", false, r},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(enc::is_valid_utf8(c.in), c.valid) << c.in;
    EXPECT_EQ(enc::utf8_lossy(c.in), c.lossy) << c.in;
  }
}

TEST(Utf8Test, CountsUnitsAndCodePoints) {
  EXPECT_EQ(enc::utf16_units("abc"), 3u);
  EXPECT_EQ(enc::utf16_units("中文"), 2u);
  // U+1F600 lies above U+FFFF, so UTF-16 needs a surrogate pair: two units for one code point.
  EXPECT_EQ(enc::utf16_units("\xF0\x9F\x98\x80"), 2u);
  EXPECT_EQ(enc::code_points("\xF0\x9F\x98\x80"), 1u);
  EXPECT_EQ(enc::code_points("a中"), 2u);
}

TEST(Utf8Test, DecodesAndEncodesOneCodePoint) {
  struct Case {
    std::string bytes;
    // A byte index, not a character index.
    std::size_t at;
    std::size_t len;  // 0: not a well-formed sequence there
    char32_t code_point;
  };
  const Case cases[] = {
      {"A", 0, 1, U'A'},
      {"a\xC3\xA9", 1, 2, 0xE9},
      {"\xE4\xB8\xAD", 0, 3, 0x4E2D},
      {"\xF4\x8F\xBF\xBF", 0, 4, 0x10FFFF},
      {"\xE4\xB8", 0, 0, 0},          // cut off at the end
      {"\xC0\xAF", 0, 0, 0},          // overlong
      {"\xED\xA0\x80", 0, 0, 0},      // surrogate
      {"\xF4\x90\x80\x80", 0, 0, 0},  // above U+10FFFF
      {"\xE4\x41\xAD", 0, 0, 0},      // continuation byte missing
      {"\xB8", 0, 0, 0},              // stray continuation byte
  };
  for (const Case& c : cases) {
    char32_t cp = 0;
    EXPECT_EQ(enc::decode_utf8_at(c.bytes, c.at, cp), c.len) << c.bytes;
    // After a refusal only the zero length is checked; there is no code point to compare or to
    // encode back.
    if (c.len == 0) continue;
    EXPECT_EQ(cp, c.code_point) << c.bytes;
    std::string out;
    enc::append_utf8(out, cp);
    // The substring runs to the end of the input, so a valid row must end with the sequence being
    // decoded.
    EXPECT_EQ(out, c.bytes.substr(c.at)) << c.bytes;
  }
}

TEST(RandomTest, GivesRequestedLengthAndDiffers) {
  auto a = enc::secure_random_bytes(32);
  auto b = enc::secure_random_bytes(32);
  ASSERT_TRUE(a.ok() && b.ok());
  EXPECT_EQ(a->size(), 32u);
  // Two equal draws of 32 random bytes have a chance of 1 in 2^256, so a match means the source
  // repeats itself.
  EXPECT_NE(*a, *b);
}

TEST(Rfc3339Test, FractionOnlyWhenNotZero) {
  struct Case {
    std::int64_t secs;
    std::uint32_t nanos;
    int offset;
    const char* expected;
  };
  // The fraction has three, six or nine digits, the shortest that loses nothing: 120000000 gives
  // .120, but 1 nanosecond needs all nine. The offset is in seconds and moves the clock as well as
  // the suffix: -19800 turns 22:13:20 into 16:43:20-05:30. Second -1 must land on the last second
  // of 1969.
  const Case cases[] = {
      {0, 0, 0, "1970-01-01T00:00:00+00:00"},
      {1700000000, 0, 0, "2023-11-14T22:13:20+00:00"},
      {1700000000, 120000000, 0, "2023-11-14T22:13:20.120+00:00"},
      {1700000000, 123456000, 0, "2023-11-14T22:13:20.123456+00:00"},
      {1700000000, 123456789, 0, "2023-11-14T22:13:20.123456789+00:00"},
      {1700000000, 1, 0, "2023-11-14T22:13:20.000000001+00:00"},
      {1700000000, 0, 8 * 3600, "2023-11-15T06:13:20+08:00"},
      {1700000000, 0, -5 * 3600 - 1800, "2023-11-14T16:43:20-05:30"},
      {951782400, 0, 0, "2000-02-29T00:00:00+00:00"},
      {-1, 0, 0, "1969-12-31T23:59:59+00:00"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(rfc3339::format(c.secs, c.nanos, c.offset), c.expected);
  }
}

TEST(Rfc3339Test, LocalUsesZoneOffset) {
  const rfc3339::TimePoint t{std::chrono::seconds(1700000000)};
  setenv("TZ", "Asia/Shanghai", 1);
  // The C library is told to read TZ again after each change; without this it may keep using the
  // earlier zone. UTC stays set when the test ends.
  tzset();
  EXPECT_EQ(rfc3339::format_local(t), "2023-11-15T06:13:20+08:00");
  setenv("TZ", "UTC", 1);
  tzset();
  EXPECT_EQ(rfc3339::format_local(t), "2023-11-14T22:13:20+00:00");
  EXPECT_EQ(rfc3339::format_utc(t), "2023-11-14T22:13:20+00:00");
}

}  // namespace
