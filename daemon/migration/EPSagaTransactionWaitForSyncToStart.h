#pragma once

// Ends the saga once the initial paired sync with the new phone has started, or at once
// when the active device's compatibility state says the two will not sync (2); fails
// after 600 s without either.
// Owned by its entry's queue, where each entry checks it; the paired-sync observer may call
// from any queue and only hops there.

#include <optional>

#include "daemon/migration/EPRoutingSlipEntry.h"
#include "daemon/migration/EPTransaction.h"
#include "framework/veskregistry/VKRegistryServer.h"
#include "platform/dispatch/persistent_timer.h"
#include "platform/pairedsync/pairedsync.h"

class EPSagaTransactionWaitForSyncToStart : public EPTransaction,
                                            public platform::pairedsync::SessionStateObserverDelegate {
 public:
  static constexpr const char* kClassName = "EPSagaTransactionWaitForSyncToStart";
  static constexpr const char* kErrorDomain = "com.orvix.veskregistry.saga.EPSagaTransactionWaitForSyncToStart";
  static constexpr const char* kTimerServiceIdentifier = "com.orvix.veskregistry.waitforsync";
  static constexpr double kTimeoutSeconds = 600.0;
  static constexpr EPTransactionClass kClass{kClassName, true, &EPMakeTransaction<EPSagaTransactionWaitForSyncToStart>};

  ~EPSagaTransactionWaitForSyncToStart() override;

  void beginTransactionWithRoutingSlipEntry_serviceRegistry(const EPRoutingSlipEntryRef& entry,
                                                            const std::shared_ptr<EPServiceRegistry>& registry) override;
  void beginRollbackWithRoutingSlipEntry_serviceRegistry(const EPRoutingSlipEntryRef& entry,
                                                         const std::shared_ptr<EPServiceRegistry>& registry) override;
  std::string className() const override { return kClassName; }

  void timeout(platform::PersistentTimer& timer);
  void checkIfStuckInRevlock();
  void checkIfSyncHasStarted(const platform::pairedsync::SessionState& state);
  void syncClientStateDidChange(const platform::pairedsync::SessionState& state) override;

 private:
  // Marks the step done, ends its timer and observers, and reports on the entry's queue;
  // nothing once done.
  void finish();

  EPRoutingSlipEntryRef _routingSlipEntry;
  std::shared_ptr<platform::pairedsync::SessionStateObserver> _syncClientState;
  std::shared_ptr<VKRegistryServer> _registry;
  std::optional<VKRegistryServer::ObserverToken> _diffObserver;
  std::shared_ptr<platform::PersistentTimer> _timer;
  bool _done = false;
};
