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
constexpr std::array<std::string_view, 12> kMonths = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                                      "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

// A cursor over the text; every step consumes exactly what the grammar says.
class Reader {
 public:
  explicit Reader(std::string_view s) : s_(s) {}

  bool literal(std::string_view lit) {
    if (s_.substr(pos_, lit.size()) != lit) return false;
    pos_ += lit.size();
    return true;
  }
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
    return digits(2, h) && literal(":") && digits(2, m) && literal(":") && digits(2, sec);
  }
  bool done() const { return pos_ == s_.size(); }
  std::size_t pos() const { return pos_; }
  void reset(std::size_t pos) { pos_ = pos; }

 private:
  std::string_view s_;
  std::size_t pos_ = 0;
};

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
  const std::int64_t now_year = 1970 + floor_div(now_s, kYear);
  std::int64_t year = now_year - (((now_year % 100) + 100) % 100) + yy;
  const auto when = [&](std::int64_t y) {
    return (rfc3339::days_from_civil(y, static_cast<unsigned>(month + 1), 1) + day - 1) * 86400 +
           h * 3600 + m * 60 + s;
  };
  while (when(year) > limit) year -= 100;
  while (when(year + 100) <= limit) year += 100;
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
    if (!r.digits(1, day)) return std::nullopt;
  } else if (!r.digits(2, day)) {
    return std::nullopt;
  }
  if (r.literal(" ") && r.time(h, m, s) && r.literal(" ") && r.digits(4, year) && r.done()) {
    return to_unix(year, month + 1, day, h, m, s);
  }
  return std::nullopt;
}

}  // namespace

std::optional<std::int64_t> parse(std::string_view text, Clock::time_point now) {
  if (auto t = imf_fixdate(text)) return t;
  if (auto t = asctime_date(text)) return t;
  const std::int64_t now_s = floor_div(
      std::chrono::duration_cast<std::chrono::nanoseconds>(now.time_since_epoch()).count(),
      1000000000);
  return rfc850_date(text, now_s);
}

std::optional<std::uint64_t> retry_after_seconds(std::string_view value, Clock::time_point now) {
  while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) value.remove_prefix(1);
  while (!value.empty() && (value.back() == ' ' || value.back() == '\t')) value.remove_suffix(1);
  std::string_view digits = value;
  if (digits.starts_with('+')) digits.remove_prefix(1);
  if (!digits.empty() && digits.find_first_not_of("0123456789") == std::string_view::npos) {
    std::uint64_t seconds = 0;
    for (char c : digits) {
      seconds = seconds * 10 + static_cast<std::uint64_t>(c - '0');
      if (seconds >= kMaxDelaySeconds) return kMaxDelaySeconds;
    }
    return seconds;
  }
  const auto date = parse(value, now);
  if (!date) return std::nullopt;
  // Whole seconds from now until the date, rounded up: with now inside
  // second S, a date D later than S is D - S seconds away at most.
  const std::int64_t now_s = floor_div(
      std::chrono::duration_cast<std::chrono::nanoseconds>(now.time_since_epoch()).count(),
      1000000000);
  if (*date <= now_s) return 0;
  // Dates stop at year 9999, so the difference cannot overflow.
  return std::min(static_cast<std::uint64_t>(*date - now_s), kMaxDelaySeconds);
}

}  // namespace kovra_core::http_date
