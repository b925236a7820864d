#include "daemon/core/VKDaemonFacilities.h"

#include "daemon/migration/EPPlatformKeychain.h"
#include "daemon/migration/EPWhirloSystemAppController.h"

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

  // bluetooth

  // migration
  EPPlatformKeychain::install(facilities.migration.keychain);
  EPWhirloSystemAppController::sharedInstance(facilities.migration.homeScreen);

  // core
  (void)facilities;
}
