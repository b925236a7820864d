#pragma once

#include <memory>

#include "daemon/statemachine/VKRecoveryManager.h"
#include "platform/dispatch/semaphore.h"
#include "platform/dispatch/timer.h"

// Runs one recovery step inside a recovery run: gives start() at most 20 seconds to
// return, then the seconds it answered to report done, and in every case takes the step
// off the manager's list and lets it go. A hung step never stops the rest of the run.
// Runs on its operation queue's thread and times on the manager's queue, which also reads
// its step while wiring a run, so the step keeps its lock.
class VKRecoveryStepOperation : public platform::Operation, public VKRecoveryManagerStepDelegate {
 public:
  static constexpr double kStartTimeoutSeconds = 20;

  static std::shared_ptr<VKRecoveryStepOperation> initWithRecoveryStep_andManager_andManagementQueue(
      VKRecoveryStepRef step, VKRecoveryManagerRef manager, platform::DispatchQueueRef queue);

  std::string className() const { return "VKRecoveryStepOperation"; }
  void main() override;
  void stepFinished(const VKRecoveryStepRef& step) override;

  VKRecoveryStepRef step() const;
  void setStep(VKRecoveryStepRef step);

 private:
  VKRecoveryStepOperation() = default;
  struct Run;
  void armCompletionTimer(const std::shared_ptr<Run>& run, double seconds);
  std::string prefix() const;

  mutable std::mutex _stepMutex;  // step is read by the manager while wiring a run
  VKRecoveryStepRef _step;
  VKRecoveryManagerRef _manager;
  platform::DispatchQueueRef _queue;
  // Touched only on _queue (and _retainThyself once in main before any timer exists).
  platform::DispatchTimerRef _timer;
  std::shared_ptr<VKRecoveryStepOperation> _retainThyself;
};
