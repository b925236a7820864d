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

std::mutex& managerMutex() {
  static std::mutex m;
  return m;
}
std::shared_ptr<WatchApplicationManager>& installed() {
  static std::shared_ptr<WatchApplicationManager> manager;
  return manager;
}

}  // namespace

std::shared_ptr<WatchApplicationManager> WatchApplicationManager::sharedConnection() {
  std::lock_guard lock(managerMutex());
  if (!installed()) installed() = std::make_shared<NoApplications>();
  return installed();
}

std::shared_ptr<WatchApplicationManager> WatchApplicationManager::install(
    std::shared_ptr<WatchApplicationManager> manager) {
  std::lock_guard lock(managerMutex());
  auto previous = installed();
  installed() = std::move(manager);
  return previous;
}

}  // namespace platform::watchapps
