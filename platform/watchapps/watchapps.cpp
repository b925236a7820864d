/*
 * Provides the manager used when no simulation is installed: it removes nothing and reports a null
 * error. The completion is queued, not called inline, so callers meet the same asynchronous order
 * as with the simulation.
 */
#include "platform/watchapps/watchapps.h"

#include <mutex>

namespace platform::watchapps {
namespace {

class NoApplications : public WatchApplicationManager {
 public:
  void removeAllApplicationUserDataWithCompletion(Completion completion) override {
    queue_->async([completion] {
      if (completion) completion(nullptr);
    });
  }

 private:
  DispatchQueueRef queue_ = DispatchQueue::create("com.orvix.platform.watchapps");
};
}  // namespace

platform::Slot<WatchApplicationManager>& WatchApplicationManager::slot() {
  static platform::Slot<WatchApplicationManager> slot(
      "WatchApplicationManager", [] { return std::make_shared<NoApplications>(); });
  return slot;
}

}  // namespace platform::watchapps
