/*
 * Runs a step's start() on a queue of its own while the operation's thread waits on a semaphore,
 * with a timer on the management queue as the bound. The first timer limits start(); if start()
 * answers a positive number of seconds, a second one limits the wait for stepFinished(). A
 * cancelled timer means the step got there in time, a fired one that it did not, and whichever way
 * the last timer ends, it signals main(). Then main() takes the step off the manager's list,
 * queues its invalidate if it has one, and drops it.
 */
#include "daemon/statemachine/VKRecoveryStepOperation.h"

#include <atomic>
#include <cmath>

#include "framework/veskregistry/VKLogging.h"
#include "platform/runtime/format.h"
#include "platform/time/clock.h"

namespace {
platform::LogRef recoveryLog() { return vk_daemon_log(); }

// Zero, negative and NaN all give 0, since the negated test is true for NaN too. Large values are
// capped before the cast, because a double beyond the int64_t range has no defined conversion. 20
// s gives 20000000000.
int64_t toNanos(double seconds) {
  if (!(seconds > 0)) return 0;
  const double nanos = seconds * 1e9;
  return nanos >= 9.2e18 ? INT64_MAX : static_cast<int64_t>(nanos);
}
}  // namespace

// What one run of main() shares between the step queue and the management queue.
struct VKRecoveryStepOperation::Run {
  platform::DispatchSemaphoreRef waitObject = platform::DispatchSemaphore::create(0);
  // Written on the step queue before it cancels the start timer, read in the handler.
  std::atomic<double> returnedTimeout{0};
};

std::shared_ptr<VKRecoveryStepOperation> VKRecoveryStepOperation::initWithRecoveryStep_andManager_andManagementQueue(
    VKRecoveryStepRef step, VKRecoveryManagerRef manager, platform::DispatchQueueRef queue) {
  auto operation = std::shared_ptr<VKRecoveryStepOperation>(new VKRecoveryStepOperation());
  operation->_step = std::move(step);
  operation->_manager = std::move(manager);
  operation->_queue = std::move(queue);
  return operation;
}

VKRecoveryStepRef VKRecoveryStepOperation::step() const {
  std::lock_guard<std::mutex> lock(_stepMutex);
  return _step;
}

void VKRecoveryStepOperation::setStep(VKRecoveryStepRef step) {
  std::lock_guard<std::mutex> lock(_stepMutex);
  _step = std::move(step);
}

std::string VKRecoveryStepOperation::prefix() const {
  return platform::format("VKRecovery: %p-%@[%p]: ", _manager.get(), className(), this);
}

