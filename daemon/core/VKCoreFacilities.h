#pragma once

#include <memory>

#include "platform/runtime/facilities.h"

namespace platform {
class PreferencesStore;
}
namespace platform::aggregatemetrics {
class AggregateMetrics;
}
namespace platform::deviceattributes {
class DeviceAttributes;
}
namespace platform::deviceidentity {
class IdentityService;
}
namespace platform::entitlements {
class EntitlementService;
}
namespace platform::http {
class HTTPService;
}
namespace platform::keybag {
class KeyBag;
}
namespace platform::usernotification {
class UserNotificationCenter;
}

// The platform facilities daemon/core's own classes use, handed to their constructors. The
// process entry makes it once from the facilities in force (inForce()); a test fills it with
// simulations.
#define VK_CORE_FACILITIES(required, optional)                                                                   \
  required(platform::keybag::KeyBag, keyBag)                                                                     \
  required(platform::deviceidentity::IdentityService, deviceIdentity)                                            \
  required(platform::deviceattributes::DeviceAttributes, deviceAttributes)                                       \
  required(platform::http::HTTPService, http)                                                                    \
  /* The metrics service has no slot: the one in force (the process's own lives as long as */                    \
  /* the process, a test's recorder as long as the test) is held without being owned. */                         \
  required(platform::aggregatemetrics::AggregateMetrics, aggregateMetrics, platform::aggregatemetrics::shared()) \
  required(platform::PreferencesStore, preferences)                                                              \
  required(platform::usernotification::UserNotificationCenter, userNotifications)                                \
  required(platform::entitlements::EntitlementService, entitlements)

struct VKCoreFacilities {
  // A member a line; inForce() reads each from the facility in force, requireAll() stops
  // the process naming the first required one missing.
  VESK_FACILITIES(VKCoreFacilities, VK_CORE_FACILITIES)
};
