/*
 * Keeps one key in memory and drops it when a timer fires. Key and timer change together in blocks
 * on queue_, and the timer is given the same queue, so expiry takes its turn with stores and
 * recalls. Each store clears the old pair first, so a new key starts with its own timer.
 */
#include "daemon/migration/EPSagaServiceOOBStash.h"

#include "platform/runtime/format.h"

EPSagaServiceOOBStash::EPSagaServiceOOBStash() : queue_(platform::DispatchQueue::create(kQueueLabel)) {}

EPSagaServiceOOBStash::~EPSagaServiceOOBStash() {
  // The timer's handler holds the stash weakly; ending it here is enough.
  if (keyExpirationTimer_) keyExpirationTimer_->invalidate();
}

// Must run on queue_. It does not sync onto it itself, since its callers are already there and a
// nested sync would deadlock.
void EPSagaServiceOOBStash::_clearOOBKey() {
  keyData_.reset();
  if (keyExpirationTimer_) keyExpirationTimer_->invalidate();
  keyExpirationTimer_.reset();
}

void EPSagaServiceOOBStash::_oobKeyExpired() { _clearOOBKey(); }

void EPSagaServiceOOBStash::storeOOBKeyWithTimeout(const std::optional<platform::Data>& key) {
  // The stash must be owned by a shared_ptr; otherwise this is empty and the handler finds nothing
  // to clear.
  std::weak_ptr<EPSagaServiceOOBStash> weak = weak_from_this();
  queue_->sync([&] {
    _clearOOBKey();
    if (!key) return;
    auto timer = platform::PersistentTimer::create(kKeyLifetimeSeconds, kTimerServiceIdentifier, queue_,
                                                   [weak](platform::PersistentTimer&) {
                                                     if (auto self = weak.lock()) self->_oobKeyExpired();
                                                   });
    // Never early: the key must not outlive its window, and must not vanish before it either.
    timer->setMinimumEarlyFireProportion(1.0);
    timer->schedule();
    keyExpirationTimer_ = timer;
    keyData_ = key;
  });
}

std::optional<platform::Data> EPSagaServiceOOBStash::recallOOBKey() {
  std::optional<platform::Data> key;
  queue_->sync([&] { key = keyData_; });
  return key;
}

void EPSagaServiceOOBStash::clearOOBKey() {
  queue_->sync([&] { _clearOOBKey(); });
}

bool EPSagaServiceOOBStash::hasExpirationTimer() {
  bool has = false;
  queue_->sync([&] { has = keyExpirationTimer_ != nullptr; });
  return has;
}

std::string EPSagaServiceOOBStash::description() {
  bool held = false;
  queue_->sync([&] { held = keyData_.has_value(); });
  return platform::format("<%@: %p> key %@", className(), this, held ? "present" : "absent");
}
