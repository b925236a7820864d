#pragma once

#include <memory>
#include <string>

#include "daemon/statemachine/VKRecoveryStepKinds.h"

// Read from old recovery files only; migration turns it into VKRecoveryStepMXRUnpairStartQS.
class VKRecoveryStepMXRUnpairStart
    : public VKRecoveryStepClass<VKRecoveryStepMXRUnpairStart, VKRecoveryFieldlessStep,
                                 VKRecoveryStepNames::kMXRUnpairStart> {
 public:
  double start(const std::shared_ptr<VKRecoveryManagerStepDelegate>& operation) override;
  std::string description() const override;
  bool implements_migrateWithDictionary() const override { return true; }
  Migration migrateWithDictionary(const platform::Value::Dictionary& parameters) override;
};
