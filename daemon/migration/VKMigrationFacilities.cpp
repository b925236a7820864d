#include "daemon/migration/VKMigrationFacilities.h"

#include "platform/deviceattributes/deviceattributes.h"
#include "platform/homescreen/homescreen.h"
#include "platform/keybag/keybag.h"
#include "platform/keychain/keychain.h"
#include "platform/keychainsync/keychainsync.h"
#include "platform/pairedsync/pairedsync.h"
#include "platform/pairedunlock/pairedunlock.h"
#include "platform/runtime/wiring.h"
#include "platform/watchapps/watchapps.h"

VKMigrationFacilities VKMigrationFacilities::inForce() {
  VKMigrationFacilities facilities;
  facilities.keyBag = platform::keybag::KeyBag::slot().get();
  facilities.keychain = platform::keychain::Keychain::slot().get();
  facilities.keychainSync = platform::keychainsync::KeychainSync::slot().get();
  facilities.pairedSync = platform::pairedsync::SessionStateObserver::slot().get();
  facilities.pairedUnlock = platform::pairedunlock::PairedUnlockManager::slot().get();
  facilities.deviceAttributes = platform::deviceattributes::DeviceAttributes::slot().get();
  facilities.watchApplications = platform::watchapps::WatchApplicationManager::slot().get();
  facilities.homeScreen = platform::homescreen::HomeScreenServices::slot().get();
  return facilities;
}

void VKMigrationFacilities::requireAll() const {
  constexpr const char* kOwner = "VKMigrationFacilities";
  VESK_REQUIRE_WIRED(kOwner, keyBag);
  VESK_REQUIRE_WIRED(kOwner, keychain);
  VESK_REQUIRE_WIRED(kOwner, keychainSync);
  VESK_REQUIRE_WIRED(kOwner, pairedSync);
  VESK_REQUIRE_WIRED(kOwner, pairedUnlock);
  VESK_REQUIRE_WIRED(kOwner, deviceAttributes);
  VESK_REQUIRE_WIRED(kOwner, watchApplications);
  VESK_REQUIRE_WIRED(kOwner, homeScreen);
}
