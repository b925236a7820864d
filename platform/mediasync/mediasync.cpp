/*
 * Defines the media-sync slot without a default factory, so shared() gives null until a backend is
 * installed.
 */
#include "platform/mediasync/mediasync.h"

#include <mutex>

namespace platform::mediasync {
platform::Slot<MediaSyncService>& MediaSyncService::slot() {
  static platform::Slot<MediaSyncService> slot("MediaSyncService", nullptr);
  return slot;
}

}  // namespace platform::mediasync
