#include "daemon/migration/VKMigrationFacilities.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "daemon/migration/testing/SimulatedMigrationFacilities.h"
#include "platform/keychainsync/sim/simulated_keychainsync.h"

namespace {

// An unwired facility stops the start naming it, whichever one it is.
TEST(MigrationFacilitiesDeathTest, RequireAllNamesTheFacilityThatIsMissing) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  platform::keychainsync::sim::SimulatedKeychainSync sync;
  const VKMigrationFacilities whole = migration_testing::facilitiesFromSimulations();
  whole.requireAll();
  struct Case {
    const char* name;
    std::function<void(VKMigrationFacilities&)> unwire;
  };
  const std::vector<Case> cases = {
      {"keyBag", [](VKMigrationFacilities& f) { f.keyBag.reset(); }},
      {"keychain", [](VKMigrationFacilities& f) { f.keychain.reset(); }},
      {"keychainSync", [](VKMigrationFacilities& f) { f.keychainSync.reset(); }},
      {"pairedSync", [](VKMigrationFacilities& f) { f.pairedSync.reset(); }},
      {"pairedUnlock", [](VKMigrationFacilities& f) { f.pairedUnlock.reset(); }},
      {"deviceAttributes", [](VKMigrationFacilities& f) { f.deviceAttributes.reset(); }},
      {"watchApplications", [](VKMigrationFacilities& f) { f.watchApplications.reset(); }},
      {"homeScreen", [](VKMigrationFacilities& f) { f.homeScreen.reset(); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    VKMigrationFacilities facilities = whole;
    c.unwire(facilities);
    EXPECT_DEATH(facilities.requireAll(), std::string("VKMigrationFacilities: ") + c.name + " is not wired");
  }
  EXPECT_EQ(whole.keychainSync, platform::keychainsync::KeychainSync::shared()) << "the simulation is what is handed in";
}

}  // namespace
