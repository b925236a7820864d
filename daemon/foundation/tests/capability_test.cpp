/*
 * Drives VKCopyCapabilities through the device states that add to its result and compares the
 * identifiers it returns with exact expected sets. A test changes a simulation, a preference or
 * the phone's capabilities. Then extras() computes the set anew from the facilities in force,
 * checks that the fixed base is complete and returns what is left over. Because the alphanumeric
 * passcode rule adds an identifier when it is absent, tests that want an empty remainder turn that
 * requirement on first.
 */
#include <gtest/gtest.h>

#include <set>

#include "daemon/foundation/VKCapabilitySet.h"
#include "daemon/foundation/VKPreferences.h"
#include "daemon/foundation/tests/propmon_fixture.h"

namespace propmon_test {
namespace {

using platform::UUID;
using platform::Value;
namespace attr = platform::deviceattributes::key;

// Expected both for real telephony and for the fake telephony preference, so the set alone does
// not tell which of the two applied.
constexpr const char* kTelephony = "4AA3FF3B-3224-42E6-995E-481F49AE9260";
// Expected while no alphanumeric passcode is required, which is also how the fixture starts out.
constexpr const char* kAlnumFree = "79C6122C-6767-4098-9B1E-30DE4D6D0180";

class CapabilityTest : public MonitorTest {
 protected:
  // What the capability set holds beyond the fixed identifiers.
  std::set<std::string> extras() {
    // The facilities are taken at the call, not kept in the fixture, so simulations a test makes
    // in its own body are the ones asked.
    Value caps = VKCopyCapabilities(VKFoundationFacilities::inForce());
    EXPECT_TRUE(caps.isSet());
    std::set<std::string> out;
    for (const auto& v : *caps.asSet()) out.insert(v.asUUID()->string());
    for (const auto& id : VKFixedCapabilityIdentifiers()) {
      // Erasing does two jobs: a count of 0 reports a missing fixed identifier, and whatever
      // survives the loop is the conditional part.
      EXPECT_EQ(out.erase(id.string()), 1u) << "fixed identifier missing: " << id.string();
    }
    return out;
  }
  // Returns only once the write has landed, so the next extras() sees the new value; without the
  // drain it could still read the old one.
  void setPreference(const char* key, Value v) {
    VKPreferences::initWithDomain(VKLocalPropertyMonitor::kPreferencesDomain)
        ->setObject_forKeyedSubscript(v, key);
    // The write lands on that object's own queue.
    env_.runUntilIdle();
  }
  // Off is an explicit No rather than an unset answer. The migration test meets both and expects
  // the same set from them.
  void requireAlnumPasscode(bool on) {
    management_.setEffectiveBool(platform::device::kSettingRequiresAlphanumericPasscode,
                                 on ? platform::device::EffectiveBool::Yes
                                    : platform::device::EffectiveBool::No);
  }
  // Stands in for a phone that announces the migration capability. VKCopyCapabilities is not
  // handed this monitor, yet the phone's set counts from the next call on.
  void phoneOffersMigration() {
    monitor_ = VKLocalPropertyMonitor::create(VKFoundationFacilities::inForce());
    onDaemonQueue([&] {
      monitor_->setPhoneCapabilities(Value(Value::Set{Value(VKMigrationCapability())}));
    });
  }
};

TEST_F(CapabilityTest, FixedBaseIsSixtyFiveDistinctIdentifiers) {
  const auto& fixed = VKFixedCapabilityIdentifiers();
  EXPECT_EQ(fixed.size(), 65u);
  // A duplicated entry would leave the list at 65 but shrink the set to 64, so both sizes are
  // needed.
  EXPECT_EQ(std::set<UUID>(fixed.begin(), fixed.end()).size(), 65u);
  // extras() compares identifiers as strings, so the constant has to match the UUID's printed form
  // exactly, letter case included.
  EXPECT_EQ(VKMigrationCapability().string(), VKMigrationCapabilityString);
}

TEST_F(CapabilityTest, NoConditionHoldingGivesExactlyTheFixedBase) {
  // With the requirement off the result would hold kAlnumFree, making 66 identifiers instead of
  // 65.
  requireAlnumPasscode(true);
  EXPECT_TRUE(extras().empty());
  EXPECT_EQ(VKCopyCapabilities(VKFoundationFacilities::inForce()).asSet()->size(), 65u);
}

TEST_F(CapabilityTest, EachConditionAddsItsIdentifiersAlone) {
  using Sim = platform::secureelement::sim::SimulatedSecureElementService;
  // One row: what to change on fresh simulations, and the exact set that must appear beyond the
  // fixed base. An empty set marks a state that must add nothing.
  struct Case {
    const char* name;
    std::function<void(platform::deviceattributes::sim::SimulatedDeviceAttributes&, Sim&)> set;
    std::set<std::string> added;
  };
  // The returned lambda outlives this call, so it copies the attribute pointer instead of
  // referring to the parameter.
  auto flag = [](const char* attribute) {
    return [attribute](auto& a, Sim&) { a.setAnswer(attribute, Value(true)); };
  };
  // The technologies value is a bit mask: 4 has bit 2 set and adds an identifier, while 3 | 8 is
  // 11, binary 1011, which has bit 2 clear and adds none. The generic type A row is the one that
  // adds two.
  const Case cases[] = {
      {"telephony", flag(attr::kHasTelephony), {kTelephony}},
      {"express access", [](auto&, Sim& s) { s.setSupportsExpressModeForAccess(true); },
       {"6BD289D4-EFF7-4E48-A3AD-776E924C8723"}},
      {"technology bit 2", [](auto&, Sim& s) { s.setSupportedTechnologies(4); },
       {"6C4614A2-1ECC-4405-9FEE-B5F0A5666961"}},
      {"other technology bits", [](auto&, Sim& s) { s.setSupportedTechnologies(3 | 8); }, {}},
      {"generic type A", [](auto&, Sim& s) { s.setSupportsGenericTypeAExpressMode(true); },
       {"ECFC47E2-4B1A-404F-ADA3-D23DF4B06A29", "E01698BF-E406-4F70-B596-496565964270"}},
      {"A1", flag(attr::kFeatureFlagA1), {"68AB2987-CE75-463C-9EAF-9861B292F01E"}},
      {"A2", flag(attr::kFeatureFlagA2), {"96B0DD78-1F0E-4F92-875F-DD6374FCCB10"}},
      {"A3", flag(attr::kFeatureFlagA3), {"1E189BE1-6A71-44AA-B116-0066A83035E8"}},
      {"arm64_32", [](auto& a, Sim&) { a.setAnswer(attr::kCPUArchitecture, Value("arm64_32")); },
       {"1C82900F-82DC-41A4-A79F-5F107794C4A9"}},
      {"arm64", [](auto& a, Sim&) { a.setAnswer(attr::kCPUArchitecture, Value("arm64")); }, {}},
      {"A4", flag(attr::kFeatureFlagA4), {"E17D2903-B868-4E6C-8E76-6D4939BEED44"}},
      {"A5", flag(attr::kFeatureFlagA5), {"BFF435BD-ACFF-4AD8-9CC4-4DEA6D51BB3A"}},
      {"navigation", flag(attr::kSupportsNavigation), {"CB81F0AE-3F2F-4D57-8C90-F0D1A4ADD373"}},
      {"swimming", flag(attr::kSupportsSwimmingWorkouts), {"61415300-E200-4EDE-9853-BF83E3DE3A8A"}},
      {"A6", flag(attr::kFeatureFlagA6), {"B81E9BEF-B19B-4468-8887-44BE181472C0"}},
      {"A7", flag(attr::kFeatureFlagA7), {"66DE554B-3959-40C7-88B1-81E8481E3B84"}},
      {"A8", flag(attr::kFeatureFlagA8), {"D1DBCF21-D875-4EA8-B63E-8182578C0B0C"}},
      {"A9", flag(attr::kFeatureFlagA9), {"7EB344BD-17CE-41D0-A2C5-86AE2346CF3B"}},
      {"A10", flag(attr::kFeatureFlagA10), {"FC61CF95-E168-468C-ABD5-9311FF689760"}},
      {"secure element", flag(attr::kHasSecureElement), {"4CAAF5A2-6DD3-43EE-B2D8-C3D8C4997856"}},
      {"flag answered false", [](auto& a, Sim&) { a.setAnswer(attr::kFeatureFlagA1, Value(false)); }, {}},
  };
  requireAlnumPasscode(true);  // keeps the passcode row out of the way
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Made anew for each row, so an answer set by one row cannot add identifiers to the next. They
    // must exist before extras() reads the facilities in force.
    platform::deviceattributes::sim::SimulatedDeviceAttributes attributes;
    Sim secureElements;
    c.set(attributes, secureElements);
    EXPECT_EQ(extras(), c.added);
  }
}

TEST_F(CapabilityTest, FakeTelephonyCountsOnlyOnInternalInstalls) {
  requireAlnumPasscode(true);
  setPreference(VKFakeTelephonyCapabilityKey, Value(true));
  EXPECT_TRUE(extras().empty());
  // The preference was written before the install became internal, so the kind of install is
  // looked at when the set is computed, not when the preference is stored.
  system_.setInternalInstall(true);
  EXPECT_EQ(extras(), std::set<std::string>{kTelephony});
  setPreference(VKFakeTelephonyCapabilityKey, Value(false));
  EXPECT_TRUE(extras().empty());
}

TEST_F(CapabilityTest, MigrationNeedsThePhoneNoDisableAndNoAlnumPasscode) {
  const std::string migration = VKMigrationCapabilityString;
  // Phone lacks it.
  EXPECT_EQ(extras(), std::set<std::string>{kAlnumFree});

  phoneOffersMigration();
  EXPECT_EQ(extras(), (std::set<std::string>{kAlnumFree, migration}));

  // The preference withdraws the migration identifier alone; kAlnumFree does not depend on it.
  setPreference(VKLocalPropertyMonitor::kDisableMigrationKey, Value(true));
  EXPECT_EQ(extras(), std::set<std::string>{kAlnumFree});
  // Put back so that the passcode requirement is the only thing that changes in the steps below.
  setPreference(VKLocalPropertyMonitor::kDisableMigrationKey, Value(false));

  // The passcode requirement takes both away; the migration row needs it absent too.
  requireAlnumPasscode(true);
  EXPECT_TRUE(extras().empty());
  requireAlnumPasscode(false);
  // Both return without the phone offering again, so the requirement hides the phone's capability
  // but does not discard it.
  EXPECT_EQ(extras(), (std::set<std::string>{kAlnumFree, migration}));
}

TEST_F(CapabilityTest, EveryConditionHoldingGivesEightySix) {
  for (const char* a : {attr::kHasTelephony, attr::kFeatureFlagA1, attr::kFeatureFlagA2,
                        attr::kFeatureFlagA3, attr::kFeatureFlagA4, attr::kFeatureFlagA5,
                        attr::kSupportsNavigation, attr::kSupportsSwimmingWorkouts,
                        attr::kFeatureFlagA6, attr::kFeatureFlagA7, attr::kFeatureFlagA8,
                        attr::kFeatureFlagA9, attr::kFeatureFlagA10, attr::kHasSecureElement}) {
    attributes_.setAnswer(a, Value(true));
  }
  attributes_.setAnswer(attr::kCPUArchitecture, Value("arm64_32"));
  secureElements_.setSupportsExpressModeForAccess(true);
  secureElements_.setSupportsGenericTypeAExpressMode(true);
  // Every bit is set, bit 2 among them, and the mask still accounts for a single identifier.
  secureElements_.setSupportedTechnologies(~uint64_t{0});
  phoneOffersMigration();
  EXPECT_EQ(VKCopyCapabilities(VKFoundationFacilities::inForce()).asSet()->size(), 86u);
  // The 21 are 14 from the attributes in the loop, one for arm64_32, one for express access, two
  // for generic type A, one for technology bit 2, plus kAlnumFree and migration. With the fixed 65
  // that gives 86, so none of them repeats a fixed identifier. A new condition changes both
  // numbers.
  EXPECT_EQ(extras().size(), 21u);
  EXPECT_TRUE(log_.contains("VKLocalPropertyMonitor Capabilities: This device has telephony: YES"));
}

}  // namespace
}  // namespace propmon_test
