#include "daemon/foundation/VKMigrationServices.h"

#include <mutex>

namespace {
std::mutex& servicesMutex() {
  static std::mutex m;
  return m;
}
std::shared_ptr<EPKeychainOperations>& keychainOps() {
  static std::shared_ptr<EPKeychainOperations> ops;
  return ops;
}
std::shared_ptr<EPWhirloController>& controller() {
  static std::shared_ptr<EPWhirloController> c;
  return c;
}
}  // namespace

std::shared_ptr<EPKeychainOperations> EPKeychain::install(std::shared_ptr<EPKeychainOperations> ops) {
  std::lock_guard lock(servicesMutex());
  auto previous = keychainOps();
  keychainOps() = std::move(ops);
  return previous;
}

std::shared_ptr<EPKeychainOperations> EPKeychain::implementation() {
  std::lock_guard lock(servicesMutex());
  return keychainOps();
}

std::shared_ptr<EPWhirloController> EPWhirloController::sharedInstance() {
  std::lock_guard lock(servicesMutex());
  return controller();
}

std::shared_ptr<EPWhirloController> EPWhirloController::install(std::shared_ptr<EPWhirloController> c) {
  std::lock_guard lock(servicesMutex());
  auto previous = controller();
  controller() = std::move(c);
  return previous;
}