void VKRecoveryStepOperation::main() {
  VKRecoveryStepRef step = this->step();
  if (!step) return;
  auto self = std::static_pointer_cast<VKRecoveryStepOperation>(shared_from_this());
  // Besides keeping the operation alive, this marks that the step has not reported yet:
  // stepFinished() empties it, and the start timer's cancel handler reads it.
  _retainThyself = self;
  // With a separate queue, a start() that hangs does not hold this thread, and the timer can still
  // wake main().
  auto stepQueue = platform::DispatchQueue::create(platform::format("com.orvix.recoverymanager.step.%@", className()));
  auto run = std::make_shared<Run>();

  auto startTimer = platform::DispatchTimer::create(_queue);
  startTimer->schedule(toNanos(kStartTimeoutSeconds));
  // Weak, since the timer holds the handler below and a strong reference would keep the timer
  // alive through itself.
  std::weak_ptr<platform::DispatchTimer> weakStart = startTimer;
  startTimer->setEventHandler([self, run, step, weakStart] {
    // A start: that returns later, or the timer's release, must not arm anything more.
    if (auto timer = weakStart.lock()) timer->setCancelHandler(nullptr);
    self->_timer = nullptr;
    run->waitObject->signal();
    recoveryLog()->logError("%@step start timed out: %{public}@", self->prefix(), step->description());
  });
  // Entered when start() returns, or when stepFinished() comes while it still runs. An answer of
  // 140 arms a 140 s timer; an answer of 0, or a report that got in before this handler, ends the
  // step at once.
  startTimer->setCancelHandler([self, run, step] {
    const double returned = run->returnedTimeout.load();
    if (returned > 0 && self->_retainThyself) {
      self->armCompletionTimer(run, returned);
      return;
    }
    self->_timer = nullptr;
    run->waitObject->signal();
    recoveryLog()->logDefault("%@step completed in start: %{public}@", self->prefix(), step->description());
    self->_retainThyself = nullptr;
  });
  _queue->async([self, startTimer, stepQueue, run, step] {
    startTimer->resume();
    self->_timer = startTimer;
    stepQueue->async([self, startTimer, run, step] {
      recoveryLog()->logDefault("%@Calling step: %{public}@", self->prefix(), step->description());
      const double returned = step->start(self);
      run->returnedTimeout.store(std::isnan(returned) ? 0 : returned);
      startTimer->cancel();
    });
  });

  // There is no limit on this wait, so each way a run can end must signal; one that did not would
  // block this thread for good.
  run->waitObject->wait();

  _manager->markStepAsComplete(step);
  if (step->implements_invalidate()) {
    recoveryLog()->logDefault("%@Executing invalidate for: %{public}@", prefix(), step->description());
    platform::DispatchQueue::create(platform::format("com.orvix.recoverymanager.invalidate.%@", className()))
        ->async([step] { step->invalidate(); });
  }
  setStep(nullptr);
  // Late reports find no step; the operation no longer needs to keep itself.
  _queue->async([self] {
    self->_timer = nullptr;
    self->_retainThyself = nullptr;
  });
}

void VKRecoveryStepOperation::armCompletionTimer(const std::shared_ptr<Run>& run, double seconds) {
  auto self = std::static_pointer_cast<VKRecoveryStepOperation>(shared_from_this());
  VKRecoveryStepRef step = this->step();
  auto timer = platform::DispatchTimer::create(_queue);
  timer->schedule(toNanos(seconds));
  std::weak_ptr<platform::DispatchTimer> weakTimer = timer;
  timer->setEventHandler([self, run, step, weakTimer] {
    // One shot: neither a late report nor the timer's release may count as completion.
    if (auto t = weakTimer.lock()) t->setCancelHandler(nullptr);
    self->_timer = nullptr;
    // main() is released before timeoutHandler is queued, so timeoutHandler and invalidate have no
    // fixed order between them.
    run->waitObject->signal();
    recoveryLog()->logError("%@Timeout on step %{public}@", self->prefix(), step->description());
    if (step->implements_timeoutHandler()) {
      recoveryLog()->logDefault("%@Executing timeoutHandler for: %{public}@", self->prefix(), step->description());
      platform::DispatchQueue::create(platform::format("com.orvix.recoverymanager.timeout.%@", self->className()))
          ->async([step] { step->timeoutHandler(); });
    } else {
      recoveryLog()->logDefault("%@No timeoutHandler for: %{public}@", self->prefix(), step->description());
    }
  });
  timer->setCancelHandler([self, run, step] {
    self->_timer = nullptr;
    run->waitObject->signal();
    recoveryLog()->logDefault("%@step completed after start: %{public}@", self->prefix(), step->description());
  });
  _timer = timer;
  timer->resume();
}

void VKRecoveryStepOperation::stepFinished(const VKRecoveryStepRef& reporting) {
  recoveryLog()->logDefault("%@step finished called by %@", prefix(), reporting ? reporting->className() : "(null)");
  auto self = std::static_pointer_cast<VKRecoveryStepOperation>(shared_from_this());
  _queue->async([self, reporting] {
    // Compares the objects themselves, not isEqual(): an equal copy of the step cannot end this
    // run, nor can a report that comes after main() has dropped the step.
    if (!reporting || reporting != self->step()) return;
    if (self->_timer) self->_timer->cancel();
    self->_retainThyself = nullptr;
  });
}
