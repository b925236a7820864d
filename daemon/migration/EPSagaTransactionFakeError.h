#pragma once

// Always fails, for testing the rollback of a saga.
// Owned by its entry's queue, where each of its entries checks it.

#include "daemon/migration/EPRoutingSlipEntry.h"
#include "daemon/migration/EPTransaction.h"

class EPSagaTransactionFakeError : public EPTransaction {
 public:
  static constexpr const char* kClassName = "EPSagaTransactionFakeError";
  static constexpr const char* kErrorDomain = "com.orvix.veskregistry.saga.FakeError";
  static constexpr EPTransactionClass kClass{kClassName, false, &EPMakeTransaction<EPSagaTransactionFakeError>};

  void beginTransactionWithRoutingSlipEntry_serviceRegistry(const EPRoutingSlipEntryRef& entry,
                                                            const std::shared_ptr<EPServiceRegistry>& registry) override;
  void beginRollbackWithRoutingSlipEntry_serviceRegistry(const EPRoutingSlipEntryRef& entry,
                                                         const std::shared_ptr<EPServiceRegistry>& registry) override;
  std::string className() const override { return kClassName; }
};
