#include "core/rfc3339.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace {

namespace rfc3339 = kovra_core::rfc3339;
using rfc3339::DateTime;

TEST(Rfc3339ParseTest, AcceptedForms) {
  struct Case {
    const char* text;
    DateTime expected;
  };
  const Case cases[] = {
      {"1970-01-01T00:00:00Z", {0, 0, 0}},
      {"1970-01-01t00:00:00z", {0, 0, 0}},
      {"1970-01-01T08:00:00+08:00", {0, 0, 28800}},
      {"1969-12-31T19:00:00-05:00", {0, 0, -18000}},
      {"1970-01-01T00:00:00-00:00", {0, 0, 0}},
      {"1985-04-12T23:20:50.52Z", {482196050, 520000000, 0}},
      {"1996-12-19T16:39:57-08:00", {851042397, 0, -28800}},
      {"2024-02-29T12:00:00Z", {1709208000, 0, 0}},
      {"2000-02-29T00:00:00Z", {951782400, 0, 0}},
      {"0000-01-01T00:00:00Z", {-62167219200, 0, 0}},
      {"9999-12-31T23:59:59.999999999Z", {253402300799, 999999999, 0}},
      {"1969-12-31T23:59:59.5Z", {-1, 500000000, 0}},
      // Digits past nanoseconds are cut, not rounded up into the next second.
      {"2001-01-01T00:00:00.1234567899999Z", {978307200, 123456789, 0}},
      {"2001-01-01T00:00:00.000000000000Z", {978307200, 0, 0}},
      {"2001-01-01T23:59:00+23:59", {978307200, 0, 86340}},
      // Leap second: 23:59:60 UTC reads as the start of the next day.
      {"2016-12-31T23:59:60Z", {1483228800, 0, 0}},
      {"2016-12-31T23:59:60.25Z", {1483228800, 250000000, 0}},
      {"2017-01-01T08:59:60+09:00", {1483228800, 0, 32400}},
  };
  for (const Case& c : cases) {
    const auto parsed = rfc3339::parse(c.text);
    ASSERT_TRUE(parsed.has_value()) << c.text;
    EXPECT_EQ(parsed->unix_seconds, c.expected.unix_seconds) << c.text;
    EXPECT_EQ(parsed->nanos, c.expected.nanos) << c.text;
    EXPECT_EQ(parsed->offset_seconds, c.expected.offset_seconds) << c.text;
  }
}

TEST(Rfc3339ParseTest, RefusedForms) {
  for (const char* text : {
           "",
           "1970-01-01",                 // date alone
           "1970-01-01T00:00Z",          // no seconds
           "1970-01-01T00:00:00",        // no offset
           "1970-01-01 00:00:00Z",       // space for T
           " 1970-01-01T00:00:00Z",      // white space around
           "1970-01-01T00:00:00Z ",      //
           "1970-01-01T00:00:00.Z",      // empty fraction
           "1970-01-01T00:00:00,5Z",     // comma fraction
           "1970-01-01T00:00:00+0800",   // offset without colon
           "1970-01-01T00:00:00+08",     //
           "1970-01-01T00:00:00+24:00",  // offset hour
           "1970-01-01T00:00:00+08:60",  // offset minute
           "1970-01-01T00:00:00UTC",     //
           "70-01-01T00:00:00Z",         // two-digit year
           "+1970-01-01T00:00:00Z",      //
           "1970-1-01T00:00:00Z",        //
           "1970-00-01T00:00:00Z",       // month 0
           "1970-13-01T00:00:00Z",       // month 13
           "1970-01-00T00:00:00Z",       // day 0
           "1970-01-32T00:00:00Z",       //
           "1970-04-31T00:00:00Z",       // 30-day month
           "2023-02-29T00:00:00Z",       // not a leap year
           "1900-02-29T00:00:00Z",       // century, not a leap year
           "1970-01-01T24:00:00Z",       // hour 24
           "1970-01-01T00:60:00Z",       // minute 60
           "1970-01-01T00:00:61Z",       //
           "2016-12-31T23:58:60Z",       // second 60 not at 23:59 UTC
           "2016-12-31T23:59:60+01:00",  // 22:59:60 UTC
           "1970-01-01T00:00:00Zjunk",   //
           "1970-01-01T00:00:00Ｚ",      // full-width Z
           "١٩٧٠-01-01T00:00:00Z",       // non-ASCII digits
       }) {
    EXPECT_FALSE(rfc3339::parse(text).has_value()) << text;
  }
}

TEST(Rfc3339ParseTest, FormattedTextReadsBackToTheSameInstant) {
  struct Case {
    std::int64_t seconds;
    std::uint32_t nanos;
    int offset;
  };
  const Case cases[] = {
      {0, 0, 0},         {1700000000, 500000000, 28800}, {-1, 1, -19800},
      {951782400, 0, 0}, {253402300799, 999999999, 0},   {-62167219200, 123000, 3600},
  };
  for (const Case& c : cases) {
    const std::string text = rfc3339::format(c.seconds, c.nanos, c.offset);
    const auto parsed = rfc3339::parse(text);
    ASSERT_TRUE(parsed.has_value()) << text;
    EXPECT_EQ(*parsed, (DateTime{c.seconds, c.nanos, c.offset})) << text;
    EXPECT_EQ(rfc3339::format(parsed->unix_seconds, parsed->nanos, parsed->offset_seconds), text);
  }
}

}  // namespace

namespace {

TEST(Rfc3339FormatTest, UtcWithZOnlyInsideFourDigitYears) {
  namespace rfc3339 = kovra_core::rfc3339;
  struct Case {
    std::int64_t secs;
    std::uint32_t nanos;
    std::optional<std::string> text;
  };
  const Case cases[] = {
      {0, 0, "1970-01-01T00:00:00Z"},
      {0, 500000000, "1970-01-01T00:00:00.500Z"},
      {-1, 999999999, "1969-12-31T23:59:59.999999999Z"},
      {-62167219200, 0, "0000-01-01T00:00:00Z"},
      {253402300799, 120000, "9999-12-31T23:59:59.000120Z"},
      {-62167219201, 0, std::nullopt},
      {253402300800, 0, std::nullopt},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(rfc3339::format_utc_z(c.secs, c.nanos), c.text) << c.secs;
    if (c.text) {
      const auto back = rfc3339::parse(*c.text);
      ASSERT_TRUE(back.has_value());
      EXPECT_EQ(back->unix_seconds, c.secs);
      EXPECT_EQ(back->nanos, c.nanos);
    }
  }
}

}  // namespace
