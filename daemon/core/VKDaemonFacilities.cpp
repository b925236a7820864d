#include "daemon/core/VKDaemonFacilities.h"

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

  // statemachine

  // bluetooth: none. Its process-wide objects (the factory, the status-code election) use no
  // facility; the daemon makes them with its queue, the election with itself as delegate.

  // migration

  // core
  (void)facilities;
}
