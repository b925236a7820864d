#include "platform/time/clock.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "platform/time/virtual_clock.h"

namespace platform {
namespace {

TEST(ClockTest, SecondsToNanosTruncatesAndClamps) {
  constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
  constexpr int64_t kMin = std::numeric_limits<int64_t>::min();
  const struct {
    double seconds;
    int64_t nanos;
  } cases[] = {
      {0.5, 500'000'000},
      {1.0, 1'000'000'000},
      {-0.5, -500'000'000},
      {1e-9, 1},
      {1.9e-9, 1},  // truncated, not rounded
      {-1.9e-9, -1},
      {0.0, 0},
      {std::nan(""), 0},
      {std::numeric_limits<double>::infinity(), kMax},
      {-std::numeric_limits<double>::infinity(), kMin},
      {1e300, kMax},
      {-1e300, kMin},
      {9223372036.854775807, kMax},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::Message() << "row " << (&c - std::data(cases)));
    EXPECT_EQ(Clock::secondsToNanos(c.seconds), c.nanos) << c.seconds;
  }
}

TEST(ClockTest, RealClocksAreSane) {
  ASSERT_FALSE(Clock::isVirtual());
  // Dates count from 2001: any real machine is well past 2020 (≈ 6.3e8 s).
  EXPECT_GT(Clock::wallNow(), 6.3e8);
  const int64_t mono1 = Clock::monotonicNanos();
  const int64_t mono2 = Clock::monotonicNanos();
  EXPECT_LE(mono1, mono2);
  // Boot time counts sleep as well, so it never lags monotonic time.
  EXPECT_GE(Clock::bootNanos(), Clock::monotonicNanos() - Clock::kNanosPerSecond);
}

TEST(ClockTest, VirtualTimeMovesOnlyWhenAdvanced) {
  time_internal::enterVirtualTime(1000, 5000, 100.0);
  EXPECT_TRUE(Clock::isVirtual());
  EXPECT_EQ(Clock::monotonicNanos(), 1000);
  EXPECT_EQ(Clock::bootNanos(), 5000);
  EXPECT_DOUBLE_EQ(Clock::wallNow(), 100.0);

  time_internal::advanceVirtualTime(Clock::kNanosPerSecond, Clock::kNanosPerSecond);
  EXPECT_EQ(Clock::monotonicNanos(), 1000 + Clock::kNanosPerSecond);
  EXPECT_DOUBLE_EQ(Clock::wallNow(), 101.0);

  // A sleep: boot and wall move, monotonic does not.
  time_internal::advanceVirtualTime(0, 2 * Clock::kNanosPerSecond);
  EXPECT_EQ(Clock::monotonicNanos(), 1000 + Clock::kNanosPerSecond);
  EXPECT_EQ(Clock::bootNanos(), 5000 + 3 * Clock::kNanosPerSecond);
  EXPECT_DOUBLE_EQ(Clock::wallNow(), 103.0);

  time_internal::leaveVirtualTime();
  EXPECT_FALSE(Clock::isVirtual());
  EXPECT_GT(Clock::wallNow(), 6.3e8);
}

TEST(ClockTest, AdvancingByTheTimeLeftReachesTheWallInstant) {
  // A wall time with a fraction and a boot reading whose sum once rounded so that
  // advancing by exactly the time left to the next whole second plus a minute ended a
  // tenth of a microsecond short of it.
  struct Case {
    double wall;
    int64_t boot;
  };
  for (const Case& c : {Case{820000000.329, 47973838000000}, Case{820000000.0, 1}, Case{820000000.999999, 0}}) {
    SCOPED_TRACE(c.wall);
    time_internal::enterVirtualTime(0, c.boot, c.wall);
    const double end = std::floor(Clock::wallNow()) + 60;
    const int64_t left = Clock::secondsToNanos(end - Clock::wallNow());
    time_internal::advanceVirtualTime(left, left);
    EXPECT_EQ(Clock::wallNow(), end);

    time_internal::pinVirtualWall(c.wall - 1);
    EXPECT_EQ(Clock::wallNow(), c.wall - 1);
    EXPECT_EQ(Clock::bootNanos(), c.boot + left);
    time_internal::advanceVirtualTime(left, left);
    EXPECT_DOUBLE_EQ(Clock::wallNow(), end - 1);
    time_internal::leaveVirtualTime();
  }
}

}  // namespace
}  // namespace platform
