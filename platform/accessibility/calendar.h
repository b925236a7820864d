#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "platform/runtime/date.h"

// The current Gregorian calendar in the current time zone, with English month names and
// the date and time styles the screen reader speaks.
namespace platform::accessibility {

enum class CalendarUnit { Year, Month, Day, Hour, Minute };

class Calendar {
 public:
  // The time zone of the host; a fixed offset while one is set.
  static Calendar current();
  // Seconds east of UTC, or nullopt for the host's zone again. Returns the previous one.
  static std::optional<int32_t> setFixedTimeZoneOffset(std::optional<int32_t> secondsFromGMT);

  // The first instant of the unit that holds the date.
  platform::Date startOfUnit(CalendarUnit unit, platform::Date date) const;
  // Whole units from one date to the other (negative when the second is earlier).
  int64_t componentsBetween(CalendarUnit unit, platform::Date from, platform::Date to) const;

  std::string monthName(platform::Date date) const;   // "January"
  std::string longDate(platform::Date date) const;    // "January 31, 2027"
  std::string shortTime(platform::Date date) const;   // "23:05"

 private:
  struct Fields {
    int64_t year;
    int month, day, hour, minute, second;
  };
  int64_t offsetAt(platform::Date date) const;
  Fields fields(platform::Date date) const;
  platform::Date dateFromLocal(const Fields& f, platform::Date near) const;

  std::optional<int32_t> fixedOffset_;
};

}  // namespace platform::accessibility
