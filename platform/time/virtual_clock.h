#pragma once

#include <cstdint>

// The switch between real and virtual time. Only the dispatch layer's virtual-time
// driver (behind testing::TaskEnvironment) calls these; everybody else reads Clock.
namespace platform::time_internal {

// Starts virtual time at the given readings. Nested calls are not supported.
void enterVirtualTime(int64_t monotonicNanos, int64_t bootNanos, double wallSeconds);
void leaveVirtualTime();
// Sets the virtual wall clock, from here on following boot time; the other counters stay.
void pinVirtualWall(double wallSeconds);
// Moves the virtual counters forward; wall time follows boot time.
void advanceVirtualTime(int64_t monotonicDeltaNanos, int64_t bootDeltaNanos);

// The real readings, whatever mode the process is in.
double realWallNow();
int64_t realMonotonicNanos();
int64_t realBootNanos();

}  // namespace platform::time_internal
