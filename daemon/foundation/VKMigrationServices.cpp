/*
 * Gives the process one slot for the keychain operations and one for the controller. Both
 * accessors and both installers go through their class's slot(), a function-local static built on
 * first use, so code running during static initialisation can already install or read.
 */
#include "daemon/foundation/VKMigrationServices.h"

#include <utility>

platform::Slot<EPKeychainOperations>& EPKeychain::slot() {
  static platform::Slot<EPKeychainOperations> slot("EPKeychain", nullptr);
  return slot;
}

std::shared_ptr<EPKeychainOperations> EPKeychain::install(std::shared_ptr<EPKeychainOperations> ops) {
  return slot().install(std::move(ops));
}

std::shared_ptr<EPKeychainOperations> EPKeychain::sharedInstance() { return slot().get(); }

platform::Slot<EPWhirloController>& EPWhirloController::slot() {
  static platform::Slot<EPWhirloController> slot("EPWhirloController", nullptr);
  return slot;
}

std::shared_ptr<EPWhirloController> EPWhirloController::sharedInstance() { return slot().get(); }

std::shared_ptr<EPWhirloController> EPWhirloController::install(std::shared_ptr<EPWhirloController> c) {
  return slot().install(std::move(c));
}
