/*
 * Checks which device property keys count as non-secure and which class names are offered for
 * decoding property values. The key tests compare the lookup with a list kept by hand in this
 * test, once for keys that must answer yes and once for keys that must answer no. The class tests
 * cover a shared default set and the separate sets built from a caller's list.
 */
#include <gtest/gtest.h>

#include <set>
#include <string>

#include "daemon/foundation/VKNonSecurePropertyKeys.h"
#include "framework/veskregistry/VKDevicePropertyKeys.h"

namespace {

// Written out again on purpose: a key dropped from or added to the set must fail here.
const std::set<std::string> kNonSecure = {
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

// The size is asserted first because a std::set drops duplicates silently: if two entries had the
// same text, the list would shrink below 73 and the loop would still pass. A key that fails is
// printed, since the loop alone would not tell which one it was.
TEST(NonSecurePropertyKeys, AnswersYesForExactlyTheSeventyThree) {
  ASSERT_EQ(kNonSecure.size(), 73u);
  for (const auto& key : kNonSecure) EXPECT_TRUE(isNonSecureDeviceProperty(key)) << key;
}

TEST(NonSecurePropertyKeys, SecureAndUnknownKeysAnswerNo) {
  // Besides identifiers such as serial numbers and hardware addresses, the list holds near misses:
  // a property name cut short by a letter, one with a trailing space and one in lower case. They
  // rule out a lookup that matches by prefix, trims its input or ignores case.
  const char* secure[] = {
      VKDevicePropertySerialNumber, VKDevicePropertyUDID, VKDevicePropertyBluetoothMACAddress,
      VKDevicePropertyWIFIMACAddress, VKDevicePropertySEID, VKDevicePropertyAdditionalSEIDs,
      VKDevicePropertyIMEI, VKDevicePropertyMEID, VKDevicePropertyIMEI2, VKDevicePropertyCSN,
      VKDevicePropertyElectrocardiogramUDI, VKDevicePropertyBackgroundAtrialFibrillationVersion,
      _VKDevicePropertyMigrationMXRCloudIdentifier, "", "VKDevicePropertyNam",
      "VKDevicePropertyName ", "vkdevicepropertyname", "unknownKey"};
  for (const char* key : secure) EXPECT_FALSE(isNonSecureDeviceProperty(key)) << key;
  // A counterpart to the loop above: a lookup that answered no to everything would pass the loop
  // but fail here.
  EXPECT_TRUE(isNonSecureDeviceProperty(VKDevicePropertyName));
}

TEST(DecodablePropertyClasses, NothingGivesTheSharedSetAndAListANewOne) {
  // Comparing the returned pointers, not the contents, shows that a call without a list hands out
  // the same object each time.
  auto shared = VKClassesForPropertiesWithArray();
  EXPECT_EQ(shared, VKClassesForPropertiesWithArray());
  EXPECT_EQ(shared->size(), 11u);

  // An empty list is different from no list. It still yields a new object, whose contents equal
  // the shared set because there was nothing to add.
  auto empty = VKClassesForPropertiesWithArray(std::vector<std::string>{});
  EXPECT_NE(empty.get(), shared.get());
  EXPECT_EQ(*empty, *shared);

  // Two names are passed but the set grows only from 11 to 12, because VKPropertyClassString is
  // already among the defaults and a set keeps one copy.
  auto more = VKClassesForPropertiesWithArray({"MutableDictionary", VKPropertyClassString});
  EXPECT_EQ(more->size(), 12u);
  EXPECT_TRUE(more->count("MutableDictionary"));
  // The returned set belongs to the caller and may be changed. Inserting into it must leave the
  // shared set at 11, or later callers would decode with classes they never asked for.
  more->insert("Other");
  EXPECT_EQ(shared->size(), 11u) << "the shared set is never changed through a copy";
}

}  // namespace
