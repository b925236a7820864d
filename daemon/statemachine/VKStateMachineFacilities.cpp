#include "daemon/statemachine/VKStateMachineFacilities.h"

#include "platform/accounts/account_store.h"
#include "platform/aggregatemetrics/aggregatemetrics.h"
#include "platform/deviceattributes/deviceattributes.h"
#include "platform/deviceerase/deviceerase.h"
#include "platform/powerlog/powerlog.h"
#include "platform/prefs/preferences.h"
#include "platform/runtime/wiring.h"
#include "platform/secureelement/secure_element.h"

namespace {

// The power log and the aggregate metrics live for the whole process and are reached by
// reference; the struct shares them without owning them.
template <typename T>
std::shared_ptr<T> unowned(T& facility) {
  return std::shared_ptr<T>(std::shared_ptr<void>(), &facility);
}

}  // namespace

VKStateMachineFacilities VKStateMachineFacilities::inForce() {
  VKStateMachineFacilities facilities;
  facilities.powerLog = unowned(platform::powerlog::shared());
  facilities.aggregateMetrics = unowned(platform::aggregatemetrics::shared());
  facilities.accountStore = platform::accounts::AccountStore::shared();
  facilities.deviceErase = platform::deviceerase::DeviceEraseServices::slot().get();
  facilities.deviceAttributes = platform::deviceattributes::DeviceAttributes::slot().get();
  facilities.preferences = platform::PreferencesStore::shared();
  facilities.secureElement = platform::secureelement::SecureElementService::slot().get();
  return facilities;
}

void VKStateMachineFacilities::requireAll() const {
  VESK_REQUIRE_WIRED("VKStateMachineFacilities", powerLog);
  VESK_REQUIRE_WIRED("VKStateMachineFacilities", aggregateMetrics);
  VESK_REQUIRE_WIRED("VKStateMachineFacilities", deviceErase);
  VESK_REQUIRE_WIRED("VKStateMachineFacilities", deviceAttributes);
  VESK_REQUIRE_WIRED("VKStateMachineFacilities", preferences);
  VESK_REQUIRE_WIRED("VKStateMachineFacilities", secureElement);
}
