#include "platform/runtime/date.h"

#include <cmath>
#include <cstdio>

#include "platform/time/clock.h"

namespace platform {

namespace {

// Days since 1970-01-01 to a proleptic Gregorian civil date.
void civilFromDays(int64_t z, int64_t& year, unsigned& month, unsigned& day) {
  z += 719468;
  const int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const unsigned doe = static_cast<unsigned>(z - era * 146097);
  const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const unsigned mp = (5 * doy + 2) / 153;
  day = doy - (153 * mp + 2) / 5 + 1;
  month = mp < 10 ? mp + 3 : mp - 9;
  year = static_cast<int64_t>(yoe) + era * 400 + (month <= 2 ? 1 : 0);
}

}  // namespace

Date Date::now() { return Date(Clock::wallNow()); }

Date Date::fromUnixTime(double secondsSince1970) {
  return Date(secondsSince1970 - kReferenceDateUnixOffset);
}

std::string Date::description() const {
  // Keep the arithmetic defined for any stored value: NaN shows as the reference date,
  // and the range is clamped to some hundred million years either side.
  constexpr double kLimit = 3e15;
  double unix = timeIntervalSince1970();
  if (std::isnan(unix)) unix = kReferenceDateUnixOffset;
  if (unix > kLimit) unix = kLimit;
  if (unix < -kLimit) unix = -kLimit;
  int64_t total = static_cast<int64_t>(std::floor(unix));
  int64_t days = total >= 0 ? total / 86400 : -((-total + 86399) / 86400);
  int64_t secs = total - days * 86400;
  int64_t year;
  unsigned month, day;
  civilFromDays(days, year, month, day);
  char buf[64];
  std::snprintf(buf, sizeof buf, "%04lld-%02u-%02u %02d:%02d:%02d +0000",
                static_cast<long long>(year), month, day, static_cast<int>(secs / 3600),
                static_cast<int>(secs / 60 % 60), static_cast<int>(secs % 60));
  return buf;
}

}  // namespace platform
