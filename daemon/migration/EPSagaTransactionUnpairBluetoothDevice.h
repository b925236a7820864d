#pragma once

// Unpairs the old phone at the Bluetooth level. Its rollback cannot pair it again and
// says so.
// Owned by its entry's queue, where each of its entries checks it.

#include "daemon/migration/EPRoutingSlipEntry.h"
#include "daemon/migration/EPTransaction.h"
#include "daemon/bluetooth/EPMassUnpairer.h"

class EPSagaTransactionUnpairBluetoothDevice : public EPTransaction, public EPMassUnpairerDelegate {
 public:
  static constexpr const char* kClassName = "EPSagaTransactionUnpairBluetoothDevice";
  static constexpr EPTransactionClass kClass{kClassName, false, &EPMakeTransaction<EPSagaTransactionUnpairBluetoothDevice>};

  void beginTransactionWithRoutingSlipEntry_serviceRegistry(const EPRoutingSlipEntryRef& entry,
                                                            const std::shared_ptr<EPServiceRegistry>& registry) override;
  void beginRollbackWithRoutingSlipEntry_serviceRegistry(const EPRoutingSlipEntryRef& entry,
                                                         const std::shared_ptr<EPServiceRegistry>& registry) override;
  std::string className() const override { return kClassName; }
  static constexpr const char* kErrorDomain = "com.orvix.veskregistry.saga.EPSagaTransactionUnpairBluetoothDevice";

  void unpairer_didFinishUnpairingDevices(const std::shared_ptr<EPMassUnpairer>& unpairer,
                                          const std::set<platform::UUID>& devices) override;

 private:
  EPRoutingSlipEntryRef _routingSlipEntry;
  std::shared_ptr<EPMassUnpairer> _unpairer;
};
