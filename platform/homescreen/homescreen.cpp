/*
 * Provides the slot through which the process finds its home screen services, along with a default
 * backend whose apps show nothing and merely pass the termination completion to a queue.
 */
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
    // Queued although there is nothing to close, so a caller may hold a lock that its completion
    // takes as well. An empty function is dropped, since calling it would throw.
    if (completion) queue_->async(std::move(completion));
  }

 private:
  DispatchQueueRef queue_;
};

class HostServices : public HomeScreenServices {
 public:
  std::shared_ptr<MigrationApp> newMigrationApp() override { return std::make_shared<HostMigrationApp>(); }
};
}  // namespace

platform::Slot<HomeScreenServices>& HomeScreenServices::slot() {
  // Built on first use; C++ makes the initialization of a local static thread-safe.
  static platform::Slot<HomeScreenServices> slot("HomeScreenServices", [] { return std::make_shared<HostServices>(); });
  return slot;
}

}  // namespace platform::homescreen
