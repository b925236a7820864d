#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/mxr/mxr.h"
#include "platform/runtime/data.h"
#include "platform/runtime/date.h"
#include "platform/runtime/uuid.h"

// A read-only copy of what the messaging service knows of one device, taken at one
// moment; it keeps the live device for the calls that need it.
class VKImmutableMXRDevice {
 public:
  // nullptr when no device is given.
  static std::shared_ptr<VKImmutableMXRDevice> initWithMXRDevice(const platform::mxr::DeviceRef& device);

  const platform::mxr::DeviceRef& mutableMXRDevice() const { return mutableMXRDevice_; }
  const std::vector<std::string>& linkedUserURIs() const { return linkedUserURIs_; }
  const platform::UUID& nsuuid() const { return nsuuid_; }
  const std::vector<std::string>& identities() const { return identities_; }
  const platform::Data& pushToken() const { return pushToken_; }
  const std::optional<platform::Date>& lastActivityDate() const { return lastActivityDate_; }
  const std::string& uniqueID() const { return uniqueID_; }
  const std::string& uniqueIDOverride() const { return uniqueIDOverride_; }
  const std::string& modelIdentifier() const { return modelIdentifier_; }
  const std::string& productName() const { return productName_; }
  const std::string& productVersion() const { return productVersion_; }
  const platform::mxr::OperatingSystemVersion& operatingSystemVersion() const { return operatingSystemVersion_; }
  const std::string& productBuildVersion() const { return productBuildVersion_; }
  const std::string& name() const { return name_; }
  const std::string& service() const { return service_; }
  const std::string& deviceColor() const { return deviceColor_; }
  const std::string& enclosureColor() const { return enclosureColor_; }
  bool isAccountSecurityTrusted() const { return isAccountSecurityTrusted_; }
  bool isDefaultPairedDevice() const { return isDefaultPairedDevice_; }
  bool isLocallyPaired() const { return isLocallyPaired_; }
  bool isActive() const { return isActive_; }
  uint32_t pairingProtocolVersion() const { return pairingProtocolVersion_; }
  uint32_t minCompatibilityVersion() const { return minCompatibilityVersion_; }
  uint32_t maxCompatibilityVersion() const { return maxCompatibilityVersion_; }
  bool isNearby() const { return nearby_; }
  bool isConnected() const { return connected_; }
  bool locallyPresent() const { return locallyPresent_; }

  // Also renames the live device.
  void setNSUUID(const platform::UUID& uuid);

  std::string className() const { return "VKImmutableMXRDevice"; }
  std::string description() const;

 private:
  VKImmutableMXRDevice() = default;

  platform::mxr::DeviceRef mutableMXRDevice_;
  std::vector<std::string> linkedUserURIs_;
  platform::UUID nsuuid_;
  std::vector<std::string> identities_;
  platform::Data pushToken_;
  std::optional<platform::Date> lastActivityDate_;
  std::string uniqueID_;
  std::string uniqueIDOverride_;
  std::string modelIdentifier_;
  std::string productName_;
  std::string productVersion_;
  platform::mxr::OperatingSystemVersion operatingSystemVersion_;
  std::string productBuildVersion_;
  std::string name_;
  std::string service_;
  std::string deviceColor_;
  std::string enclosureColor_;
  bool isAccountSecurityTrusted_ = false;
  bool isDefaultPairedDevice_ = false;
  bool isLocallyPaired_ = false;
  bool isActive_ = false;
  uint32_t pairingProtocolVersion_ = 0;
  uint32_t minCompatibilityVersion_ = 0;
  uint32_t maxCompatibilityVersion_ = 0;
  bool nearby_ = false;
  bool connected_ = false;
  bool locallyPresent_ = false;
};

using VKImmutableMXRDeviceRef = std::shared_ptr<VKImmutableMXRDevice>;
