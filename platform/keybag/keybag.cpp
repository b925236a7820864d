#include "platform/keybag/keybag.h"

#include <mutex>

namespace platform {
namespace {

class UnlockedKeyBag : public KeyBag {
 public:
  bool hasUnlockedSinceBoot() const override { return true; }
  LockState lockState() const override { return LockState::Unlocked; }
  ObserverToken addLockStateObserver(DispatchQueueRef, Observer) override { return 0; }
  void removeLockStateObserver(ObserverToken) override {}
  bool isPasscodeSet() const override { return false; }
};

std::mutex& keyBagMutex() {
  static std::mutex m;
  return m;
}
std::shared_ptr<KeyBag>& installed() {
  static std::shared_ptr<KeyBag> keyBag;
  return keyBag;
}

}  // namespace

int32_t KeyBag::extendedLockState() const {
  return lockState() == LockState::Unlocked ? keybag::kExtendedLockStateUnlocked : keybag::kExtendedLockStateLocked;
}

bool KeyBag::isPasscodeSet() const { return extendedLockState() != keybag::kExtendedLockStateNoPasscode; }

std::shared_ptr<DeviceLockAssertion> KeyBag::createDeviceLockAssertion(const std::string& type, double timeoutSeconds,
                                                                     ErrorRef* error) {
  if (type.empty() || !(timeoutSeconds >= 0)) {
    if (error) *error = Error::withDescription(keybag::kErrorDomain, keybag::kErrorBadArgument, "Bad assertion request");
    return nullptr;
  }
  if (error) *error = nullptr;
  return std::make_shared<DeviceLockAssertion>();
}

std::shared_ptr<KeyBag> KeyBag::shared() {
  std::lock_guard<std::mutex> lock(keyBagMutex());
  if (!installed()) installed() = std::make_shared<UnlockedKeyBag>();
  return installed();
}

std::shared_ptr<KeyBag> KeyBag::install(std::shared_ptr<KeyBag> keyBag) {
  std::lock_guard<std::mutex> lock(keyBagMutex());
  auto previous = installed();
  installed() = std::move(keyBag);
  return previous;
}

}  // namespace platform
