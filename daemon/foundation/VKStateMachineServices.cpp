#include "daemon/foundation/VKStateMachineServices.h"

#include <mutex>

namespace {
std::mutex& servicesMutex() {
  static std::mutex m;
  return m;
}
std::shared_ptr<VKRecoveryStepFactory>& stepFactory() {
  static std::shared_ptr<VKRecoveryStepFactory> f;
  return f;
}
VKRecoveryManagerInterface::Loader& managerLoader() {
  static VKRecoveryManagerInterface::Loader l;
  return l;
}
std::shared_ptr<VKDataCollectorInterface>& collector() {
  static std::shared_ptr<VKDataCollectorInterface> c;
  return c;
}
}  // namespace

std::shared_ptr<VKRecoveryStepFactory> VKRecoveryStepFactory::shared() {
  std::lock_guard lock(servicesMutex());
  return stepFactory();
}
std::shared_ptr<VKRecoveryStepFactory> VKRecoveryStepFactory::install(std::shared_ptr<VKRecoveryStepFactory> f) {
  std::lock_guard lock(servicesMutex());
  auto previous = stepFactory();
  stepFactory() = std::move(f);
  return previous;
}

std::shared_ptr<VKRecoveryManagerInterface> VKRecoveryManagerInterface::getManagerWithStatePath_deviceID_forReasons(
    const std::string& statePath, const platform::UUID& deviceID, const std::string& reasons) {
  Loader loader;
  {
    std::lock_guard lock(servicesMutex());
    loader = managerLoader();
  }
  return loader ? loader(statePath, deviceID, reasons) : nullptr;
}
void VKRecoveryManagerInterface::setManagerLoader(Loader loader) {
  std::lock_guard lock(servicesMutex());
  managerLoader() = std::move(loader);
}

std::shared_ptr<VKDataCollectorInterface> VKDataCollectorInterface::sharedInstance() {
  std::lock_guard lock(servicesMutex());
  return collector();
}
std::shared_ptr<VKDataCollectorInterface> VKDataCollectorInterface::install(std::shared_ptr<VKDataCollectorInterface> c) {
  std::lock_guard lock(servicesMutex());
  auto previous = collector();
  collector() = std::move(c);
  return previous;
}
