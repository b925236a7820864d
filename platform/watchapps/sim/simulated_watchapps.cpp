/*
 * Simulates the watch's application manager for tests. The public class keeps no state of its own:
 * it scripts and reads the backend, whose mutex guards the error and the request count between the
 * test's thread and callers.
 */
#include "platform/watchapps/sim/simulated_watchapps.h"

#include <mutex>

namespace platform::watchapps::sim {

class SimulatedWatchApplicationManager::Backend : public WatchApplicationManager {
 public:
  void removeAllApplicationUserDataWithCompletion(Completion completion) override {
    // The error is read at request time, so a later setRemovalError() leaves completions already
    // queued unchanged.
    ErrorRef error;
    {
      std::lock_guard lock(mutex_);
      ++requests_;
      error = error_;
    }
    queue_->async([completion, error] {
      if (completion) completion(error);
    });
  }

  mutable std::mutex mutex_;
  size_t requests_ = 0;
  ErrorRef error_;
  DispatchQueueRef queue_ = DispatchQueue::create("com.orvix.platform.watchapps.sim");
};

SimulatedWatchApplicationManager::SimulatedWatchApplicationManager()
    : backend_(std::make_shared<Backend>()) {}

void SimulatedWatchApplicationManager::setRemovalError(ErrorRef error) {
  std::lock_guard lock(backend_->mutex_);
  backend_->error_ = std::move(error);
}

size_t SimulatedWatchApplicationManager::removalRequestCount() const {
  std::lock_guard lock(backend_->mutex_);
  return backend_->requests_;
}

DispatchQueueRef SimulatedWatchApplicationManager::queue() const { return backend_->queue_; }

}  // namespace platform::watchapps::sim
