/*
 * Turns the daemons on or off through the root commander, with the wanted state read from the
 * entry. The forward path applies the stored flag and the rollback applies its opposite, both
 * through setEnabled(). Its finish block redelivers messages when enabling and then reports
 * completion, so the step ends only after the helper has answered or was found to be absent.
 */
#include "daemon/migration/EPSagaTransactionSetDaemonsEnabled.h"

#include "daemon/foundation/VKQueue.h"
#include "daemon/foundation/VKRootCommander.h"
#include "daemon/messaging/VKRemoteObjectClassD.h"
#include "daemon/migration/EPSagaServiceNames.h"
#include "daemon/migration/EPSagaStepServices.h"
#include "daemon/migration/EPServiceRegistry.h"

void EPSagaTransactionSetDaemonsEnabled::beginTransactionWithRoutingSlipEntry_serviceRegistry(
    const EPRoutingSlipEntryRef& entry, const std::shared_ptr<EPServiceRegistry>& registry) {
  takeEntryQueue(entry, __func__);
  setEnabled(entry, registry, entry->objectForKeyedSubscript("setDaemonsEnabled").boolValue().value_or(false));
}

void EPSagaTransactionSetDaemonsEnabled::beginRollbackWithRoutingSlipEntry_serviceRegistry(
    const EPRoutingSlipEntryRef& entry, const std::shared_ptr<EPServiceRegistry>& registry) {
  takeEntryQueue(entry, __func__);
  // The negation applies after the default: a missing flag counts as false, so the forward path
  // disables and this one enables.
  setEnabled(entry, registry, !entry->objectForKeyedSubscript("setDaemonsEnabled").boolValue().value_or(false));
}

void EPSagaTransactionSetDaemonsEnabled::setEnabled(const EPRoutingSlipEntryRef& entry,
                                                    const std::shared_ptr<EPServiceRegistry>& registry, bool enable) {
  auto self = shared_from_this();
  auto queue = entry->queue();
  // Holds the step and the registry alive until the helper answers. Redelivery comes before the
  // report, so it has been requested by the time the step counts as done.
  auto finish = [self, registry, enable] {
    if (enable && registry) {
      if (auto classD = registry->service<VKRemoteObjectClassD>(EPSagaStepServiceName::kRemoteObjectClassD)) {
        classD->redeliverMessages();
      }
    }
    std::static_pointer_cast<EPSagaTransactionSetDaemonsEnabled>(self)->reportCompletion();
  };
  auto commander = registry ? registry->service<VKRootCommander>(EPSagaServiceNameVKRootCommander) : nullptr;
  // Without a helper the failure is only logged and finish still runs, on the queue if there is
  // one and directly if not.
  if (!commander) {
    clientLog()->logError("EPSagaTransactionSetDaemonsEnabled: no privileged helper to set daemons enabled=%d", enable);
    if (queue) {
      queue->async(finish);
    } else {
      finish();
    }
    return;
  }
  commander->enableVeskDaemonsWithBool_withQueue_withCompletion(
      enable, queue, [queue, finish](const platform::ErrorRef&) {
        // The helper delivers on the entry's queue; the hop keeps that true for any helper.
        if (queue && !queue->isCurrent()) {
          queue->async(finish);
        } else {
          finish();
        }
      });
}
