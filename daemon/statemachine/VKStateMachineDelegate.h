#pragma once

#include <functional>
#include <memory>
#include <string>

#include "daemon/statemachine/VKRecoveryManager.h"

// How the pairing state machine reaches its owner, the daemon. Every call is made on the
// registry daemon queue.
class VKStateMachineDelegate {
 public:
  virtual ~VKStateMachineDelegate() = default;

  // The owner archives the active machine and publishes the status code and the
  // compatibility state; nothing is awaited.
  virtual void notifyStateChangedWithCompletion(std::function<void()> completion) = 0;
  // The active device's recovery manager.
  virtual VKRecoveryManagerRef sharedRecoveryManager() = 0;
  // Posts the event to the registry daemon queue for the machine active when it runs;
  // never delivers it at once.
  virtual void processEvent(const std::string& event) = 0;
};
