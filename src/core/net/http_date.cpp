/*
 * Turns date text into Unix seconds and Retry-After values into a wait in seconds. Two cursor
 * classes share the work: a strict one that matches the three HTTP date forms byte for byte, and a
 * lenient one for message dates that skips white space and ignores case. Parsers read the fields
 * first and check their ranges afterwards, since the length of a month depends on the year.
 * Unreadable text gives nullopt rather than an error, and the readers keep no state between calls.
 * The Retry-After path trims the value, tries plain digits, then a date, and the outermost
 * function clamps the result.
 */
#include "core/net/http_date.h"

#include <algorithm>
#include <array>
#include <string>

#include "core/rfc3339.h"

namespace kovra_core::http_date {
namespace {

constexpr std::array<std::string_view, 7> kDays = {"Mon", "Tue", "Wed", "Thu", "Fri", "Sat", "Sun"};
constexpr std::array<std::string_view, 7> kLongDays = {
    "Monday", "Tuesday", "Wednesday", "Thursday", "Friday", "Saturday", "Sunday"};
// The position in this table is the month number less one, so callers add 1 to the index they get
// back.
constexpr std::array<std::string_view, 12> kMonths = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                                      "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

// A cursor over the text; every step consumes exactly what the grammar says.
class Reader {
 public:
  explicit Reader(std::string_view s) : s_(s) {}

  // The cursor moves only on a match, so it never passes the end of the text and substr cannot
  // throw; a failed literal can be followed by another attempt at the same place.
  bool literal(std::string_view lit) {
    if (s_.substr(pos_, lit.size()) != lit) return false;
    pos_ += lit.size();
    return true;
  }
  // Takes exactly n digits. On failure the cursor stays put, but out may already hold a partial
  // value, so callers use it only after success.
  bool digits(std::size_t n, int& out) {
    if (pos_ + n > s_.size()) return false;
    out = 0;
    for (std::size_t i = 0; i < n; ++i) {
      const char c = s_[pos_ + i];
      if (c < '0' || c > '9') return false;
      out = out * 10 + (c - '0');
    }
    pos_ += n;
    return true;
  }
  // The first matching name wins, which is unambiguous because no name in a table is the start of
  // another. A short day name also matches the start of a long one; the literal that follows it
  // then fails.
  template <std::size_t N>
  bool one_of(const std::array<std::string_view, N>& names, int* index = nullptr) {
    for (std::size_t i = 0; i < N; ++i) {
      if (s_.substr(pos_, names[i].size()) == names[i]) {
        pos_ += names[i].size();
        if (index) *index = static_cast<int>(i);
        return true;
      }
    }
    return false;
  }
  // time-of-day = hour ":" minute ":" second
  bool time(int& h, int& m, int& sec) {
    // Checks the shape only; to_unix checks the ranges.
    return digits(2, h) && literal(":") && digits(2, m) && literal(":") && digits(2, sec);
  }
  bool done() const { return pos_ == s_.size(); }
  std::size_t pos() const { return pos_; }
  void reset(std::size_t pos) { pos_ = pos; }

