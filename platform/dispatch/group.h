#pragma once

#include <cstdint>
#include <memory>

#include "platform/dispatch/queue.h"
#include "platform/dispatch/semaphore.h"

namespace platform {

// Counts work in flight. notify() runs its block on a queue once the count falls to
// zero (at once, asynchronously, when it is zero already); wait() blocks until then.
// Leaving more often than entered stops the process.
class DispatchGroup {
 public:
  static std::shared_ptr<DispatchGroup> create();
  ~DispatchGroup();

  void enter();
  void leave();
  // enter(), then the block on the queue, then leave().
  void async(const DispatchQueueRef& queue, Block block);
  void notify(const DispatchQueueRef& queue, Block block);
  // True once the group is empty, false when the timeout passed first.
  bool wait(int64_t timeoutNanos = kWaitForever);

  struct State;

 private:
  explicit DispatchGroup(std::shared_ptr<State> state);
  std::shared_ptr<State> state_;
};

using DispatchGroupRef = std::shared_ptr<DispatchGroup>;

}  // namespace platform
