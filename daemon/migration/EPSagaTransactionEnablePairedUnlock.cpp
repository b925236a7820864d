/*
 * Runs a chain of checks before asking the platform to enable paired unlock: the operand saying it
 * was on, the state machine's state, the stashed passcode, and the manager. A check that does not
 * hold completes the step without adding an error to the entry. Once the platform has answered,
 * the passcode is cleared from the stash, the entry persisted and completion reported, in that
 * order. The rollback only reports.
 */
#include "daemon/migration/EPSagaTransactionEnablePairedUnlock.h"

#include "daemon/foundation/VKQueue.h"
#include "daemon/migration/EPSagaStepServices.h"
#include "daemon/migration/EPSagaTransactionGetPasscodePasscode.h"
#include "daemon/migration/EPServiceRegistry.h"
#include "daemon/statemachine/VKStateMachine.h"
#include "platform/pairedunlock/pairedunlock.h"

void EPSagaTransactionEnablePairedUnlock::beginTransactionWithRoutingSlipEntry_serviceRegistry(
    const EPRoutingSlipEntryRef& entry, const std::shared_ptr<EPServiceRegistry>& registry) {
  takeEntryQueue(entry, __func__);
  // Held weakly so that the pending callback does not prolong the stash's life.
  std::weak_ptr<EPSagaTransactionGetPasscodePasscode> storage =
      registry ? registry->service<EPSagaTransactionGetPasscodePasscode>(EPSagaTransactionGetPasscodePasscode::kServiceName)
               : nullptr;
  // EPSagaTransactionGetPasscode writes an operand of this name; if it is absent here, it counts
  // as false.
  if (!entry->objectForKeyedSubscript("shouldReenablePairedUnlock").boolValue().value_or(false)) {
    reportCompletionOnQueueOf(entry);
    return;
  }
  auto machine = registry ? registry->service<VKStateMachine>(EPSagaStepServiceName::kStateMachine) : nullptr;
  // A missing machine and a state without a name both become "(null)", which fails the comparison
  // below.
  const std::string state = machine ? machine->state()->currentStateName().value_or("(null)") : std::string("(null)");
  if (state != "pairedConfigureState" && state != "paired") {
    clientLog()->logError(
        "Can't re-enable PairedUnlock because VK is in the %@ state, not in the paired/configure state (Watch is "
        "probably out-of-date)",
        state);
    reportCompletionOnQueueOf(entry);
    return;
  }
  // This strong reference keeps the stash alive while its passcode is read for the call below.
  auto held = storage.lock();
  if (!held || !held->passcode()) {
    // Enabling without the passcode cannot work; the user can switch it on again later.
    clientLog()->logError("PairedUnlock error: %@", std::string("no migration passcode"));
    reportCompletionOnQueueOf(entry);
    return;
  }
  auto manager = registry ? registry->facilities().pairedUnlock : nullptr;
  if (!manager) {
    clientLog()->logError("PairedUnlock error: %@", std::string("no paired unlock manager"));
    // The passcode has no further use in this step, so it is dropped here as in the callback.
    if (auto s = storage.lock()) s->clearPasscode();
    reportCompletionOnQueueOf(entry);
    return;
  }
  auto self = shared_from_this();
  manager->enablePairedUnlockWithDefaultPairedDevice_key_passcode(
      std::nullopt, *held->passcode(), entry->queue(), [self, entry, storage](const platform::ErrorRef& error) {
        // Cleared on success and on error alike, before the result is looked at.
        if (auto s = storage.lock()) s->clearPasscode();
        if (error) clientLog()->logError("PairedUnlock error: %@", error->safeDescription());
        entry->persist();
        std::static_pointer_cast<EPSagaTransactionEnablePairedUnlock>(self)->reportCompletion();
      });
}

void EPSagaTransactionEnablePairedUnlock::beginRollbackWithRoutingSlipEntry_serviceRegistry(
    const EPRoutingSlipEntryRef& entry, const std::shared_ptr<EPServiceRegistry>&) {
  takeEntryQueue(entry, __func__);
  reportCompletionOnQueueOf(entry);
}
