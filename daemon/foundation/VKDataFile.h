#pragma once

// The archive classes of the earlier single-device layout, kept only so that its two files
// (device properties, secure device properties) can still be read for the one-time import.
// Keyed archives with secure coding; every key optional.

#include <map>
#include <memory>
#include <optional>
#include <string>

#include "daemon/foundation/VKLocalPropertyMonitor.h"
#include "daemon/foundation/VKStateMachineServices.h"
#include "framework/veskregistry/VKDeviceCollection.h"
#include "platform/runtime/archive.h"
#include "platform/runtime/date.h"

// A legacy device record: the registry's device with two in-memory links that are never
// archived. Archived form: its properties under "properties".
class VKDaemonDevice : public VKDevice, public platform::SecureCoding {
 public:
  static constexpr const char* kClassName = "VKDaemonDevice";
  VKDaemonDevice(platform::UUID pairingID, Properties properties) : VKDevice(pairingID, std::move(properties)) {}

  std::string className() const override { return kClassName; }
  void encodeWithCoder(platform::KeyedArchiver& coder) const override;
  static std::shared_ptr<platform::SecureCoding> decode(platform::KeyedUnarchiver& coder);
  static constexpr platform::ClassDescriptor kDescriptor{"VKDaemonDevice", &decode};

  // The platform's Bluetooth objects of the old layout; nil after decoding.
  std::shared_ptr<void> companionPairingPeripheral;
  std::shared_ptr<void> bluetoothPeer;
};

using VKDaemonDevices = std::map<platform::UUID, std::shared_ptr<VKDaemonDevice>>;

class VKDataFile : public platform::SecureCoding {
 public:
  static constexpr const char* kClassName = "VKDataFile";

  std::optional<platform::Date> bornOn;
  std::shared_ptr<VKStateMachineInterface> stateMachine;
  VKDaemonDevices pairedDevices;
  VKDaemonDevices discoveredDevices;
  std::optional<std::string> systemBuildVersion;
  std::shared_ptr<VKLocalPropertyMonitor> localPropertyMonitor;

  std::string className() const override { return kClassName; }
  void encodeWithCoder(platform::KeyedArchiver& coder) const override;
  static std::shared_ptr<platform::SecureCoding> decode(platform::KeyedUnarchiver& coder);
  static constexpr platform::ClassDescriptor kDescriptor{"VKDataFile", &decode};
  std::string description() const;
};

class VKSecureDataFile : public platform::SecureCoding {
 public:
  static constexpr const char* kClassName = "VKSecureDataFile";

  std::optional<platform::Date> bornOn;
  VKDaemonDevices pairedDevices;
  VKDaemonDevices discoveredDevices;

  std::string className() const override { return kClassName; }
  void encodeWithCoder(platform::KeyedArchiver& coder) const override;
  static std::shared_ptr<platform::SecureCoding> decode(platform::KeyedUnarchiver& coder);
  static constexpr platform::ClassDescriptor kDescriptor{"VKSecureDataFile", &decode};
  std::string description() const;
};

// Puts the three classes (and the property monitor's) in the archive class table. The
// state machine's class is registered by its own subsystem.
void VKRegisterLegacyDataFileClasses();
