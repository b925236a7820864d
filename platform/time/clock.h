#pragma once

#include <cstdint>

namespace platform {

// The one clock behind every timer, wait and "now". Three time bases:
//  - wall: seconds since 2001-01-01 00:00:00 UTC; can jump;
//  - monotonic: nanoseconds that do not count sleep (dispatch timers follow it);
//  - boot: nanoseconds since boot that also count sleep (persistent timers follow it).
// Real by default; testing::TaskEnvironment switches the whole process to virtual time.
class Clock {
 public:
  static double wallNow();
  static int64_t monotonicNanos();
  static int64_t bootNanos();
  static bool isVirtual();

  static constexpr int64_t kNanosPerSecond = 1'000'000'000;
  // Seconds to nanoseconds, truncated toward zero and clamped to int64 (NaN gives 0).
  static int64_t secondsToNanos(double seconds);
};

}  // namespace platform
