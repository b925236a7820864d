#pragma once

#include <cstdint>
#include <memory>

#include "platform/dispatch/queue.h"

namespace platform {

// A dispatch timer source on monotonic time. Created inactive: set the handlers and
// schedule, then resume() once. The event handler runs on the queue; the cancel handler
// runs once on the queue after cancel(), after any event handler that already started.
// cancel() is idempotent. Destroying a live timer cancels it.
class DispatchTimer {
 public:
  static std::shared_ptr<DispatchTimer> create(DispatchQueueRef queue);
  ~DispatchTimer();

  // First fire `startNanos` from now, then every `intervalNanos` (0: fire once).
  // `leewayNanos` is accepted for the platform's sake; virtual time ignores it.
  void schedule(int64_t startNanos, int64_t intervalNanos = 0, int64_t leewayNanos = 0);
  void setEventHandler(Block handler);
  void setCancelHandler(Block handler);
  void resume();
  void suspend();
  void cancel();
  bool isCancelled() const;

  struct Impl;

 private:
  explicit DispatchTimer(std::shared_ptr<Impl> impl);
  std::shared_ptr<Impl> impl_;
};

using DispatchTimerRef = std::shared_ptr<DispatchTimer>;

}  // namespace platform
