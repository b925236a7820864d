#pragma once

#include <cstdint>

namespace platform::testing {

// Owns the clock for the life of a test: while one exists, every queue, timer, wait
// and "now" in the process runs on virtual time. Queues made before it (process-wide
// singletons) keep working under it, and after it. Nothing advances time but the test.
// Posted work (from any thread) is held while the test body runs: it runs only inside
// the calls below or while the test thread blocks in a dispatch wait (sync, semaphore,
// group, operation waits), and each of those returns with everything idle again.
//
//  - runUntilIdle(): runs posted blocks on every queue (main queue included) until
//    nothing is runnable; threads blocked in a timed wait count as idle.
//  - advance(s): moves wall, monotonic and boot time forward by s seconds, firing each
//    due timer in deadline order and draining after each.
//  - simulateSleep(s): the device sleeps for s seconds: boot and wall time move, monotonic
//    time does not; persistent timers that fall due fire, dispatch timers do not.
//  - pinWallClock(s): sets the wall clock (seconds since 2001) without firing or moving
//    anything else, for tests that depend on where within a second they run, or that
//    set the clock back. It starts at the real wall time.
class TaskEnvironment {
 public:
  TaskEnvironment();
  ~TaskEnvironment();
  TaskEnvironment(const TaskEnvironment&) = delete;
  TaskEnvironment& operator=(const TaskEnvironment&) = delete;

  void runUntilIdle();
  void advance(double seconds);
  void simulateSleep(double seconds);
  void pinWallClock(double secondsSince2001);

  // Virtual time passed since this environment was made.
  int64_t elapsedMonotonicNanos() const;
};

}  // namespace platform::testing
