#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "platform/dispatch/queue.h"
#include "platform/runtime/value.h"

namespace platform {

// A timer that survives sleep: it follows boot time, so a sleep of the device counts
// towards it (testing::TaskEnvironment::simulateSleep fires it, a dispatch timer not).
// Fires once after `interval` seconds unless it repeats. The service identifier and
// user info only describe the timer (logs, listing); minimumEarlyFireProportion in
// [0, 1] lets the platform fire it once that share of the interval has passed; the
// simulation fires exactly at the interval.
class PersistentTimer : public std::enable_shared_from_this<PersistentTimer> {
 public:
  using Handler = std::function<void(PersistentTimer&)>;

  static std::shared_ptr<PersistentTimer> create(double intervalSeconds,
                                                 std::string serviceIdentifier,
                                                 DispatchQueueRef queue, Handler handler,
                                                 Value::Dictionary userInfo = {},
                                                 bool repeats = false);
  ~PersistentTimer();

  void setMinimumEarlyFireProportion(double proportion);
  double minimumEarlyFireProportion() const;
  void schedule();    // starts counting from now
  void invalidate();  // idempotent; the handler never runs afterwards
  bool isValid() const;

  double interval() const;
  const std::string& serviceIdentifier() const;
  const Value::Dictionary& userInfo() const;
  DispatchQueueRef queue() const;
  // Boot-time nanoseconds at which it fires next, or -1 when not scheduled.
  int64_t fireBootNanos() const;

  struct Impl;

 private:
  explicit PersistentTimer(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

using PersistentTimerRef = std::shared_ptr<PersistentTimer>;

}  // namespace platform
