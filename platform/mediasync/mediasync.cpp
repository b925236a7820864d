#include "platform/mediasync/mediasync.h"

#include <mutex>

namespace platform::mediasync {
namespace {
std::mutex& serviceMutex() {
  static std::mutex m;
  return m;
}
std::shared_ptr<MediaSyncService>& installed() {
  static std::shared_ptr<MediaSyncService> service;
  return service;
}
}  // namespace

std::shared_ptr<MediaSyncService> MediaSyncService::bind() {
  std::lock_guard lock(serviceMutex());
  return installed();
}

std::shared_ptr<MediaSyncService> MediaSyncService::install(std::shared_ptr<MediaSyncService> service) {
  std::lock_guard lock(serviceMutex());
  auto previous = installed();
  installed() = std::move(service);
  return previous;
}

}  // namespace platform::mediasync
