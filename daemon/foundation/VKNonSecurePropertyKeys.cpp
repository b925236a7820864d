/*
 * Answers two fixed questions about device properties: whether a key's value may be held as it is,
 * and which classes an archive of property values may contain. Both answers come from
 * function-local statics built on first use and never modified afterwards. The list overload
 * copies the shared class set before widening it, so one caller's additions never reach another.
 */
#include "daemon/foundation/VKNonSecurePropertyKeys.h"

#include <unordered_set>

#include "framework/veskregistry/VKDevicePropertyKeys.h"

namespace {

// The set stores string_views, which own no characters, so whatever a listed constant points to
// has to stay alive and unchanged for as long as lookups happen. Listing a key here decides how
// its value is stored: it then stays in the device collection itself, with no placeholder.
const std::unordered_set<std::string_view>& nonSecureKeys() {
  static const std::unordered_set<std::string_view> keys{
      _VKDevicePropertyKeychainTurnedOff,
      VKDevicePropertyMainScreenClass,
      _VKDevicePropertyLastRSSIUpdate,
      VKDevicePropertyCPUSubType,
      VKDevicePropertyCPUType,
      _VKDevicePropertyMigrationKeyRevision,
      VKDevicePropertyPairingID,
      VKDevicePropertyIsPaired,
      VKDevicePropertyIsActive,
      VKDevicePropertyAdvertisedName,
      VKDevicePropertyName,
      VKDevicePropertyColor,
      VKDevicePropertySystemVersion,
      VKDevicePropertyProductType,
      VKDevicePropertyChipID,
      VKDevicePropertyHomeButtonType,
      VKDevicePropertySystemName,
      VKDevicePropertyMarketingProductName,
      VKDevicePropertySystemBuildVersion,
      VKDevicePropertyLocalPairingDataStorePath,
      VKDevicePropertyLocalizedModel,
      VKDevicePropertyRegionCode,
      VKDevicePropertyRegionInfo,
      VKDevicePropertyHWModelString,
      VKDevicePropertyModelNumber,
      VKDevicePropertyScreenSize,
      VKDevicePropertyClass,
      VKDevicePropertyEnclosureColor,
      VKDevicePropertyEnclosureMaterial,
      VKDevicePropertyBuildType,
      VKDevicePropertyDmin,
      VKDevicePropertyDeviceBrand,
      VKDevicePropertyDeviceSubBrand,
      VKDevicePropertyKombrDevice,
      VKDevicePropertySigningFuse,
      VKDevicePropertyScreenScale,
      VKDevicePropertyPairingCompatibilityVersion,
      VKDevicePropertyMaxPairingCompatibilityVersion,
      VKDevicePropertyMinPairingCompatibilityVersion,
      _VKDevicePropertyBluetoothIdentifier,
      VKDevicePropertyDeviceNameString,
      VKDevicePropertyCurrentUserLocale,
      VKDevicePropertyPairedDate,
      VKDevicePropertyPreferredLanguages,
      VKDevicePropertyMarketingVersion,
      VKDevicePropertyMainScreenWidth,
      VKDevicePropertyMainScreenHeight,
      _VKDevicePropertyCapabilities,
      VKDevicePropertyIsInternalInstall,
      _VKDevicePropertyStatusCode,
      _VKDevicePropertyCompatibilityState,
      _VKDevicePropertyLastPairingError,
      _VKDevicePropertyPairingStatusBluetoothPaired,
      _VKDevicePropertyRemoteUnpairingStarted,
      VKDevicePropertyTotalStorage,
      VKDevicePropertyLastActiveDate,
      VKDevicePropertyLastInactiveDate,
      VKDevicePropertyRegulatoryModelNumber,
      _VKDevicePropertyAdvertisingIdentifierSeed,
      _VKDevicePropertyRSSI,
      VKDevicePropertyPairedDeviceCount,
      VKDevicePropertyWifiAntennaSKUVersion,
      VKDevicePropertyBasebandRegionSKURadioTechnology,
      VKDevicePropertyHasSEP,
      VKDevicePropertyHasSecureElement,
      VKDevicePropertyDeviceCoverGlassColor,
      VKDevicePropertyDeviceHousingColor,
      VKDevicePropertyDeviceBackingColor,
      VKDevicePropertyIsArchived,
      VKDevicePropertyMigrationConsent,
      VKDevicePropertyMigrationConsentDate,
      VKDevicePropertyFractionCompleted,
      _VKDevicePropertyMigrationCount,
  };
  return keys;
}

}  // namespace

// Matches the whole key exactly, with case and any leading underscore counting. A key absent from
// the set gives false, so a newly introduced property is treated as secure until someone lists it
// above.
bool isNonSecureDeviceProperty(std::string_view key) { return nonSecureKeys().count(key) != 0; }

std::shared_ptr<const platform::ClassNames> VKClassesForPropertiesWithArray() {
  // The pointee is const because every caller receives this same object; a change made through one
  // pointer would alter what all the others accept.
  static const std::shared_ptr<const platform::ClassNames> classes =
      std::make_shared<const platform::ClassNames>(platform::ClassNames{
          VKPropertyClassUUID, VKPropertyClassNumber, VKPropertyClassString,
          VKPropertyClassDictionary, VKPropertyClassDate, VKPropertyClassSet,
          VKPropertyClassError, VKPropertyClassData, VKPropertyClassBoxedValue,
          VKPropertyClassArray, VKPropertyClassNull});
  return classes;
}

// An empty list still yields a separate, modifiable copy of the eleven, not the shared object. A
// list with one class outside the eleven yields twelve, while the shared set stays at eleven.
std::shared_ptr<platform::ClassNames> VKClassesForPropertiesWithArray(
    const std::vector<std::string>& classes) {
  // The call without arguments picks the other overload, so this does not recurse. Dereferencing
  // its result copies the set, which makes the insert below private to this caller.
  auto result = std::make_shared<platform::ClassNames>(*VKClassesForPropertiesWithArray());
  result->insert(classes.begin(), classes.end());
  return result;
}
