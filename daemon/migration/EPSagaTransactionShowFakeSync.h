#pragma once

// Posts the notice that makes the watch show its sync screen; the rollback posts the
// consent-expired notice, which takes it down.
// Owned by its entry's queue, where each of its entries checks it.

#include "daemon/migration/EPRoutingSlipEntry.h"
#include "daemon/migration/EPTransaction.h"

class EPSagaTransactionShowFakeSync : public EPTransaction {
 public:
  static constexpr const char* kClassName = "EPSagaTransactionShowFakeSync";
  static constexpr EPTransactionClass kClass{kClassName, true, &EPMakeTransaction<EPSagaTransactionShowFakeSync>};

  void beginTransactionWithRoutingSlipEntry_serviceRegistry(const EPRoutingSlipEntryRef& entry,
                                                            const std::shared_ptr<EPServiceRegistry>& registry) override;
  void beginRollbackWithRoutingSlipEntry_serviceRegistry(const EPRoutingSlipEntryRef& entry,
                                                         const std::shared_ptr<EPServiceRegistry>& registry) override;
  std::string className() const override { return kClassName; }
};
