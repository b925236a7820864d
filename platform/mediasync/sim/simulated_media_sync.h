#pragma once

// A media-sync service a test scripts: synced items per target and container; every
// question is recorded.

#include <map>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "platform/mediasync/mediasync.h"
#include "platform/runtime/slot.h"

namespace platform::mediasync::sim {

class SimulatedMediaSync : public MediaSyncService {
 public:
  void setSyncedItems(int32_t target, const std::string& container, std::vector<uint64_t> items);
  std::vector<std::pair<int32_t, std::string>> questions() const;
  std::vector<uint64_t> itemsSyncedForContainer(int32_t target, const std::string& containerIdentifier) override;

 private:
  mutable std::mutex mutex_;
  std::map<std::pair<int32_t, std::string>, std::vector<uint64_t>> items_;
  std::vector<std::pair<int32_t, std::string>> questions_;
};

using ScopedMediaSync = platform::InstalledBackend<MediaSyncService, SimulatedMediaSync>;

}  // namespace platform::mediasync::sim
