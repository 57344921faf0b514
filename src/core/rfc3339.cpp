/*
 * Turns instants into RFC 3339 text and back, with its own calendar arithmetic. The writers all
 * end in format, which shifts the instant by the offset, splits it into a day and a second of that
 * day, and prints the parts. The reader walks the text once with one shared position, checks the
 * ranges, then gets the instant through days_from_civil. Both directions divide rounding down, so
 * that instants before 1970 come out right.
 */
#include "core/rfc3339.h"

#include <cstdio>
#include <ctime>

namespace kovra_core::rfc3339 {
namespace {

// Days since 1970-01-01 to a proleptic Gregorian civil date.
void civil_from_days(std::int64_t z, std::int64_t& y, unsigned& m, unsigned& d) {
  // Counts from 0000-03-01 instead of 1970-01-01. With years starting in March the leap day is the
  // last day of its year, so it moves no month start. Day 0 becomes 719468: era 4, day 135080 of
  // the era, year 369 of it, day 306 of that year, hence 1 January, and the year goes from 1969 to
  // 1970.
  z += 719468;
  const std::int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const auto doe = static_cast<unsigned>(z - era * 146097);
  const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  y = static_cast<std::int64_t>(yoe) + era * 400;
  const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const unsigned mp = (5 * doy + 2) / 153;
  d = doy - (153 * mp + 2) / 5 + 1;
  m = mp < 10 ? mp + 3 : mp - 9;
  y += m <= 2;
}

// Plain division rounds towards zero, which would put the last second of 1969 on day 0; here -1 /
// 86400 gives -1.
std::int64_t floor_div(std::int64_t a, std::int64_t b) {
  std::int64_t q = a / b;
  if ((a % b != 0) && ((a < 0) != (b < 0))) --q;
  return q;
}

}  // namespace

std::string format(std::int64_t unix_seconds, std::uint32_t nanos, int offset_seconds) {
  const std::int64_t local = unix_seconds + offset_seconds;
  const std::int64_t days = floor_div(local, 86400);
  // Stays within 0..86399 for negative times too: second -1 is day -1, second 86399, printed as
  // 1969-12-31T23:59:59.
  const std::int64_t secs = local - days * 86400;
  std::int64_t y;
  unsigned m, d;
  civil_from_days(days, y, m, d);
  char buf[80];
  int n = std::snprintf(buf, sizeof buf, "%04lld-%02u-%02uT%02d:%02d:%02d",
                        static_cast<long long>(y), m, d, static_cast<int>(secs / 3600),
                        static_cast<int>(secs / 60 % 60), static_cast<int>(secs % 60));
  std::string out(buf, static_cast<std::size_t>(n));
  if (nanos != 0) {
    // Picks the shortest of the three widths that loses nothing: 500000000 gives ".500", 1500000
    // gives ".001500" and 1500 gives ".000001500".
    if (nanos % 1000000 == 0) {
      n = std::snprintf(buf, sizeof buf, ".%03u", nanos / 1000000);
    } else if (nanos % 1000 == 0) {
      n = std::snprintf(buf, sizeof buf, ".%06u", nanos / 1000);
    } else {
      n = std::snprintf(buf, sizeof buf, ".%09u", nanos);
    }
    out.append(buf, static_cast<std::size_t>(n));
  }
  // The sign is kept apart from the digits because a half-hour offset west has zero hours, which
  // could not carry it: -1800 gives "-00:30".
  const char sign = offset_seconds < 0 ? '-' : '+';
  const int off_min = (offset_seconds < 0 ? -offset_seconds : offset_seconds) / 60;
  n = std::snprintf(buf, sizeof buf, "%c%02d:%02d", sign, off_min / 60, off_min % 60);
  out.append(buf, static_cast<std::size_t>(n));
  return out;
}

namespace {
// One nanosecond before 1970 becomes second -1 with nanos 999999999, since the fraction always
// counts forwards.
void split(TimePoint t, std::int64_t& secs, std::uint32_t& nanos) {
  const std::int64_t ns = t.time_since_epoch().count();
  secs = floor_div(ns, 1000000000);
  nanos = static_cast<std::uint32_t>(ns - secs * 1000000000);
}
}  // namespace

std::string format_utc(TimePoint t) {
  std::int64_t secs;
  std::uint32_t nanos;
  split(t, secs, nanos);
  return format(secs, nanos, 0);
}

std::string format_local(TimePoint t) {
  std::int64_t secs;
  std::uint32_t nanos;
  split(t, secs, nanos);
  const std::time_t tt = static_cast<std::time_t>(secs);
  std::tm tm{};
  localtime_r(&tt, &tm);
  // tm_gmtoff is the offset in force at that very second, daylight saving time included.
  return format(secs, nanos, static_cast<int>(tm.tm_gmtoff));
}

std::optional<std::string> format_utc_z(std::int64_t unix_seconds, std::uint32_t nanos) {
  // 0000-01-01T00:00:00Z and 9999-12-31T23:59:59Z.
  constexpr std::int64_t kFirst = -62167219200;
  constexpr std::int64_t kLast = 253402300799;
  // Within these bounds the year prints as exactly four digits, and nanos fit in nine.
  if (unix_seconds < kFirst || unix_seconds > kLast || nanos > 999999999) return std::nullopt;
  std::string out = format(unix_seconds, nanos, 0);
  out.resize(out.size() - 6);  // "+00:00"
  out += 'Z';
  return out;
}

TimePoint now() {
  return std::chrono::time_point_cast<std::chrono::nanoseconds>(Clock::now());
}

namespace {

// Reads exactly `n` digits at `pos`.
bool digits(std::string_view s, std::size_t& pos, std::size_t n, int& out) {
  if (pos + n > s.size()) return false;
  out = 0;
  for (std::size_t i = 0; i < n; ++i) {
    const char c = s[pos + i];
    if (c < '0' || c > '9') return false;
    out = out * 10 + (c - '0');
  }
  pos += n;
  return true;
}

bool expect(std::string_view s, std::size_t& pos, char c) {
  if (pos >= s.size() || s[pos] != c) return false;
  ++pos;
  return true;
}

}  // namespace

// Proleptic Gregorian civil date to days since 1970-01-01.
std::int64_t days_from_civil(std::int64_t y, unsigned m, unsigned d) {
  // January and February count as months 10 and 11 of the year before, the same March-based year
  // as in civil_from_days. 2000-02-29 thus falls in 1999 as day 365, the last day of its era, and
  // gives 11016.
  y -= m <= 2;
  const std::int64_t era = (y >= 0 ? y : y - 399) / 400;
  const auto yoe = static_cast<unsigned>(y - era * 400);
  const unsigned doy = (153 * (m > 2 ? m - 3 : m + 9) + 2) / 5 + d - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + static_cast<std::int64_t>(doe) - 719468;
}

// m must be 1 to 12, as it indexes the table. 1900 has 28 days in February, 2000 has 29.
unsigned days_in_month(std::int64_t y, unsigned m) {
  static constexpr unsigned kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  const bool leap = (y % 4 == 0 && y % 100 != 0) || y % 400 == 0;
  return m == 2 && leap ? 29 : kDays[m - 1];
}

std::optional<DateTime> parse(std::string_view s) {
  std::size_t pos = 0;
  int year, month, day, hour, minute, second;
  if (!digits(s, pos, 4, year) || !expect(s, pos, '-') || !digits(s, pos, 2, month) ||
      !expect(s, pos, '-') || !digits(s, pos, 2, day)) {
    return std::nullopt;
  }
  if (pos >= s.size() || (s[pos] != 'T' && s[pos] != 't')) return std::nullopt;
  ++pos;
  if (!digits(s, pos, 2, hour) || !expect(s, pos, ':') || !digits(s, pos, 2, minute) ||
      !expect(s, pos, ':') || !digits(s, pos, 2, second)) {
    return std::nullopt;
  }
  // The month is checked first, so that days_in_month never sees one outside its table.
  if (month < 1 || month > 12 || day < 1 ||
      static_cast<unsigned>(day) > days_in_month(year, static_cast<unsigned>(month)) || hour > 23 ||
      minute > 59 || second > 60) {
    return std::nullopt;
  }
  std::uint32_t nanos = 0;
  if (pos < s.size() && s[pos] == '.') {
    ++pos;
    const std::size_t start = pos;
    // The first digit is worth 100000000 ns, so ".52" gives 520000000. After nine digits the scale
    // is 0 and further ones add nothing.
    std::uint32_t scale = 100000000;
    while (pos < s.size() && s[pos] >= '0' && s[pos] <= '9') {
      nanos += static_cast<std::uint32_t>(s[pos] - '0') * scale;
      scale /= 10;
      ++pos;
    }
    if (pos == start) return std::nullopt;
  }
  int offset = 0;
  if (pos < s.size() && (s[pos] == 'Z' || s[pos] == 'z')) {
    ++pos;
  } else if (pos < s.size() && (s[pos] == '+' || s[pos] == '-')) {
    const bool negative = s[pos] == '-';
    ++pos;
    int oh, om;
    if (!digits(s, pos, 2, oh) || !expect(s, pos, ':') || !digits(s, pos, 2, om) || oh > 23 ||
        om > 59) {
      return std::nullopt;
    }
    offset = (oh * 3600 + om * 60) * (negative ? -1 : 1);
  } else {
    return std::nullopt;
  }
  if (pos != s.size()) return std::nullopt;

  const std::int64_t local =
      days_from_civil(year, static_cast<unsigned>(month), static_cast<unsigned>(day)) * 86400 +
      hour * 3600 + minute * 60 + second;
  // An offset east of UTC is ahead of it, so it is subtracted. For "1990-12-31T15:59:60-08:00"
  // this lands exactly on 1991-01-01T00:00:00 UTC, a whole number of days, and the check below
  // lets second 60 through.
  const std::int64_t utc = local - offset;
  // Second 60 only at 23:59:60 UTC; it then counts as the next day's start.
  if (second == 60 && utc != floor_div(utc, 86400) * 86400) return std::nullopt;
  return DateTime{utc, nanos, offset};
}

}  // namespace kovra_core::rfc3339
