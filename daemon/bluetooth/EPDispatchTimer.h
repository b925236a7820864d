#pragma once

// One-shot dispatch timers of the pairing layer: no repeat, no leeway.

#include <memory>

#include "platform/dispatch/queue.h"
#include "platform/dispatch/timer.h"
#include "platform/time/clock.h"

// Started at once; the block runs once on `queue` after `seconds`, unless the timer is
// cancelled or released first.
inline platform::DispatchTimerRef EPNewOneShotTimer(const platform::DispatchQueueRef& queue, double seconds,
                                                    platform::Block block) {
  auto timer = platform::DispatchTimer::create(queue);
  timer->setEventHandler(std::move(block));
  timer->schedule(platform::Clock::secondsToNanos(seconds), 0, 0);
  timer->resume();
  return timer;
}

inline void EPCancelTimer(platform::DispatchTimerRef& timer) {
  if (!timer) return;
  timer->cancel();
  timer.reset();
}
