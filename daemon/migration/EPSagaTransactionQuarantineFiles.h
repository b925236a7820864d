#pragma once

// Puts the device's pairing-store data into quarantine through the privileged helper; the
// rollback brings it back. A failed quarantine is undone before the step reports.
// Owned by its entry's queue, where each of its entries checks it.

#include "daemon/migration/EPRoutingSlipEntry.h"
#include "daemon/migration/EPTransaction.h"

class EPSagaTransactionQuarantineFiles : public EPTransaction {
 public:
  static constexpr const char* kClassName = "EPSagaTransactionQuarantineFiles";
  static constexpr const char* kErrorDomain = "com.orvix.veskregistry.saga.EPSagaTransactionQuarantineFiles";
  static constexpr EPTransactionClass kClass{kClassName, true, &EPMakeTransaction<EPSagaTransactionQuarantineFiles>};

  void beginTransactionWithRoutingSlipEntry_serviceRegistry(const EPRoutingSlipEntryRef& entry,
                                                            const std::shared_ptr<EPServiceRegistry>& registry) override;
  void beginRollbackWithRoutingSlipEntry_serviceRegistry(const EPRoutingSlipEntryRef& entry,
                                                         const std::shared_ptr<EPServiceRegistry>& registry) override;
  std::string className() const override { return kClassName; }
};

// Deletes the quarantined data once the migration is past the point of return. Its
// rollback cannot bring the data back and says so.
class EPSagaTransactionDeleteQuarantinedFiles : public EPTransaction {
 public:
  static constexpr const char* kClassName = "EPSagaTransactionDeleteQuarantinedFiles";
  static constexpr const char* kErrorDomain =
      "com.orvix.veskregistry.saga.EPSagaTransactionDeleteQuarantinedFilesErrorDomain";
  static constexpr EPTransactionClass kClass{kClassName, false,
                                             &EPMakeTransaction<EPSagaTransactionDeleteQuarantinedFiles>};

  void beginTransactionWithRoutingSlipEntry_serviceRegistry(const EPRoutingSlipEntryRef& entry,
                                                            const std::shared_ptr<EPServiceRegistry>& registry) override;
  void beginRollbackWithRoutingSlipEntry_serviceRegistry(const EPRoutingSlipEntryRef& entry,
                                                         const std::shared_ptr<EPServiceRegistry>& registry) override;
  std::string className() const override { return kClassName; }
};
