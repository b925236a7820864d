#pragma once

#include <memory>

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
struct VKMigrationFacilities {
  std::shared_ptr<platform::keybag::KeyBag> keyBag;
  std::shared_ptr<platform::keychain::Keychain> keychain;
  std::shared_ptr<platform::keychainsync::KeychainSync> keychainSync;
  std::shared_ptr<platform::pairedsync::SessionStateObserver> pairedSync;
  std::shared_ptr<platform::pairedunlock::PairedUnlockManager> pairedUnlock;
  std::shared_ptr<platform::deviceattributes::DeviceAttributes> deviceAttributes;
  std::shared_ptr<platform::watchapps::WatchApplicationManager> watchApplications;
  std::shared_ptr<platform::homescreen::HomeScreenServices> homeScreen;

  static VKMigrationFacilities inForce();
  // Stops the process naming the first facility missing.
  void requireAll() const;
};
