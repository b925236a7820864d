/*
 * Starts an unpair for the device, then triggers the final deregistration on a new queue and
 * reports the step finished once that call returns.
 */
#include "daemon/statemachine/VKRecoveryStepMXRUnpairStartQS.h"

#include "framework/veskregistry/VKLogging.h"
#include "platform/mxr/mxr.h"
#include "platform/runtime/format.h"

std::string VKRecoveryStepMXRUnpairStartQS::description() const {
  return platform::format("%@ btID:%@", className(), deviceIDString());
}

double VKRecoveryStepMXRUnpairStartQS::start(const std::shared_ptr<VKRecoveryManagerStepDelegate>& operation) {
  _operation.hold(operation);
  auto self = shared_from_this();
  auto id = deviceID();
  // No id means no unpair, no deregistration and no stepFinished call.
  if (!id) return 0;
  vk_daemon_log()->logDefault("VKRecovery: Calling MXRLocalPairingUnpairStartForDevice...");
  platform::mxr::LocalPairing::unpairStartForDevice(
      *id, platform::DispatchQueue::global(0x19), [operation, self](const platform::ErrorRef& error) {
        // This line is logged on success too, with "(null)" for the error; the deregistration
        // follows in both cases.
        vk_daemon_log()->logDefault("VKRecovery: Error %{public}@",
                                    error ? error->safeDescription() : std::string("(null)"));
        auto queue = platform::DispatchQueue::create("com.orvix.VeskRegistry.VKRecoveryStepMXRUnpairStartQS.MXRQueue");
        // Moving the work here frees the global queue's completion while the deregistration runs.
        // The block holds the operation and the step, so both are there for the report.
        queue->async([operation, self, queue] {
          vk_daemon_log()->logDefault("VKRecovery: Calling MXRTriggerFinalDeregister...");
          platform::mxr::LocalPairing::triggerFinalDeregistration(kFinalDeregistrationTimeout);
          vk_daemon_log()->logDefault("VKRecovery: MXRTriggerFinalDeregister complete!");
          operation->stepFinished(self);
        });
      });
  return kTimeoutSeconds;
}
