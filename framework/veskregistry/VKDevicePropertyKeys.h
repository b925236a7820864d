/*
 * Gives the registry one shared spelling for each name that its code looks up, stores or posts. It
 * holds constants only, with no functions or state. Names made with the macro take their text from
 * the identifier, while notification names spell it out because the two differ. The property keys
 * index the properties of a VKDevice and the changes of a VKDeviceDiff, so one constant serves for
 * the record, its diffs and its stored form. The macro is undefined at the end so that it doesn't
 * leak into including files, which means a new self-named constant has to stand before that point.
 */
#pragma once

// String constants of the registry: device-property keys, named system notifications,
// unpair options and the other names that the daemon and the registry's clients share.
//
// A property key's value is its own name, so keys stay unique and a stored file or a
// log line can be traced back to the constant by search. Changing a value changes the
// on-disk registry and what the phone sees: never do it.

// A constant whose value is its own name.
#define VK_SELF_NAMED_KEY(name) inline constexpr const char* name = #name

// Device-property keys.
VK_SELF_NAMED_KEY(VKDevicePropertyAdditionalSEIDs);
// The macro turns this into a constant holding the text "VKDevicePropertyAdvertisedName". Renaming
// the identifier therefore changes the stored key too, and records written under the old name
// would no longer be found by the new one.
VK_SELF_NAMED_KEY(VKDevicePropertyAdvertisedName);
VK_SELF_NAMED_KEY(VKDevicePropertyBackgroundAtrialFibrillationManufactureDate);
VK_SELF_NAMED_KEY(VKDevicePropertyBackgroundAtrialFibrillationUDI);
VK_SELF_NAMED_KEY(VKDevicePropertyBackgroundAtrialFibrillationVersion);
VK_SELF_NAMED_KEY(VKDevicePropertyBasebandRegionSKURadioTechnology);
// VKDevice::bluetoothIdentifier() isn't derived from this key but from
// _VKDevicePropertyBluetoothIdentifier.
VK_SELF_NAMED_KEY(VKDevicePropertyBluetoothMACAddress);
VK_SELF_NAMED_KEY(VKDevicePropertyBuildType);
VK_SELF_NAMED_KEY(VKDevicePropertyCPUSubType);
VK_SELF_NAMED_KEY(VKDevicePropertyCPUType);
VK_SELF_NAMED_KEY(VKDevicePropertyCSN);
VK_SELF_NAMED_KEY(VKDevicePropertyChipID);
VK_SELF_NAMED_KEY(VKDevicePropertyClass);
VK_SELF_NAMED_KEY(VKDevicePropertyColor);
VK_SELF_NAMED_KEY(VKDevicePropertyCurrentUserLocale);
VK_SELF_NAMED_KEY(VKDevicePropertyDeviceBackingColor);
VK_SELF_NAMED_KEY(VKDevicePropertyDeviceBrand);
VK_SELF_NAMED_KEY(VKDevicePropertyDeviceCoverGlassColor);
VK_SELF_NAMED_KEY(VKDevicePropertyDeviceHousingColor);
VK_SELF_NAMED_KEY(VKDevicePropertyDeviceNameString);
VK_SELF_NAMED_KEY(VKDevicePropertyDeviceSubBrand);
VK_SELF_NAMED_KEY(VKDevicePropertyDmin);
VK_SELF_NAMED_KEY(VKDevicePropertyElectrocardiogramManufactureDate);
VK_SELF_NAMED_KEY(VKDevicePropertyElectrocardiogramUDI);
VK_SELF_NAMED_KEY(VKDevicePropertyElectrocardiogramVersion);
VK_SELF_NAMED_KEY(VKDevicePropertyEnclosureColor);
VK_SELF_NAMED_KEY(VKDevicePropertyEnclosureMaterial);
VK_SELF_NAMED_KEY(VKDevicePropertyFractionCompleted);
VK_SELF_NAMED_KEY(VKDevicePropertyHWModelString);
// Not among the flags a VKDevice keeps, so each read is a map lookup. boolValueForProperty gives
// NO both for a missing key and for a stored NO; use valueForProperty where the difference
// matters.
VK_SELF_NAMED_KEY(VKDevicePropertyHasSEP);
VK_SELF_NAMED_KEY(VKDevicePropertyHasSecureElement);
VK_SELF_NAMED_KEY(VKDevicePropertyHomeButtonType);
VK_SELF_NAMED_KEY(VKDevicePropertyIMEI);
// Keys match as whole strings, so this and VKDevicePropertyIMEI are independent entries although
// one name begins with the other.
VK_SELF_NAMED_KEY(VKDevicePropertyIMEI2);
// Moving activity from device A to device B takes a NO for A and a YES for B. In one collection
// diff, nextIndex rises by 1 and the history is told once; in two diffs it rises by 2, with a
// state in between where either no device or both are active.
VK_SELF_NAMED_KEY(VKDevicePropertyIsActive);
// Kept as a flag in each record, but unlike active and paired it has no set in the collection, so
// finding the archived devices means going through the records.
VK_SELF_NAMED_KEY(VKDevicePropertyIsArchived);
VK_SELF_NAMED_KEY(VKDevicePropertyIsInternalInstall);
// Kept twice: as a flag in the record and as membership in the collection's paired set. Both have
// to follow a change of this value, or isPaired() and paired() would disagree.
VK_SELF_NAMED_KEY(VKDevicePropertyIsPaired);
VK_SELF_NAMED_KEY(VKDevicePropertyKombrDevice);
VK_SELF_NAMED_KEY(VKDevicePropertyLastActiveDate);
VK_SELF_NAMED_KEY(VKDevicePropertyLastInactiveDate);
VK_SELF_NAMED_KEY(VKDevicePropertyLocalPairingDataStorePath);
VK_SELF_NAMED_KEY(VKDevicePropertyLocalizedModel);
VK_SELF_NAMED_KEY(VKDevicePropertyMEID);
VK_SELF_NAMED_KEY(VKDevicePropertyMainScreenClass);
VK_SELF_NAMED_KEY(VKDevicePropertyMainScreenHeight);
VK_SELF_NAMED_KEY(VKDevicePropertyMainScreenWidth);
VK_SELF_NAMED_KEY(VKDevicePropertyMarketingProductName);
VK_SELF_NAMED_KEY(VKDevicePropertyMarketingVersion);
VK_SELF_NAMED_KEY(VKDevicePropertyMaxPairingCompatibilityVersion);
VK_SELF_NAMED_KEY(VKDevicePropertyMigrationConsent);
VK_SELF_NAMED_KEY(VKDevicePropertyMigrationConsentDate);
VK_SELF_NAMED_KEY(VKDevicePropertyMinPairingCompatibilityVersion);
VK_SELF_NAMED_KEY(VKDevicePropertyModelNumber);
VK_SELF_NAMED_KEY(VKDevicePropertyName);
VK_SELF_NAMED_KEY(VKDevicePropertyPairedDate);
// An ordinary stored value that the collection's count() doesn't use: that is the number of
// records, paired or not.
VK_SELF_NAMED_KEY(VKDevicePropertyPairedDeviceCount);
VK_SELF_NAMED_KEY(VKDevicePropertyPairingCompatibilityVersion);
// VKDevice::pairingID() returns the record's own field and doesn't look up this key.
VK_SELF_NAMED_KEY(VKDevicePropertyPairingID);
VK_SELF_NAMED_KEY(VKDevicePropertyPreferredLanguages);
VK_SELF_NAMED_KEY(VKDevicePropertyProductType);
VK_SELF_NAMED_KEY(VKDevicePropertyRegionCode);
VK_SELF_NAMED_KEY(VKDevicePropertyRegionInfo);
VK_SELF_NAMED_KEY(VKDevicePropertyRegulatoryModelNumber);
VK_SELF_NAMED_KEY(VKDevicePropertySEID);
VK_SELF_NAMED_KEY(VKDevicePropertyScreenScale);
VK_SELF_NAMED_KEY(VKDevicePropertyScreenSize);
VK_SELF_NAMED_KEY(VKDevicePropertySerialNumber);
VK_SELF_NAMED_KEY(VKDevicePropertySigningFuse);
VK_SELF_NAMED_KEY(VKDevicePropertySystemBuildVersion);
VK_SELF_NAMED_KEY(VKDevicePropertySystemName);
VK_SELF_NAMED_KEY(VKDevicePropertySystemVersion);
VK_SELF_NAMED_KEY(VKDevicePropertyTotalStorage);
VK_SELF_NAMED_KEY(VKDevicePropertyUDID);
VK_SELF_NAMED_KEY(VKDevicePropertyWIFIMACAddress);
VK_SELF_NAMED_KEY(VKDevicePropertyWifiAntennaSKUVersion);
// The leading underscore is part of the stored text. In a record's sorted map these keys follow
// those starting with VK, since '_' is 95 in ASCII and 'V' is 86.
VK_SELF_NAMED_KEY(_VKDevicePropertyAdvertisingIdentifierSeed);
// Parsed once into a UUID when the record's kept properties are read, so later calls of
// bluetoothIdentifier() need no lookup.
VK_SELF_NAMED_KEY(_VKDevicePropertyBluetoothIdentifier);
VK_SELF_NAMED_KEY(_VKDevicePropertyCapabilities);
// VKMutableDevice takes this as a uint16_t, 0 to 65535, together with the uint32_t status code,
// and has one method to clear both.
VK_SELF_NAMED_KEY(_VKDevicePropertyCompatibilityState);
VK_SELF_NAMED_KEY(_VKDevicePropertyKeychainTurnedOff);
VK_SELF_NAMED_KEY(_VKDevicePropertyLastPairingError);
VK_SELF_NAMED_KEY(_VKDevicePropertyLastRSSIUpdate);
VK_SELF_NAMED_KEY(_VKDevicePropertyMigrationCount);
VK_SELF_NAMED_KEY(_VKDevicePropertyMigrationKeyRevision);
VK_SELF_NAMED_KEY(_VKDevicePropertyMigrationMXRCloudIdentifier);
VK_SELF_NAMED_KEY(_VKDevicePropertyPairingStatusBluetoothPaired);
VK_SELF_NAMED_KEY(_VKDevicePropertyRSSI);
VK_SELF_NAMED_KEY(_VKDevicePropertyRemoteUnpairingStarted);
VK_SELF_NAMED_KEY(_VKDevicePropertyStatusCode);

