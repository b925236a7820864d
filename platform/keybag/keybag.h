#pragma once

#include <cstdint>
#include <functional>
#include <memory>

#include "platform/dispatch/queue.h"

namespace platform {

enum class LockState { Unlocked, Locked };

// The device's key bag: whether protected data is readable. Protected data becomes
// readable at the first unlock after boot and stays so until the next boot, whatever
// the lock state does meanwhile. The default backend has no lock (a Linux host): it is
// always unlocked. keybag::sim::SimulatedKeyBag replaces it while it lives.
class KeyBag {
 public:
  virtual ~KeyBag() = default;

  // The key bag in force.
  static std::shared_ptr<KeyBag> shared();

  virtual bool hasUnlockedSinceBoot() const = 0;
  virtual LockState lockState() const = 0;

  // Calls the block on the queue, asynchronously, with the new state after each change of
  // the lock state. The token removes it; a removed observer is not called again for
  // changes after its removal.
  using ObserverToken = uint64_t;
  using Observer = std::function<void(LockState)>;
  virtual ObserverToken addLockStateObserver(DispatchQueueRef queue, Observer observer) = 0;
  virtual void removeLockStateObserver(ObserverToken token) = 0;

  // Installs a backend in place of the default; returns the one it replaces.
  static std::shared_ptr<KeyBag> install(std::shared_ptr<KeyBag> keyBag);
};

}  // namespace platform
