#include "platform/mediasync/mediasync.h"

#include <mutex>

namespace platform::mediasync {
platform::Slot<MediaSyncService>& MediaSyncService::slot() {
  static platform::Slot<MediaSyncService> slot("MediaSyncService", nullptr);
  return slot;
}

std::shared_ptr<MediaSyncService> MediaSyncService::shared() { return slot().get(); }

std::shared_ptr<MediaSyncService> MediaSyncService::install(std::shared_ptr<MediaSyncService> service) {
  return slot().install(std::move(service));
}

}  // namespace platform::mediasync
