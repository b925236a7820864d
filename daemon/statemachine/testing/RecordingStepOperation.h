#pragma once

// Stands in for the operation that runs a recovery step: counts the reports the step makes.

#include <atomic>

#include "daemon/statemachine/VKRecoveryManager.h"

class RecordingStepOperation : public VKRecoveryManagerStepDelegate {
 public:
  void stepFinished(const VKRecoveryStepRef&) override { ++reports; }
  std::atomic<int> reports{0};
};
