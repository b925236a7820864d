#include "daemon/core/VKCoreFacilities.h"

#include "platform/runtime/wiring.h"

VKCoreFacilities VKCoreFacilities::inForce() {
  VKCoreFacilities facilities;
  return facilities;
}

void VKCoreFacilities::requireAll() const {}
