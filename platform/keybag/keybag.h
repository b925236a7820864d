#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "platform/dispatch/queue.h"
#include "platform/runtime/error.h"
#include "platform/runtime/slot.h"

namespace platform::keybag {

enum class LockState { Unlocked, Locked };

// Posted (platform/notify) after every change of the lock state, extended form included.
inline constexpr const char* kLockStatusNotification = "com.orvix.hoddle.lockstatus";

// The extended lock state. Protected data is readable in 0, 3 and 6; 3 means no passcode
// is set, so the device never locks. Any other value: not readable now.
inline constexpr int32_t kExtendedLockStateUnlocked = 0;
inline constexpr int32_t kExtendedLockStateLocked = 1;
inline constexpr int32_t kExtendedLockStateLocking = 2;
inline constexpr int32_t kExtendedLockStateNoPasscode = 3;
inline constexpr int32_t kExtendedLockStateUnlockedLockPending = 6;

inline constexpr const char* kErrorDomain = "platform.keybag";
inline constexpr int64_t kErrorAssertionRefused = 1;
inline constexpr int64_t kErrorBadArgument = 2;

// Keeps the device from locking (protected data stays readable) while it lives, or until
// its timeout runs out on the key bag's side. Releasing it is dropping it.
class DeviceLockAssertion {
 public:
  virtual ~DeviceLockAssertion() = default;
};

// The device's key bag: whether protected data is readable. Protected data becomes
// readable at the first unlock after boot and stays so until the next boot, whatever
// the lock state does meanwhile. The default backend has no lock (a Linux host): it is
// always unlocked. sim::SimulatedKeyBag replaces it while it lives.
class KeyBag : public SlotAccessors<KeyBag> {
 public:
  virtual ~KeyBag() = default;

  virtual bool hasUnlockedSinceBoot() const = 0;
  virtual LockState lockState() const = 0;

  // Calls the block on the queue, asynchronously, with the new state after each change of
  // the lock state. The token removes it; a removed observer is not called again for
  // changes after its removal.
  using ObserverToken = uint64_t;
  using Observer = std::function<void(LockState)>;
  virtual ObserverToken addLockStateObserver(DispatchQueueRef queue, Observer observer) = 0;
  virtual void removeLockStateObserver(ObserverToken token) = 0;

  // The lock state in its extended form (keybag::kExtendedLockState...). By default
  // derived from lockState().
  virtual int32_t extendedLockState() const;

  // Whether the user has set a device passcode. By default: the extended lock state is
  // anything but keybag::kExtendedLockStateNoPasscode. The default backend has none.
  virtual bool isPasscodeSet() const;

  // Asks for a device-lock assertion of a type ("RemoteProfile" and the like) with a
  // timeout in seconds. nullptr and *error when refused. The default backend has no lock
  // and grants an assertion that holds nothing.
  virtual std::shared_ptr<DeviceLockAssertion> createDeviceLockAssertion(const std::string& type,
                                                                       double timeoutSeconds,
                                                                       ErrorRef* error);

  // Holds the key bag in force (shared()); install() puts a backend in place of the
  // default and answers the one it replaces.
  static Slot<KeyBag>& slot();
};

}  // namespace platform::keybag
