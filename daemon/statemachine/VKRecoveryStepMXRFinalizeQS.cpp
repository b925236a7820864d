/*
 * Chains two asynchronous pairing calls for one device, stop and then unpair, and reports the step
 * finished from the second completion.
 */
#include "daemon/statemachine/VKRecoveryStepMXRFinalizeQS.h"

#include "daemon/statemachine/VKRecoveryStepNames.h"
#include "framework/veskregistry/VKLogging.h"
#include "platform/mxr/mxr.h"
#include "platform/runtime/format.h"

std::string VKRecoveryStepMXRFinalizeQS::description() const {
  return platform::format("%@ btID:%@", className(), deviceIDString());
}

std::vector<std::string> VKRecoveryStepMXRFinalizeQS::dependencies() const { return {VKRecoveryStepNames::kMXRUnpair}; }

double VKRecoveryStepMXRFinalizeQS::start(const std::shared_ptr<VKRecoveryManagerStepDelegate>& operation) {
  auto id = deviceID();
  // With no device there is nothing to stop or unpair; no call is made and no stepFinished
  // follows.
  if (!id) return 0;
  const platform::UUID device = *id;
  auto self = shared_from_this();
  auto queue = platform::DispatchQueue::global(0x19);
  platform::mxr::LocalPairing::stopForDevice(device, queue, [operation, self, device, queue](const platform::ErrorRef& error) {
    // A failed stop is only logged; the unpair is still tried, and its own failure does not keep
    // the step from finishing.
    if (error) vk_daemon_log()->logError("Error %{public}@", error->safeDescription());
    platform::mxr::LocalPairing::unpairDevice(device, queue, [operation, self](const platform::ErrorRef& error) {
      if (error) vk_daemon_log()->logError("Error %{public}@", error->safeDescription());
      operation->stepFinished(self);
    });
  });
  return kTimeoutSeconds;
}
