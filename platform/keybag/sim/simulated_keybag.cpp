/*
 * Simulates a key bag whose lock state lives in memory. One Backend object holds the state behind
 * a single mutex, and the outer class forwards to it. Locking, unlocking, rebooting and setting an
 * extended state all end in the same change() overload, which updates the state under the mutex,
 * releases it, posts the notification and then queues the observers' calls. Assertions, queued
 * deliveries and the reboot hook hold weak pointers, so none of them keeps the backend or a
 * removed observer alive.
 */
#include "platform/keybag/sim/simulated_keybag.h"

#include <map>
#include <mutex>
#include <utility>
#include <vector>

#include "platform/notify/notify.h"
#include "platform/system/sim/simulated_system.h"

namespace platform::keybag::sim {

namespace {
// A number that is not listed here counts as locked, so a further unlocked state has to be added
// here before change() treats it as Unlocked.
bool unlockedIn(int32_t extended) {
  return extended == keybag::kExtendedLockStateUnlocked || extended == keybag::kExtendedLockStateNoPasscode ||
         extended == keybag::kExtendedLockStateUnlockedLockPending;
}
}  // namespace

// Must be owned by a shared_ptr: assertions are given weak_from_this(), which would otherwise be
// empty and leave their release uncounted.
class SimulatedKeyBag::Backend : public KeyBag, public std::enable_shared_from_this<SimulatedKeyBag::Backend> {
 public:
  explicit Backend(bool unlockedSinceBoot)
      : unlockedSinceBoot_(unlockedSinceBoot),
        state_(unlockedSinceBoot ? LockState::Unlocked : LockState::Locked),
        extended_(unlockedSinceBoot ? keybag::kExtendedLockStateUnlocked : keybag::kExtendedLockStateLocked) {}

  int32_t extendedLockState() const override {
    std::lock_guard<std::mutex> lock(mutex_);
    return extended_;
  }

  class Assertion : public DeviceLockAssertion {
   public:
    explicit Assertion(std::weak_ptr<Backend> backend) : backend_(std::move(backend)) {}
    // Destruction is the release. An assertion that outlives the backend finds the weak pointer
    // expired and does nothing.
    ~Assertion() override {
      if (auto backend = backend_.lock()) backend->assertionReleased();
    }

   private:
    std::weak_ptr<Backend> backend_;
  };

  std::shared_ptr<DeviceLockAssertion> createDeviceLockAssertion(const std::string& type, double timeoutSeconds,
                                                               ErrorRef* error) override {
    std::lock_guard<std::mutex> lock(mutex_);
    // Recorded before the verdict, so refused and malformed requests appear in requests() too.
    requests_.push_back({type, timeoutSeconds});
    ErrorRef failure = refusal_;
    // A refusal that has been set wins over the argument check. The negated comparison also turns
    // down NaN, which a plain "less than 0" test would let through; 0 is accepted.
    if (!failure && (type.empty() || !(timeoutSeconds >= 0))) {
      failure = Error::withDescription(keybag::kErrorDomain, keybag::kErrorBadArgument, "Bad assertion request");
    }
    // Written on success as well, as null, which clears an error left by an earlier call.
    if (error) *error = failure;
    if (failure) return nullptr;
    ++liveAssertions_;
    return std::make_shared<Assertion>(weak_from_this());
  }

