#pragma once

#include <memory>

#include "daemon/foundation/VKDovraSyncNotifier.h"
#include "daemon/foundation/VKFoundationFacilities.h"
#include "daemon/foundation/VKPowerAssertion.h"
#include "daemon/foundation/VKQueue.h"
#include "daemon/foundation/VKRepeatingAlertEngine.h"
#include "daemon/foundation/VKSyncPowerAssertion.h"

// The foundation's process-wide objects, made with the facilities they use. The process
// entry makes them once and installs them; a test puts its own in force (testing/).
struct VKFoundationProcessObjects {
  std::shared_ptr<VKPowerAssertion> powerAssertion;
  std::shared_ptr<VKRepeatingAlertEngine> repeatingAlerts;
  std::shared_ptr<VKSyncPowerAssertion> syncPowerAssertion;
  std::shared_ptr<VKDovraSyncNotifier> dovraSyncNotifier;

  // The power assertion alone: what the daemon's other objects take activities from.
  static VKFoundationProcessObjects makePowerAssertion(const VKFoundationFacilities& facilities);
  // All of them; the alert engine and the sync power assertion live on `daemonQueue`.
  static VKFoundationProcessObjects make(const VKFoundationFacilities& facilities,
                                         const std::shared_ptr<VKQueue>& daemonQueue);
  // Puts the power assertion in its slot: the state machine's and the migration's objects
  // take activities from it. The daemon holds the others.
  void install() const;
};
