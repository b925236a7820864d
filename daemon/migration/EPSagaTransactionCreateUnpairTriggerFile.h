#pragma once

// Creates or deletes the unpair trigger file, remembering the prior state in the
// operand "oldUnpairTriggerFileState" for the rollback.
// Owned by its entry's queue, where each of its entries checks it.

#include "daemon/migration/EPRoutingSlipEntry.h"
#include "daemon/migration/EPTransaction.h"

class EPSagaTransactionCreateUnpairTriggerFile : public EPTransaction {
 public:
  static constexpr const char* kClassName = "EPSagaTransactionCreateUnpairTriggerFile";
  static constexpr EPTransactionClass kClass{kClassName, true, &EPMakeTransaction<EPSagaTransactionCreateUnpairTriggerFile>};

  void beginTransactionWithRoutingSlipEntry_serviceRegistry(const EPRoutingSlipEntryRef& entry,
                                                            const std::shared_ptr<EPServiceRegistry>& registry) override;
  void beginRollbackWithRoutingSlipEntry_serviceRegistry(const EPRoutingSlipEntryRef& entry,
                                                         const std::shared_ptr<EPServiceRegistry>& registry) override;
  std::string className() const override { return kClassName; }
};