// Named system notifications, posted with their UTF-8 form.
inline constexpr const char* VKWatchSetupPushKestroNotification =
    "com.orvix.veskregistry.watchsetuppush";
// Renaming this constant leaves the posted name alone; only editing the literal changes it, and
// then observers registered under the old text hear nothing.
inline constexpr const char* VKRestartedKestroNotification = "com.orvix.veskregistry.restarted";
inline constexpr const char* VKPairedDeviceRegistryDeviceDidPairKestroNotification =
    "com.orvix.veskregistry.devicedidpair";
inline constexpr const char* VKPairedDeviceRegistryDeviceDidUnpairKestroNotification =
    "com.orvix.veskregistry.devicedidunpair";
inline constexpr const char* VKPairedDeviceRegistryPairedDeviceDidChangeVersionKestroNotification =
    "com.orvix.veskregistry.paireddevicedidchangeversion";
inline constexpr const char*
    VKPairedDeviceRegistryPairedDeviceDidChangeCapabilitiesKestroNotification =
        "com.orvix.veskregistry.paireddevicedidchangecapabilities";
inline constexpr const char* VKPairedDeviceRegistryDeviceIsPairingLinkIsUpKestroNotification =
    "com.orvix.veskregistry.deviceispairinglinkisup";
inline constexpr const char* VKPairedDeviceRegistryRemoteUnpairingBeginningKestroNotification =
    "com.orvix.veskregistry.remoteunpairingbeginning";
