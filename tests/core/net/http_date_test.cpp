/*
 * Checks how HTTP dates and Retry-After values become Unix seconds and waits. The tests hand in
 * the current time as an argument, built from fixed numbers, so that two-digit years and waits
 * until a date give the same answer on every run. Single dates are parsed first, then waits are
 * read under two sets of date forms, and last come the check of raw header values and the limits
 * on a wait that is honoured. A date or wait that is refused comes back as an empty optional.
 */
#include "core/net/http_date.h"

#include <gtest/gtest.h>

#include <optional>

namespace {

namespace http_date = kovra_core::http_date;
using Clock = http_date::Clock;

// Seconds plus nanoseconds give a nanosecond duration, and the clock's own tick may be coarser
// than that. The explicit cast drops what the tick cannot hold; an implicit conversion to a
// coarser tick would not compile.
Clock::time_point at(std::int64_t seconds, std::int64_t nanos = 0) {
  return Clock::time_point(std::chrono::duration_cast<Clock::duration>(
      std::chrono::seconds(seconds) + std::chrono::nanoseconds(nanos)));
}

constexpr std::int64_t k1994 = 784111777;   // Sun, 06 Nov 1994 08:49:37 GMT
constexpr std::int64_t k2024 = 1700000000;  // 2023-11-14T22:13:20Z

TEST(HttpDateTest, ThreeFormsOfTheSameInstant) {
  for (const char* text : {"Sun, 06 Nov 1994 08:49:37 GMT", "Sunday, 06-Nov-94 08:49:37 GMT",
                           "Sun Nov  6 08:49:37 1994", "Sun Nov 06 08:49:37 1994"}) {
    EXPECT_EQ(http_date::parse(text, at(k2024)), k1994) << text;
  }
}

TEST(HttpDateTest, CalendarAndLeapSecond) {
  struct Case {
    const char* text;
    std::optional<std::int64_t> unix;
  };
  // Second 60 is taken and counts as the next midnight: 31 Dec 2016 23:59:60 gives 1483228800,
  // which is 1 Jan 2017 00:00:00, while second 61 is refused. The last second of 1969 gives -1, a
  // valid result, so only the empty optional can mean failure. A day that the month lacks is
  // refused, not carried into the next month.
  const Case cases[] = {
      {"Thu, 01 Jan 1970 00:00:00 GMT", 0},
      {"Thu, 29 Feb 2024 12:00:00 GMT", 1709208000},
      {"Sat, 31 Dec 2016 23:59:60 GMT", 1483228800},
      {"Fri, 01 Jan 9999 00:00:00 GMT", 253370764800},
      {"Wed, 31 Dec 1969 23:59:59 GMT", -1},
      {"Wed, 29 Feb 2023 12:00:00 GMT", std::nullopt},  // not a leap year
      {"Mon, 31 Apr 2023 12:00:00 GMT", std::nullopt},
      {"Mon, 00 Jan 2024 12:00:00 GMT", std::nullopt},
      {"Mon, 01 Jan 2024 24:00:00 GMT", std::nullopt},
      {"Mon, 01 Jan 2024 12:60:00 GMT", std::nullopt},
      {"Mon, 01 Jan 2024 12:00:61 GMT", std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(http_date::parse(c.text, at(k2024)), c.unix) << c.text;
}

TEST(HttpDateTest, RefusesWhatTheGrammarDoesNot) {
  // Small departures from the accepted forms must fail here even where the meaning is plain. The
  // message forms tested further down are looser: they take lower-case names, a numeric zone and a
  // date without a day name.
  for (const char* text : {
           "",
           "Sun, 06 Nov 1994 08:49:37 UTC",     // zone must be GMT
           "Sun, 06 Nov 1994 08:49:37 +0000",   // numeric zone
           "sun, 06 Nov 1994 08:49:37 GMT",     // names are case-sensitive
           "Sun, 06 nov 1994 08:49:37 GMT",     //
           "Sun, 6 Nov 1994 08:49:37 GMT",      // one-digit day
           "Sun,06 Nov 1994 08:49:37 GMT",      //
           "Sun, 06 Nov 94 08:49:37 GMT",       // two-digit year in IMF-fixdate
           "Sun, 06 Nov 1994 08:49 GMT",        //
           "Sun, 06 Nov 1994 08:49:37 GMT ",    // trailing space
           "06 Nov 1994 08:49:37 GMT",          // no day name
           "Sun, 06-Nov-94 08:49:37 GMT",       // short name in RFC 850
           "Sunday, 06-Nov-1994 08:49:37 GMT",  //
           "Sun Nov 6 08:49:37 1994",           // asctime pads with a space
           "Sun Nov  6 08:49:37 1994 GMT",      //
           "1994-11-06T08:49:37Z",              //
       }) {
    EXPECT_FALSE(http_date::parse(text, at(k2024)).has_value()) << text;
  }
}

// The century is chosen relative to `now`, not by a fixed pivot year. From November 2023, 1 Feb
// 2073 is a little over 49 years ahead and stands, while 1 Feb 2074 is over 50 years ahead and
// drops back a century to 1974.
TEST(HttpDateTest, TwoDigitYearsAreAtMostFiftyYearsAhead) {
  struct Case {
    const char* text;
    std::int64_t now;
    std::int64_t unix;
  };
  const Case cases[] = {
      // Seen in late 2023: "73" is 2073 (within 50 years), "74" is 1974.
      {"Wednesday, 01-Feb-73 00:00:00 GMT", k2024, 3253132800},
      {"Friday, 01-Feb-74 00:00:00 GMT", k2024, 128908800},
      {"Sunday, 06-Nov-94 08:49:37 GMT", k2024, k1994},
      {"Wednesday, 01-Jan-70 00:00:00 GMT", k2024, 3155760000},
      // Seen in 1995: "44" is 2044.
      {"Friday, 01-Jan-44 00:00:00 GMT", 800000000, 2335219200},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(http_date::parse(c.text, at(c.now)), c.unix) << c.text;
  }
}

TEST(RetryAfterTest, DelaySecondsAndDates) {
  struct Case {
    const char* value;
    std::optional<std::uint64_t> seconds;
  };
  // Blanks around the number and a plus sign are accepted; a minus sign, a fraction or a unit is
  // not. A huge number is a long wait, not an error: 2147483647 comes back unchanged, while
  // 2147483648 and a number too long for 64 bits both give kMaxDelaySeconds.
  const Case cases[] = {
      {"120", 120},
      {"0", 0},
      {" \t120 ", 120},
      {"+30", 30},
      {"007", 7},
      {"99999999999999999999999999", http_date::kMaxDelaySeconds},
      {"2147483647", 2147483647},
      {"2147483648", http_date::kMaxDelaySeconds},
      {"-5", std::nullopt},
      {"1.5", std::nullopt},
      {"12 s", std::nullopt},
      {"+", std::nullopt},
      {"", std::nullopt},
      {"soon", std::nullopt},
      // now is 2023-11-14T22:13:20Z
      {"Tue, 14 Nov 2023 22:15:20 GMT", 120},
      {"Tuesday, 14-Nov-23 22:15:20 GMT", 120},
      {"Tue Nov 14 22:15:20 2023", 120},
      {"Tue, 14 Nov 2023 22:13:20 GMT", 0},
      {"Sun, 06 Nov 1994 08:49:37 GMT", 0},  // past: no wait
  };
  for (const Case& c : cases) {
    EXPECT_EQ(http_date::retry_after_seconds(c.value, at(k2024)), c.seconds) << c.value;
  }
}

TEST(RetryAfterTest, DateWaitRoundsUpFromAFractionalNow) {
  const char* date = "Tue, 14 Nov 2023 22:15:20 GMT";  // k2024 + 120
  // The three waits are 119.999999999 s, one nanosecond, and a date already past. Rounding down
  // would turn the first two into 119 and 0 and let a retry go out before the date named.
  EXPECT_EQ(http_date::retry_after_seconds(date, at(k2024, 1)), 120u);
  EXPECT_EQ(http_date::retry_after_seconds(date, at(k2024 + 119, 999999999)), 1u);
  EXPECT_EQ(http_date::retry_after_seconds(date, at(k2024 + 120, 1)), 0u);
  // Far-future dates are clamped like large delays.
  EXPECT_EQ(http_date::retry_after_seconds("Fri, 31 Dec 9999 23:59:59 GMT", at(0)),
            http_date::kMaxDelaySeconds);
}

TEST(RetryAfterTest, SecondsOrAMessageDateCountedFromNow) {
  using std::chrono::system_clock;
  // 2015-10-21T07:27:58.500Z
  const system_clock::time_point now =
      system_clock::time_point(std::chrono::milliseconds(1445412478500));
  constexpr std::uint64_t kMax = http_date::kMaxDelaySeconds;
  struct Case {
    const char* value;
    std::optional<std::uint64_t> seconds;
  };
  // The zone is applied here: 08:28:00 +0100 and 03:28:00 EDT are both 07:28:00 GMT. Seconds may
  // be left out, so 07:29 is 61.5 s away and gives 62, but the zone may not. The RFC 850 and
  // asctime forms, accepted when no forms are named, are refused.
  const Case cases[] = {
      {"120", 120},
      {" \t+5 ", 5},
      {"0", 0},
      {"99999999999999999999999", kMax},
      {"", std::nullopt},
      {"-1", std::nullopt},
      {"1.5", std::nullopt},
      {"+", std::nullopt},
      {"Wed, 21 Oct 2015 07:28:00 GMT", 2},  // 1.5 s, rounded up
      {"wed, 21 oct 2015 07:28:00 gmt", 2},
      {"21 Oct 2015 07:28:00 GMT", 2},
      {"Wed, 21 Oct 2015 08:28:00 +0100", 2},
      {"Wed, 21 Oct 2015 03:28:00 EDT", 2},
      {"Wed, 21 Oct 2015 07:29 GMT", 62},
      {"Wed, 21 Oct 15 07:28:00 GMT", 2},
      {"Wed, 21 Oct 2015 07:27:58 GMT", 0},
      {"Tue, 20 Oct 2015 07:28:00 GMT", 0},
      {"Wed, 31 Feb 2015 07:28:00 GMT", std::nullopt},
      {"Wed, 21 Oct 2015 24:00:00 GMT", std::nullopt},
      {"Wed, 21 Oct 2015 07:28:00", std::nullopt},
      {"Wed, 21 Oct 2015 07:28:00 GMT trailing", std::nullopt},
      {"Wednesday, 21-Oct-15 07:28:00 GMT", std::nullopt},
      {"Wed Oct 21 07:28:00 2015", std::nullopt},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(http_date::retry_after_seconds(c.value, now, http_date::DateForms::Message),
              c.seconds)
        << c.value;
  }
}

TEST(RetryAfterTest, HeaderValuesMustBePrintable) {
  // A tab passes as printable; a newline and bytes outside ASCII do not.
  EXPECT_TRUE(http_date::printable_header_value("Wed, 21 Oct\t2015"));
  EXPECT_FALSE(http_date::printable_header_value("12\n"));
  EXPECT_FALSE(http_date::printable_header_value("\xC3\xA9"));
}

TEST(RetryAfterTest, HonouredWaitsAreHeldBetweenASecondAndADay) {
  struct Case {
    std::optional<std::string_view> header;
    http_date::DateForms forms;
    std::optional<std::uint64_t> wait;
  };
  // A wait that can be read is brought into the range 1 to 86400, so 0 gives 1 and 100000 gives
  // 86400. A missing header or one with a newline gives no wait at all, not the minimum. The last
  // four rows put two dates through both sets of forms; 23:15:20 +0100 is 22:15:20 GMT, which is
  // k2024 + 120.
  const Case cases[] = {
      {std::nullopt, http_date::DateForms::Http, std::nullopt},
      {"0", http_date::DateForms::Http, 1},
      {"120", http_date::DateForms::Message, 120},
      {"100000", http_date::DateForms::Http, 86400},
      {"12\n", http_date::DateForms::Http, std::nullopt},
      {"Tue Nov 14 22:15:20 2023", http_date::DateForms::Http, 120},
      {"Tue Nov 14 22:15:20 2023", http_date::DateForms::Message, std::nullopt},
      {"14 Nov 2023 23:15:20 +0100", http_date::DateForms::Message, 120},
      {"14 Nov 2023 23:15:20 +0100", http_date::DateForms::Http, std::nullopt},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(http_date::honoured_retry_after(c.header, at(k2024), c.forms), c.wait)
        << c.header.value_or("none");
  }
}

}  // namespace
