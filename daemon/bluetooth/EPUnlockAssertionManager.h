#pragma once

// Whether the device's protected data is readable now. While a handle lives and the lock
// state allows it, the manager holds a device-lock assertion of the key bag, so that data
// stays readable for the work that needs it (the migration key).

#include <cstdint>
#include <memory>
#include <string>

#include "daemon/bluetooth/EPResource.h"
#include "platform/keybag/keybag.h"

class EPUnlockAssertion : public EPResource {
 public:
  static constexpr const char* kClassName = "EPUnlockAssertion";
  std::string className() const override { return kClassName; }
};

// Lives on the queue it is made with (a resource manager's), checked at each entry.
class EPUnlockAssertionManager : public EPResourceManager {
 public:
  static constexpr const char* kErrorDomain = "com.orvix.veskregistry.ep.EPUnlockAssertion";
  static constexpr const char* kAssertionType = "RemoteProfile";
  static constexpr double kAssertionTimeoutSeconds = 600;

  // initWithQueue:; queues the first update on the queue. The key bag answers the lock state
  // and grants the assertion.
  static std::shared_ptr<EPUnlockAssertionManager> initWithQueue(const platform::DispatchQueueRef& queue,
                                                                 std::shared_ptr<platform::keybag::KeyBag> keyBag);
  EPUnlockAssertionManager(platform::DispatchQueueRef queue,
                           std::shared_ptr<platform::keybag::KeyBag> keyBag);  // use initWithQueue
  ~EPUnlockAssertionManager() override;

  std::shared_ptr<EPUnlockAssertion> newUnlockAssertionWithDelegate(const std::shared_ptr<EPResourceOwnerDelegate>& owner);
  void update();

  // 0, 3 and 6: protected data readable.
  static bool isUsableLockState(int32_t state);

  EPResourceClass resourceClass() const override;
  std::string className() const override { return "EPUnlockAssertionManager"; }

 protected:
  void createResource() override;
  void destroyResource() override;

 private:
  void releaseAssertion();

  std::shared_ptr<platform::keybag::KeyBag> _keyBag;
  int32_t _notifyToken = -1;
  platform::ErrorRef _assertionError;
  std::shared_ptr<platform::keybag::DeviceLockAssertion> _assertion;
};
