#pragma once

#include <memory>
#include <string>

#include "daemon/statemachine/VKRecoveryStepKinds.h"

// Kept so that recovery files holding it can be read; it does nothing.
class VKRecoveryStepBackup
    : public VKRecoveryStepClass<VKRecoveryStepBackup, VKRecoveryDeviceStep, VKRecoveryStepNames::kBackup> {
 public:
  static std::shared_ptr<VKRecoveryStepBackup> initWithPairedVKDeviceID(const platform::UUID& pairingID) {
    return withDeviceID(pairingID);
  }

  double start(const std::shared_ptr<VKRecoveryManagerStepDelegate>& operation) override;
  std::string description() const override;
  bool implements_invalidate() const override { return true; }
  void invalidate() override {}
};
