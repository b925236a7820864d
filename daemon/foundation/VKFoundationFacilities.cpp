#include "daemon/foundation/VKFoundationFacilities.h"

#include "platform/applicationstate/applicationstate.h"
#include "platform/device/device_management.h"
#include "platform/device/system_version.h"
#include "platform/deviceattributes/deviceattributes.h"
#include "platform/keybag/keybag.h"
#include "platform/notificationcenter/notification_center.h"
#include "platform/pairedsync/pairedsync.h"
#include "platform/power/power.h"
#include "platform/prefs/preferences.h"
#include "platform/runtime/wiring.h"
#include "platform/secureelement/secure_element.h"
#include "platform/usernotification/usernotification.h"

VKFoundationFacilities VKFoundationFacilities::inForce() {
  VKFoundationFacilities facilities;
  facilities.powerAssertions = platform::power::PowerAssertionService::shared();
  facilities.keyBag = platform::keybag::KeyBag::shared();
  facilities.pairedSync = platform::pairedsync::SessionStateObserver::shared();
  facilities.applicationState = platform::applicationstate::ApplicationStateService::shared();
  facilities.userNotifications = platform::usernotification::UserNotificationCenter::shared();
  facilities.preferences = platform::PreferencesStore::shared();
  facilities.deviceAttributes = platform::deviceattributes::DeviceAttributes::shared();
  facilities.secureElements = platform::secureelement::SecureElementService::shared();
  facilities.systemVersion = platform::device::SystemVersion::shared();
  facilities.deviceManagement = platform::device::DeviceManagementConnection::shared();
  facilities.notificationCenter = platform::NotificationCenter::shared();
  return facilities;
}

void VKFoundationFacilities::requireAll() const {
  constexpr const char* kOwner = "VKFoundationFacilities";
  VESK_REQUIRE_WIRED(kOwner, powerAssertions);
  VESK_REQUIRE_WIRED(kOwner, keyBag);
  VESK_REQUIRE_WIRED(kOwner, pairedSync);
  VESK_REQUIRE_WIRED(kOwner, applicationState);
  VESK_REQUIRE_WIRED(kOwner, userNotifications);
  VESK_REQUIRE_WIRED(kOwner, preferences);
  VESK_REQUIRE_WIRED(kOwner, deviceAttributes);
  VESK_REQUIRE_WIRED(kOwner, secureElements);
  VESK_REQUIRE_WIRED(kOwner, systemVersion);
  VESK_REQUIRE_WIRED(kOwner, deviceManagement);
  VESK_REQUIRE_WIRED(kOwner, notificationCenter);
}
