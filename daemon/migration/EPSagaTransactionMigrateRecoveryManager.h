#pragma once

// Rewrites the device's recovery steps for the new phone's Bluetooth identifier. The
// rollback cannot undo that and records nothing.
// Owned by its entry's queue, where each of its entries checks it.

#include "daemon/migration/EPRoutingSlipEntry.h"
#include "daemon/migration/EPTransaction.h"

class EPSagaTransactionMigrateRecoveryManager : public EPTransaction {
 public:
  static constexpr const char* kClassName = "EPSagaTransactionMigrateRecoveryManager";
  static constexpr EPTransactionClass kClass{kClassName, false, &EPMakeTransaction<EPSagaTransactionMigrateRecoveryManager>};

  void beginTransactionWithRoutingSlipEntry_serviceRegistry(const EPRoutingSlipEntryRef& entry,
                                                            const std::shared_ptr<EPServiceRegistry>& registry) override;
  void beginRollbackWithRoutingSlipEntry_serviceRegistry(const EPRoutingSlipEntryRef& entry,
                                                         const std::shared_ptr<EPServiceRegistry>& registry) override;
  std::string className() const override { return kClassName; }
};
