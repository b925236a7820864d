#pragma once

// The watch's media-sync service: which items it synced for a container (a playlist or
// a recommendation), per sync target. Bound when first used: on a host without it bind()
// gives none.

#include <cstdint>
#include <memory>
#include <string>
#include <vector>
#include "platform/runtime/slot.h"

namespace platform::mediasync {

class MediaSyncService : public SlotAccessors<MediaSyncService> {
 public:
  virtual ~MediaSyncService() = default;

  static platform::Slot<MediaSyncService>& slot();

  // The persistent IDs of the items synced for the container under the target.
  virtual std::vector<uint64_t> itemsSyncedForContainer(int32_t target, const std::string& containerIdentifier) = 0;
};

}  // namespace platform::mediasync
