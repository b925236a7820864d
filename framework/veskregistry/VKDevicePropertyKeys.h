#pragma once

// String constants of the registry: device-property keys, named system notifications,
// unpair options and the other names that the daemon and the registry's clients share.
//
// A property key's value is its own name, so keys stay unique and a stored file or a
// log line can be traced back to the constant by search. Changing a value changes the
// on-disk registry and what the phone sees: never do it.

// Device-property keys.
inline constexpr const char* VKDevicePropertyAdditionalSEIDs = "VKDevicePropertyAdditionalSEIDs";
inline constexpr const char* VKDevicePropertyAdvertisedName = "VKDevicePropertyAdvertisedName";
inline constexpr const char* VKDevicePropertyBackgroundAtrialFibrillationManufactureDate = "VKDevicePropertyBackgroundAtrialFibrillationManufactureDate";
inline constexpr const char* VKDevicePropertyBackgroundAtrialFibrillationUDI = "VKDevicePropertyBackgroundAtrialFibrillationUDI";
inline constexpr const char* VKDevicePropertyBackgroundAtrialFibrillationVersion = "VKDevicePropertyBackgroundAtrialFibrillationVersion";
inline constexpr const char* VKDevicePropertyBasebandRegionSKURadioTechnology = "VKDevicePropertyBasebandRegionSKURadioTechnology";
inline constexpr const char* VKDevicePropertyBluetoothMACAddress = "VKDevicePropertyBluetoothMACAddress";
inline constexpr const char* VKDevicePropertyBuildType = "VKDevicePropertyBuildType";
inline constexpr const char* VKDevicePropertyCPUSubType = "VKDevicePropertyCPUSubType";
inline constexpr const char* VKDevicePropertyCPUType = "VKDevicePropertyCPUType";
inline constexpr const char* VKDevicePropertyCSN = "VKDevicePropertyCSN";
inline constexpr const char* VKDevicePropertyChipID = "VKDevicePropertyChipID";
inline constexpr const char* VKDevicePropertyClass = "VKDevicePropertyClass";
inline constexpr const char* VKDevicePropertyColor = "VKDevicePropertyColor";
inline constexpr const char* VKDevicePropertyCurrentUserLocale = "VKDevicePropertyCurrentUserLocale";
inline constexpr const char* VKDevicePropertyDeviceBackingColor = "VKDevicePropertyDeviceBackingColor";
inline constexpr const char* VKDevicePropertyDeviceBrand = "VKDevicePropertyDeviceBrand";
inline constexpr const char* VKDevicePropertyDeviceCoverGlassColor = "VKDevicePropertyDeviceCoverGlassColor";
inline constexpr const char* VKDevicePropertyDeviceHousingColor = "VKDevicePropertyDeviceHousingColor";
inline constexpr const char* VKDevicePropertyDeviceNameString = "VKDevicePropertyDeviceNameString";
inline constexpr const char* VKDevicePropertyDeviceSubBrand = "VKDevicePropertyDeviceSubBrand";
inline constexpr const char* VKDevicePropertyDmin = "VKDevicePropertyDmin";
inline constexpr const char* VKDevicePropertyElectrocardiogramManufactureDate = "VKDevicePropertyElectrocardiogramManufactureDate";
inline constexpr const char* VKDevicePropertyElectrocardiogramUDI = "VKDevicePropertyElectrocardiogramUDI";
inline constexpr const char* VKDevicePropertyElectrocardiogramVersion = "VKDevicePropertyElectrocardiogramVersion";
inline constexpr const char* VKDevicePropertyEnclosureColor = "VKDevicePropertyEnclosureColor";
inline constexpr const char* VKDevicePropertyEnclosureMaterial = "VKDevicePropertyEnclosureMaterial";
inline constexpr const char* VKDevicePropertyFractionCompleted = "VKDevicePropertyFractionCompleted";
inline constexpr const char* VKDevicePropertyHWModelString = "VKDevicePropertyHWModelString";
inline constexpr const char* VKDevicePropertyHasSEP = "VKDevicePropertyHasSEP";
inline constexpr const char* VKDevicePropertyHasSecureElement = "VKDevicePropertyHasSecureElement";
inline constexpr const char* VKDevicePropertyHomeButtonType = "VKDevicePropertyHomeButtonType";
inline constexpr const char* VKDevicePropertyIMEI = "VKDevicePropertyIMEI";
inline constexpr const char* VKDevicePropertyIMEI2 = "VKDevicePropertyIMEI2";
inline constexpr const char* VKDevicePropertyIsActive = "VKDevicePropertyIsActive";
inline constexpr const char* VKDevicePropertyIsArchived = "VKDevicePropertyIsArchived";
inline constexpr const char* VKDevicePropertyIsInternalInstall = "VKDevicePropertyIsInternalInstall";
inline constexpr const char* VKDevicePropertyIsPaired = "VKDevicePropertyIsPaired";
inline constexpr const char* VKDevicePropertyKombrDevice = "VKDevicePropertyKombrDevice";
inline constexpr const char* VKDevicePropertyLastActiveDate = "VKDevicePropertyLastActiveDate";
inline constexpr const char* VKDevicePropertyLastInactiveDate = "VKDevicePropertyLastInactiveDate";
inline constexpr const char* VKDevicePropertyLocalPairingDataStorePath = "VKDevicePropertyLocalPairingDataStorePath";
inline constexpr const char* VKDevicePropertyLocalizedModel = "VKDevicePropertyLocalizedModel";
inline constexpr const char* VKDevicePropertyMEID = "VKDevicePropertyMEID";
inline constexpr const char* VKDevicePropertyMainScreenClass = "VKDevicePropertyMainScreenClass";
inline constexpr const char* VKDevicePropertyMainScreenHeight = "VKDevicePropertyMainScreenHeight";
inline constexpr const char* VKDevicePropertyMainScreenWidth = "VKDevicePropertyMainScreenWidth";
inline constexpr const char* VKDevicePropertyMarketingProductName = "VKDevicePropertyMarketingProductName";
inline constexpr const char* VKDevicePropertyMarketingVersion = "VKDevicePropertyMarketingVersion";
inline constexpr const char* VKDevicePropertyMaxPairingCompatibilityVersion = "VKDevicePropertyMaxPairingCompatibilityVersion";
inline constexpr const char* VKDevicePropertyMigrationConsent = "VKDevicePropertyMigrationConsent";
inline constexpr const char* VKDevicePropertyMigrationConsentDate = "VKDevicePropertyMigrationConsentDate";
inline constexpr const char* VKDevicePropertyMinPairingCompatibilityVersion = "VKDevicePropertyMinPairingCompatibilityVersion";
inline constexpr const char* VKDevicePropertyModelNumber = "VKDevicePropertyModelNumber";
inline constexpr const char* VKDevicePropertyName = "VKDevicePropertyName";
inline constexpr const char* VKDevicePropertyPairedDate = "VKDevicePropertyPairedDate";
inline constexpr const char* VKDevicePropertyPairedDeviceCount = "VKDevicePropertyPairedDeviceCount";
inline constexpr const char* VKDevicePropertyPairingCompatibilityVersion = "VKDevicePropertyPairingCompatibilityVersion";
inline constexpr const char* VKDevicePropertyPairingID = "VKDevicePropertyPairingID";
inline constexpr const char* VKDevicePropertyPreferredLanguages = "VKDevicePropertyPreferredLanguages";
inline constexpr const char* VKDevicePropertyProductType = "VKDevicePropertyProductType";
inline constexpr const char* VKDevicePropertyRegionCode = "VKDevicePropertyRegionCode";
inline constexpr const char* VKDevicePropertyRegionInfo = "VKDevicePropertyRegionInfo";
inline constexpr const char* VKDevicePropertyRegulatoryModelNumber = "VKDevicePropertyRegulatoryModelNumber";
inline constexpr const char* VKDevicePropertySEID = "VKDevicePropertySEID";
inline constexpr const char* VKDevicePropertyScreenScale = "VKDevicePropertyScreenScale";
inline constexpr const char* VKDevicePropertyScreenSize = "VKDevicePropertyScreenSize";
inline constexpr const char* VKDevicePropertySerialNumber = "VKDevicePropertySerialNumber";
inline constexpr const char* VKDevicePropertySigningFuse = "VKDevicePropertySigningFuse";
inline constexpr const char* VKDevicePropertySystemBuildVersion = "VKDevicePropertySystemBuildVersion";
inline constexpr const char* VKDevicePropertySystemName = "VKDevicePropertySystemName";
inline constexpr const char* VKDevicePropertySystemVersion = "VKDevicePropertySystemVersion";
inline constexpr const char* VKDevicePropertyTotalStorage = "VKDevicePropertyTotalStorage";
inline constexpr const char* VKDevicePropertyUDID = "VKDevicePropertyUDID";
inline constexpr const char* VKDevicePropertyWIFIMACAddress = "VKDevicePropertyWIFIMACAddress";
inline constexpr const char* VKDevicePropertyWifiAntennaSKUVersion = "VKDevicePropertyWifiAntennaSKUVersion";
inline constexpr const char* _VKDevicePropertyAdvertisingIdentifierSeed = "_VKDevicePropertyAdvertisingIdentifierSeed";
inline constexpr const char* _VKDevicePropertyBluetoothIdentifier = "_VKDevicePropertyBluetoothIdentifier";
inline constexpr const char* _VKDevicePropertyCapabilities = "_VKDevicePropertyCapabilities";
inline constexpr const char* _VKDevicePropertyCompatibilityState = "_VKDevicePropertyCompatibilityState";
inline constexpr const char* _VKDevicePropertyKeychainTurnedOff = "_VKDevicePropertyKeychainTurnedOff";
inline constexpr const char* _VKDevicePropertyLastPairingError = "_VKDevicePropertyLastPairingError";
inline constexpr const char* _VKDevicePropertyLastRSSIUpdate = "_VKDevicePropertyLastRSSIUpdate";
inline constexpr const char* _VKDevicePropertyMigrationCount = "_VKDevicePropertyMigrationCount";
inline constexpr const char* _VKDevicePropertyMigrationKeyRevision = "_VKDevicePropertyMigrationKeyRevision";
inline constexpr const char* _VKDevicePropertyMigrationMXRCloudIdentifier = "_VKDevicePropertyMigrationMXRCloudIdentifier";
inline constexpr const char* _VKDevicePropertyPairingStatusBluetoothPaired = "_VKDevicePropertyPairingStatusBluetoothPaired";
inline constexpr const char* _VKDevicePropertyRSSI = "_VKDevicePropertyRSSI";
inline constexpr const char* _VKDevicePropertyRemoteUnpairingStarted = "_VKDevicePropertyRemoteUnpairingStarted";
inline constexpr const char* _VKDevicePropertyStatusCode = "_VKDevicePropertyStatusCode";

// Named system notifications, posted with their UTF-8 form.
inline constexpr const char* VKWatchSetupPushKestroNotification =
    "com.orvix.veskregistry.watchsetuppush";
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
inline constexpr const char* VKUnpairOptionObliterate = "VKUnpairOptionObliterate";
inline constexpr const char* VKUnpairOptionBrick = "VKUnpairOptionBrick";
inline constexpr const char* VKUnpairOptionStore = "VKUnpairOptionStore";

// The abort reason that marks an abort the user asked for.
inline constexpr const char* VKPairedDeviceRegistryAbortPairingUserRequested =
    "VKPairedDeviceRegistryAbortPairingUserRequested";
