#pragma once

// Turns the companion daemons off or on through the privileged helper; whenever the call
// has just turned them on, the class-D endpoint delivers its queued messages again. The
// helper's answer is not looked at: the step never fails.
// Owned by its entry's queue, where each of its entries checks it.

#include "daemon/migration/EPRoutingSlipEntry.h"
#include "daemon/migration/EPTransaction.h"

class EPSagaTransactionSetDaemonsEnabled : public EPTransaction {
 public:
  static constexpr const char* kClassName = "EPSagaTransactionSetDaemonsEnabled";
  static constexpr EPTransactionClass kClass{kClassName, true, &EPMakeTransaction<EPSagaTransactionSetDaemonsEnabled>};

  void beginTransactionWithRoutingSlipEntry_serviceRegistry(const EPRoutingSlipEntryRef& entry,
                                                            const std::shared_ptr<EPServiceRegistry>& registry) override;
  void beginRollbackWithRoutingSlipEntry_serviceRegistry(const EPRoutingSlipEntryRef& entry,
                                                         const std::shared_ptr<EPServiceRegistry>& registry) override;
  std::string className() const override { return kClassName; }

 private:
  void setEnabled(const EPRoutingSlipEntryRef& entry, const std::shared_ptr<EPServiceRegistry>& registry,
                  bool enable);
};
