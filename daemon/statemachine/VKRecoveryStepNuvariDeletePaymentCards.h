#pragma once

#include <memory>

#include "daemon/statemachine/VKRecoveryStepKinds.h"

// Payment card deletion has nothing to do on the watch.
class VKRecoveryStepNuvariDeletePaymentCards
    : public VKRecoveryStepClass<VKRecoveryStepNuvariDeletePaymentCards, VKRecoveryFieldlessStep,
                                 VKRecoveryStepNames::kNuvariDeletePaymentCards> {
 public:
  double start(const std::shared_ptr<VKRecoveryManagerStepDelegate>& operation) override;
  bool implements_invalidate() const override { return true; }
  void invalidate() override {}
};
