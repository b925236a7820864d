#pragma once

// Tells the old phone, over the cloud messaging service, that the watch has migrated away,
// once the class-D endpoint's default paired device is connected; gives up after 60 s.
// Nothing to undo.
// Owned by its entry's queue, where each entry checks it; the cloud endpoint's connection
// callback only hops there.

#include "daemon/messaging/VKRemoteObjectClassD.h"
#include "daemon/migration/EPRoutingSlipEntry.h"
#include "daemon/migration/EPTransaction.h"
#include "platform/dispatch/persistent_timer.h"

class EPSagaTransactionRequestUnpair : public EPTransaction, public VKRemoteObjectConnectivityObserver {
 public:
  static constexpr const char* kClassName = "EPSagaTransactionRequestUnpair";
  static constexpr const char* kErrorDomain = "com.orvix.veskregistry.migration.requestunpair";
  static constexpr const char* kTimerServiceIdentifier = "com.orvix.veskregistry.migration.connectivitywaittimeout";
  static constexpr double kTimeoutSeconds = 60.0;
  static constexpr EPTransactionClass kClass{kClassName, true, &EPMakeTransaction<EPSagaTransactionRequestUnpair>};

  void beginTransactionWithRoutingSlipEntry_serviceRegistry(const EPRoutingSlipEntryRef& entry,
                                                            const std::shared_ptr<EPServiceRegistry>& registry) override;
  void beginRollbackWithRoutingSlipEntry_serviceRegistry(const EPRoutingSlipEntryRef& entry,
                                                         const std::shared_ptr<EPServiceRegistry>& registry) override;
  std::string className() const override { return kClassName; }

  void update();
  void timeout(platform::PersistentTimer& timer);
  void remoteObject_isConnected(const VKRemoteObjectRef& remoteObject, bool connected) override;

 private:
  void stopObserving();

  EPRoutingSlipEntryRef _routingSlipEntry;
  std::shared_ptr<EPServiceRegistry> _serviceRegistry;
  VKRemoteObjectClassDRef _connectivityTestService;
  std::shared_ptr<platform::PersistentTimer> _timer;
  bool _finished = false;
};
