#pragma once

// Applies the entry's "transactionDiff" to the registry and remembers the diff that undoes
// it; the rollback applies that. The undo is recorded in the entry and the slip persisted
// before the change reaches the registry, and forgotten only after the undo reached it, so
// a restart at any point leaves an entry whose rollback restores the registry. Entries are
// changed on the slip's queue only.
// Owned by its entry's queue, where each of its entries checks it.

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
