/*
 * Runs a pausable one-shot countdown: resume() starts a platform timer for the seconds still left,
 * and suspend() stops it and takes the time just run off _remaining. The platform timer and a late
 * suspend() both end in fire(), which posts the real work to the timer's queue, where the timer is
 * marked as fired and its block runs. Once _fired is set, resume() does nothing.
 */
#include "daemon/statemachine/VKStateTimer.h"

#include "daemon/foundation/VKPreferences.h"
#include "framework/veskregistry/VKLogging.h"
#include "platform/runtime/date.h"
#include "platform/runtime/format.h"

namespace {

bool extendedPairingTimers() {
  static const std::shared_ptr<VKPreferences> prefs = VKPreferences::initWithDomain("com.orvix.VeskRegistry");
  auto value = prefs->objectForKeyedSubscript("extendedPairingTimers");
  // A missing value, or one that has no boolean reading, counts as off.
  return value && value->asBool().value_or(false);
}

double now() { return platform::Date::now().timeIntervalSinceReferenceDate(); }

}  // namespace

std::shared_ptr<VKStateTimer> VKStateTimer::initWithDuration_withName_withQueue(double duration,
                                                                               const std::string& name,
                                                                               VKQueueRef queue) {
  // Doubled before construction, so the log, duration() and the countdown all agree: 30 becomes
  // 60.
  if (extendedPairingTimers()) duration *= 2;
  auto timer = std::shared_ptr<VKStateTimer>(new VKStateTimer(duration, name, std::move(queue)));
  vk_daemon_log()->logDefault("created timer %@ with duration %1.1f seconds", name, duration);
  return timer;
}

VKStateTimer::VKStateTimer(double duration, std::string name, VKQueueRef queue)
    : _queue(std::move(queue)), _name(std::move(name)), _duration(duration), _remaining(duration) {}

VKStateTimer::~VKStateTimer() {
  if (_timer) _timer->invalidate();
}

double VKStateTimer::elapsed() const { return now() - _startTime; }

void VKStateTimer::resume() {
  if (_timer) {
    vk_daemon_log()->logDefault("ignoring timer resume request for %@ because not suspended", _name);
    return;
  }
  if (_fired) {
    vk_daemon_log()->logDefault("ignoring timer resume request for %@ because timer has fired", _name);
    return;
  }
  if (!_firstResumeComplete) {
    _firstResumeComplete = true;
  } else {
    vk_daemon_log()->logDefault("resuming %@ timer after %1.1f seconds", _name, _duration - _remaining);
  }
  std::weak_ptr<VKStateTimer> weak = weak_from_this();
  // Waits for what is left, not the full duration. _remaining can be below zero when a late
  // suspend() has posted a firing that has not run yet, hence the clamp.
  _timer = platform::PersistentTimer::create(
      std::max(_remaining, 0.0), platform::format("com.orvix.veskregistryd.stateTimer.%@", _name),
      _queue->queue(), [weak](platform::PersistentTimer&) {
        if (auto self = weak.lock()) self->fire();
      });
  _startTime = now();
  _timer->setMinimumEarlyFireProportion(1.0);
  _timer->schedule();
}

void VKStateTimer::suspend() {
  if (!_timer) {
    vk_daemon_log()->logDefault("ignoring timer suspend request for %@ because not running", _name);
    return;
  }
  _timer->invalidate();
  _timer = nullptr;
  // Takes off this run alone, since resume() resets _startTime. A 10 second timer that runs 4,
  // pauses, then runs 3 has 6 and then 3 left, and logs 4 and then 7.
  _remaining -= elapsed();
  vk_daemon_log()->logDefault("suspended %@ timer after %1.1f seconds", _name, _duration - _remaining);
  // A suspend that comes after the deadline must not lose the firing.
  if (_remaining < 0 && !_fired) fire();
}

void VKStateTimer::invalidate() {
  if (_timer) {
    _timer->invalidate();
    _timer = nullptr;
    _remaining -= elapsed();
    vk_daemon_log()->logDefault("invalidated %@ timer after %1.1f seconds", _name, _duration - _remaining);
  }
  // A firing already posted to the queue then finds no block to call, and whatever the block
  // captured is released.
  _block = nullptr;
}

void VKStateTimer::fire() {
  std::weak_ptr<VKStateTimer> weak = weak_from_this();
  _queue->dispatchAsync([weak] {
    auto self = weak.lock();
    if (!self) return;
    // A resume() between the post and this point may have started a new platform timer.
    if (self->_timer) self->_timer->invalidate();
    self->_timer = nullptr;
    self->_remaining = 0;
    self->_fired = true;
    vk_daemon_log()->logDefault("%@ timer fired after %1.1f seconds", self->_name, self->_duration);
    if (self->_block) {
      // The copy keeps the callable alive if the block calls invalidate() or setBlock(), which
      // replace _block while it runs.
      auto block = self->_block;
      block();
    }
  });
}

std::string VKStateTimer::description() const {
  // _remaining is not updated during a run, so the current run is subtracted here.
  const double remaining = _timer ? _remaining - elapsed() : _remaining;
  return platform::format("VKStateTimer: name=%@ duration=%1.1f remaining=%1.1f running=%@", _name, _duration,
                          remaining, std::string(_timer ? "YES" : "NO"));
}
