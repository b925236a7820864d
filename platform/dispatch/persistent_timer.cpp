/*
 * Keeps one boot-time deadline per timer and turns its expiry into a handler call on the timer's
 * queue. schedule() arms an entry with the timer service; when that falls due, fired() moves or
 * clears the deadline and posts a block that runs the handler. One mutex guards the changing
 * state, and a generation number, raised by schedule() and invalidate(), marks earlier callbacks
 * and posted blocks as stale. Both hold the timer weakly, so a pending fire does not keep it
 * alive.
 */
#include "platform/dispatch/persistent_timer.h"

#include <cmath>
#include <mutex>
#include <utility>

#include "platform/dispatch/internal.h"
#include "platform/time/clock.h"

namespace platform {

using namespace dispatch_internal;

struct PersistentTimer::Impl {
  double interval = 0;
  std::string serviceIdentifier;
  DispatchQueueRef queue;
  Handler handler;
  Value::Dictionary userInfo;
  bool repeats = false;

  mutable std::mutex mutex;
  double minimumEarlyFireProportion = 1.0;
  bool valid = true;
  int64_t fireBoot = -1;
  uint64_t generation = 0;
  TimerHandle entry;
  std::weak_ptr<PersistentTimer> owner;

  // The caller holds the mutex and has set fireBoot. The callback carries the generation it was
  // armed under, so fired() can tell it from a later schedule.
  void armLocked() {
    std::weak_ptr<PersistentTimer> weak = owner;
    const uint64_t gen = generation;
    entry = scheduleTimer(TimeBase::Boot, fireBoot, [weak, gen] {
      auto timer = weak.lock();
      if (!timer) return;
      timer->impl_->fired(gen);
    });
  }

  void fired(uint64_t gen) {
    std::lock_guard<std::mutex> lock(mutex);
    // The service may have taken this entry to fire just before it was cancelled; `entry` may then
    // belong to a newer schedule and must stay.
    if (!valid || gen != generation) return;
    entry = nullptr;
    const int64_t step = Clock::secondsToNanos(interval);
    // A zero step would divide by zero below, so a repeating timer with no interval fires once.
    if (repeats && step > 0) {
      const int64_t now = Clock::bootNanos();
      // One fire for all the periods a long sleep swallowed.
      if (fireBoot <= now) {
        // With a step of 10 s, a deadline of 100 s and now at 135 s, periods is 35 / 10 + 1 = 4:
        // the next fire is at 140 s, still on the original grid.
        const int64_t periods = (now - fireBoot) / step + 1;
        fireBoot = periods > (std::numeric_limits<int64_t>::max() - fireBoot) / step
                       ? std::numeric_limits<int64_t>::max()
                       : fireBoot + periods * step;
      }
      armLocked();
    } else {
      fireBoot = -1;
    }
    std::weak_ptr<PersistentTimer> weak = owner;
    queue->async([weak, gen] {
      auto timer = weak.lock();
      if (!timer) return;
      Handler handler;
      {
        std::lock_guard<std::mutex> lock(timer->impl_->mutex);
        // Checked again, as the timer may have been rescheduled or invalidated while the block
        // waited in the queue.
        if (!timer->impl_->valid || gen != timer->impl_->generation) return;
        // Copied so that the handler runs without the mutex and may itself call schedule() or
        // invalidate().
        handler = timer->impl_->handler;
      }
      if (handler) handler(*timer);
    });
  }
};

PersistentTimer::PersistentTimer(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

PersistentTimer::~PersistentTimer() {
  std::lock_guard<std::mutex> lock(impl_->mutex);
  if (impl_->entry) cancelTimer(impl_->entry);
}

std::shared_ptr<PersistentTimer> PersistentTimer::create(double intervalSeconds,
                                                         std::string serviceIdentifier,
                                                         DispatchQueueRef queue, Handler handler,
                                                         Value::Dictionary userInfo, bool repeats) {
  auto impl = std::make_unique<Impl>();
  impl->interval = std::isnan(intervalSeconds) || intervalSeconds < 0 ? 0 : intervalSeconds;
  impl->serviceIdentifier = std::move(serviceIdentifier);
  impl->queue = queue ? std::move(queue) : DispatchQueue::global(0);
  impl->handler = std::move(handler);
  impl->userInfo = std::move(userInfo);
  impl->repeats = repeats;
  Impl* raw = impl.get();
  std::shared_ptr<PersistentTimer> timer(new PersistentTimer(std::move(impl)));
  raw->owner = timer;
  return timer;
}

void PersistentTimer::setMinimumEarlyFireProportion(double proportion) {
  std::lock_guard<std::mutex> lock(impl_->mutex);
  // NaN would pass both comparisons of the clamp unchanged.
  if (std::isnan(proportion)) proportion = 1.0;
  impl_->minimumEarlyFireProportion = proportion < 0 ? 0 : (proportion > 1 ? 1 : proportion);
}

double PersistentTimer::minimumEarlyFireProportion() const {
  std::lock_guard<std::mutex> lock(impl_->mutex);
  return impl_->minimumEarlyFireProportion;
}

void PersistentTimer::schedule() {
  std::lock_guard<std::mutex> lock(impl_->mutex);
  if (!impl_->valid) return;
  if (impl_->entry) cancelTimer(impl_->entry);
  ++impl_->generation;
  impl_->fireBoot = deadlineAfter(Clock::bootNanos(), Clock::secondsToNanos(impl_->interval));
  impl_->armLocked();
}

void PersistentTimer::invalidate() {
  std::lock_guard<std::mutex> lock(impl_->mutex);
  if (!impl_->valid) return;
  impl_->valid = false;
  ++impl_->generation;
  if (impl_->entry) cancelTimer(impl_->entry);
  impl_->entry = nullptr;
  impl_->fireBoot = -1;
}

bool PersistentTimer::isValid() const {
  std::lock_guard<std::mutex> lock(impl_->mutex);
  return impl_->valid;
}

// Read without the mutex: create() sets these four fields before the timer is shared, and nothing
// here writes them later.
double PersistentTimer::interval() const { return impl_->interval; }
const std::string& PersistentTimer::serviceIdentifier() const { return impl_->serviceIdentifier; }
const Value::Dictionary& PersistentTimer::userInfo() const { return impl_->userInfo; }
DispatchQueueRef PersistentTimer::queue() const { return impl_->queue; }

int64_t PersistentTimer::fireBootNanos() const {
  std::lock_guard<std::mutex> lock(impl_->mutex);
  return impl_->fireBoot;
}

}  // namespace platform
