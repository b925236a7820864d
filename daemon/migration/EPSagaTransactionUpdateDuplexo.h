/*
 * Declares a step without work of its own that can still be created by name and run like the
 * others.
 */
#pragma once

// Does nothing, in both directions.
// Owned by its entry's queue, where each of its entries checks it.

#include "daemon/migration/EPRoutingSlipEntry.h"
#include "daemon/migration/EPTransaction.h"

class EPSagaTransactionUpdateDuplexo : public EPTransaction {
 public:
  // Shared by the descriptor and className(), so the table and a live step give the same name.
  static constexpr const char* kClassName = "EPSagaTransactionUpdateDuplexo";
  // Gives the class table the means to make this step from its name.
  static constexpr EPTransactionClass kClass{kClassName, false, &EPMakeTransaction<EPSagaTransactionUpdateDuplexo>};

  void beginTransactionWithRoutingSlipEntry_serviceRegistry(const EPRoutingSlipEntryRef& entry,
                                                            const std::shared_ptr<EPServiceRegistry>& registry) override;
  void beginRollbackWithRoutingSlipEntry_serviceRegistry(const EPRoutingSlipEntryRef& entry,
                                                         const std::shared_ptr<EPServiceRegistry>& registry) override;
  std::string className() const override { return kClassName; }
};
