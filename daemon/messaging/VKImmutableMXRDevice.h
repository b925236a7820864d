/*
 * Holds a copied set of facts about a device beside a handle to the device itself. Getters answer
 * from the copy, so values read one after another belong to the same moment even if the device
 * changes meanwhile. A fresh view needs a new snapshot from initWithMXRDevice, and setNSUUID is
 * the one member that alters an existing one.
 */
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

  // The live device, whose current state may differ from the facts kept here; traffic class calls
  // take it instead of the snapshot.
  const platform::mxr::DeviceRef& mutableMXRDevice() const { return mutableMXRDevice_; }
  // References returned by these getters point into this snapshot and last no longer than it does.
  const std::vector<std::string>& linkedUserURIs() const { return facts_.linkedUserURIs; }
  const platform::UUID& nsuuid() const { return facts_.uuid; }
  const std::vector<std::string>& identities() const { return facts_.identities; }
  const platform::Data& pushToken() const { return facts_.pushToken; }
  const std::optional<platform::Date>& lastActivityDate() const { return facts_.lastActivityDate; }
  const std::string& uniqueID() const { return facts_.uniqueID; }
  const std::string& uniqueIDOverride() const { return facts_.uniqueIDOverride; }
  const std::string& modelIdentifier() const { return facts_.modelIdentifier; }
  const std::string& productName() const { return facts_.productName; }
  const std::string& productVersion() const { return facts_.productVersion; }
  const platform::mxr::OperatingSystemVersion& operatingSystemVersion() const { return facts_.operatingSystemVersion; }
  const std::string& productBuildVersion() const { return facts_.productBuildVersion; }
  const std::string& name() const { return facts_.name; }
  const std::string& service() const { return facts_.service; }
  const std::string& deviceColor() const { return facts_.deviceColor; }
  const std::string& enclosureColor() const { return facts_.enclosureColor; }
  bool isAccountSecurityTrusted() const { return facts_.isAccountSecurityTrusted; }
  bool isDefaultPairedDevice() const { return facts_.isDefaultPairedDevice; }
  bool isLocallyPaired() const { return facts_.isLocallyPaired; }
  bool isActive() const { return facts_.isActive; }
  uint32_t pairingProtocolVersion() const { return facts_.pairingProtocolVersion; }
  uint32_t minCompatibilityVersion() const { return facts_.minCompatibilityVersion; }
  // EPMXRDevicePairingAgent counts an endpoint as ready when this differs from 2147483647.
  uint32_t maxCompatibilityVersion() const { return facts_.maxCompatibilityVersion; }
  bool isNearby() const { return facts_.nearby; }
  // The state when the snapshot was taken; VKRemoteObject copies it into its own flag when it
  // stores the snapshot.
  bool isConnected() const { return facts_.connected; }
  bool locallyPresent() const { return facts_.locallyPresent; }

  // Also renames the live device.
  void setNSUUID(const platform::UUID& uuid);

  std::string className() const { return "VKImmutableMXRDevice"; }
  std::string description() const;

 private:
  // Private, so a new snapshot comes from initWithMXRDevice, which refuses a null device.
  VKImmutableMXRDevice() = default;

  platform::mxr::DeviceRef mutableMXRDevice_;
  platform::mxr::DeviceFacts facts_;
};

using VKImmutableMXRDeviceRef = std::shared_ptr<VKImmutableMXRDevice>;
