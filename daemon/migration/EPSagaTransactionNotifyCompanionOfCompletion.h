#pragma once

// Tells the new phone that the migration is complete and waits for the send's outcome
// (at most 60 s).
// Owned by its entry's queue, where each of its entries checks it.

#include "daemon/migration/EPRoutingSlipEntry.h"
#include "daemon/migration/EPTransaction.h"

class EPSagaTransactionNotifyCompanionOfCompletion : public EPTransaction {
 public:
  static constexpr const char* kClassName = "EPSagaTransactionNotifyCompanionOfCompletion";
  static constexpr const char* kErrorDomain =
      "com.orvix.veskregistry.saga.EPSagaTransactionNotifyCompanionOfCompletionErrorDomain";
  static constexpr EPTransactionClass kClass{kClassName, true, &EPMakeTransaction<EPSagaTransactionNotifyCompanionOfCompletion>};

  void beginTransactionWithRoutingSlipEntry_serviceRegistry(const EPRoutingSlipEntryRef& entry,
                                                            const std::shared_ptr<EPServiceRegistry>& registry) override;
  void beginRollbackWithRoutingSlipEntry_serviceRegistry(const EPRoutingSlipEntryRef& entry,
                                                         const std::shared_ptr<EPServiceRegistry>& registry) override;
  std::string className() const override { return kClassName; }
};
