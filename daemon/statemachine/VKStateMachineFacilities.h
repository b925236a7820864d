#pragma once

#include <memory>

namespace platform::accounts {
class AccountStore;
}
namespace platform::aggregatemetrics {
class AggregateMetrics;
}
namespace platform::powerlog {
class PowerLog;
}
namespace platform::deviceerase {
class DeviceEraseServices;
}
namespace platform::deviceattributes {
class DeviceAttributes;
}
namespace platform {
class PreferencesStore;
}
namespace platform::secureelement {
class SecureElementService;
}

// The platform facilities daemon/statemachine uses, handed to its classes' constructors. The process entry
// makes it once from the facilities in force (inForce()); a test fills it with simulations.
struct VKStateMachineFacilities {
  // Where the pairing step durations go (VKJoulex).
  std::shared_ptr<platform::powerlog::PowerLog> powerLog;
  // The pairing counters (VKAggregateReporter).
  std::shared_ptr<platform::aggregatemetrics::AggregateMetrics> aggregateMetrics;
  // The accounts VKAccountsManager signs out. None is allowed: this host runs no accounts
  // daemon, so until a store is installed there are no accounts to sign out.
  std::shared_ptr<platform::accounts::AccountStore> accountStore;
  // What the erase step erases with (VKRecoveryStepObliterate).
  std::shared_ptr<platform::deviceerase::DeviceEraseServices> deviceErase;
  // Whether the watch has telephony, which decides whether the erase resets the cellular side.
  std::shared_ptr<platform::deviceattributes::DeviceAttributes> deviceAttributes;
  // The setting that switches the erase off on development watches.
  std::shared_ptr<platform::PreferencesStore> preferences;
  // The payment applets the reset step deletes (VKRecoveryStepVelmoraReset).
  std::shared_ptr<platform::secureelement::SecureElementService> secureElement;

  static VKStateMachineFacilities inForce();
  // Stops the process naming the first facility missing.
  void requireAll() const;
};
