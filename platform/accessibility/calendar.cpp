/*
 * Turns dates into local calendar fields and back, and builds unit starts, whole-unit differences
 * and spoken texts on top. A Calendar copies the process-wide fixed offset when current() makes
 * it; without one, the host's zone is asked for the offset at each date. fields() adds that offset
 * and splits the seconds into day and time, and dateFromLocal() goes the other way.
 */
#include "platform/accessibility/calendar.h"

#include <cmath>
#include <ctime>
#include <mutex>

namespace platform::accessibility {
namespace {

// Never destroyed, so it can still be locked while other statics are being torn down.
std::mutex& zoneMutex() {
  static std::mutex* m = new std::mutex;
  return *m;
}
std::optional<int32_t>& zoneSetting() {
  static std::optional<int32_t> offset;
  return offset;
}

constexpr const char* kMonths[] = {"January", "February", "March",     "April",   "May",      "June",
                                   "July",    "August",   "September", "October", "November", "December"};

// Days since 1970-01-01 of a civil date, and back (proleptic Gregorian).
int64_t daysFromCivil(int64_t y, int m, int d) {
  // Years are counted from March, which puts the leap day at the end; January and February belong
  // to the year before.
  y -= m <= 2;
  const int64_t era = (y >= 0 ? y : y - 399) / 400;
  const int64_t yoe = y - era * 400;
  const int64_t doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  // For 1970-01-01 the year becomes 1969, era 4, yoe 369, doy 306 and doe 135080; 4 * 146097 +
  // 135080 - 719468 is 0.
  return era * 146097 + doe - 719468;
}

void civilFromDays(int64_t z, int64_t& y, int& m, int& d) {
  z += 719468;
  const int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const int64_t doe = z - era * 146097;
  // Takes the leap days back out of the day count, so that the division by 365 gives the right
  // year within the era.
  const int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const int64_t mp = (5 * doy + 2) / 153;
  d = static_cast<int>(doy - (153 * mp + 2) / 5 + 1);
  m = static_cast<int>(mp < 10 ? mp + 3 : mp - 9);
  y = yoe + era * 400 + (m <= 2);
}

// C++ division rounds towards zero; this rounds down. One second before 1970, floorDiv(-1, 86400)
// is -1, leaving second 86399 of the previous day.
int64_t floorDiv(int64_t a, int64_t b) { return a / b - ((a % b != 0) && ((a < 0) != (b < 0))); }

// Dates far outside any calendar's use are clamped, so the arithmetic stays defined.
int64_t unixSeconds(platform::Date date) {
  double s = std::floor(date.timeIntervalSince1970());
  // Only NaN differs from itself; it becomes the epoch, because converting it to an integer is
  // undefined.
  if (!(s == s)) return 0;
  constexpr double kLimit = 1e15;
  if (s > kLimit) s = kLimit;
  if (s < -kLimit) s = -kLimit;
  return static_cast<int64_t>(s);
}

std::string twoDigits(int n) { return (n < 10 ? "0" : "") + std::to_string(n); }

}  // namespace

Calendar Calendar::current() {
  Calendar c;
  std::lock_guard lock(zoneMutex());
  // A copy: later calls of setFixedTimeZoneOffset do not affect calendars already made.
  c.fixedOffset_ = zoneSetting();
  return c;
}

std::optional<int32_t> Calendar::setFixedTimeZoneOffset(std::optional<int32_t> secondsFromGMT) {
  std::lock_guard lock(zoneMutex());
  auto previous = zoneSetting();
  zoneSetting() = secondsFromGMT;
  return previous;
}

int64_t Calendar::offsetAt(platform::Date date) const {
  if (fixedOffset_) return *fixedOffset_;
  std::time_t t = static_cast<std::time_t>(unixSeconds(date));
  std::tm tm{};
  if (!localtime_r(&t, &tm)) return 0;
  return tm.tm_gmtoff;
}

Calendar::Fields Calendar::fields(platform::Date date) const {
  int64_t local = unixSeconds(date) + offsetAt(date);
  int64_t days = floorDiv(local, 86400);
  int64_t secs = local - days * 86400;
  Fields f{};
  civilFromDays(days, f.year, f.month, f.day);
  f.hour = static_cast<int>(secs / 3600);
  f.minute = static_cast<int>((secs % 3600) / 60);
  f.second = static_cast<int>(secs % 60);
  return f;
}

platform::Date Calendar::dateFromLocal(const Fields& f, platform::Date near) const {
  int64_t local = daysFromCivil(f.year, f.month, f.day) * 86400 + f.hour * 3600 + f.minute * 60 + f.second;
  // A first guess with the offset near a known date; it only serves to find the offset used below.
  int64_t utc = local - offsetAt(near);
  // The zone's offset at the result may differ from the one near it (a change of
  // daylight saving time in between).
  utc = local - offsetAt(platform::Date::fromUnixTime(static_cast<double>(utc)));
  return platform::Date::fromUnixTime(static_cast<double>(utc));
}

platform::Date Calendar::startOfUnit(CalendarUnit unit, platform::Date date) const {
  Fields f = fields(date);
  // Each case falls through to the smaller units, so Month resets day, hour, minute and second.
  switch (unit) {
    case CalendarUnit::Year: f.month = 1; [[fallthrough]];
    case CalendarUnit::Month: f.day = 1; [[fallthrough]];
    case CalendarUnit::Day: f.hour = 0; [[fallthrough]];
    case CalendarUnit::Hour: f.minute = 0; [[fallthrough]];
    case CalendarUnit::Minute: f.second = 0;
  }
  return dateFromLocal(f, date);
}

int64_t Calendar::componentsBetween(CalendarUnit unit, platform::Date from, platform::Date to) const {
  Fields a = fields(from), b = fields(to);
  auto localSeconds = [](const Fields& f) {
    return daysFromCivil(f.year, f.month, f.day) * 86400 + f.hour * 3600 + f.minute * 60 + f.second;
  };
  switch (unit) {
    case CalendarUnit::Year:
    case CalendarUnit::Month: {
      int64_t months = (b.year - a.year) * 12 + (b.month - a.month);
      // A month is whole only once the day and time of the start are reached again.
      auto rest = [&](const Fields& f) {
        return static_cast<int64_t>(f.day) * 86400 + f.hour * 3600 + f.minute * 60 + f.second;
      };
      // From January 31 to February 28 the month difference is 1, but day 28 is before 31, so the
      // result is 0.
      if (months > 0 && rest(b) < rest(a)) --months;
      if (months < 0 && rest(b) > rest(a)) ++months;
      // Whole months first, then truncated: 23 months are 1 year.
      return unit == CalendarUnit::Year ? months / 12 : months;
    }
    // Counts spans of 24 hours on the local clock, not midnights passed: 23:00 to 01:00 gives 0,
    // while noon to noon gives 1 even across a clock change.
    case CalendarUnit::Day: {
      int64_t d = localSeconds(b) - localSeconds(a);
      return d / 86400;
    }
    case CalendarUnit::Hour: return (localSeconds(b) - localSeconds(a)) / 3600;
    case CalendarUnit::Minute: return (localSeconds(b) - localSeconds(a)) / 60;
  }
  return 0;
}

std::string Calendar::monthName(platform::Date date) const { return kMonths[fields(date).month - 1]; }

std::string Calendar::longDate(platform::Date date) const {
  Fields f = fields(date);
  return std::string(kMonths[f.month - 1]) + " " + std::to_string(f.day) + ", " + std::to_string(f.year);
}

std::string Calendar::shortTime(platform::Date date) const {
  Fields f = fields(date);
  return twoDigits(f.hour) + ":" + twoDigits(f.minute);
}

}  // namespace platform::accessibility
