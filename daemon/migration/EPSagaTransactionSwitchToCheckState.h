#pragma once

// Parks the pairing state machine in the puppet state "migrationCheckState" (every event
// then comes here and is ignored), or releases a parked machine with
// "migrationJumpToCompatibilityUpdateState".
// Owned by its entry's queue, where each of its entries checks it.

#include "daemon/migration/EPRoutingSlipEntry.h"
#include "daemon/migration/EPTransaction.h"
#include "daemon/statemachine/VKStateMachine.h"

class EPSagaTransactionSwitchToCheckState : public EPTransaction, public VKStateMachinePuppetDelegate {
 public:
  static constexpr const char* kClassName = "EPSagaTransactionSwitchToCheckState";
  static constexpr EPTransactionClass kClass{kClassName, true, &EPMakeTransaction<EPSagaTransactionSwitchToCheckState>};

  void beginTransactionWithRoutingSlipEntry_serviceRegistry(const EPRoutingSlipEntryRef& entry,
                                                            const std::shared_ptr<EPServiceRegistry>& registry) override;
  void beginRollbackWithRoutingSlipEntry_serviceRegistry(const EPRoutingSlipEntryRef& entry,
                                                         const std::shared_ptr<EPServiceRegistry>& registry) override;
  std::string className() const override { return kClassName; }

  void switchToMigrationCheckState_stateMachine(bool toCheckState, const std::shared_ptr<VKStateMachine>& machine);
  void stateMachine_didReceiveEvent(const std::shared_ptr<VKStateMachineInterface>& machine,
                                    const std::string& event) override;

 private:
  void run(const EPRoutingSlipEntryRef& entry, const std::shared_ptr<EPServiceRegistry>& registry, bool toCheckState);
  EPRoutingSlipEntryRef _routingSlipEntry;
};
