/*
 * Simulates the home screen for tests: it records the calls made on migration apps, tracks whether
 * the app is shown and can hold back terminations until they are released. The apps are thin
 * handles that forward to one shared backend, whose mutex guards all the recorded state.
 * Completions run on the backend's delivery queue, outside that mutex.
 */
#include "platform/homescreen/sim/simulated_homescreen.h"

#include <functional>
#include <mutex>

#include "platform/dispatch/queue.h"

namespace platform::homescreen::sim {

class SimulatedHomeScreen::Backend : public HomeScreenServices, public std::enable_shared_from_this<Backend> {
 public:
  Backend() : delivery_(DispatchQueue::create("platform.homescreen.sim.delivery")) {}

  std::shared_ptr<MigrationApp> newMigrationApp() override;

  void activate() {
    std::lock_guard lock(mutex_);
    calls_.push_back("activate");
    shown_ = true;
  }

  void terminate(std::function<void()> completion) {
    std::lock_guard lock(mutex_);
    calls_.push_back("terminate");
    // A held termination is already in calls_, but the app stays shown until its completion is
    // delivered.
    if (hold_) {
      pending_.push_back(std::move(completion));
      return;
    }
    completeLocked(std::move(completion));
  }

  void release() {
    std::lock_guard lock(mutex_);
    // Takes the whole list before queueing, in the order of the requests. hold_ is left as it is,
    // so later terminations are still held.
    auto pending = std::move(pending_);
    pending_.clear();
    for (auto& completion : pending) completeLocked(std::move(completion));
  }

  mutable std::mutex mutex_;
  size_t appsMade_ = 0;
  std::vector<std::string> calls_;
  bool shown_ = false;
  bool hold_ = false;
  // Empty completions are kept here too, so they count as pending terminations.
  std::vector<std::function<void()>> pending_;

 private:
  // The app is gone once the completion runs, not when it was asked to go.
  void completeLocked(std::function<void()> completion) {
    // Called with mutex_ held; the block takes the same mutex, so it must run later on the queue
    // and not inside async. The weak pointer keeps a queued block from extending the backend's
    // life, and the completion runs even if the backend is gone.
    std::weak_ptr<Backend> weak = weak_from_this();
    delivery_->async([weak, completion = std::move(completion)] {
      if (auto self = weak.lock()) {
        std::lock_guard lock(self->mutex_);
        self->shown_ = false;
      }
      // The lock is released by now and shown_ is already false, so a completion can query the
      // simulation without deadlock and sees the app gone.
      if (completion) completion();
    });
  }

  DispatchQueueRef delivery_;
};

namespace {
class SimulatedApp : public MigrationApp {
 public:
  explicit SimulatedApp(std::weak_ptr<SimulatedHomeScreen::Backend> backend) : backend_(std::move(backend)) {}
  void activate() override {
    if (auto b = backend_.lock()) b->activate();
  }
  void terminate(std::function<void()> completion) override {
    if (auto b = backend_.lock()) b->terminate(std::move(completion));
  }

 private:
  // Weak, so an app handle that a client keeps does not hold the backend alive after the
  // simulation has ended.
  std::weak_ptr<SimulatedHomeScreen::Backend> backend_;
};
}  // namespace

std::shared_ptr<MigrationApp> SimulatedHomeScreen::Backend::newMigrationApp() {
  {
    std::lock_guard lock(mutex_);
    ++appsMade_;
  }
  // weak_from_this gives a usable pointer only when a shared_ptr owns the backend, as the
  // make_shared in the constructor below ensures.
  return std::make_shared<SimulatedApp>(weak_from_this());
}

SimulatedHomeScreen::SimulatedHomeScreen() : backend_(std::make_shared<Backend>()) {}

size_t SimulatedHomeScreen::appsMade() const {
  std::lock_guard lock(backend_->mutex_);
  return backend_->appsMade_;
}
std::vector<std::string> SimulatedHomeScreen::calls() const {
  std::lock_guard lock(backend_->mutex_);
  return backend_->calls_;
}
bool SimulatedHomeScreen::migrationAppShown() const {
  std::lock_guard lock(backend_->mutex_);
  return backend_->shown_;
}
void SimulatedHomeScreen::setHoldTerminations(bool hold) {
  std::lock_guard lock(backend_->mutex_);
  backend_->hold_ = hold;
}
size_t SimulatedHomeScreen::pendingTerminations() const {
  std::lock_guard lock(backend_->mutex_);
  return backend_->pending_.size();
}
void SimulatedHomeScreen::releaseTerminations() { backend_->release(); }

}  // namespace platform::homescreen::sim
