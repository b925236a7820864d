#pragma once

// Waits 300 s after the messaging connection, for metric testing.
// Owned by its entry's queue, where each of its entries checks it.

#include "daemon/migration/EPRoutingSlipEntry.h"
#include "daemon/migration/EPTransaction.h"

class EPSagaTransactionSleepAfterMXR : public EPTransaction {
 public:
  static constexpr const char* kClassName = "EPSagaTransactionSleepAfterMXR";
  static constexpr double kSleepSeconds = 300.0;
  static constexpr EPTransactionClass kClass{kClassName, false, &EPMakeTransaction<EPSagaTransactionSleepAfterMXR>};

  void beginTransactionWithRoutingSlipEntry_serviceRegistry(const EPRoutingSlipEntryRef& entry,
                                                            const std::shared_ptr<EPServiceRegistry>& registry) override;
  void beginRollbackWithRoutingSlipEntry_serviceRegistry(const EPRoutingSlipEntryRef& entry,
                                                         const std::shared_ptr<EPServiceRegistry>& registry) override;
  std::string className() const override { return kClassName; }
};
