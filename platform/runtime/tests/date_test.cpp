/*
 * Pins how dates count seconds from 2001-01-01 UTC, print, compare and convert to and from Unix
 * time, and how the current date follows the test environment's clock. The last test covers the
 * hex and string helpers for byte data.
 */
#include "platform/runtime/date.h"

#include <gtest/gtest.h>

#include <cmath>

#include "platform/runtime/data.h"
#include "platform/testing/task_environment.h"
#include "platform/time/clock.h"

namespace platform {
namespace {

TEST(DateTest, Description) {
  struct Case {
    Date date;
    const char* text;
  };
  // Fractions round toward the past: -0.5 falls in the second before the reference date and prints
  // 23:59:59, while 59.999 stays at 59. NaN prints as the reference date itself.
  const Case cases[] = {
      {Date(0), "2001-01-01 00:00:00 +0000"},
      {Date::fromUnixTime(0), "1970-01-01 00:00:00 +0000"},
      {Date(-0.5), "2000-12-31 23:59:59 +0000"},
      {Date(59.999), "2001-01-01 00:00:59 +0000"},
      {Date::fromUnixTime(1709164800), "2024-02-29 00:00:00 +0000"},
      {Date::fromUnixTime(1798191958), "2026-12-25 09:45:58 +0000"},
      {Date::fromUnixTime(-86400), "1969-12-31 00:00:00 +0000"},
      {Date(std::nan("")), "2001-01-01 00:00:00 +0000"},
  };
  for (const Case& c : cases) EXPECT_EQ(c.date.description(), c.text);
  // Out-of-range values stay defined.
  EXPECT_FALSE(Date(1e300).description().empty());
  EXPECT_FALSE(Date(-1e300).description().empty());
}

TEST(DateTest, Arithmetic) {
  Date a(100);
  Date b = a.dateByAddingTimeInterval(2.5);
  EXPECT_EQ(b.timeIntervalSinceDate(a), 2.5);
  EXPECT_EQ(b.timeIntervalSince1970(), 102.5 + Date::kReferenceDateUnixOffset);
  EXPECT_LT(a, b);
  EXPECT_EQ(Date::fromUnixTime(Date::kReferenceDateUnixOffset), Date(0));
}

TEST(DateTest, NowFollowsVirtualWallTime) {
  testing::TaskEnvironment env;
  Date before = Date::now();
  // Virtual time stands still between the two readings, so they can be compared exactly, with no
  // tolerance.
  EXPECT_EQ(before.timeIntervalSinceReferenceDate(), Clock::wallNow());
  env.advance(300);
  EXPECT_EQ(Date::now().timeIntervalSinceDate(before), 300);
}

TEST(DataTest, HexString) {
  EXPECT_EQ(hexString({}), "");
  EXPECT_EQ(hexString({0x00, 0x0f, 0xa0, 0xff}), "000fa0ff");
  EXPECT_EQ(stringFromData(dataFromString("abc")), "abc");
}

}  // namespace
}  // namespace platform
