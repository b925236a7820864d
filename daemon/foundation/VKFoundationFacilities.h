#pragma once

#include <memory>

namespace platform {
class PreferencesStore;
}
namespace platform::applicationstate {
class ApplicationStateService;
}
namespace platform::keybag {
class KeyBag;
}
namespace platform::pairedsync {
class SessionStateObserver;
}
namespace platform::power {
class PowerAssertionService;
}
namespace platform::usernotification {
class UserNotificationCenter;
}

// The platform facilities daemon/foundation uses, handed to its classes' constructors. The process entry
// makes it once from the facilities in force (inForce()); a test fills it with simulations.
struct VKFoundationFacilities {
  std::shared_ptr<platform::power::PowerAssertionService> powerAssertions;
  std::shared_ptr<platform::keybag::KeyBag> keyBag;
  std::shared_ptr<platform::pairedsync::SessionStateObserver> pairedSync;
  std::shared_ptr<platform::applicationstate::ApplicationStateService> applicationState;
  std::shared_ptr<platform::usernotification::UserNotificationCenter> userNotifications;
  std::shared_ptr<platform::PreferencesStore> preferences;

  static VKFoundationFacilities inForce();
  // Stops the process naming the first facility missing.
  void requireAll() const;
};
