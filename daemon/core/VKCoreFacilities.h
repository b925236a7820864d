#pragma once

#include <memory>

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
struct VKCoreFacilities {
  std::shared_ptr<platform::keybag::KeyBag> keyBag;
  std::shared_ptr<platform::deviceidentity::IdentityService> deviceIdentity;
  std::shared_ptr<platform::deviceattributes::DeviceAttributes> deviceAttributes;
  std::shared_ptr<platform::http::HTTPService> http;
  std::shared_ptr<platform::aggregatemetrics::AggregateMetrics> aggregateMetrics;
  std::shared_ptr<platform::PreferencesStore> preferences;
  std::shared_ptr<platform::usernotification::UserNotificationCenter> userNotifications;
  std::shared_ptr<platform::entitlements::EntitlementService> entitlements;

  static VKCoreFacilities inForce();
  // Stops the process naming the first facility missing.
  void requireAll() const;
};
