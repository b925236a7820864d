#include "platform/testing/task_environment.h"

#include "platform/dispatch/internal.h"
#include "platform/time/clock.h"
#include "platform/time/virtual_clock.h"

namespace platform::testing {

namespace {
int64_t gStartMonotonic = 0;
}

TaskEnvironment::TaskEnvironment() {
  dispatch_internal::enterVirtualTime();
  gStartMonotonic = Clock::monotonicNanos();
}

TaskEnvironment::~TaskEnvironment() {
  // Work the test left queued runs now, still on virtual time, so that it cannot
  // leak into the next test.
  dispatch_internal::runUntilIdle();
  dispatch_internal::leaveVirtualTime();
}

void TaskEnvironment::runUntilIdle() { dispatch_internal::runUntilIdle(); }

void TaskEnvironment::advance(double seconds) {
  dispatch_internal::advanceTime(Clock::secondsToNanos(seconds), /*sleeping=*/false);
}

void TaskEnvironment::simulateSleep(double seconds) {
  dispatch_internal::advanceTime(Clock::secondsToNanos(seconds), /*sleeping=*/true);
}

void TaskEnvironment::pinWallClock(double secondsSince2001) { time_internal::pinVirtualWall(secondsSince2001); }

int64_t TaskEnvironment::elapsedMonotonicNanos() const {
  return Clock::monotonicNanos() - gStartMonotonic;
}

}  // namespace platform::testing
