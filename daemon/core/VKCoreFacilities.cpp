#include "daemon/core/VKCoreFacilities.h"

#include "platform/aggregatemetrics/aggregatemetrics.h"
#include "platform/deviceattributes/deviceattributes.h"
#include "platform/deviceidentity/deviceidentity.h"
#include "platform/entitlements/entitlements.h"
#include "platform/http/http.h"
#include "platform/keybag/keybag.h"
#include "platform/prefs/preferences.h"
#include "platform/runtime/wiring.h"
#include "platform/usernotification/usernotification.h"

VKCoreFacilities VKCoreFacilities::inForce() {
  VKCoreFacilities facilities;
  facilities.keyBag = platform::keybag::KeyBag::shared();
  facilities.deviceIdentity = platform::deviceidentity::IdentityService::shared();
  facilities.deviceAttributes = platform::deviceattributes::DeviceAttributes::shared();
  facilities.http = platform::http::HTTPService::shared();
  // The metrics service has no slot: the one in force (the process's own lives as long as
  // the process, a test's recorder as long as the test) is held without being owned.
  facilities.aggregateMetrics = std::shared_ptr<platform::aggregatemetrics::AggregateMetrics>(
      std::shared_ptr<void>(), &platform::aggregatemetrics::shared());
  facilities.preferences = platform::PreferencesStore::shared();
  facilities.userNotifications = platform::usernotification::UserNotificationCenter::shared();
  facilities.entitlements = platform::entitlements::EntitlementService::shared();
  return facilities;
}

void VKCoreFacilities::requireAll() const {
  VESK_REQUIRE_WIRED("VKCoreFacilities", keyBag);
  VESK_REQUIRE_WIRED("VKCoreFacilities", deviceIdentity);
  VESK_REQUIRE_WIRED("VKCoreFacilities", deviceAttributes);
  VESK_REQUIRE_WIRED("VKCoreFacilities", http);
  VESK_REQUIRE_WIRED("VKCoreFacilities", aggregateMetrics);
  VESK_REQUIRE_WIRED("VKCoreFacilities", preferences);
  VESK_REQUIRE_WIRED("VKCoreFacilities", userNotifications);
  VESK_REQUIRE_WIRED("VKCoreFacilities", entitlements);
}
