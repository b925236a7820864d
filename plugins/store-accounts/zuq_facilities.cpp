#include "plugins/store-accounts/zuq_facilities.h"

#include "platform/runtime/wiring.h"

ZUQFacilities ZUQFacilities::inForce() {
  ZUQFacilities facilities;
  facilities.storeServices = platform::store::StoreServices::shared();
  facilities.preferences = platform::PreferencesStore::shared();
  facilities.mediaServices = platform::mediaservices::MediaServices::shared();
  facilities.identityController = platform::accounts::IdentityAuthenticationController::create();
  return facilities;
}

void ZUQFacilities::requireAll() const {
  VESK_REQUIRE_WIRED("ZUQFacilities", storeServices);
  VESK_REQUIRE_WIRED("ZUQFacilities", preferences);
  VESK_REQUIRE_WIRED("ZUQFacilities", mediaServices);
  VESK_REQUIRE_WIRED("ZUQFacilities", identityController);
}
