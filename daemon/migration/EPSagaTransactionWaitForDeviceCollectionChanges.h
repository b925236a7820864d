#pragma once

// Waits until the entry's "deviceCollectionWaitingTransactionDiff" is present in the
// registry (applying it would change nothing), optionally for at most
// "deviceCollectionWaitingTransactionTimeout" seconds. Reports once; its registry observer
// ends when it does.
// Owned by its entry's queue, where each entry checks it; the registry's diff observer runs
// on the registry's queue and only hops there.

#include <optional>

#include "daemon/migration/EPRoutingSlipEntry.h"
#include "daemon/migration/EPTransaction.h"
#include "framework/veskregistry/VKRegistryServer.h"

class EPSagaTransactionWaitForDeviceCollectionChanges : public EPTransaction {
 public:
  static constexpr const char* kClassName = "EPSagaTransactionWaitForDeviceCollectionChanges";
  static constexpr const char* kErrorDomain =
      "com.orvix.veskregistry.saga.EPSagaTransactionWaitForDeviceCollectionChanges";
  static constexpr EPTransactionClass kClass{kClassName, true,
                                             &EPMakeTransaction<EPSagaTransactionWaitForDeviceCollectionChanges>};

  ~EPSagaTransactionWaitForDeviceCollectionChanges() override;

  void beginTransactionWithRoutingSlipEntry_serviceRegistry(const EPRoutingSlipEntryRef& entry,
                                                            const std::shared_ptr<EPServiceRegistry>& registry) override;
  void beginRollbackWithRoutingSlipEntry_serviceRegistry(const EPRoutingSlipEntryRef& entry,
                                                         const std::shared_ptr<EPServiceRegistry>& registry) override;
  std::string className() const override { return kClassName; }

  void addDiffObserver();
  void processDiff(const VKDeviceCollectionDiff& diff);
  void check();
  void changesWereAlreadyApplied();
  void startTimer();
  void stopTimer();
  void timeout();

 private:
  void finish();

  EPRoutingSlipEntryRef routingSlipEntry_;
  std::shared_ptr<VKRegistryServer> serviceRegistry_;
  std::optional<VKDeviceCollectionDiff> diff_;
  std::optional<VKRegistryServer::ObserverToken> observer_;
  // Bumped to disarm a pending timeout.
  uint64_t timerGeneration_ = 0;
  bool timerArmed_ = false;
  bool finished_ = false;
};
