#include "daemon/foundation/VKFoundationFacilities.h"

#include "platform/runtime/wiring.h"

VKFoundationFacilities VKFoundationFacilities::inForce() {
  VKFoundationFacilities facilities;
  return facilities;
}

void VKFoundationFacilities::requireAll() const {}
