#include "daemon/migration/VKMigrationFacilities.h"

#include "platform/runtime/wiring.h"

VKMigrationFacilities VKMigrationFacilities::inForce() {
  VKMigrationFacilities facilities;
  return facilities;
}

void VKMigrationFacilities::requireAll() const {}