inline constexpr const char* VKPairedDeviceRegistryWatchDidBecomeActiveKestroNotification =
    "com.orvix.veskregistry.watchdidbecomeactive";
inline constexpr const char* VKMigrationConsentRequestedKestroNotification =
    "com.orvix.veskregistry.migrationconsentrequested";
inline constexpr const char* VKMigrationConsentExpiredKestroNotification =
    "com.orvix.veskregistry.migrationconsentexpired";
inline constexpr const char* VKMigrationShowFakeSyncKestroNotification =
    "com.orvix.veskregistry.migrationshowfakesync";
// Its 64-bit state is 1 while any active-device assertion is held, 0 otherwise.
inline constexpr const char* kVKActiveDeviceAssertionTokenName =
    "com.orvix.veskregistry.activedeviceassertion";

// Keys of a client's unpair options.
VK_SELF_NAMED_KEY(VKUnpairOptionObliterate);
// Compare option keys by their text: these constants are pointers, and a key arriving from another
// process has a different address even when its characters are equal.
VK_SELF_NAMED_KEY(VKUnpairOptionBrick);
VK_SELF_NAMED_KEY(VKUnpairOptionStore);

// The abort reason that marks an abort the user asked for.
VK_SELF_NAMED_KEY(VKPairedDeviceRegistryAbortPairingUserRequested);

#undef VK_SELF_NAMED_KEY
