/*
 * Parks the pairing state machine in a puppet state or releases it, depending on a flag in the
 * entry. The forward path uses the flag and the rollback its opposite; both pass through run(),
 * which looks up the machine, switches it and reports completion whether or not a machine was
 * found. While the machine is parked this step serves as its delegate and swallows the events it
 * receives.
 */
#include "daemon/migration/EPSagaTransactionSwitchToCheckState.h"

#include "daemon/foundation/VKQueue.h"
#include "daemon/migration/EPSagaStepServices.h"
#include "daemon/migration/EPServiceRegistry.h"

namespace {
// Used both to park the machine and to recognise a parked one, so the two uses must keep the same
// name.
constexpr const char* kCheckState = "migrationCheckState";
constexpr const char* kReleaseEvent = "migrationJumpToCompatibilityUpdateState";
}  // namespace

void EPSagaTransactionSwitchToCheckState::beginTransactionWithRoutingSlipEntry_serviceRegistry(
    const EPRoutingSlipEntryRef& entry, const std::shared_ptr<EPServiceRegistry>& registry) {
  takeEntryQueue(entry, __func__);
  run(entry, registry, entry->objectForKeyedSubscript("shouldSwitchToCheckState").boolValue().value_or(false));
}

void EPSagaTransactionSwitchToCheckState::beginRollbackWithRoutingSlipEntry_serviceRegistry(
    const EPRoutingSlipEntryRef& entry, const std::shared_ptr<EPServiceRegistry>& registry) {
  takeEntryQueue(entry, __func__);
  // With the flag true the forward path parks and this releases. A missing flag counts as false,
  // so there the forward path releases and this parks.
  run(entry, registry, !entry->objectForKeyedSubscript("shouldSwitchToCheckState").boolValue().value_or(false));
}

void EPSagaTransactionSwitchToCheckState::run(const EPRoutingSlipEntryRef& entry,
                                              const std::shared_ptr<EPServiceRegistry>& registry, bool toCheckState) {
  _routingSlipEntry = entry;
  auto machine = registry ? registry->service<VKStateMachine>(EPSagaStepServiceName::kStateMachine) : nullptr;
  switchToMigrationCheckState_stateMachine(toCheckState, machine);
  reportCompletionOnQueueOf(entry);
}

void EPSagaTransactionSwitchToCheckState::switchToMigrationCheckState_stateMachine(
    bool toCheckState, const std::shared_ptr<VKStateMachine>& machine) {
  VESK_CHECK_SEQUENCE(_sequence);
  clientLog()->logDefault("EPSagaTransactionSwitchToCheckState: switchToMigrationCheckState:%@ stateMachine:%p",
                          std::string(toCheckState ? "YES" : "NO"), static_cast<const void*>(machine.get()));
  // A missing machine is no error: the log line above shows a null pointer and the step still
  // completes.
  if (!machine) return;
  if (toCheckState) {
    machine->setPuppetState_withDelegate(
        kCheckState, std::static_pointer_cast<EPSagaTransactionSwitchToCheckState>(shared_from_this()));
    return;
  }
  // Either sign is enough, the state's name or a delegate still being set. A machine with neither
  // is not in puppet mode and gets no release event.
  const bool parked = machine->state()->currentStateName() == std::optional<std::string>(kCheckState) ||
                      machine->puppetDelegate() != nullptr;
  if (parked) machine->exitPuppetModeWithEvent(kReleaseEvent);
}

void EPSagaTransactionSwitchToCheckState::stateMachine_didReceiveEvent(const std::shared_ptr<VKStateMachineInterface>&,
                                                                       const std::string& event) {
  clientLog()->logDefault("EPSagaTransactionSwitchToCheckState: ignoring event %@ while parked", event);
}
