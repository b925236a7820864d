#pragma once

// Pairs the new phone locally with the messaging service: stop, add and connect the
// device, then wait (at most 200 s) until the messaging service has supplied an account
// and a device for it, and complete its setup. A failure undoes the local pairing before
// the step reports; the engine's rollback runs the same undo.
// Owned by its entry's queue, where each of its entries checks it.

#include <optional>

#include "daemon/migration/EPRoutingSlipEntry.h"
#include "daemon/migration/EPSagaStepServices.h"
#include "daemon/migration/EPTransaction.h"
#include "platform/dispatch/persistent_timer.h"

class EPSagaServiceOOBStash;

class EPSagaTransactionPairMXRDevice : public EPTransaction {
 public:
  static constexpr const char* kClassName = "EPSagaTransactionPairMXRDevice";
  static constexpr const char* kErrorDomain = "com.orvix.veskregistry.saga.EPSagaTransactionPairMXRDevice";
  static constexpr const char* kTimerServiceIdentifier = "com.orvix.veskregistry.ep.mxrmigrationtimeout";
  static constexpr double kTimeoutSeconds = 200.0;
  static constexpr EPTransactionClass kClass{kClassName, true, &EPMakeTransaction<EPSagaTransactionPairMXRDevice>};

  void beginTransactionWithRoutingSlipEntry_serviceRegistry(const EPRoutingSlipEntryRef& entry,
                                                            const std::shared_ptr<EPServiceRegistry>& registry) override;
  void beginRollbackWithRoutingSlipEntry_serviceRegistry(const EPRoutingSlipEntryRef& entry,
                                                         const std::shared_ptr<EPServiceRegistry>& registry) override;
  std::string className() const override { return kClassName; }

  void update();
  void mxrTimerTimedOut(platform::PersistentTimer& timer);

 private:
  void failForward(int64_t code, const std::string& description);
  void removeBlock();

  bool _transaction = false;
  std::optional<platform::UUID> _mxrDeviceIdentifier;
  EPRoutingSlipEntryRef _routingSlipEntry;
  std::shared_ptr<EPServiceRegistry> _serviceRegistry;
  std::shared_ptr<EPSagaServiceOOBStash> _oobKeyStash;
  std::shared_ptr<EPRegisterMXRAccountPlusDeviceNotificationRequest> _notifier;
  std::shared_ptr<EPSetServiceDisconnection> _disconnector;
  std::shared_ptr<platform::PersistentTimer> _mxrTimer;
  bool _mxrSPISHaveAllBeenCalled = false;
  bool _mxrIsPaired = false;
  bool _transactionHasCompleted = false;
  // The setup-completed call is out: a second update must not call it again.
  bool _setupCompletedRequested = false;
  EPRegisterMXRAccountPlusDeviceNotificationRequest::BlockRef _block;
};
