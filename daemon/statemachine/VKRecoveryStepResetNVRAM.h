#pragma once

#include <memory>
#include <mutex>

#include "daemon/statemachine/VKRecoveryStepKinds.h"
#include "platform/ecomode/ecomode.h"

// Asks the watch shell's eco-mode client to erase its settings; done when it answers.
// Reached from more than one queue (its owner's, the recovery operation that runs it, the
// global queues its completions come on), so its lock stays.
class VKRecoveryStepResetNVRAM
    : public VKRecoveryStepClass<VKRecoveryStepResetNVRAM, VKRecoveryFieldlessStep, VKRecoveryStepNames::kResetNVRAM> {
 public:
  double start(const std::shared_ptr<VKRecoveryManagerStepDelegate>& operation) override;
  static constexpr double kTimeoutSeconds = 10;
  bool implements_invalidate() const override { return true; }
  void invalidate() override;

 private:
  std::mutex _clientMutex;
  std::shared_ptr<platform::ecomode::EcoModeClient> _client;
};
