#pragma once

#include <memory>

#include "daemon/statemachine/VKStateMachineFacilities.h"

class VKAccountsManager;
class VKDataCollector;
class VKJoulex;

// daemon/statemachine's process-wide objects, made from the module's facilities. The process
// entry makes them once and puts each in its slot; a test puts them in force while it lives
// (testing/StateMachineTestObjects.h).
struct VKStateMachineProcessObjects {
  std::shared_ptr<VKAccountsManager> accountsManager;
  std::shared_ptr<VKJoulex> joulex;
  std::shared_ptr<VKDataCollector> dataCollector;

  static VKStateMachineProcessObjects make(const VKStateMachineFacilities& facilities);
  void install() const;
};
