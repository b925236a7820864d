#include "daemon/statemachine/VKStateMachineFacilities.h"

#include "platform/runtime/wiring.h"

VKStateMachineFacilities VKStateMachineFacilities::inForce() {
  VKStateMachineFacilities facilities;
  return facilities;
}

void VKStateMachineFacilities::requireAll() const {}