  void assertionReleased() {
    std::lock_guard<std::mutex> lock(mutex_);
    if (liveAssertions_ > 0) --liveAssertions_;
  }
  void refuse(ErrorRef error) {
    std::lock_guard<std::mutex> lock(mutex_);
    refusal_ = std::move(error);
  }
  std::vector<LockAssertionRequest> requests() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return requests_;
  }
  size_t liveAssertions() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return liveAssertions_;
  }

  bool hasUnlockedSinceBoot() const override {
    std::lock_guard<std::mutex> lock(mutex_);
    return unlockedSinceBoot_;
  }
  LockState lockState() const override {
    std::lock_guard<std::mutex> lock(mutex_);
    return state_;
  }
  ObserverToken addLockStateObserver(DispatchQueueRef queue, Observer observer) override {
    // Tokens count up from 1, so 0 can mean that nothing was registered, and removing 0 erases
    // nothing.
    if (!queue || !observer) return 0;
    std::lock_guard<std::mutex> lock(mutex_);
    ObserverToken token = nextToken_++;
    // The map owns the callback and deliveries hold it weakly, so erasing the entry is enough to
    // silence calls already queued.
    observers_[token] = {std::move(queue), std::make_shared<Observer>(std::move(observer))};
    return token;
  }
  void removeLockStateObserver(ObserverToken token) override {
    std::lock_guard<std::mutex> lock(mutex_);
    observers_.erase(token);
  }

  void change(LockState state, bool reboot) {
    change(state == LockState::Unlocked ? keybag::kExtendedLockStateUnlocked : keybag::kExtendedLockStateLocked,
           reboot);
  }

  // The two notices are decided separately. Going from 0 to 3 posts the notification but tells no
  // observer, as both count as Unlocked; going from 3 to 1 does both; setting 1 again does
  // neither.
  void change(int32_t extended, bool reboot) {
    const LockState state = unlockedIn(extended) ? LockState::Unlocked : LockState::Locked;
    std::vector<std::pair<DispatchQueueRef, std::weak_ptr<Observer>>> targets;
    bool extendedChanged = false;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      // Locking leaves the flag alone; a reboot clears it even when the bag was already locked and
      // nothing else changes.
      if (reboot) unlockedSinceBoot_ = false;
      if (state == LockState::Unlocked) unlockedSinceBoot_ = true;
      extendedChanged = extended_ != extended;
      extended_ = extended;
      if (state_ != state) {
        state_ = state;
        // Copied out so that posting and queueing happen without the mutex, which is not recursive
        // and would deadlock if that code called back in.
        for (auto& [token, entry] : observers_) targets.emplace_back(entry.first, entry.second);
      }
    }
    if (extendedChanged) notify::post(keybag::kLockStatusNotification);
    // Weakly held, so an observer removed before delivery is not called.
    for (auto& [queue, weakObserver] : targets) {
      // The state is captured by value, so each delivery reports its own change even if the bag
      // has moved on since.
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
  int32_t extended_;
  ErrorRef refusal_;
  std::vector<LockAssertionRequest> requests_;
  size_t liveAssertions_ = 0;
  ObserverToken nextToken_ = 1;
  // Ordered by token, so observers are queued in the order they registered.
  std::map<ObserverToken, std::pair<DispatchQueueRef, std::shared_ptr<Observer>>> observers_;
};

SimulatedKeyBag::SimulatedKeyBag(bool unlockedSinceBoot)
    : backend_(std::make_shared<Backend>(unlockedSinceBoot)) {
  std::weak_ptr<Backend> weak = backend_.get();
  rebootObserver_ = system::sim::SimulatedSystem::addRebootObserver([weak] {
    if (auto backend = weak.lock()) backend->change(LockState::Locked, true);
  });
}

// Unhooked in the destructor's body, before the members, backend_ included, are destroyed.
SimulatedKeyBag::~SimulatedKeyBag() { system::sim::SimulatedSystem::removeRebootObserver(rebootObserver_); }

void SimulatedKeyBag::unlock() { backend_->change(LockState::Unlocked, false); }
void SimulatedKeyBag::lock() { backend_->change(LockState::Locked, false); }
void SimulatedKeyBag::reboot() { backend_->change(LockState::Locked, true); }
void SimulatedKeyBag::setExtendedLockState(int32_t state) { backend_->change(state, false); }
void SimulatedKeyBag::refuseLockAssertions(ErrorRef error) { backend_->refuse(std::move(error)); }
std::vector<SimulatedKeyBag::LockAssertionRequest> SimulatedKeyBag::lockAssertionRequests() const {
  return backend_->requests();
}
size_t SimulatedKeyBag::liveLockAssertionCount() const { return backend_->liveAssertions(); }
int32_t SimulatedKeyBag::extendedLockState() const { return backend_->extendedLockState(); }
bool SimulatedKeyBag::hasUnlockedSinceBoot() const { return backend_->hasUnlockedSinceBoot(); }
LockState SimulatedKeyBag::lockState() const { return backend_->lockState(); }
size_t SimulatedKeyBag::observerCount() const { return backend_->observerCount(); }

}  // namespace platform::keybag::sim
