#pragma once

#include <cstdint>
#include <limits>
#include <memory>

namespace platform {

// A timeout that never ends, for the waits of the dispatch layer.
inline constexpr int64_t kWaitForever = std::numeric_limits<int64_t>::max();

// A counting semaphore. wait() takes one unit, blocking until one is signalled or the
// timeout (nanoseconds of monotonic time) passes; a timeout <= 0 only tries.
// Under testing::TaskEnvironment a timed wait ends when virtual time passes its
// deadline.
class DispatchSemaphore {
 public:
  static std::shared_ptr<DispatchSemaphore> create(long value = 0);
  ~DispatchSemaphore();

  // True when a unit was taken, false on timeout.
  bool wait(int64_t timeoutNanos = kWaitForever);
  // True when the unit went to a waiting thread.
  bool signal();

  struct State;

 private:
  explicit DispatchSemaphore(std::shared_ptr<State> state);
  std::shared_ptr<State> state_;
};

using DispatchSemaphoreRef = std::shared_ptr<DispatchSemaphore>;

}  // namespace platform
