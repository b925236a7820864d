#pragma once

// Sends a migration request over the cloud service. The watch's cloud endpoint does not
// carry it, so the step succeeds on the next turn of the queue unless a send error came
// first.
// Owned by its entry's queue, where each of its entries checks it.

#include "daemon/migration/EPRoutingSlipEntry.h"
#include "daemon/migration/EPTransaction.h"

class EPSagaTransactionRequestMigration : public EPTransaction {
 public:
  static constexpr const char* kClassName = "EPSagaTransactionRequestMigration";
  static constexpr const char* kErrorDomain = "com.orvix.veskregistry.saga.EPSagaTransactionRequestMigration";
  static constexpr EPTransactionClass kClass{kClassName, true, &EPMakeTransaction<EPSagaTransactionRequestMigration>};

  void beginTransactionWithRoutingSlipEntry_serviceRegistry(const EPRoutingSlipEntryRef& entry,
                                                            const std::shared_ptr<EPServiceRegistry>& registry) override;
  void beginRollbackWithRoutingSlipEntry_serviceRegistry(const EPRoutingSlipEntryRef& entry,
                                                         const std::shared_ptr<EPServiceRegistry>& registry) override;
  std::string className() const override { return kClassName; }
};
