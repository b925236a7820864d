#pragma once

#include <memory>

#include "platform/runtime/facilities.h"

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
#define VK_STATE_MACHINE_FACILITIES(required, optional)                                                          \
  /* The power log and the aggregate metrics live for the whole process and are reached by */                    \
  /* reference; the struct shares them without owning them. */                                                   \
  /* Where the pairing step durations go (VKJoulex). */                                                          \
  required(platform::powerlog::PowerLog, powerLog, platform::powerlog::shared())                                 \
  /* The pairing counters (VKAggregateReporter). */                                                              \
  required(platform::aggregatemetrics::AggregateMetrics, aggregateMetrics, platform::aggregatemetrics::shared()) \
  /* The accounts VKAccountsManager signs out. None is allowed: this host runs no accounts */                    \
  /* daemon, so until a store is installed there are no accounts to sign out. */                                 \
  optional(platform::accounts::AccountStore, accountStore)                                                       \
  /* What the erase step erases with (VKRecoveryStepObliterate). */                                              \
  required(platform::deviceerase::DeviceEraseServices, deviceErase)                                              \
  /* Whether the watch has telephony, which decides whether the erase resets the cellular side. */               \
  required(platform::deviceattributes::DeviceAttributes, deviceAttributes)                                       \
  /* The setting that switches the erase off on development watches. */                                          \
  required(platform::PreferencesStore, preferences)                                                              \
  /* The payment applets the reset step deletes (VKRecoveryStepVelmoraReset). */                                 \
  required(platform::secureelement::SecureElementService, secureElement)

struct VKStateMachineFacilities {
  // A member a line; inForce() reads each from the facility in force, requireAll() stops
  // the process naming the first required one missing.
  VESK_FACILITIES(VKStateMachineFacilities, VK_STATE_MACHINE_FACILITIES)
};
