#pragma once

#include <cstdint>
#include <functional>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/dispatch/queue.h"
#include "platform/runtime/slot.h"
#include "platform/runtime/value.h"

// The device-attribute service: answers about this device's hardware and identity, asked
// by attribute key, and bulk reports of which watched attributes changed.
namespace platform::deviceattributes {

// Attribute keys. Each names what it answers.
namespace key {
inline constexpr const char* kUserAssignedDeviceName = "UserAssignedDeviceName";
inline constexpr const char* kInternationalMobileEquipmentIdentity = "InternationalMobileEquipmentIdentity";
inline constexpr const char* kMobileEquipmentIdentifier = "MobileEquipmentIdentifier";
inline constexpr const char* kInternationalMobileEquipmentIdentity2 = "InternationalMobileEquipmentIdentity2";
inline constexpr const char* kMobileEquipmentInfoCSN = "MobileEquipmentInfoCSN";
inline constexpr const char* kBluetoothAddress = "BluetoothAddress";
inline constexpr const char* kWifiAddress = "WifiAddress";
inline constexpr const char* kSerialNumber = "SerialNumber";
inline constexpr const char* kProductType = "ProductType";
inline constexpr const char* kGenericDeviceName = "GenericDeviceName";
inline constexpr const char* kRegionCode = "RegionCode";
inline constexpr const char* kRegionInfo = "RegionInfo";
inline constexpr const char* kModelNumber = "ModelNumber";
inline constexpr const char* kHardwareModelString = "HardwareModelString";
inline constexpr const char* kUniqueDeviceID = "UniqueDeviceID";
inline constexpr const char* kDeviceClass = "DeviceClass";
inline constexpr const char* kHardwareDeviceName = "HardwareDeviceName";
inline constexpr const char* kRegulatoryModelNumber = "RegulatoryModelNumber";
inline constexpr const char* kMarketingProductName = "MarketingProductName";
inline constexpr const char* kHomeButtonType = "HomeButtonType";
inline constexpr const char* kMainScreenWidth = "MainScreenWidth";
inline constexpr const char* kMainScreenHeight = "MainScreenHeight";
inline constexpr const char* kMainScreenScale = "MainScreenScale";
inline constexpr const char* kReleaseType = "ReleaseType";
inline constexpr const char* kEnclosureMaterial = "EnclosureMaterial";
inline constexpr const char* kRegionalVariantDevice = "RegionalVariantDevice";
inline constexpr const char* kSigningFuse = "SigningFuse";
inline constexpr const char* kDmin = "Dmin";
inline constexpr const char* kDeviceBrand = "DeviceBrand";
inline constexpr const char* kDeviceSubBrand = "DeviceSubBrand";
inline constexpr const char* kHasSecureEnclaveProcessor = "HasSecureEnclaveProcessor";
inline constexpr const char* kHasSecureElement = "HasSecureElement";
inline constexpr const char* kBasebandRegionSKURadioTechnology = "BasebandRegionSKURadioTechnology";
inline constexpr const char* kCoverGlassColor = "CoverGlassColor";
inline constexpr const char* kHousingColor = "HousingColor";
inline constexpr const char* kBackingColor = "BackingColor";
inline constexpr const char* kCPUType = "CPUType";
inline constexpr const char* kCPUSubType = "CPUSubType";
inline constexpr const char* kMainScreenClass = "MainScreenClass";
inline constexpr const char* kChipID = "ChipID";
inline constexpr const char* kWifiAntennaSKUVersion = "WifiAntennaSKUVersion";
// A dictionary; its total data capacity is under kDiskUsageTotalDataCapacity.
inline constexpr const char* kDiskUsage = "DiskUsage";
inline constexpr const char* kDiskUsageTotalDataCapacity = "TotalDataCapacity";
inline constexpr const char* kHasTelephony = "HasTelephony";
inline constexpr const char* kCPUArchitecture = "CPUArchitecture";
inline constexpr const char* kSupportsNavigation = "SupportsNavigation";
inline constexpr const char* kSupportsSwimmingWorkouts = "SupportsSwimmingWorkouts";
// Hardware feature flags that each add one capability when true.
inline constexpr const char* kFeatureFlagA1 = "FeatureFlagA1";
inline constexpr const char* kFeatureFlagA2 = "FeatureFlagA2";
inline constexpr const char* kFeatureFlagA3 = "FeatureFlagA3";
inline constexpr const char* kFeatureFlagA4 = "FeatureFlagA4";
inline constexpr const char* kFeatureFlagA5 = "FeatureFlagA5";
inline constexpr const char* kFeatureFlagA6 = "FeatureFlagA6";
inline constexpr const char* kFeatureFlagA7 = "FeatureFlagA7";
inline constexpr const char* kFeatureFlagA8 = "FeatureFlagA8";
inline constexpr const char* kFeatureFlagA9 = "FeatureFlagA9";
inline constexpr const char* kFeatureFlagA10 = "FeatureFlagA10";
}  // namespace key

// Where the default backend finds the serial number under the system root: its first line.
inline constexpr const char* kSerialNumberPath = "etc/vesk/serial-number";

// Handle of a bulk change registration; all bits set means none.
using RegistrationToken = uint64_t;
inline constexpr RegistrationToken kNoRegistration = std::numeric_limits<uint64_t>::max();

// Receives the watched keys that changed, in one report.
using ChangeHandler = std::function<void(const std::vector<std::string>& changedKeys)>;

class DeviceAttributes : public SlotAccessors<DeviceAttributes> {
 public:
  virtual ~DeviceAttributes() = default;

  // The service in force: the installed one (a simulation), else the default backend.
  // Installs a service in place of the current one; returns the one it replaces.
  static Slot<DeviceAttributes>& slot();

  // The answer for a key, nullopt when the service has none. Synchronous.
  virtual std::optional<Value> copyAnswer(std::string_view key) = 0;

  // Reports changes of any of `keys` to `handler`, asynchronously on `queue`. Answers
  // kNoRegistration when the queue or handler is missing or no key is given.
  virtual RegistrationToken registerForBulkChanges(const std::vector<std::string>& keys,
                                                   DispatchQueueRef queue,
                                                   ChangeHandler handler) = 0;
  // Ends a registration; a report already queued for it does not run. Unknown tokens
  // are ignored.
  virtual void cancelBulkChanges(RegistrationToken token) = 0;
};

}  // namespace platform::deviceattributes
