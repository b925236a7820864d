#pragma once

#include <cstdint>
#include <memory>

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

  bool hasUnlockedSinceBoot() const;
  LockState lockState() const;
  size_t observerCount() const;

  class Backend;

 private:
  std::shared_ptr<Backend> backend_;
  std::shared_ptr<KeyBag> previous_;
  uint64_t rebootObserver_ = 0;
};

}  // namespace platform::keybag::sim
