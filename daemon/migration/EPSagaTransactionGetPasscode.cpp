/*
 * Gathers two independent answers, the paired unlock state and the passcode, and lets whichever
 * arrives second complete the step. The begin method starts both requests; each callback sets its
 * own flag on the entry's queue and tests the other's. A prompt failure, a dismissal or the time
 * limit ends the step early with an error persisted in the entry. The _timeout and _reported flags
 * mark a closed step, and the paths that would complete it check them first. The rollback empties
 * the passcode stash.
 */
#include "daemon/migration/EPSagaTransactionGetPasscode.h"

#include "daemon/foundation/VKQueue.h"
#include "daemon/migration/EPSagaTransactionGetPasscodePasscode.h"
#include "daemon/migration/EPServiceRegistry.h"
#include "platform/pairedunlock/pairedunlock.h"

using platform::passcodeprompt::PasscodePrompt;

std::weak_ptr<EPSagaTransactionGetPasscode> EPSagaTransactionGetPasscode::weakSelf() {
  return std::static_pointer_cast<EPSagaTransactionGetPasscode>(shared_from_this());
}

// The queued block holds only a weak reference, so work for a transaction that has since gone is
// dropped. Without an entry or a queue nothing is posted.
void EPSagaTransactionGetPasscode::onEntryQueue(std::function<void(EPSagaTransactionGetPasscode&)> work) {
  auto queue = _routingSlipEntry ? _routingSlipEntry->queue() : nullptr;
  if (!queue) return;
  queue->async([weak = weakSelf(), work] {
    if (auto self = weak.lock()) work(*self);
  });
}

void EPSagaTransactionGetPasscode::beginTransactionWithRoutingSlipEntry_serviceRegistry(
    const EPRoutingSlipEntryRef& entry, const std::shared_ptr<EPServiceRegistry>& registry) {
  takeEntryQueue(entry, __func__);
  _routingSlipEntry = entry;
  auto storage = registry ? registry->service<EPSagaTransactionGetPasscodePasscode>(
                                EPSagaTransactionGetPasscodePasscode::kServiceName)
                          : nullptr;
  _passcodeStorage = storage;
  auto queue = entry->queue();
  auto weak = weakSelf();

  auto pairedUnlock = registry ? registry->facilities().pairedUnlock : nullptr;
  auto heard = [weak](bool enabled, const platform::ErrorRef& error) {
    clientLog()->logDefault("Received response from PairedUnlock: enabled=%@ error=%@",
                            std::string(enabled ? "YES" : "NO"),
                            error ? error->safeDescription() : std::string("(null)"));
    auto self = weak.lock();
    // An answer that comes after the step has closed must not change the operand or report again.
    if (!self || self->_timeout || self->_reported) return;
    self->_didHearBackFromPairedUnlock = true;
    // An error overrides the flag: enabled with an error stores 0, and only enabled without an
    // error stores 1.
    self->_routingSlipEntry->operands()["shouldReenablePairedUnlock"] =
        EPSagaOperandNumber::initWithNumber(platform::Value(enabled && !error ? 1 : 0));
    if (self->_userDidEnterPasscode) {
      self->stopTimer();
      self->finish();
    }
  };
  if (pairedUnlock) {
    pairedUnlock->isPairedUnlockEnabledWithDefaultPairedDevice(queue, heard);
  } else {
    // Without the manager nothing can re-enable it later: the answer is "not enabled".
    queue->async([heard] {
      // Posted rather than called directly, so this substitute answer also arrives on the entry's
      // queue and passes through the same checks as a real one.
      heard(false, platform::Error::withDescription("com.orvix.veskregistry.saga.EPSagaTransactionGetPasscode", 0,
                                                    "Missing service"));
    });
  }

  // A stashed passcode needs neither prompt nor timer. Usually the paired unlock answer is still
  // outstanding, and its callback then finishes the step.
  if (storage && storage->passcode()) {
    _userDidEnterPasscode = true;
    if (_didHearBackFromPairedUnlock) onEntryQueue([](EPSagaTransactionGetPasscode& self) { self.finish(); });
    return;
  }

  // Queued before the prompt is shown, so a stopTimer() caused by the prompt lands behind it on
  // the serial main queue and finds the timer already set.
  platform::DispatchQueue::main()->async([weak] {
    auto self = weak.lock();
    if (!self) return;
    auto timer = platform::DispatchTimer::create(platform::DispatchQueue::main());
    timer->setEventHandler([weak] {
      auto step = weak.lock();
      if (!step) return;
      // The timer is cancelled and released here on the main queue; only the timeout handling
      // moves to the entry's queue.
      if (step->_timer) step->_timer->cancel();
      step->_timer.reset();
      step->onEntryQueue([](EPSagaTransactionGetPasscode& s) { s.timeout(); });
    });
    // 30.0 * 1e9 gives 30000000000, the limit in nanoseconds.
    timer->schedule(static_cast<int64_t>(kPromptSeconds * 1e9));
    timer->resume();
    self->_timer = timer;
  });
  _passcodePrompt = PasscodePrompt::create(weakSelf());
  _passcodePrompt->showWithSettings_failureHandler({.dismissable = true}, [weak](const platform::ErrorRef& error) {
    auto self = weak.lock();
    if (!self) return;
    self->onEntryQueue([error](EPSagaTransactionGetPasscode& s) {
      // The failure may arrive after the limit has passed, and must then not add a second error.
      if (s._reported || s._timeout) return;
      s._routingSlipEntry->addError(error);
      s._routingSlipEntry->persist();
      s.stopTimer();
      s._passcodePrompt.reset();
      s.finish();
    });
  });
}

