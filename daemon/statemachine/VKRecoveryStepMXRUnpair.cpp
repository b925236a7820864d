/*
 * Removes one device from local pairing in three ordered calls: delete, stop, unpair. start only
 * queues the work and returns its timeout; the block on _unpairQueue then blocks on a semaphore
 * while the delete runs on a second queue. The later calls are chained through completions, and
 * the last one reports through the weak operation link.
 */
#include "daemon/statemachine/VKRecoveryStepMXRUnpair.h"

#include "daemon/statemachine/VKRecoveryStepNames.h"
#include "framework/veskregistry/VKLogging.h"
#include "platform/dispatch/semaphore.h"
#include "platform/mxr/mxr.h"
#include "platform/runtime/format.h"
#include "platform/time/clock.h"

namespace {
// Errors are logged and go no further: no failure in the sequence stops the calls after it.
void logIfError(const platform::ErrorRef& error) {
  if (error) vk_daemon_log()->logError("Error %{public}@", error->safeDescription());
}
}  // namespace

std::string VKRecoveryStepMXRUnpair::description() const {
  return platform::format("%@ BluetoothPairingID: %@", className(), deviceIDString());
}

std::vector<std::string> VKRecoveryStepMXRUnpair::dependencies() const {
  return {VKRecoveryStepNames::kRemoteUnpair, VKRecoveryStepNames::kDeleteAccounts,
          VKRecoveryStepNames::kMXRUnpairStartQS, VKRecoveryStepNames::kVelmoraReset,
          VKRecoveryStepNames::kTriggerHealthSync};
}

double VKRecoveryStepMXRUnpair::start(const std::shared_ptr<VKRecoveryManagerStepDelegate>& operation) {
  // The link must be set before the block is queued, because the block can report at once when
  // there is no device id. The blocks keep the step alive but not the operation.
  _operation.hold(operation);
  // Both queues are made on the first start and reused if the step is started again.
  if (!_unpairQueue) {
    _unpairQueue = platform::DispatchQueue::create(
        "com.orvix.veskregistry.recoverymanager.VKRecoveryStepMXRUnpair.unpair", {.drainAfterEveryItem = true});
    _deletePairedDeviceQueue = platform::DispatchQueue::create(
        "com.orvix.veskregistry.recoverymanager.VKRecoveryStepMXRUnpair.deletePairedDevice",
        {.drainAfterEveryItem = true});
  }
  auto self = std::static_pointer_cast<VKRecoveryStepMXRUnpair>(shared_from_this());
  auto deleteQueue = _deletePairedDeviceQueue;
  _unpairQueue->async([self, deleteQueue] {
    // The id is read when the block runs, not when start is called, so a change made in between is
    // still seen.
    auto id = self->deviceID();
    if (!id) {
      // Nothing names the device: there is nothing of it to remove.
      self->_operation.report(self);
      return;
    }
    // The later blocks use this copy, so all three calls name the same device even if setDeviceID
    // runs meanwhile.
    const platform::UUID device = *id;
    auto completionQueue = platform::DispatchQueue::global(0x19);
    auto done = platform::DispatchSemaphore::create(0);
    vk_daemon_log()->logDefault("VKRecovery: %{public}@: Calling MXRLocalPairingDeletePairedDevice(%{public}@)...",
                                self->className(), device.string());
    // The delete gets a queue of its own so that the wait below also limits a call that blocks
    // before returning. The semaphore is captured by value and stays valid if the answer comes
    // after the wait has ended.
    deleteQueue->async([device, completionQueue, done] {
      platform::mxr::LocalPairing::deletePairedDevice(device, completionQueue, [done](const platform::ErrorRef& error) {
        logIfError(error);
        done->signal();
      });
    });
    // A delete that never answers holds the unpair back no longer than this.
    done->wait(static_cast<int64_t>(kDeleteWaitSeconds * platform::Clock::kNanosPerSecond));
    vk_daemon_log()->logDefault("VKRecovery: %{public}@: Calling MXRLocalPairingStopForDevice(%{public}@)...",
                                self->className(), device.string());
    platform::mxr::LocalPairing::stopForDevice(
        device, completionQueue, [self, device, completionQueue](const platform::ErrorRef& error) {
          logIfError(error);
          vk_daemon_log()->logDefault("VKRecovery: %{public}@: Calling MXRLocalPairingUnpairForDevice(%{public}@)...",
                                      self->className(), device.string());
          // The unpair's error is not even logged; its completion ends the step either way.
          platform::mxr::LocalPairing::unpairDevice(device, completionQueue,
                                                    [self](const platform::ErrorRef&) { self->_operation.report(self); });
        });
  });
  return kTimeoutSeconds;
}
