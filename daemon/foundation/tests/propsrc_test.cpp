/*
 * Checks what single getters in the monitor's table return for given sources: device attributes,
 * secure elements, system version, health product files and capabilities. A typical test sets a
 * source, reads one key on the daemon queue and compares the value or its absence. A subscript
 * read calls the getter again and does not use the cache, so a changed source shows at the next
 * read without a poll. Tests that need special facilities or two monitors create the monitor
 * themselves.
 */
#include <gtest/gtest.h>

#include "daemon/foundation/VKCapabilitySet.h"
#include "daemon/foundation/VKValueGeometryExtensions.h"
#include "daemon/foundation/VKWXProductVersions.h"
#include "daemon/foundation/tests/propmon_fixture.h"
#include "framework/veskregistry/VKDevicePropertyKeys.h"
#include "platform/files/files.h"

namespace propmon_test {
namespace {

using platform::Value;
namespace attr = platform::deviceattributes::key;

// Adds a monitor made at first use and a plist writer to the simulated watch. The monitor is kept
// in the inherited monitor_, so TearDown empties the phone's capabilities through it and releases
// it.
class SourcesTest : public MonitorTest {
 protected:
  std::optional<Value> read(const char* key) {
    // Made late, so that a test can set its sources first or put a monitor of its own in place.
    if (!monitor_) monitor_ = VKLocalPropertyMonitor::create(VKFoundationFacilities::inForce());
    return subscript(monitor_, key);
  }

