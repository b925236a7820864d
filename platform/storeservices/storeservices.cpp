/*
 * Holds the one installed store services object under a mutex; bind hands out a shared reference,
 * or nullptr while nothing is installed.
 */
#include "platform/storeservices/storeservices.h"

#include <mutex>

namespace platform::storeservices {
namespace {
std::mutex& servicesMutex() {
  static std::mutex m;
  return m;
}
std::shared_ptr<StoreServices>& installed() {
  static std::shared_ptr<StoreServices> services;
  return services;
}
}  // namespace

std::shared_ptr<StoreServices> StoreServices::bind() {
  std::lock_guard lock(servicesMutex());
  return installed();
}

std::shared_ptr<StoreServices> StoreServices::install(std::shared_ptr<StoreServices> services) {
  std::lock_guard lock(servicesMutex());
  // This second reference keeps the old services alive past the overwrite, so they aren't
  // destroyed under the lock.
  auto previous = installed();
  installed() = std::move(services);
  return previous;
}

}  // namespace platform::storeservices
