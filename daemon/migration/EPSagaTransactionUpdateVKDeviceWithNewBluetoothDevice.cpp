/*
 * Turns two operands of a routing slip entry into a registry diff, leaving the registry itself
 * untouched. The begin step builds the diff from the live collection inside a registry read block,
 * then hops to the entry's queue to store the diff or an error, persist the entry and report.
 * Rollback therefore has nothing to restore and only reports.
 */
#include "daemon/migration/EPSagaTransactionUpdateVKDeviceWithNewBluetoothDevice.h"

#include "daemon/migration/EPServiceRegistry.h"
#include "daemon/migration/EPSagaServiceNames.h"
#include "framework/veskregistry/VKDevicePropertyKeys.h"
#include "framework/veskregistry/VKRegistryServer.h"

std::optional<VKDeviceCollectionDiff>
EPSagaTransactionUpdateVKDeviceWithNewBluetoothDevice::_deviceCollection_diffToUpdateBluetoothId_ofDevice(
    const VKMutableDeviceCollection& collection, const std::optional<platform::UUID>& bluetoothID,
    const platform::UUID& pairingID) {
  // One timestamp for every activation change.
  const platform::Date now = platform::Date::now();
  std::map<platform::UUID, VKDeviceDiffType> devices;

  VKDevicePropertyDiffs changes;
  auto device = collection.objectForKeyedSubscript(pairingID);
  // A device the collection doesn't hold is treated like an inactive one and gets the activation
  // changes. One that is already active gets none, so without a Bluetooth ID it adds nothing to
  // the diff.
  if (!device || !device->isActive()) changes = VKMutableDevice::diffsToActivate_withDate(true, now);
  if (bluetoothID) {
    changes.insert_or_assign(_VKDevicePropertyBluetoothIdentifier,
                             VKDevicePropertyDiffType::set(platform::Value(*bluetoothID), VKChangeTypeUpdate));
  }
  if (!changes.empty()) devices.emplace(pairingID, VKDeviceDiffType::update(std::move(changes), VKChangeTypeUpdate));

  // Keeps a single device active. With A active and B as pairingID, the map holds B with
  // activation plus Bluetooth ID, and A with deactivation plus the cleared status keys. With B
  // already active, A's part is skipped and only the Bluetooth ID remains.
  auto active = collection.activeDeviceID();
  if (active && *active != pairingID) {
    auto other = VKMutableDevice::diffsToActivate_withDate(false, now);
    for (auto& [key, diff] : VKMutableDevice::diffsToClearStatusCodeAndCompatibilityState()) {
      other.insert_or_assign(key, diff);
    }
    devices.emplace(*active, VKDeviceDiffType::update(std::move(other), VKChangeTypeUpdate));
  }
  if (devices.empty()) return std::nullopt;
  return VKDeviceCollectionDiff(std::move(devices));
}

void EPSagaTransactionUpdateVKDeviceWithNewBluetoothDevice::beginTransactionWithRoutingSlipEntry_serviceRegistry(
    const EPRoutingSlipEntryRef& entry, const std::shared_ptr<EPServiceRegistry>& services) {
  takeEntryQueue(entry, __func__);
  const auto bluetoothID = entry->objectForKeyedSubscript("tanDrelID").uuid();
  const auto pairingID = entry->objectForKeyedSubscript("vkDeviceIdentifier").uuid();
  auto registry = services ? services->service<VKRegistryServer>(EPSagaServiceNameVKRegistry) : nullptr;

  // Filled inside the read block and copied into the queued block below, so it doesn't depend on
  // the collection reference once the read has ended.
  std::optional<VKDeviceCollectionDiff> diff;
  if (registry && pairingID) {
    registry->grabRegistryWithReadBlock([&](const VKRegistryServer::Collection& collection,
                                            const VKRegistryServer::Store&) {
      if (collection) diff = _deviceCollection_diffToUpdateBluetoothId_ofDevice(*collection, bluetoothID, *pairingID);
    });
  }
  auto self = shared_from_this();
  entry->queue()->async([self, entry, diff] {
    if (diff) {
      entry->operands()["transactionDiff"] = EPSagaOperandDiff::initWithDiff(*diff);
    } else {
      entry->addError(platform::Error::withDescription(kErrorDomain, 0, "Missing operand"));
    }
    // Persist before reporting, so the outcome is saved by the time the delegate hears of
    // completion.
    entry->persist();
    std::static_pointer_cast<EPSagaTransactionUpdateVKDeviceWithNewBluetoothDevice>(self)->reportCompletion();
  });
}

void EPSagaTransactionUpdateVKDeviceWithNewBluetoothDevice::beginRollbackWithRoutingSlipEntry_serviceRegistry(
    const EPRoutingSlipEntryRef& entry, const std::shared_ptr<EPServiceRegistry>&) {
  takeEntryQueue(entry, __func__);
  // Nothing was written to the registry.
  reportCompletionOnQueueOf(entry);
}
