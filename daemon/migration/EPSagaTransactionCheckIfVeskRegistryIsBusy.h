#pragma once

// Fails unless the elected registry status code is ready or migrating; otherwise commits
// the migration, which clears the stored consent.
// Owned by its entry's queue, where each of its entries checks it.

#include "daemon/migration/EPRoutingSlipEntry.h"
#include "daemon/migration/EPTransaction.h"

class EPSagaTransactionCheckIfVeskRegistryIsBusy : public EPTransaction {
 public:
  static constexpr const char* kClassName = "EPSagaTransactionCheckIfVeskRegistryIsBusy";
  static constexpr EPTransactionClass kClass{kClassName, true, &EPMakeTransaction<EPSagaTransactionCheckIfVeskRegistryIsBusy>};

  void beginTransactionWithRoutingSlipEntry_serviceRegistry(const EPRoutingSlipEntryRef& entry,
                                                            const std::shared_ptr<EPServiceRegistry>& registry) override;
  void beginRollbackWithRoutingSlipEntry_serviceRegistry(const EPRoutingSlipEntryRef& entry,
                                                         const std::shared_ptr<EPServiceRegistry>& registry) override;
  std::string className() const override { return kClassName; }
  static constexpr const char* kErrorDomain =
      "com.orvix.veskregistry.saga.EPSagaTransactionCheckIfVeskRegistryIsBusyErrorDomain";
};
