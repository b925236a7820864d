/*
 * Takes a complete VKMigrationFacilities, leaves out the listed members one at a time and expects
 * the failure to name the one that is gone; a last check ties the complete set to the shared
 * keychain sync simulation.
 */
#include "daemon/migration/VKMigrationFacilities.h"

#include <gtest/gtest.h>

#include "daemon/migration/testing/SimulatedMigrationFacilities.h"
#include "platform/keychainsync/sim/simulated_keychainsync.h"
#include "platform/testing/unwired.h"

namespace {

// An unwired facility stops the start naming it, whichever one it is.
TEST(MigrationFacilitiesDeathTest, RequireAllNamesTheFacilityThatIsMissing) {
  // The threadsafe style starts the test binary again for the child, so threads already running in
  // the parent cannot leave it with held locks.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // Has to exist before the facilities are gathered, or the last expectation would have no
  // simulation to find.
  platform::keychainsync::sim::SimulatedKeychainSync sync;
  const VKMigrationFacilities whole = migration_testing::facilitiesFromSimulations();
  platform::testing::expectEachLeftOutNamed(whole, "VKMigrationFacilities", {
      {"keyBag", &VKMigrationFacilities::keyBag},
      {"keychain", &VKMigrationFacilities::keychain},
      {"keychainSync", &VKMigrationFacilities::keychainSync},
      {"pairedSync", &VKMigrationFacilities::pairedSync},
      {"pairedUnlock", &VKMigrationFacilities::pairedUnlock},
      {"deviceAttributes", &VKMigrationFacilities::deviceAttributes},
      {"watchApplications", &VKMigrationFacilities::watchApplications},
      {"homeScreen", &VKMigrationFacilities::homeScreen},
  });
  EXPECT_EQ(whole.keychainSync, platform::keychainsync::KeychainSync::shared()) << "the simulation is what is handed in";
}

}  // namespace