void EPSagaTransactionGetPasscode::stopTimer() {
  platform::DispatchQueue::main()->async([weak = weakSelf()] {
    auto self = weak.lock();
    // There is no timer when the passcode came from the stash, or when it has already fired.
    if (!self || !self->_timer) return;
    self->_timer->cancel();
    self->_timer.reset();
  });
}

void EPSagaTransactionGetPasscode::finish() {
  if (_reported) return;
  _reported = true;
  reportCompletion();
}

void EPSagaTransactionGetPasscode::passcodePrompt_didProvidePasscode(const std::shared_ptr<PasscodePrompt>&,
                                                                     const std::string& passcode) {
  clientLog()->logDefault("EPSagaTransactionGetPasscode: the user entered a passcode");
  onEntryQueue([passcode](EPSagaTransactionGetPasscode& self) {
    if (self._timeout || self._reported) return;
    self._userDidEnterPasscode = true;
    // The stash is filled before any report, so the passcode is there for a later step once this
    // one completes.
    if (auto storage = self._passcodeStorage.lock()) storage->setPasscode(passcode);
    // If paired unlock has not answered yet, the timer keeps running and the answer's callback
    // completes the step.
    if (self._didHearBackFromPairedUnlock) {
      self.stopTimer();
      self._passcodePrompt.reset();
      self.finish();
    }
  });
}

// Shared ending for a dismissed prompt and an alphanumeric passcode. It reads and changes step
// state, so callers reach it through onEntryQueue().
void EPSagaTransactionGetPasscode::failPrompt(const std::string& description) {
  if (_timeout || _reported) return;
  stopTimer();
  _passcodePrompt.reset();
  _routingSlipEntry->addError(platform::Error::withDescription(kErrorDomain, 0, description));
  _routingSlipEntry->persist();
  finish();
}

void EPSagaTransactionGetPasscode::passcodePromptWasDismissed(const std::shared_ptr<PasscodePrompt>&) {
  onEntryQueue([](EPSagaTransactionGetPasscode& self) {
    if (auto storage = self._passcodeStorage.lock()) storage->clearPasscode();
    self.failPrompt("User cancelled passcode entry");
  });
}

void EPSagaTransactionGetPasscode::passcodePromptDidBailForUserHasAlphanumericPasscode(
    const std::shared_ptr<PasscodePrompt>&) {
  onEntryQueue([](EPSagaTransactionGetPasscode& self) { self.failPrompt("User has alpha numeric passcode"); });
}

void EPSagaTransactionGetPasscode::timeout() {
  VESK_CHECK_SEQUENCE(_sequence);
  // The limit covers both answers: with a passcode entered after 10 s but no paired unlock answer
  // by 30 s, the second condition is false and the step still times out.
  if (_reported || (_userDidEnterPasscode && _didHearBackFromPairedUnlock)) return;
  // Set before the prompt is cancelled, so that a dismissal caused by the cancel finds the step
  // closed in failPrompt(). Code 1 tells this error from the prompt failures, which use 0 in the
  // same domain.
  _timeout = true;
  if (_passcodePrompt) _passcodePrompt->cancel();
  _passcodePrompt.reset();
  _routingSlipEntry->addError(platform::Error::withDescription(kErrorDomain, 1, "Timeout during passcode entry"));
  _routingSlipEntry->persist();
  finish();
}

void EPSagaTransactionGetPasscode::beginRollbackWithRoutingSlipEntry_serviceRegistry(
    const EPRoutingSlipEntryRef& entry, const std::shared_ptr<EPServiceRegistry>& registry) {
  takeEntryQueue(entry, __func__);
  auto storage = registry ? registry->service<EPSagaTransactionGetPasscodePasscode>(
                                EPSagaTransactionGetPasscodePasscode::kServiceName)
                          : nullptr;
  auto self = shared_from_this();
  entry->queue()->async([self, storage] {
    // Clearing comes before the report, so the passcode is gone from the stash once the rollback
    // counts as complete.
    if (storage) storage->clearPasscode();
    std::static_pointer_cast<EPSagaTransactionGetPasscode>(self)->reportCompletion();
  });
}
