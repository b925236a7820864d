#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "daemon/statemachine/VKRecoveryStepKinds.h"
#include "platform/ecomode/ecomode.h"

// Asks the watch shell's eco-mode client to erase its settings; done when it answers.
// Reached from more than one queue (its owner's, the recovery operation that runs it, the
// global queues its completions come on), so its lock stays.
class VKRecoveryStepResetNVRAM : public VKRecoveryFieldlessStep {
 public:
  static constexpr const char* kClassName = "VKRecoveryStepResetNVRAM";
  static std::shared_ptr<VKRecoveryStepResetNVRAM> create() { return std::make_shared<VKRecoveryStepResetNVRAM>(); }
  std::string className() const override { return kClassName; }
  static std::shared_ptr<platform::SecureCoding> decode(platform::KeyedUnarchiver& coder);
  static constexpr platform::ClassDescriptor kDescriptor{kClassName, &decode};

  double start(const std::shared_ptr<VKRecoveryManagerStepDelegate>& operation) override;
  static constexpr double kTimeoutSeconds = 10;
  bool implements_invalidate() const override { return true; }
  void invalidate() override;

 private:
  std::mutex _clientMutex;
  std::shared_ptr<platform::ecomode::EcoModeClient> _client;
};