 private:
  std::string_view s_;
  std::size_t pos_ = 0;
};

// Joins the checked fields into Unix seconds. The month is tested first, so days_in_month only
// sees 1 to 12. Second 60 simply adds up: 23:59:60 becomes midnight of the next day.
std::optional<std::int64_t> to_unix(std::int64_t year, int month, int day, int h, int m, int s) {
  if (month < 1 || month > 12 || day < 1 ||
      static_cast<unsigned>(day) > rfc3339::days_in_month(year, static_cast<unsigned>(month)) ||
      h > 23 || m > 59 || s > 60) {
    return std::nullopt;
  }
  return rfc3339::days_from_civil(year, static_cast<unsigned>(month), static_cast<unsigned>(day)) *
             86400 +
         h * 3600 + m * 60 + s;
}

// The && chain stops at the first mismatch, so the fields are read only once all of them are set.
// 06 Nov 1994 08:49:37 is day 9075 plus 31777 seconds, giving 784111777.
std::optional<std::int64_t> imf_fixdate(std::string_view text) {
  Reader r(text);
  int day, month, year, h, m, s;
  if (r.one_of(kDays) && r.literal(", ") && r.digits(2, day) && r.literal(" ") &&
      r.one_of(kMonths, &month) && r.literal(" ") && r.digits(4, year) && r.literal(" ") &&
      r.time(h, m, s) && r.literal(" GMT") && r.done()) {
    return to_unix(year, month + 1, day, h, m, s);
  }
  return std::nullopt;
}

// Division rounding down rather than toward zero, so times before 1970 land in the right second:
// -1 divided by 1000000000 gives -1, not 0.
std::int64_t floor_div(std::int64_t a, std::int64_t b) {
  return a / b - ((a % b != 0) && ((a < 0) != (b < 0)) ? 1 : 0);
}

std::optional<std::int64_t> rfc850_date(std::string_view text, std::int64_t now_s) {
  Reader r(text);
  int day, month, yy, h, m, s;
  if (!(r.one_of(kLongDays) && r.literal(", ") && r.digits(2, day) && r.literal("-") &&
        r.one_of(kMonths, &month) && r.literal("-") && r.digits(2, yy) && r.literal(" ") &&
        r.time(h, m, s) && r.literal(" GMT") && r.done())) {
    return std::nullopt;
  }
  // The latest year with these two digits that does not put the date more
  // than 50 years (of 365.2425 days) after now.
  constexpr std::int64_t kYear = 31556952;
  const std::int64_t limit = now_s + 50 * kYear;
  // An estimate from the mean year length, which can be one off around New Year. It only supplies
  // a starting century; the loops below settle the final one.
  const std::int64_t now_year = 1970 + floor_div(now_s, kYear);
  // Puts the two digits into the current century. In 2025, 94 starts as 2094, lies past the limit
  // and drops to 1994, while 30 stays 2030. The double remainder keeps the subtracted part within
  // 0 to 99 for negative years too.
  std::int64_t year = now_year - (((now_year % 100) + 100) % 100) + yy;
  // Counts from the first of the month because the day is still unchecked and 29 February may not
  // exist in a candidate year.
  const auto when = [&](std::int64_t y) {
    return (rfc3339::days_from_civil(y, static_cast<unsigned>(month + 1), 1) + day - 1) * 86400 +
           h * 3600 + m * 60 + s;
  };
  while (when(year) > limit) year -= 100;
  while (when(year + 100) <= limit) year += 100;
  // The day is validated only now, against the century chosen.
  return to_unix(year, month + 1, day, h, m, s);
}

std::optional<std::int64_t> asctime_date(std::string_view text) {
  Reader r(text);
  int month, day, h, m, s, year;
  if (!r.one_of(kDays) || !r.literal(" ") || !r.one_of(kMonths, &month) || !r.literal(" ")) {
    return std::nullopt;
  }
  // ( 2DIGIT / ( SP DIGIT ) )
  if (r.literal(" ")) {
    // A second space has been taken as padding, so exactly one digit may follow: "Nov  6" passes,
    // "Nov  16" does not.
    if (!r.digits(1, day)) return std::nullopt;
  } else if (!r.digits(2, day)) {
    return std::nullopt;
  }
  if (r.literal(" ") && r.time(h, m, s) && r.literal(" ") && r.digits(4, year) && r.done()) {
    return to_unix(year, month + 1, day, h, m, s);
  }
  return std::nullopt;
}

// ---- Message date-times ----

bool is_space(char c) {
  return c == ' ' || c == '\t' || c == '\r' || c == '\n';
}

bool is_digit(char c) {
  return c >= '0' && c <= '9';
}

char lower(char c) {
  return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
}

bool iequals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

// A cursor over the date text of RFC 2822 section 3.3 (with the obsolete
// forms of section 4.3 that still occur: two- and three-digit years, zone
// names, seconds left out). Comments are not taken.
class MessageReader {
 public:
  explicit MessageReader(std::string_view s) : s_(s) {}

  void skip_space() {
    while (!s_.empty() && is_space(s_.front())) s_.remove_prefix(1);
  }
  bool at_end() const { return s_.empty(); }
  // Leading white space is dropped even when the character does not match.
  bool take(char c) {
    skip_space();
    if (s_.empty() || s_.front() != c) return false;
    s_.remove_prefix(1);
    return true;
  }
  // 1..max_digits digits.
  std::optional<int> number(std::size_t min_digits, std::size_t max_digits, std::size_t* count) {
    skip_space();
    std::size_t n = 0;
    int value = 0;
    while (n < s_.size() && is_digit(s_[n])) {
      // A digit too many refuses the whole number instead of splitting it: "20155" is not read as
      // 2015 and a leftover 5. The limit also keeps value small enough for int.
      if (n == max_digits) return std::nullopt;
      value = value * 10 + (s_[n] - '0');
      ++n;
    }
    if (n < min_digits) return std::nullopt;
    s_.remove_prefix(n);
    if (count != nullptr) *count = n;
    return value;
  }
  // Returns an empty view when no letter comes next.
  std::string_view word() {
    skip_space();
    std::size_t n = 0;
    while (n < s_.size() && ((s_[n] >= 'a' && s_[n] <= 'z') || (s_[n] >= 'A' && s_[n] <= 'Z'))) {
      ++n;
    }
    std::string_view w = s_.substr(0, n);
    s_.remove_prefix(n);
    return w;
  }
  std::string_view rest() const { return s_; }

