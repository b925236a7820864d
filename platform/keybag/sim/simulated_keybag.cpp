#include "platform/keybag/sim/simulated_keybag.h"

#include <map>
#include <mutex>
#include <utility>
#include <vector>

#include "platform/system/sim/simulated_system.h"

namespace platform::keybag::sim {

class SimulatedKeyBag::Backend : public KeyBag {
 public:
  explicit Backend(bool unlockedSinceBoot)
      : unlockedSinceBoot_(unlockedSinceBoot),
        state_(unlockedSinceBoot ? LockState::Unlocked : LockState::Locked) {}

  bool hasUnlockedSinceBoot() const override {
    std::lock_guard<std::mutex> lock(mutex_);
    return unlockedSinceBoot_;
  }
  LockState lockState() const override {
    std::lock_guard<std::mutex> lock(mutex_);
    return state_;
  }
  ObserverToken addLockStateObserver(DispatchQueueRef queue, Observer observer) override {
    if (!queue || !observer) return 0;
    std::lock_guard<std::mutex> lock(mutex_);
    ObserverToken token = nextToken_++;
    observers_[token] = {std::move(queue), std::make_shared<Observer>(std::move(observer))};
    return token;
  }
  void removeLockStateObserver(ObserverToken token) override {
    std::lock_guard<std::mutex> lock(mutex_);
    observers_.erase(token);
  }

  void change(LockState state, bool reboot) {
    std::vector<std::pair<DispatchQueueRef, std::weak_ptr<Observer>>> targets;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      if (reboot) unlockedSinceBoot_ = false;
      if (state == LockState::Unlocked) unlockedSinceBoot_ = true;
      if (state_ == state) return;
      state_ = state;
      for (auto& [token, entry] : observers_) targets.emplace_back(entry.first, entry.second);
    }
    // Weakly held, so an observer removed before delivery is not called.
    for (auto& [queue, weakObserver] : targets) {
      queue->async([weakObserver = weakObserver, state] {
        if (auto observer = weakObserver.lock()) (*observer)(state);
      });
    }
  }

  size_t observerCount() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return observers_.size();
  }

 private:
  mutable std::mutex mutex_;
  bool unlockedSinceBoot_;
  LockState state_;
  ObserverToken nextToken_ = 1;
  std::map<ObserverToken, std::pair<DispatchQueueRef, std::shared_ptr<Observer>>> observers_;
};

SimulatedKeyBag::SimulatedKeyBag(bool unlockedSinceBoot)
    : backend_(std::make_shared<Backend>(unlockedSinceBoot)) {
  previous_ = KeyBag::install(backend_);
  std::weak_ptr<Backend> weak = backend_;
  rebootObserver_ = system::sim::SimulatedSystem::addRebootObserver([weak] {
    if (auto backend = weak.lock()) backend->change(LockState::Locked, true);
  });
}

SimulatedKeyBag::~SimulatedKeyBag() {
  system::sim::SimulatedSystem::removeRebootObserver(rebootObserver_);
  KeyBag::install(previous_);
}

void SimulatedKeyBag::unlock() { backend_->change(LockState::Unlocked, false); }
void SimulatedKeyBag::lock() { backend_->change(LockState::Locked, false); }
void SimulatedKeyBag::reboot() { backend_->change(LockState::Locked, true); }
bool SimulatedKeyBag::hasUnlockedSinceBoot() const { return backend_->hasUnlockedSinceBoot(); }
LockState SimulatedKeyBag::lockState() const { return backend_->lockState(); }
size_t SimulatedKeyBag::observerCount() const { return backend_->observerCount(); }

}  // namespace platform::keybag::sim
