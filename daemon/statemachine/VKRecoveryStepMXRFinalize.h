#pragma once

#include <memory>
#include <string>

#include "daemon/statemachine/VKRecoveryStepKinds.h"

// Read from old recovery files only; migration turns it into VKRecoveryStepMXRFinalizeQS.
class VKRecoveryStepMXRFinalize
    : public VKRecoveryStepClass<VKRecoveryStepMXRFinalize, VKRecoveryFieldlessStep,
                                 VKRecoveryStepNames::kMXRFinalize> {
 public:
  double start(const std::shared_ptr<VKRecoveryManagerStepDelegate>& operation) override;
  std::string description() const override;
  bool implements_migrateWithDictionary() const override { return true; }
  Migration migrateWithDictionary(const platform::Value::Dictionary& parameters) override;
};
