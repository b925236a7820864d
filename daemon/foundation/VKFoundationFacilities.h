#pragma once

#include <memory>

namespace platform {
class NotificationCenter;
class PreferencesStore;
}
namespace platform::device {
class DeviceManagementConnection;
class SystemVersion;
}
namespace platform::deviceattributes {
class DeviceAttributes;
}
namespace platform::secureelement {
class SecureElementService;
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
  // What the local property monitor and its sources read. The cellular plan manager is not
  // among them: it starts its plan reports once made, so the monitor makes it at registration.
  std::shared_ptr<platform::deviceattributes::DeviceAttributes> deviceAttributes;
  std::shared_ptr<platform::secureelement::SecureElementService> secureElements;
  std::shared_ptr<platform::device::SystemVersion> systemVersion;
  std::shared_ptr<platform::device::DeviceManagementConnection> deviceManagement;
  std::shared_ptr<platform::NotificationCenter> notificationCenter;

  static VKFoundationFacilities inForce();
  // Stops the process naming the first facility missing.
  void requireAll() const;
};
