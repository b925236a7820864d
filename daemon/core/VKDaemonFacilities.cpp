#include "daemon/core/VKDaemonFacilities.h"

#include "daemon/foundation/VKFoundationProcessObjects.h"
#include "daemon/statemachine/VKStateMachineProcessObjects.h"

VKDaemonFacilities VKDaemonFacilities::inForce() {
  VKDaemonFacilities facilities;
  facilities.foundation = VKFoundationFacilities::inForce();
  facilities.stateMachine = VKStateMachineFacilities::inForce();
  facilities.bluetooth = VKBluetoothFacilities::inForce();
  facilities.migration = VKMigrationFacilities::inForce();
  facilities.core = VKCoreFacilities::inForce();
  return facilities;
}

void VKDaemonFacilities::requireAll() const {
  foundation.requireAll();
  stateMachine.requireAll();
  bluetooth.requireAll();
  migration.requireAll();
  core.requireAll();
}

void VKWireProcessObjects(const VKDaemonFacilities& facilities) {
  // foundation
  VKFoundationProcessObjects::make(facilities.foundation, VKQueue::registryDaemonQueue()).install();

  // statemachine
  VKStateMachineProcessObjects::make(facilities.stateMachine).install();

  // bluetooth

  // migration

  // core
  (void)facilities;
}
