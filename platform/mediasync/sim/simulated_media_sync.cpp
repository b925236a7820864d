/*
 * Answers media-sync questions from a scripted table and logs each one, with one mutex guarding
 * both.
 */
#include "platform/mediasync/sim/simulated_media_sync.h"

namespace platform::mediasync::sim {

void SimulatedMediaSync::setSyncedItems(int32_t target, const std::string& container, std::vector<uint64_t> items) {
  std::lock_guard lock(mutex_);
  // Replaces the earlier list for the same target and container instead of adding to it.
  items_[{target, container}] = std::move(items);
}

std::vector<std::pair<int32_t, std::string>> SimulatedMediaSync::questions() const {
  std::lock_guard lock(mutex_);
  return questions_;
}

std::vector<uint64_t> SimulatedMediaSync::itemsSyncedForContainer(int32_t target, const std::string& container) {
  std::lock_guard lock(mutex_);
  // Logged before the lookup, so questions that find nothing are recorded too.
  questions_.emplace_back(target, container);
  const auto it = items_.find({target, container});
  return it == items_.end() ? std::vector<uint64_t>{} : it->second;
}

}  // namespace platform::mediasync::sim
