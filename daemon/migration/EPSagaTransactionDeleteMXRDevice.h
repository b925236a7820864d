#pragma once

// Makes the messaging service forget the old phone. A failure there is only logged; the
// rollback cannot bring the pairing back and says so.
// Owned by its entry's queue, where each of its entries checks it.

#include "daemon/migration/EPRoutingSlipEntry.h"
#include "daemon/migration/EPTransaction.h"

class EPSagaTransactionDeleteMXRDevice : public EPTransaction {
 public:
  static constexpr const char* kClassName = "EPSagaTransactionDeleteMXRDevice";
  static constexpr const char* kErrorDomain = "com.orvix.veskregistry.saga.EPSagaTransactionDeleteMXRDevice";
  static constexpr EPTransactionClass kClass{kClassName, false, &EPMakeTransaction<EPSagaTransactionDeleteMXRDevice>};

  void beginTransactionWithRoutingSlipEntry_serviceRegistry(const EPRoutingSlipEntryRef& entry,
                                                            const std::shared_ptr<EPServiceRegistry>& registry) override;
  void beginRollbackWithRoutingSlipEntry_serviceRegistry(const EPRoutingSlipEntryRef& entry,
                                                         const std::shared_ptr<EPServiceRegistry>& registry) override;
  std::string className() const override { return kClassName; }
};
