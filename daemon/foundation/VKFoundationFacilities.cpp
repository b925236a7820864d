#include "daemon/foundation/VKFoundationFacilities.h"

#include "platform/applicationstate/applicationstate.h"
#include "platform/keybag/keybag.h"
#include "platform/pairedsync/pairedsync.h"
#include "platform/power/power.h"
#include "platform/prefs/preferences.h"
#include "platform/runtime/wiring.h"
#include "platform/usernotification/usernotification.h"

VKFoundationFacilities VKFoundationFacilities::inForce() {
  VKFoundationFacilities facilities;
  facilities.powerAssertions = platform::power::PowerAssertionService::shared();
  facilities.keyBag = platform::keybag::KeyBag::shared();
  facilities.pairedSync = platform::pairedsync::SessionStateObserver::shared();
  facilities.applicationState = platform::applicationstate::ApplicationStateService::shared();
  facilities.userNotifications = platform::usernotification::UserNotificationCenter::shared();
  facilities.preferences = platform::PreferencesStore::shared();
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
}
