#pragma once

#include <memory>

#include "platform/runtime/facilities.h"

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
#define VK_FOUNDATION_FACILITIES(required, optional)                                        \
  required(platform::power::PowerAssertionService, powerAssertions)                         \
  required(platform::keybag::KeyBag, keyBag)                                                \
  required(platform::pairedsync::SessionStateObserver, pairedSync)                          \
  required(platform::applicationstate::ApplicationStateService, applicationState)           \
  required(platform::usernotification::UserNotificationCenter, userNotifications)           \
  required(platform::PreferencesStore, preferences)                                         \
  /* What the local property monitor and its sources read. The cellular plan manager is */  \
  /* not among them: it starts its plan reports once made, so the monitor makes it at   */  \
  /* registration.                                                                       */ \
  required(platform::deviceattributes::DeviceAttributes, deviceAttributes)                  \
  required(platform::secureelement::SecureElementService, secureElements)                   \
  required(platform::device::SystemVersion, systemVersion)                                  \
  required(platform::device::DeviceManagementConnection, deviceManagement)                  \
  required(platform::NotificationCenter, notificationCenter)

struct VKFoundationFacilities {
  // A member a line; inForce() reads each from the facility in force, requireAll() stops
  // the process naming the first required one missing.
  VESK_FACILITIES(VKFoundationFacilities, VK_FOUNDATION_FACILITIES)
};
