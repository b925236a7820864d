#pragma once

// Removes the user data of the watch's applications through the platform's watch
// application manager. An error there is only logged; the data cannot be brought back.
// Owned by its entry's queue, where each of its entries checks it.

#include "daemon/migration/EPRoutingSlipEntry.h"
#include "daemon/migration/EPTransaction.h"

class EPSagaTransactionClearAppData : public EPTransaction {
 public:
  static constexpr const char* kClassName = "EPSagaTransactionClearAppData";
  static constexpr EPTransactionClass kClass{kClassName, false, &EPMakeTransaction<EPSagaTransactionClearAppData>};

  void beginTransactionWithRoutingSlipEntry_serviceRegistry(const EPRoutingSlipEntryRef& entry,
                                                            const std::shared_ptr<EPServiceRegistry>& registry) override;
  void beginRollbackWithRoutingSlipEntry_serviceRegistry(const EPRoutingSlipEntryRef& entry,
                                                         const std::shared_ptr<EPServiceRegistry>& registry) override;
  std::string className() const override { return kClassName; }
};
