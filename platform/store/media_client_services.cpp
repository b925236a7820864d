/*
 * Keeps one process-wide MediaClientServices pointer behind a mutex. install() swaps it and hands
 * back the old one, so a caller can restore it later, and bind() returns a shared reference that
 * stays usable after a swap.
 */
#include "platform/store/media_client_services.h"

#include <mutex>

namespace platform::store {
namespace {
std::mutex& servicesMutex() {
  static std::mutex m;
  return m;
}
std::shared_ptr<MediaClientServices>& installed() {
  static std::shared_ptr<MediaClientServices> services;
  return services;
}
}  // namespace

std::shared_ptr<MediaClientServices> MediaClientServices::bind() {
  std::lock_guard lock(servicesMutex());
  return installed();
}

std::shared_ptr<MediaClientServices> MediaClientServices::install(std::shared_ptr<MediaClientServices> services) {
  std::lock_guard lock(servicesMutex());
  auto previous = installed();
  installed() = std::move(services);
  return previous;
}

}  // namespace platform::store
