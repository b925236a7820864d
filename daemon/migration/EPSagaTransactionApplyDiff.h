#pragma once

// Applies the entry's "transactionDiff" to the registry and remembers the diff that undoes
// it; the rollback applies that. Progress is recorded in the entry (and the slip persisted)
// inside the registry write, before the registry stores the change, so a restart in between
// leaves the entry in a state that the next run or rollback handles.

#include "daemon/migration/EPRoutingSlipEntry.h"
#include "daemon/migration/EPTransaction.h"

class EPSagaTransactionApplyDiff : public EPTransaction {
 public:
  static constexpr const char* kClassName = "EPSagaTransactionApplyDiff";
  static constexpr EPTransactionClass kClass{kClassName, true, &EPMakeTransaction<EPSagaTransactionApplyDiff>};

  void beginTransactionWithRoutingSlipEntry_serviceRegistry(const EPRoutingSlipEntryRef& entry,
                                                            const std::shared_ptr<EPServiceRegistry>& registry) override;
  void beginRollbackWithRoutingSlipEntry_serviceRegistry(const EPRoutingSlipEntryRef& entry,
                                                         const std::shared_ptr<EPServiceRegistry>& registry) override;
  std::string className() const override { return kClassName; }
};
