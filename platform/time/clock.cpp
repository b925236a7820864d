#include "platform/time/clock.h"

#include <time.h>

#include <atomic>
#include <cmath>
#include <limits>

#include "platform/time/virtual_clock.h"

namespace platform {
namespace {

// 1970-01-01 to 2001-01-01 in seconds.
constexpr double kEpochOffsetSeconds = 978307200.0;

std::atomic<bool> gVirtual{false};
std::atomic<int64_t> gVirtualMonotonic{0};
std::atomic<int64_t> gVirtualBoot{0};
// Wall time follows boot time from the last reading taken (entry or pin). Kept as that
// reading plus the boot time since, not as a wall time at boot zero: the latter rounds
// with the real boot reading, so advancing by exactly the time left to a wall instant
// could land a hair before it.
std::atomic<double> gVirtualWallAtMark{0.0};
std::atomic<int64_t> gVirtualBootAtMark{0};

int64_t readNanos(clockid_t id) {
  timespec ts{};
  clock_gettime(id, &ts);
  return static_cast<int64_t>(ts.tv_sec) * Clock::kNanosPerSecond + ts.tv_nsec;
}

}  // namespace

namespace time_internal {

void enterVirtualTime(int64_t monotonicNanos, int64_t bootNanos, double wallSeconds) {
  gVirtualMonotonic.store(monotonicNanos);
  gVirtualBoot.store(bootNanos);
  gVirtualWallAtMark.store(wallSeconds);
  gVirtualBootAtMark.store(bootNanos);
  gVirtual.store(true);
}

void pinVirtualWall(double wallSeconds) {
  gVirtualBootAtMark.store(gVirtualBoot.load());
  gVirtualWallAtMark.store(wallSeconds);
}

void leaveVirtualTime() { gVirtual.store(false); }

void advanceVirtualTime(int64_t monotonicDeltaNanos, int64_t bootDeltaNanos) {
  if (monotonicDeltaNanos > 0) gVirtualMonotonic.fetch_add(monotonicDeltaNanos);
  if (bootDeltaNanos > 0) gVirtualBoot.fetch_add(bootDeltaNanos);
}

double realWallNow() {
  timespec ts{};
  clock_gettime(CLOCK_REALTIME, &ts);
  return static_cast<double>(ts.tv_sec) - kEpochOffsetSeconds + ts.tv_nsec / 1e9;
}

int64_t realMonotonicNanos() { return readNanos(CLOCK_MONOTONIC); }
int64_t realBootNanos() { return readNanos(CLOCK_BOOTTIME); }

}  // namespace time_internal

double Clock::wallNow() {
  if (gVirtual.load(std::memory_order_acquire)) {
    return gVirtualWallAtMark.load() +
           static_cast<double>(gVirtualBoot.load() - gVirtualBootAtMark.load()) / kNanosPerSecond;
  }
  return time_internal::realWallNow();
}

int64_t Clock::monotonicNanos() {
  if (gVirtual.load(std::memory_order_acquire)) return gVirtualMonotonic.load();
  return time_internal::realMonotonicNanos();
}

int64_t Clock::bootNanos() {
  if (gVirtual.load(std::memory_order_acquire)) return gVirtualBoot.load();
  return time_internal::realBootNanos();
}

bool Clock::isVirtual() { return gVirtual.load(std::memory_order_acquire); }

int64_t Clock::secondsToNanos(double seconds) {
  if (std::isnan(seconds)) return 0;
  const double nanos = seconds * static_cast<double>(kNanosPerSecond);
  // 2^63 is exactly representable; anything at or above it saturates.
  constexpr double kLimit = 9223372036854775808.0;
  if (nanos >= kLimit) return std::numeric_limits<int64_t>::max();
  if (nanos <= -kLimit) return std::numeric_limits<int64_t>::min();
  return static_cast<int64_t>(nanos);  // truncates toward zero
}

}  // namespace platform
