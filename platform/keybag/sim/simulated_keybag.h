#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "platform/keybag/keybag.h"

namespace platform::keybag::sim {

// A simulated key bag for tests: while it lives, KeyBag::shared() is this. It starts
// just booted: locked and never unlocked (or as asked). A reboot of the simulated
// system (system::sim::SimulatedSystem::reboot) reboots it too.
class SimulatedKeyBag {
 public:
  explicit SimulatedKeyBag(bool unlockedSinceBoot = false);
  ~SimulatedKeyBag();
  SimulatedKeyBag(const SimulatedKeyBag&) = delete;
  SimulatedKeyBag& operator=(const SimulatedKeyBag&) = delete;

  void unlock();
  void lock();
  // Locked, and protected data unreadable until the next unlock.
  void reboot();

  // Moves to an extended lock state (keybag::kExtendedLockState...): 0, 3 and 6 count as
  // unlocked, anything else as locked. lock() and unlock() move to 1 and 0. Every change
  // of the extended state posts keybag::kLockStatusNotification.
  void setExtendedLockState(int32_t state);

  // While set, device-lock assertions are refused with this error; nullptr grants again.
  void refuseLockAssertions(ErrorRef error);

  struct LockAssertionRequest {
    std::string type;
    double timeoutSeconds = 0;
  };
  std::vector<LockAssertionRequest> lockAssertionRequests() const;
  // Assertions granted and not yet released.
  size_t liveLockAssertionCount() const;

  bool hasUnlockedSinceBoot() const;
  LockState lockState() const;
  int32_t extendedLockState() const;
  size_t observerCount() const;

  class Backend;

 private:
  platform::InstalledBackend<KeyBag, Backend> backend_;
  uint64_t rebootObserver_ = 0;
};

}  // namespace platform::keybag::sim
