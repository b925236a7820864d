#pragma once

#include "daemon/statemachine/VKRecoveryStepKinds.h"
#include "daemon/statemachine/VKRecoveryStepMXRFinalizeQS.h"

// Read from old recovery files only; migration turns it into VKRecoveryStepMXRFinalizeQS.
class VKRecoveryStepMXRFinalize
    : public VKRecoveryStepReplacedByDeviceStep<VKRecoveryStepMXRFinalize, VKRecoveryStepNames::kMXRFinalize,
                                                VKRecoveryStepMXRFinalizeQS> {};
