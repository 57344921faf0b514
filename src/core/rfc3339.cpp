#include "core/rfc3339.h"

#include <cstdio>
#include <ctime>

namespace kovra_core::rfc3339 {
namespace {

// Days since 1970-01-01 to a proleptic Gregorian civil date.
void civil_from_days(std::int64_t z, std::int64_t& y, unsigned& m, unsigned& d) {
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

std::int64_t floor_div(std::int64_t a, std::int64_t b) {
  std::int64_t q = a / b;
  if ((a % b != 0) && ((a < 0) != (b < 0))) --q;
  return q;
}

}  // namespace

std::string format(std::int64_t unix_seconds, std::uint32_t nanos, int offset_seconds) {
  const std::int64_t local = unix_seconds + offset_seconds;
  const std::int64_t days = floor_div(local, 86400);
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
    if (nanos % 1000000 == 0) {
      n = std::snprintf(buf, sizeof buf, ".%03u", nanos / 1000000);
    } else if (nanos % 1000 == 0) {
      n = std::snprintf(buf, sizeof buf, ".%06u", nanos / 1000);
    } else {
      n = std::snprintf(buf, sizeof buf, ".%09u", nanos);
    }
    out.append(buf, static_cast<std::size_t>(n));
  }
  const char sign = offset_seconds < 0 ? '-' : '+';
  const int off_min = (offset_seconds < 0 ? -offset_seconds : offset_seconds) / 60;
  n = std::snprintf(buf, sizeof buf, "%c%02d:%02d", sign, off_min / 60, off_min % 60);
  out.append(buf, static_cast<std::size_t>(n));
  return out;
}

namespace {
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
  return format(secs, nanos, static_cast<int>(tm.tm_gmtoff));
}

TimePoint now() { return std::chrono::time_point_cast<std::chrono::nanoseconds>(Clock::now()); }

}  // namespace kovra_core::rfc3339