 private:
  // The unread remainder. It is the reader's entire state, so copying a reader makes a point to
  // return to.
  std::string_view s_;
};

constexpr std::array<std::string_view, 7> kLowerDays = {"mon", "tue", "wed", "thu",
                                                        "fri", "sat", "sun"};
constexpr std::array<std::string_view, 12> kLowerMonths = {
    "jan", "feb", "mar", "apr", "may", "jun", "jul", "aug", "sep", "oct", "nov", "dec"};

// Offset east of UTC in seconds.
std::optional<int> zone_offset(MessageReader& r) {
  r.skip_space();
  std::string_view rest = r.rest();
  if (!rest.empty() && (rest.front() == '+' || rest.front() == '-')) {
    const int sign = rest.front() == '-' ? -1 : 1;
    // A sign and four digits are the least a numeric zone needs.
    if (rest.size() < 5) return std::nullopt;
    for (std::size_t i = 1; i < 5; ++i) {
      if (!is_digit(rest[i])) return std::nullopt;
    }
    const int hours = (rest[1] - '0') * 10 + (rest[2] - '0');
    const int minutes = (rest[3] - '0') * 10 + (rest[4] - '0');
    if (minutes > 59) return std::nullopt;
    r.take(rest.front());
    // The value was already computed above; this just moves past the digits. With a fifth digit
    // nothing is consumed, and message_date then refuses the leftover text.
    r.number(4, 4, nullptr);
    return sign * (hours * 3600 + minutes * 60);
  }
  // Without any zone this is empty, matches nothing below and makes the date unreadable.
  const std::string_view name = r.word();
  struct Named {
    std::string_view name;
    int hours;
  };
  static constexpr std::array<Named, 10> kNamed = {{{"ut", 0},
                                                    {"gmt", 0},
                                                    {"est", -5},
                                                    {"edt", -4},
                                                    {"cst", -6},
                                                    {"cdt", -5},
                                                    {"mst", -7},
                                                    {"mdt", -6},
                                                    {"pst", -8},
                                                    {"pdt", -7}}};
  for (const Named& z : kNamed) {
    if (iequals(name, z.name)) return z.hours * 3600;
  }
  // Military zones were defined with the wrong sign; the standard says to
  // read them as an unknown offset, i.e. UTC. "J" is not a zone.
  if (name.size() == 1 && lower(name[0]) != 'j') return 0;
  return std::nullopt;
}

std::optional<std::int64_t> message_date(std::string_view text) {
  MessageReader r(text);
  {
    // Looks ahead on a copy, so r advances only when a day name and its comma are both there. Any
    // other leading word refuses the date.
    MessageReader probe = r;
    const std::string_view w = probe.word();
    if (!w.empty()) {
      bool day = false;
      for (std::string_view d : kLowerDays) day = day || iequals(w, d);
      if (!day || !probe.take(',')) return std::nullopt;
      r = probe;
    }
  }
  const std::optional<int> day = r.number(1, 2, nullptr);
  if (!day) return std::nullopt;
  const std::string_view month_name = r.word();
  unsigned month = 0;
  for (std::size_t i = 0; i < kLowerMonths.size(); ++i) {
    if (iequals(month_name, kLowerMonths[i])) month = static_cast<unsigned>(i + 1);
  }
  if (month == 0) return std::nullopt;
  // The digit count is kept because the value alone cannot tell "15" from "0015".
  std::size_t year_digits = 0;
  const std::optional<int> year_raw = r.number(2, 4, &year_digits);
  if (!year_raw) return std::nullopt;
  std::int64_t year = *year_raw;
  // 49 becomes 2049 and 50 becomes 1950; a three-digit 115 becomes 2015 on the next line.
  if (year_digits == 2) year += year < 50 ? 2000 : 1900;
  if (year_digits == 3) year += 1900;

  const std::optional<int> hour = r.number(2, 2, nullptr);
  if (!hour || !r.take(':')) return std::nullopt;
  const std::optional<int> minute = r.number(2, 2, nullptr);
  if (!minute) return std::nullopt;
  int second = 0;
  if (r.take(':')) {
    const std::optional<int> s = r.number(2, 2, nullptr);
    if (!s) return std::nullopt;
    second = *s;
  }
  const std::optional<int> offset = zone_offset(r);
  r.skip_space();
  // Anything left after the zone, such as a comment in parentheses, refuses the date.
  if (!offset || !r.at_end()) return std::nullopt;
  if (*day < 1 || static_cast<unsigned>(*day) > rfc3339::days_in_month(year, month) || *hour > 23 ||
      *minute > 59 || second > 60) {
    return std::nullopt;
  }
  const std::int64_t days = rfc3339::days_from_civil(year, month, static_cast<unsigned>(*day));
  // The fields are local time, so an eastern offset is subtracted: 08:28 +0100 is 30480 - 3600 =
  // 26880 seconds into the day, or 07:28 UTC.
  return days * 86400 + *hour * 3600 + *minute * 60 + second - *offset;
}

}  // namespace

std::optional<std::int64_t> parse_message_date(std::string_view text) {
  return message_date(text);
}

std::optional<std::int64_t> parse(std::string_view text, Clock::time_point now) {
  // The three forms exclude one another, so the order does not affect the result. The two-digit
  // year form comes last, as it alone needs the current time.
  if (auto t = imf_fixdate(text)) return t;
  if (auto t = asctime_date(text)) return t;
  const std::int64_t now_s = floor_div(
      std::chrono::duration_cast<std::chrono::nanoseconds>(now.time_since_epoch()).count(),
      1000000000);
  return rfc850_date(text, now_s);
}

std::optional<std::uint64_t> retry_after_seconds(std::string_view value, Clock::time_point now,
                                                 DateForms forms) {
  while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) value.remove_prefix(1);
  while (!value.empty() && (value.back() == ' ' || value.back() == '\t')) value.remove_suffix(1);
  // The plus sign is removed from a copy, so a date is still tried on the full value. A lone "+"
  // leaves no digits and ends as nullopt.
  std::string_view digits = value;
  if (digits.starts_with('+')) digits.remove_prefix(1);
  if (!digits.empty() && digits.find_first_not_of("0123456789") == std::string_view::npos) {
    std::uint64_t seconds = 0;
    for (char c : digits) {
      seconds = seconds * 10 + static_cast<std::uint64_t>(c - '0');
      // Checked after each digit: seconds is below 2^31 before every multiplication, so a digit
      // string of any length cannot overflow.
      if (seconds >= kMaxDelaySeconds) return kMaxDelaySeconds;
    }
    return seconds;
  }
  const auto date = forms == DateForms::Http ? parse(value, now) : message_date(value);
  if (!date) return std::nullopt;
  // Whole seconds from now until the date, rounded up: with now inside
  // second S, a date D later than S is D - S seconds away at most.
  const std::int64_t now_s = floor_div(
      std::chrono::duration_cast<std::chrono::nanoseconds>(now.time_since_epoch()).count(),
      1000000000);
  // Must precede the subtraction below, whose negative result would turn into a huge unsigned
  // number. With now at S + 0.4 and a date at S + 3, the 2.6 seconds left are reported as 3.
  if (*date <= now_s) return 0;
  // Dates stop at year 9999, so the difference cannot overflow.
  return std::min(static_cast<std::uint64_t>(*date - now_s), kMaxDelaySeconds);
}

// An empty value passes here; retry_after_seconds then finds it unreadable.
bool printable_header_value(std::string_view value) {
  for (char c : value) {
    const auto b = static_cast<unsigned char>(c);
    if (b != '\t' && (b < 0x20 || b > 0x7E)) return false;
  }
  return true;
}

std::optional<std::uint64_t> honoured_retry_after(std::optional<std::string_view> header,
                                                  Clock::time_point now, DateForms forms) {
  if (!header || !printable_header_value(*header)) return std::nullopt;
  const std::optional<std::uint64_t> seconds = retry_after_seconds(*header, now, forms);
  if (!seconds) return std::nullopt;
  // A readable value always yields at least 1, so a past date gives 1 and 100000 gives 86400,
  // while nullopt remains the sign that there was no usable header.
  return honoured_wait(*seconds);
}

}  // namespace kovra_core::http_date
