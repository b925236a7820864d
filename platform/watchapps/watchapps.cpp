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

std::shared_ptr<WatchApplicationManager> WatchApplicationManager::shared() { return slot().get(); }

std::shared_ptr<WatchApplicationManager> WatchApplicationManager::install(std::shared_ptr<WatchApplicationManager> manager) {
  return slot().install(std::move(manager));
}

}  // namespace platform::watchapps
