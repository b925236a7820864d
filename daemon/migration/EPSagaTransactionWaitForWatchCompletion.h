#pragma once

// Waits up to 300 s for the peer's report that the watch migration has completed, looking
// each time the in-process notice "EPSagaTransactionMigrationCompletionRequestNotification"
// is posted (and once at begin). Whichever of the report and the limit comes first wins.
// Owned by its entry's queue, where each entry checks it; the limit's timer lives on the main
// queue, the only one that touches it, and hops back to end the wait.

#include <memory>

#include "daemon/migration/EPRoutingSlipEntry.h"
#include "daemon/migration/EPSagaStepServices.h"
#include "daemon/migration/EPTransaction.h"
#include "platform/dispatch/timer.h"
#include "platform/notificationcenter/notification_center.h"

class EPSagaTransactionWaitForWatchCompletion : public EPTransaction {
 public:
  static constexpr const char* kClassName = "EPSagaTransactionWaitForWatchCompletion";
  static constexpr const char* kErrorDomain =
      "com.orvix.veskregistry.saga.EPSagaTransactionWaitForWatchCompletionErrorDomain";
  static constexpr const char* kNotificationName = "EPSagaTransactionMigrationCompletionRequestNotification";
  static constexpr double kTimeoutSeconds = 300.0;
  static constexpr EPTransactionClass kClass{kClassName, true, &EPMakeTransaction<EPSagaTransactionWaitForWatchCompletion>};

  ~EPSagaTransactionWaitForWatchCompletion() override;

  void beginTransactionWithRoutingSlipEntry_serviceRegistry(const EPRoutingSlipEntryRef& entry,
                                                            const std::shared_ptr<EPServiceRegistry>& registry) override;
  void beginRollbackWithRoutingSlipEntry_serviceRegistry(const EPRoutingSlipEntryRef& entry,
                                                         const std::shared_ptr<EPServiceRegistry>& registry) override;
  std::string className() const override { return kClassName; }

  // On the entry's queue.
  bool _firstToCleanup();
  void _watchMigrationNotification();
  void _watchTimedOut();

 private:
  EPRoutingSlipEntryRef _routingSlipEntry;
  std::shared_ptr<EPSagaTransactionWaitForWatchCompletionService> _completionService;
  platform::NotificationCenter::ObserverTokenRef _observer;
  // Touched on the main queue only.
  std::shared_ptr<platform::DispatchTimer> _timer;
  bool _cleanedUp = false;
};
