/*
 * Implements a monotonic timer that delivers its events as blocks on a queue. schedule() and
 * resume() arm an entry for the deadline; when it passes, fired() works out the next deadline,
 * posts the event and arms again. The public class is a thin handle on a shared Impl whose mutex
 * guards the changing state, and methods ending in Locked need that mutex held. An armed entry
 * refers to the Impl weakly and posted blocks hold it strongly, so the cancel handler can run
 * after the handle is gone.
 */
#include "platform/dispatch/timer.h"

#include <mutex>
#include <utility>

#include "platform/dispatch/internal.h"
#include "platform/time/clock.h"

namespace platform {

using namespace dispatch_internal;

struct DispatchTimer::Impl : std::enable_shared_from_this<DispatchTimer::Impl> {
  std::mutex mutex;
  DispatchQueueRef queue;
  Block eventHandler;
  Block cancelHandler;
  bool scheduled = false;
  int64_t deadline = 0;
  int64_t interval = 0;
  int suspendCount = 1;  // created inactive
  bool cancelled = false;
  bool missedWhileSuspended = false;
  // Goes up with each schedule(). A callback carries the value it was armed with, which lets
  // fired() tell a stale one.
  uint64_t generation = 0;
  TimerHandle entry;

  bool activeLocked() const { return suspendCount == 0 && !cancelled; }

  void armLocked() {
    // An entry still in place is kept, as when suspend() and resume() both come before the
    // deadline; arming again would fire twice.
    if (!scheduled || !activeLocked() || entry) return;
    std::weak_ptr<Impl> weak = weak_from_this();
    const uint64_t gen = generation;
    entry = scheduleTimer(TimeBase::Monotonic, deadline, [weak, gen] {
      if (auto self = weak.lock()) self->fired(gen);
    });
  }

  void disarmLocked() {
    if (entry) cancelTimer(entry);
    entry = nullptr;
  }

  void fired(uint64_t gen) {
    std::lock_guard<std::mutex> lock(mutex);
    // A callback may already be waiting for the mutex when its entry is cancelled, so disarming
    // alone is not enough; the flag and the generation drop it here.
    if (cancelled || gen != generation) return;
    entry = nullptr;
    if (interval > 0) {
      // A repeating timer that fell behind fires once for all the periods it missed.
      const int64_t now = Clock::monotonicNanos();
      if (deadline <= now) {
        // With deadline 10, interval 3 and now 17 this gives 7 / 3 + 1 = 3 periods and a next
        // deadline of 19, the first one after now that keeps the original rhythm.
        const int64_t periods = (now - deadline) / interval + 1;
        // Compared by division, because periods * interval could itself overflow; a deadline out
        // of range becomes the largest value.
        deadline = periods > (std::numeric_limits<int64_t>::max() - deadline) / interval
                       ? std::numeric_limits<int64_t>::max()
                       : deadline + periods * interval;
      }
    } else {
      // A one-shot is used up, so a later resume() must not arm it again.
      scheduled = false;
    }
    if (suspendCount > 0) {
      // Nothing is armed again while suspended; resume() posts the missed event and arms the
      // deadline computed above.
      missedWhileSuspended = true;
      return;
    }
    postEventLocked();
    armLocked();
  }

  void postEventLocked() {
    auto self = shared_from_this();
    queue->async([self] {
      Block handler;
      {
        std::lock_guard<std::mutex> lock(self->mutex);
        if (self->cancelled) return;
        // Copied under the lock and called after it is released: the handler may call back into
        // this timer, whose mutex is not recursive, and the copy outlives a replacement made
        // meanwhile.
        handler = self->eventHandler;
      }
      if (handler) handler();
    });
  }

  void cancel() {
    std::lock_guard<std::mutex> lock(mutex);
    if (cancelled) return;
    cancelled = true;
    disarmLocked();
    auto self = shared_from_this();
    // Posted behind any event already queued, which sees the flag and does nothing;
    // the handlers are let go of here, so that what they hold is released.
    queue->async([self] {
      Block handler;
      Block event;
      {
        std::lock_guard<std::mutex> lock(self->mutex);
        handler = std::move(self->cancelHandler);
        event = std::move(self->eventHandler);
        self->cancelHandler = nullptr;
        self->eventHandler = nullptr;
      }
      if (handler) handler();
    });
  }
};

DispatchTimer::DispatchTimer(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}

DispatchTimer::~DispatchTimer() { impl_->cancel(); }

std::shared_ptr<DispatchTimer> DispatchTimer::create(DispatchQueueRef queue) {
  auto impl = std::make_shared<Impl>();
  // A null queue falls back to a global one, so the posting code can use `queue` unchecked.
  impl->queue = queue ? std::move(queue) : DispatchQueue::global(0);
  return std::shared_ptr<DispatchTimer>(new DispatchTimer(std::move(impl)));
}

void DispatchTimer::schedule(int64_t startNanos, int64_t intervalNanos, int64_t leewayNanos) {
  std::lock_guard<std::mutex> lock(impl_->mutex);
  if (impl_->cancelled) return;
  impl_->disarmLocked();
  ++impl_->generation;
  impl_->scheduled = true;
  // A new schedule also forgets a fire missed under the old one, so resume() does not deliver it.
  impl_->missedWhileSuspended = false;
  impl_->deadline = deadlineAfter(Clock::monotonicNanos(), startNanos);
  impl_->interval = intervalNanos > 0 ? intervalNanos : 0;
  impl_->armLocked();
}

void DispatchTimer::setEventHandler(Block handler) {
  std::lock_guard<std::mutex> lock(impl_->mutex);
  if (impl_->cancelled) return;
  impl_->eventHandler = std::move(handler);
}

void DispatchTimer::setCancelHandler(Block handler) {
  std::lock_guard<std::mutex> lock(impl_->mutex);
  if (impl_->cancelled) return;
  impl_->cancelHandler = std::move(handler);
}

void DispatchTimer::resume() {
  std::lock_guard<std::mutex> lock(impl_->mutex);
  if (impl_->cancelled) return;
  if (impl_->suspendCount == 0) dispatch_internal::fatal("DispatchTimer::resume: resumed more often than suspended");
  // The count starts at 1, so the first resume() activates the timer; after two suspend() calls it
  // takes two resume() calls.
  if (--impl_->suspendCount > 0) return;
  if (impl_->missedWhileSuspended) {
    impl_->missedWhileSuspended = false;
    impl_->postEventLocked();
  }
  impl_->armLocked();
}

void DispatchTimer::suspend() {
  std::lock_guard<std::mutex> lock(impl_->mutex);
  if (impl_->cancelled) return;
  ++impl_->suspendCount;
}

void DispatchTimer::cancel() { impl_->cancel(); }

bool DispatchTimer::isCancelled() const {
  std::lock_guard<std::mutex> lock(impl_->mutex);
  return impl_->cancelled;
}

}  // namespace platform
