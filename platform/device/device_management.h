#pragma once

#include <memory>
#include <string>

#include "platform/runtime/slot.h"

// The device-management service: effective settings that policies impose on the device.
namespace platform::device {

// Posted on NotificationCenter::shared() when the effective settings change.
inline constexpr const char* kEffectiveSettingsChangedNotification = "DeviceManagementEffectiveSettingsChanged";

// Boolean settings.
inline constexpr const char* kSettingRequiresAlphanumericPasscode = "requiresAlphanumericPasscode";

// Effective values of a boolean setting.
enum class EffectiveBool : int { Unset = 0, Yes = 1, No = 2 };

class DeviceManagementConnection {
 public:
  virtual ~DeviceManagementConnection() = default;
  // The installed one (a simulation), else the default backend, under which no policy
  // sets anything.
  static std::shared_ptr<DeviceManagementConnection> shared();
  static std::shared_ptr<DeviceManagementConnection> install(
      std::shared_ptr<DeviceManagementConnection> connection);
  static platform::Slot<DeviceManagementConnection>& slot();

  virtual EffectiveBool effectiveBoolValueForSetting(const std::string& setting) = 0;
};

namespace sim {
// While it lives, DeviceManagementConnection::shared() is this; every setting
// starts unset.
class SimulatedDeviceManagement {
 public:
  SimulatedDeviceManagement();

  // Changes the setting and posts kEffectiveSettingsChangedNotification.
  void setEffectiveBool(const std::string& setting, EffectiveBool value);
  // Posts the notification without a change (the service posts for any setting).
  void postSettingsChanged();

  class Backend;

 private:
  platform::InstalledBackend<DeviceManagementConnection, Backend> backend_;
};
}  // namespace sim

}  // namespace platform::device
