/*
 * Turns a header value into a wait in seconds. `retry_after_seconds` trims the text, tries it as a
 * decimal count and otherwise hands it to `parse_rfc2822`, which yields Unix seconds to compare
 * with `now`. That function moves a `Reader` from left to right, each call consuming what it
 * accepts, so the calls must keep the order of the date grammar. A step that fails ends the parse
 * with an empty optional, and no partly read date gets out. Letters and digits are tested as
 * ASCII, independent of the locale.
 */
#include "api/retry_after.h"

#include <array>
#include <limits>

#include "core/rfc3339.h"

namespace kovra_api::desktop_config {
namespace {

bool is_space(char c) {
  return c == ' ' || c == '\t' || c == '\r' || c == '\n';
}

std::string_view trim(std::string_view s) {
  while (!s.empty() && is_space(s.front())) s.remove_prefix(1);
  while (!s.empty() && is_space(s.back())) s.remove_suffix(1);
  return s;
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
class Reader {
 public:
  explicit Reader(std::string_view s) : s_(s) {}

  // `rest` and `at_end` look at the text as it stands, so callers skip white space first; the
  // other readers do so themselves.
  void skip_space() {
    while (!s_.empty() && is_space(s_.front())) s_.remove_prefix(1);
  }
  bool at_end() const { return s_.empty(); }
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
      // One digit too many fails the whole number instead of leaving the remainder for the next
      // call: "123" is not day 12 followed by a 3. The digits stay unconsumed on failure.
      if (n == max_digits) return std::nullopt;
      value = value * 10 + (s_[n] - '0');
      ++n;
    }
    if (n < min_digits) return std::nullopt;
    s_.remove_prefix(n);
    if (count != nullptr) *count = n;
    return value;
  }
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
  std::string_view s_;
};

constexpr std::array<std::string_view, 7> kDays = {"mon", "tue", "wed", "thu", "fri", "sat", "sun"};
constexpr std::array<std::string_view, 12> kMonths = {"jan", "feb", "mar", "apr", "may", "jun",
                                                      "jul", "aug", "sep", "oct", "nov", "dec"};

// Offset east of UTC in seconds.
std::optional<int> zone_offset(Reader& r) {
  r.skip_space();
  std::string_view rest = r.rest();
  if (!rest.empty() && (rest.front() == '+' || rest.front() == '-')) {
    const int sign = rest.front() == '-' ? -1 : 1;
    // A sign and four digits make five characters; the check also keeps the indexing below in
    // range.
    if (rest.size() < 5) return std::nullopt;
    for (std::size_t i = 1; i < 5; ++i) {
      if (!is_digit(rest[i])) return std::nullopt;
    }
    const int hours = (rest[1] - '0') * 10 + (rest[2] - '0');
    const int minutes = (rest[3] - '0') * 10 + (rest[4] - '0');
    if (minutes > 59) return std::nullopt;
    // The digits were only looked at so far and are consumed here. With a fifth digit, as in
    // "+01000", `number` consumes nothing, and the leftover text makes the caller's `at_end` check
    // fail.
    r.take(rest.front());
    r.number(4, 4, nullptr);
    return sign * (hours * 3600 + minutes * 60);
  }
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

std::optional<std::int64_t> parse_rfc2822(std::string_view text) {
  Reader r(text);
  {
    // The weekday is optional, so it is read on a copy; without one, `r` still stands at the day
    // number. Letters that are present must be a listed name followed by a comma.
    Reader probe = r;
    const std::string_view w = probe.word();
    if (!w.empty()) {
      bool day = false;
      for (std::string_view d : kDays) day = day || iequals(w, d);
      if (!day || !probe.take(',')) return std::nullopt;
      r = probe;
    }
  }
  const std::optional<int> day = r.number(1, 2, nullptr);
  if (!day) return std::nullopt;
  const std::string_view month_name = r.word();
  // Zero means no match, since the stored months start at 1; a missing word matches nothing
  // because the lengths differ.
  unsigned month = 0;
  for (std::size_t i = 0; i < kMonths.size(); ++i) {
    if (iequals(month_name, kMonths[i])) month = static_cast<unsigned>(i + 1);
  }
  if (month == 0) return std::nullopt;
  std::size_t year_digits = 0;
  const std::optional<int> year_raw = r.number(2, 4, &year_digits);
  if (!year_raw) return std::nullopt;
  std::int64_t year = *year_raw;
  // The number of digits written decides, not the value: "49" gives 2049, "50" gives 1950 and
  // "101" gives 2001, while "0099" stays 99.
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
  if (!offset || !r.at_end()) return std::nullopt;
  // The month is known to be 1 to 12 here, and the day must fit it before the conversion to days.
  // Second 60 admits a leap second, which counts as the first second of the next minute.
  if (*day < 1 || static_cast<unsigned>(*day) > kovra_core::rfc3339::days_in_month(year, month) ||
      *hour > 23 || *minute > 59 || second > 60) {
    return std::nullopt;
  }
  const std::int64_t days =
      kovra_core::rfc3339::days_from_civil(year, month, static_cast<unsigned>(*day));
  // Local time is UTC plus the offset, so the offset is subtracted: 12:00 -0500 becomes 17:00 UTC.
  return days * 86400 + *hour * 3600 + *minute * 60 + second - *offset;
}

}  // namespace

bool printable_header_value(std::string_view value) {
  for (char c : value) {
    // Byte 0xC3 compares as 195 whether or not plain char is signed.
    const auto b = static_cast<unsigned char>(c);
    if (b != '\t' && (b < 0x20 || b > 0x7E)) return false;
  }
  return true;
}

std::optional<std::uint64_t> retry_after_seconds(std::string_view value,
                                                 std::chrono::system_clock::time_point now) {
  value = trim(value);
  std::string_view digits = value;
  if (digits.starts_with('+')) digits.remove_prefix(1);
  // A lone "+" leaves no digits and must not count as zero seconds; it goes on to the date parser,
  // which refuses it.
  if (!digits.empty()) {
    bool all_digits = true;
    for (char c : digits) all_digits = all_digits && is_digit(c);
    if (all_digits) {
      std::uint64_t seconds = 0;
      for (char c : digits) {
        const auto d = static_cast<std::uint64_t>(c - '0');
        // Tests whether the next step would overflow before taking it: after 1844674407370955161 a
        // final 5 still fits exactly, and a 6 saturates.
        if (seconds > (std::numeric_limits<std::uint64_t>::max() - d) / 10) {
          return std::numeric_limits<std::uint64_t>::max();
        }
        seconds = seconds * 10 + d;
      }
      return seconds;
    }
  }
  const std::optional<std::int64_t> at = parse_rfc2822(value);
  if (!at) return std::nullopt;
  // With now = N + f (whole seconds N, 0 <= f < 1), the wait at - N - f
  // rounded up is at - N whenever it is positive, i.e. when at - N >= 1.
  const std::int64_t whole_now =
      std::chrono::floor<std::chrono::seconds>(now.time_since_epoch()).count();
  // Equal seconds also give 0, and a negative difference never reaches the unsigned cast.
  if (*at <= whole_now) return 0;
  return static_cast<std::uint64_t>(*at - whole_now);
}

}  // namespace kovra_api::desktop_config
