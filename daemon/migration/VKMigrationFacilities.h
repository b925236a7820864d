#pragma once

#include <memory>

#include "platform/runtime/facilities.h"

namespace platform::deviceattributes {
class DeviceAttributes;
}
namespace platform::homescreen {
class HomeScreenServices;
}
namespace platform::keybag {
class KeyBag;
}
namespace platform::keychain {
class Keychain;
}
namespace platform::keychainsync {
class KeychainSync;
}
namespace platform::pairedsync {
class SessionStateObserver;
}
namespace platform::pairedunlock {
class PairedUnlockManager;
}
namespace platform::watchapps {
class WatchApplicationManager;
}

// The platform facilities daemon/migration uses, handed to its classes' constructors. The process entry
// makes it once from the facilities in force (inForce()); a test fills it with simulations.
// The saga's steps find it in the service registry their slip hands them.
#define VK_MIGRATION_FACILITIES(required, optional)                         \
  required(platform::keybag::KeyBag, keyBag)                                \
  required(platform::keychain::Keychain, keychain)                          \
  required(platform::keychainsync::KeychainSync, keychainSync)              \
  required(platform::pairedsync::SessionStateObserver, pairedSync)          \
  required(platform::pairedunlock::PairedUnlockManager, pairedUnlock)       \
  required(platform::deviceattributes::DeviceAttributes, deviceAttributes)  \
  required(platform::watchapps::WatchApplicationManager, watchApplications) \
  required(platform::homescreen::HomeScreenServices, homeScreen)

struct VKMigrationFacilities {
  // A member a line; inForce() reads each from the facility in force, requireAll() stops
  // the process naming the first required one missing.
  VESK_FACILITIES(VKMigrationFacilities, VK_MIGRATION_FACILITIES)
};
