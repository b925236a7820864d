#pragma once

// Builds the registry diff that makes the device the active one with the new phone's
// Bluetooth identifier, and leaves it in its entry as "transactionDiff". Writes nothing.
// Owned by its entry's queue, where each of its entries checks it.

#include <optional>

#include "daemon/migration/EPRoutingSlipEntry.h"
#include "daemon/migration/EPTransaction.h"
#include "framework/veskregistry/VKDeviceCollection.h"

class EPSagaTransactionUpdateVKDeviceWithNewBluetoothDevice : public EPTransaction {
 public:
  static constexpr const char* kClassName = "EPSagaTransactionUpdateVKDeviceWithNewBluetoothDevice";
  static constexpr const char* kErrorDomain =
      "com.orvix.veskregistry.saga.EPSagaTransactionUpdateVKDeviceWithNewBluetoothDevice";
  static constexpr EPTransactionClass kClass{kClassName, true,
                                             &EPMakeTransaction<EPSagaTransactionUpdateVKDeviceWithNewBluetoothDevice>};

  void beginTransactionWithRoutingSlipEntry_serviceRegistry(const EPRoutingSlipEntryRef& entry,
                                                            const std::shared_ptr<EPServiceRegistry>& registry) override;
  void beginRollbackWithRoutingSlipEntry_serviceRegistry(const EPRoutingSlipEntryRef& entry,
                                                         const std::shared_ptr<EPServiceRegistry>& registry) override;
  std::string className() const override { return kClassName; }

  // nullopt when nothing would change.
  static std::optional<VKDeviceCollectionDiff> _deviceCollection_diffToUpdateBluetoothId_ofDevice(
      const VKMutableDeviceCollection& collection, const std::optional<platform::UUID>& bluetoothID,
      const platform::UUID& pairingID);
};
