#include "daemon/foundation/VKStateMachineServices.h"

#include <mutex>

namespace {
std::mutex& servicesMutex() {
  static std::mutex m;
  return m;
}
std::shared_ptr<VKDataCollectorInterface>& collector() {
  static std::shared_ptr<VKDataCollectorInterface> c;
  return c;
}
}  // namespace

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
