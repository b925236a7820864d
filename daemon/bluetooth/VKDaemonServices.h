#pragma once

// The daemon object as the pairing coordinator sees it: the operations it shares with
// the state machine's delegate protocol (VKDaemonPairingOperations) and the few only the
// coordinator calls. The daemon core implements it; tests use
// testing/FakeDaemonServices.h.

#include <functional>
#include <memory>
#include <string>

#include "daemon/foundation/VKDaemonPairingOperations.h"
#include "platform/runtime/value.h"

class VKRecoveryManagerInterface;

class VKDaemonServices : public virtual VKDaemonPairingOperations {
 public:
  // For the migration key manager: true while the watch is paired; false once the daemon
  // is gone (the block holds the daemon weakly).
  virtual std::function<bool()> keyCreationPermissionBlock() = 0;
  // The active device's recovery manager, as the layers below the state machine add steps
  // to it (they cannot see VKRecoveryManager). A daemon that leaves this out makes the
  // coordinator's recovery steps go nowhere.
  virtual std::shared_ptr<VKRecoveryManagerInterface> sharedRecoveryManagerInterface() { return nullptr; }
  // On the watch: answers false and no metadata, asynchronously.
  virtual void qlnWaitForWatchPairingExtendedMetadataForAdvertisedName_completion(
      const std::string& advertisedName,
      std::function<void(bool found, const platform::Value& metadata)> completion) = 0;
};
