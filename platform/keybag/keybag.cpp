/*
 * Supplies the key bag used by default, which is always unlocked, and the base class answers that
 * backends may keep. Those answers build on one another: the extended state comes from
 * lockState(), and the passcode answer from the extended state.
 */
#include "platform/keybag/keybag.h"

#include <utility>

namespace platform::keybag {
namespace {

class UnlockedKeyBag : public KeyBag {
 public:
  bool hasUnlockedSinceBoot() const override { return true; }
  LockState lockState() const override { return LockState::Unlocked; }
  // The state never changes here, so the observer is dropped and never called.
  ObserverToken addLockStateObserver(DispatchQueueRef, Observer) override { return 0; }
  void removeLockStateObserver(ObserverToken) override {}
  // Overridden because the base would say true: its extended state is 0 here, not 3.
  bool isPasscodeSet() const override { return false; }
};

}  // namespace

int32_t KeyBag::extendedLockState() const {
  return lockState() == LockState::Unlocked ? kExtendedLockStateUnlocked : kExtendedLockStateLocked;
}

bool KeyBag::isPasscodeSet() const { return extendedLockState() != kExtendedLockStateNoPasscode; }

std::shared_ptr<DeviceLockAssertion> KeyBag::createDeviceLockAssertion(const std::string& type, double timeoutSeconds,
                                                                     ErrorRef* error) {
  // Written as a negation so that a NaN timeout is refused as well; zero is accepted.
  if (type.empty() || !(timeoutSeconds >= 0)) {
    if (error) *error = Error::withDescription(kErrorDomain, kErrorBadArgument, "Bad assertion request");
    return nullptr;
  }
  if (error) *error = nullptr;
  return std::make_shared<DeviceLockAssertion>();
}

Slot<KeyBag>& KeyBag::slot() {
  static Slot<KeyBag> slot("KeyBag", [] { return std::make_shared<UnlockedKeyBag>(); });
  return slot;
}

}  // namespace platform::keybag
