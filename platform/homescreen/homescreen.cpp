#include "platform/homescreen/homescreen.h"

#include <mutex>

#include "platform/dispatch/queue.h"

namespace platform::homescreen {
namespace {

class HostMigrationApp : public MigrationApp {
 public:
  HostMigrationApp() : queue_(DispatchQueue::create("platform.homescreen.host")) {}
  void activate() override {}
  void terminate(std::function<void()> completion) override {
    if (completion) queue_->async(std::move(completion));
  }

 private:
  DispatchQueueRef queue_;
};

class HostServices : public HomeScreenServices {
 public:
  std::shared_ptr<MigrationApp> newMigrationApp() override { return std::make_shared<HostMigrationApp>(); }
};

std::mutex& servicesMutex() {
  static std::mutex m;
  return m;
}
std::shared_ptr<HomeScreenServices>& installed() {
  static std::shared_ptr<HomeScreenServices> services;
  return services;
}

}  // namespace

std::shared_ptr<HomeScreenServices> HomeScreenServices::shared() {
  std::lock_guard lock(servicesMutex());
  if (!installed()) installed() = std::make_shared<HostServices>();
  return installed();
}

std::shared_ptr<HomeScreenServices> HomeScreenServices::install(std::shared_ptr<HomeScreenServices> services) {
  std::lock_guard lock(servicesMutex());
  auto previous = installed();
  installed() = std::move(services);
  return previous;
}

}  // namespace platform::homescreen
