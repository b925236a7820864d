#include "daemon/core/VKDaemonFacilities.h"

#include "daemon/core/VKActiveDeviceAssertionManager.h"
#include "daemon/core/VKTermsAcknowledgementRegistryService.h"
#include "daemon/foundation/VKQueue.h"
#include "daemon/migration/EPPlatformKeychain.h"
#include "daemon/migration/EPWhirloSystemAppController.h"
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

VKFoundationProcessObjects VKWireProcessObjects(const VKDaemonFacilities& facilities) {
  // foundation: only the power assertion has a slot, since the state machine's and the
  // migration's objects take activities from it; the daemon alone uses the others.
  auto foundation = VKFoundationProcessObjects::make(facilities.foundation, VKQueue::registryDaemonQueue());
  foundation.install();

  // statemachine
  VKStateMachineProcessObjects::make(facilities.stateMachine).install();

  // bluetooth: none. Its process-wide objects (the factory, the status-code election) use no
  // facility; the daemon makes them with its queue, the election with itself as delegate.

  // migration
  EPPlatformKeychain::install(facilities.migration.keychain);
  EPWhirloSystemAppController::sharedInstance(facilities.migration.homeScreen);

  // core
  VKActiveDeviceAssertionManager::slot().install(VKActiveDeviceAssertionManager::create());
  VKTermsAcknowledgementRegistryService::slot().install(VKTermsAcknowledgementRegistryService::create(
      VKQueue::registryDaemonQueue()->queue(), facilities.core.keyBag, facilities.core.deviceAttributes,
      facilities.core.entitlements));
  return foundation;
}
