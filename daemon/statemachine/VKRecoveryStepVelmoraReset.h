#pragma once

#include <memory>
#include <mutex>

#include "daemon/statemachine/VKRecoveryStepKinds.h"
#include "platform/secureelement/secure_element.h"

// Marks every secure-element payment applet for deletion; done when the deletion ends.
// Reached from more than one queue (its owner's, the recovery operation that runs it, the
// global queues its completions come on), so its lock stays.
class VKRecoveryStepVelmoraReset
    : public VKRecoveryStepClass<VKRecoveryStepVelmoraReset, VKRecoveryFieldlessStep,
                                 VKRecoveryStepNames::kVelmoraReset> {
 public:
  double start(const std::shared_ptr<VKRecoveryManagerStepDelegate>& operation) override;
  static constexpr double kTimeoutSeconds = 750;
  bool implements_invalidate() const override { return true; }
  void invalidate() override;
  void useFacilities(const VKStateMachineFacilities& facilities) override;

 private:
  class Observer;
  VKRecoveryStepOperationLink _operation;
  std::mutex _elementMutex;
  std::shared_ptr<platform::secureelement::SecureElementService> _secureElement;
  // From the manager that holds the step; under _elementMutex.
  std::shared_ptr<platform::secureelement::SecureElementService> _givenSecureElement;
  std::shared_ptr<Observer> _observer;
};
