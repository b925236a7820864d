/*
 * Declares a step tied to one pairing ID that waits for another step class, then finishes within
 * start.
 */
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "daemon/statemachine/VKRecoveryStepKinds.h"

// The pairing store is not deleted from the watch by this step.
class VKRecoveryStepDeletePairingStore
    : public VKRecoveryStepClass<VKRecoveryStepDeletePairingStore, VKRecoveryDeviceStep,
                                 VKRecoveryStepNames::kDeletePairingStore> {
 public:
  // The ID is held by the device step base, and description prints it.
  static std::shared_ptr<VKRecoveryStepDeletePairingStore> initWithPairedVKDeviceID(const platform::UUID& pairingID) {
    return withDeviceID(pairingID);
  }

  double start(const std::shared_ptr<VKRecoveryManagerStepDelegate>& operation) override;
  std::string description() const override;
  // Overridden together with dependencies(), since the base answers false and an empty list.
  bool implements_dependencies() const override { return true; }
  std::vector<std::string> dependencies() const override;
  // Invalidation is offered but has nothing to stop, because start leaves no work pending.
  bool implements_invalidate() const override { return true; }
  void invalidate() override {}
};