  // Returns void because the ASSERT macros leave a function with a bare return. dictBody goes in
  // as raw plist elements, so a caller can give an entry a type other than string.
  void writeHealthFile(const std::string& product, const std::string& dictBody) {
    const std::string dir = platform::device::healthProductVersionsDirectory();
    ASSERT_TRUE(platform::files::createDirectories(dir));
    const std::string xml =
        "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\"><dict>" + dictBody +
        "</dict></plist>\n";
    ASSERT_TRUE(platform::files::writeFileAtomically(
        platform::files::joinPath(dir, product + ".plist"), platform::dataFromString(xml)));
  }
};

TEST_F(SourcesTest, TableHoldsExactlyThePublishedKeys) {
  const auto& table = VKLocalPropertyMonitor::getterTable();
  // The count catches an added or lost key that the samples below would miss.
  EXPECT_EQ(table.size(), 57u);
  for (const char* key : {VKDevicePropertyName, VKDevicePropertyScreenSize, VKDevicePropertySEID,
                          _VKDevicePropertyCapabilities, _VKDevicePropertyMigrationKeyRevision,
                          VKDevicePropertyElectrocardiogramUDI, VKDevicePropertyDmin}) {
    EXPECT_TRUE(table.count(key)) << key;
  }
  // Keys the watch does not publish about itself.
  for (const char* key : {VKDevicePropertyPairingID, VKDevicePropertyIsPaired, VKDevicePropertyColor}) {
    EXPECT_FALSE(table.count(key)) << key;
  }
}

TEST_F(SourcesTest, ScreenSizeIsBoxedFromWidthAndHeightAndMissingWithoutEither) {
  // An empty size means that no boxed size is expected. In the second row 312.9 is cut to 312, not
  // rounded to 313.
  struct Case {
    std::optional<Value> width, height;
    std::optional<VKSize> size;
  } cases[] = {
      {Value(int64_t{312}), Value(int64_t{390}), VKSize{312.0f, 390.0f}},
      {Value(312.9), Value(int32_t{390}), VKSize{312.0f, 390.0f}},  // taken as integers
      {Value(int64_t{312}), std::nullopt, std::nullopt},
      {std::nullopt, Value(int64_t{390}), std::nullopt},
      {std::nullopt, std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) {
    // The row number comes from the address of c, which works because c is a reference into the
    // array and not a copy.
    SCOPED_TRACE(::testing::Message() << "row " << (&c - std::data(cases)));
    // One simulation serves all the rows. Without the removal, the third row would still find the
    // height 390 from the second and wrongly give a size.
    attributes_.removeAnswer(attr::kMainScreenWidth);
    attributes_.removeAnswer(attr::kMainScreenHeight);
    if (c.width) attributes_.setAnswer(attr::kMainScreenWidth, *c.width);
    if (c.height) attributes_.setAnswer(attr::kMainScreenHeight, *c.height);
    auto size = read(VKDevicePropertyScreenSize);
    if (!c.size) {
      EXPECT_FALSE(size.has_value());
    } else {
      ASSERT_TRUE(size.has_value());
      EXPECT_EQ(VKValueGeometryExtensions::sizeValue(*size), c.size);
    }
    // The width alone is published as it came: in the second row it stays 312.9, though the boxed
    // size used 312.
    EXPECT_EQ(read(VKDevicePropertyMainScreenWidth), c.width);
  }
  // An ordinary dictionary is no boxed size.
  EXPECT_FALSE(VKValueGeometryExtensions::sizeValue(
      Value(Value::Dictionary{{Value("width"), Value(1.0f)}, {Value("height"), Value(2.0f)}})));
}

TEST_F(SourcesTest, NoAnswerFallsBackByKindOfSource) {
  // What stands in for a missing answer depends on the property: the text "Unknown", empty data, a
  // zero or nothing at all. A value being present is therefore no proof that the source answered.
  EXPECT_EQ(read(VKDevicePropertyName), Value("Unknown"));
  EXPECT_EQ(read(VKDevicePropertySerialNumber), Value("Unknown"));
  EXPECT_FALSE(read(VKDevicePropertyHomeButtonType).has_value());
  EXPECT_FALSE(read(VKDevicePropertyDmin).has_value());
  EXPECT_EQ(read(VKDevicePropertyWifiAntennaSKUVersion), Value(platform::Data{}));
  EXPECT_EQ(read(VKDevicePropertyTotalStorage), Value(int64_t{0}));
  EXPECT_FALSE(read(VKDevicePropertyMarketingVersion).has_value());

  attributes_.setAnswer(attr::kDiskUsage,
                        Value(Value::Dictionary{{Value(attr::kDiskUsageTotalDataCapacity),
                                                 Value(uint64_t{32000000000})}}));
  // The total is taken out of the disk usage dictionary and keeps the unsigned type it had there,
  // while the fallback above is a signed 0. 32000000000 does not fit in 32 bits.
  EXPECT_EQ(read(VKDevicePropertyTotalStorage), Value(uint64_t{32000000000}));
  systemVersion_.setDictionary({{Value("MarketingVersion"), Value("11.2")}});
  EXPECT_EQ(read(VKDevicePropertyMarketingVersion), Value("11.2"));
  system_.setInternalInstall(true);
  EXPECT_EQ(read(VKDevicePropertyIsInternalInstall), Value(true));
}

TEST_F(SourcesTest, SecureElementIdentifiers) {
  using Element = platform::secureelement::SecureElementService::Element;
  EXPECT_FALSE(read(VKDevicePropertySEID).has_value());
  EXPECT_TRUE(log_.contains("Embedded secure element is unavailable"));
  EXPECT_FALSE(read(VKDevicePropertyAdditionalSEIDs).has_value());

  // Only the embedded element.
  secureElements_.setEmbeddedSecureElement(Element{"04A1"});
  // The manager lists the embedded element too. Once that is left out nothing remains, and an
  // empty list is published as no value, not as an empty array.
  secureElements_.setHardwareManagerSecureElements({Element{"04A1"}});
  EXPECT_EQ(read(VKDevicePropertySEID), Value("04A1"));
  EXPECT_FALSE(read(VKDevicePropertyAdditionalSEIDs).has_value());

  // Others in the manager's order, without the embedded one or elements lacking a number.
  secureElements_.setHardwareManagerSecureElements(
      {Element{"77B2"}, Element{"04A1"}, Element{std::nullopt}, Element{"91C3"}, Element{"04A1"}});
  // From 77B2, 04A1, none, 91C3 and 04A1, both copies of the embedded number and the element
  // without one drop out.
  EXPECT_EQ(read(VKDevicePropertyAdditionalSEIDs),
            Value(Value::Array{Value("77B2"), Value("91C3")}));

  // An embedded element without a serial number gives neither.
  secureElements_.setEmbeddedSecureElement(Element{std::nullopt});
  EXPECT_FALSE(read(VKDevicePropertySEID).has_value());
  // The manager still lists 77B2 and 91C3, but without the embedded number there is no telling
  // which entry to leave out, so no list is given.
  EXPECT_FALSE(read(VKDevicePropertyAdditionalSEIDs).has_value());
}

TEST_F(SourcesTest, HealthValuesUseOnlyStringEntries) {
  writeHealthFile("ElectrocardiogramRecording",
                  "<key>BundleVersion</key><integer>2</integer>"
                  "<key>UDIDeviceIdentifier</key><string>(01)0019</string>"
                  "<key>DateOfManufacture</key><string>2024-03</string>");
  writeHealthFile("BackgroundAtrialFibrillationDetection",
                  "<key>BundleVersion</key><string>1.4</string>");
  // BundleVersion is an integer in this file. That costs the version alone; the two string entries
  // beside it are still read.
  EXPECT_FALSE(read(VKDevicePropertyElectrocardiogramVersion).has_value());
  EXPECT_EQ(read(VKDevicePropertyElectrocardiogramUDI), Value("(01)0019"));
  EXPECT_EQ(read(VKDevicePropertyElectrocardiogramManufactureDate), Value("2024-03"));
  EXPECT_EQ(read(VKDevicePropertyBackgroundAtrialFibrillationVersion), Value("1.4"));
  EXPECT_FALSE(read(VKDevicePropertyBackgroundAtrialFibrillationUDI).has_value());
  // A wrong type or a missing key counts as no value and not as a failed read, so nothing is
  // logged.
  EXPECT_FALSE(log_.contains("returned error"));
}

// The monitor and the capability set read the facilities handed in, not whatever is in
// force when they read.
TEST_F(SourcesTest, ReadsTheFacilitiesItWasMadeWithEvenWhenOthersAreInForce) {
  using Element = platform::secureelement::SecureElementService::Element;
  attributes_.setAnswer(attr::kSerialNumber, Value("HANDED-IN"));
  attributes_.setAnswer(attr::kHasTelephony, Value(true));
  secureElements_.setEmbeddedSecureElement(Element{"04A1"});
  // Taken while the fixture's simulations are in force. The two made below take their place for
  // later inForce() calls but not in this copy.
  const VKFoundationFacilities handedIn = VKFoundationFacilities::inForce();
  monitor_ = VKLocalPropertyMonitor::create(handedIn);

  platform::deviceattributes::sim::SimulatedDeviceAttributes otherAttributes;
  platform::secureelement::sim::SimulatedSecureElementService otherElements;
  otherAttributes.setAnswer(attr::kSerialNumber, Value("IN-FORCE"));
  otherElements.setEmbeddedSecureElement(Element{"77B2"});

  EXPECT_EQ(subscript(monitor_, VKDevicePropertySerialNumber), Value("HANDED-IN"));
  EXPECT_EQ(subscript(monitor_, VKDevicePropertySEID), Value("04A1"));
  const auto telephony = Value(*platform::UUID::fromString("4AA3FF3B-3224-42E6-995E-481F49AE9260"));
  auto caps = subscript(monitor_, _VKDevicePropertyCapabilities);
  // Both the optional and the set pointer are checked, because the next line dereferences them.
  ASSERT_TRUE(caps && caps->asSet());
  EXPECT_TRUE(caps->asSet()->count(telephony));
  // otherAttributes has no telephony answer, so the set built from the facilities in force lacks
  // the identifier. This shows that the two sources really differ.
  EXPECT_FALSE(VKCopyCapabilities(VKFoundationFacilities::inForce()).asSet()->count(telephony));
}

TEST_F(SourcesTest, UnreadableHealthFilesAreLoggedOncePerProcessPerReader) {
  const std::string dir = platform::device::healthProductVersionsDirectory();
  ASSERT_TRUE(platform::files::createDirectories(dir));
  // One damaged file, one missing.
  ASSERT_TRUE(platform::files::writeFileAtomically(
      platform::files::joinPath(dir, "ElectrocardiogramRecording.plist"),
      platform::dataFromString("<plist><dict><key>BundleVersion</key>")));
  // Two monitors are used so that logging once per monitor would show as a higher count. SetUp's
  // reset of the health values is what lets entries made once per process appear again here.
  auto first = VKLocalPropertyMonitor::create(VKFoundationFacilities::inForce());
  auto second = VKLocalPropertyMonitor::create(VKFoundationFacilities::inForce());
  EXPECT_FALSE(subscript(first, VKDevicePropertyElectrocardiogramVersion));
  EXPECT_FALSE(subscript(second, VKDevicePropertyBackgroundAtrialFibrillationUDI));
  // Two products with three readers each make 2 x 3 = 6 entries. Each monitor asked for a single
  // property, so loading goes beyond the one asked for.
  EXPECT_EQ(log_.count("returned error"), 6u);
  EXPECT_EQ(log_.count(
                "VKWXProductVersions versionForProductWithName:ElectrocardiogramRecording returned error"),
            1u);
  // This product has no file at all, and a missing file is logged just as a damaged one is.
  EXPECT_EQ(log_.count("UDIDeviceIdentifierForProductWithName:BackgroundAtrialFibrillationDetection"),
            1u);
}

TEST_F(SourcesTest, SilentFullReadMapsExactlyTheWatchedAttributes) {
  monitor_ = VKLocalPropertyMonitor::create(VKFoundationFacilities::inForce());
  // The map is filled by the full read that registering makes, so it is looked at only after this
  // call.
  onDaemonQueue([&] { monitor_->registerForNotifications(); });
  const auto names = VKLocalPropertyMonitor::attributeNameMap();
  const std::map<std::string, std::string> expected = {
      {attr::kUserAssignedDeviceName, VKDevicePropertyName},
      {attr::kInternationalMobileEquipmentIdentity, VKDevicePropertyIMEI},
      {attr::kMobileEquipmentIdentifier, VKDevicePropertyMEID},
      {attr::kInternationalMobileEquipmentIdentity2, VKDevicePropertyIMEI2},
      {attr::kMobileEquipmentInfoCSN, VKDevicePropertyCSN},
  };
  // A change notice names an attribute while observers are told property names, so each watched
  // attribute needs its pair. Comparing whole maps also catches an extra one.
  EXPECT_EQ(names, expected);
}

}  // namespace
}  // namespace propmon_test
