#pragma once

// daemon/migration's facilities for a test, made from the simulations the test runs.

#include "daemon/migration/VKMigrationFacilities.h"

namespace migration_testing {

// The facilities the test's simulations put in force (each simulation installs itself
// while it lives); a facility the test does not simulate is the platform's stand-in. Make
// it once the simulations exist, and hand it to the classes under test.
inline VKMigrationFacilities facilitiesFromSimulations() { return VKMigrationFacilities::inForce(); }

}  // namespace migration_testing
