#pragma once

#include "daemon/statemachine/VKRecoveryStepKinds.h"
#include "daemon/statemachine/VKRecoveryStepMXRUnpairStartQS.h"

// Read from old recovery files only; migration turns it into VKRecoveryStepMXRUnpairStartQS.
class VKRecoveryStepMXRUnpairStart
    : public VKRecoveryStepReplacedByDeviceStep<VKRecoveryStepMXRUnpairStart, VKRecoveryStepNames::kMXRUnpairStart,
                                                VKRecoveryStepMXRUnpairStartQS> {};
