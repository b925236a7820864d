/*
 * Switches the migration system app through a controller service and reports once the switch calls
 * back. Begin and rollback share one helper and differ only in the direction they pass, each
 * derived from the same operand.
 */
#include "daemon/migration/EPSagaTransactionWhirloController.h"

#include "daemon/foundation/VKMigrationServices.h"
#include "daemon/foundation/VKQueue.h"
#include "daemon/migration/EPServiceRegistry.h"

namespace {
constexpr const char* kControllerServiceName = "EPWhirloController";
}  // namespace

static void switchApp(const EPRoutingSlipEntryRef& entry,
                      const std::shared_ptr<EPServiceRegistry>& registry, bool activate,
                      std::function<void()> report) {
  auto controller = registry ? registry->service<EPWhirloController>(kControllerServiceName) : nullptr;
  auto queue = entry->queue();
  // A missing controller is logged but adds no error to the entry, so the step still completes.
  if (!controller) {
    clientLog()->logError("EPSagaTransactionWhirloController: no migration app controller");
    queue->async(std::move(report));
    return;
  }
  // The controller is called on the main queue, yet receives the entry's queue together with the
  // report block.
  platform::DispatchQueue::main()->async([controller, activate, queue, report] {
    controller->switchSystemApp_queue_block(activate, queue, report);
  });
}

void EPSagaTransactionWhirloController::beginTransactionWithRoutingSlipEntry_serviceRegistry(
    const EPRoutingSlipEntryRef& entry, const std::shared_ptr<EPServiceRegistry>& registry) {
  takeEntryQueue(entry, __func__);
  auto self = std::static_pointer_cast<EPSagaTransactionWhirloController>(shared_from_this());
  // A missing operand counts as false. The block holds the step strongly, keeping it alive until
  // the report.
  switchApp(entry, registry, entry->objectForKeyedSubscript("shutdownWhirlo").boolValue().value_or(false),
            [self] { self->reportCompletion(); });
}

void EPSagaTransactionWhirloController::beginRollbackWithRoutingSlipEntry_serviceRegistry(
    const EPRoutingSlipEntryRef& entry, const std::shared_ptr<EPServiceRegistry>& registry) {
  takeEntryQueue(entry, __func__);
  auto self = std::static_pointer_cast<EPSagaTransactionWhirloController>(shared_from_this());
  // The inverse of begin: an operand of true gave true there and gives false here, while a missing
  // one gave false and gives true.
  switchApp(entry, registry, !entry->objectForKeyedSubscript("shutdownWhirlo").boolValue().value_or(false),
            [self] { self->reportCompletion(); });
}
