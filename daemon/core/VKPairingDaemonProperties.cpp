// The property exchange with the phone over the class-C endpoint: this watch's properties
// out, the phone's into its record, and property requests both ways.

#include <array>
#include <string_view>

#include "daemon/bluetooth/VKExtensiblePair.h"
#include "daemon/core/VKDaemonPhoneMigrator.h"
#include "daemon/core/VKPairingDaemon.h"
#include "daemon/core/VKPairingDaemonSupport.h"
#include "daemon/foundation/VKLocalPropertyMonitor.h"
#include "daemon/foundation/VKNonSecurePropertyKeys.h"
#include "daemon/foundation/VKOSTransaction.h"
#include "daemon/foundation/VKQueue.h"
#include "framework/veskregistry/VKDevicePropertyKeys.h"
#include "framework/veskregistry/VKLogging.h"

using platform::UUID;
using platform::Value;

namespace {

using namespace vk_daemon_support;

// What the daemon alone decides about a paired phone; the phone's own set never writes
// these (docs/daemon-core.md lists them).
constexpr std::array<std::string_view, 17> kDaemonOwnedDeviceProperties{
    VKDevicePropertyIsPaired,
    VKDevicePropertyIsActive,
    VKDevicePropertyIsArchived,
    VKDevicePropertyPairingID,
    _VKDevicePropertyBluetoothIdentifier,
    VKDevicePropertyBluetoothMACAddress,
    VKDevicePropertyLocalPairingDataStorePath,
    _VKDevicePropertyCompatibilityState,
    _VKDevicePropertyStatusCode,
    _VKDevicePropertyLastPairingError,
    _VKDevicePropertyRemoteUnpairingStarted,
    _VKDevicePropertyPairingStatusBluetoothPaired,
    VKDevicePropertyMigrationConsent,
    VKDevicePropertyMigrationConsentDate,
    _VKDevicePropertyMigrationMXRCloudIdentifier,
    VKDevicePropertyLastActiveDate,
    VKDevicePropertyLastInactiveDate,
};

}  // namespace

bool VKPairingDaemon::isDaemonOwnedDeviceProperty(std::string_view key) {
  for (std::string_view owned : kDaemonOwnedDeviceProperties)
    if (owned == key) return true;
  return false;
}

// ---------------------------------------------------------------------------------------
// This watch's properties to the phone

void VKPairingDaemon::localMonitor_propertiesDidChange_thisIsAllOfThem(const std::shared_ptr<VKLocalPropertyMonitor>&,
                                                                      const Value::Dictionary& properties,
                                                                      bool thisIsAllOfThem) {
  // The next full send carries it.
  if (_initRemoteProperties) return;
  mxrSendProperties_thisIsAllOfThem(properties, thisIsAllOfThem);
}

void VKPairingDaemon::mxrSendProperties_thisIsAllOfThem(const Value::Dictionary& properties, bool thisIsAllOfThem) {
  if (properties.empty()) return;
  vk_daemon_log()->logDefault("Sending properties: %@", Value(properties));
  const auto bluetoothID = _bluetoothIDOfActiveDevice();
  std::weak_ptr<VKPairingDaemon> weak = self();
  onDaemonQueue([weak, properties, thisIsAllOfThem, bluetoothID] {
    auto self = weak.lock();
    if (!self) return;
    if (!bluetoothID) {
      vk_daemon_log()->logError("Can't send property update because no active device");
      return;
    }
    if (!self->_mxrServiceClassC) {
      vk_daemon_log()->logError("Can't send property update because the class C endpoint is not there");
      if (thisIsAllOfThem) self->processEvent("initialPropertiesSendFailure");
      return;
    }
    self->_mxrServiceClassC->sendPropertyChanges_isAllProperties_toMXRBTUUID_withSentBlock(
        properties, thisIsAllOfThem, bluetoothID, [weak, thisIsAllOfThem, bluetoothID](bool sent) {
          auto self = weak.lock();
          if (!self) return;
          if (!thisIsAllOfThem) {
            if (!sent) vk_daemon_log()->logDefault("Property update failed to send");
            return;
          }
          // A set meant for a phone that is no longer active says nothing about this pairing.
          if (self->_bluetoothIDOfActiveDevice() != bluetoothID) return;
          self->processEvent(sent ? "initialPropertiesSent" : "initialPropertiesSendFailure");
          if (sent && self->_phoneMigrator) self->_phoneMigrator->propertiesSent();
        });
  });
}

// ---------------------------------------------------------------------------------------
// The phone's properties into its record

void VKPairingDaemon::remoteObject_receivedPropertyChanges_isAllProperties_fromMXRBTUUID(
    const VKRemoteObjectClassCRef&, const Value::Dictionary& properties, bool isAllProperties,
    const UUID& mxrBTUUID) {
  vk_daemon_log()->logDefault("%s: trace",
                              "-[VKPairingDaemon remoteObject:receivedPropertyChanges:isAllProperties:fromMXRBTUUID:]");
  if (!isFromActiveDevice(mxrBTUUID, "Property update")) return;
  std::optional<UUID> pairingID;
  grabRegistryWithReadBlock([&](const Collection& collection, const Store&) {
    pairingID = _deviceFromMXRBTUUID(*collection, mxrBTUUID).first;
  });
  if (!pairingID) {
    vk_daemon_log()->logError(
        "Property update received from unknown remote device BTUUID is %{public}@ will not update properties",
        mxrBTUUID.string());
    return;
  }
  std::weak_ptr<VKPairingDaemon> weak = self();
  const UUID id = *pairingID;
  onDaemonQueue([weak, id, properties, isAllProperties] {
    auto self = weak.lock();
    if (!self) return;
    self->retainReceivedPropertiesTransaction();
    // Written once protected data is readable.
    VKQueue::firstUnlockQueue()->dispatchAsync([weak, id, properties, isAllProperties] {
      auto self = weak.lock();
      if (!self) return;
      self->updateDeviceID_withProperties_withCompletion(id, properties, [weak, isAllProperties] {
        auto self = weak.lock();
        if (!self) return;
        if (!isAllProperties) {
          vk_daemon_log()->logDefault("Property update received from remote device (partial properties)");
          return;
        }
        vk_daemon_log()->logDefault("Full set of properties received from remote device");
        kernelTrace(kTraceRemotePropertiesWritten);
        if (self->_ep) self->_ep->propertiesReceived();
        if (self->_phoneMigrator) self->_phoneMigrator->propertiesReceived();
        self->processEvent("initialPropertiesReceived");
      });
    });
  });
}

VKDevicePropertyDiffs VKPairingDaemon::diffsForReceivedProperties(const Value::Dictionary& properties,
                                                                  const Store& store) {
  VKDevicePropertyDiffs diffs;
  for (const auto& [keyValue, received] : properties) {
    const std::string* keyText = keyValue.asString();
    if (!keyText) continue;
    const std::string& key = *keyText;
    if (isDaemonOwnedDeviceProperty(key)) {
      vk_daemon_log()->logError("Property %{public}@ from the phone is the daemon's own, dropped", key);
      continue;
    }
    // A null marker removes the property, secure or not.
    if (received.isNull()) {
      diffs.insert_or_assign(key, VKDevicePropertyDiffType::remove());
      continue;
    }
    Value value = received;
    if (key == VKDevicePropertyPairedDate && value.isNumber()) {
      value = Value(platform::Date(value.asDouble().value_or(0)));
    }
    if (!isNonSecureDeviceProperty(key)) {
      auto reference = store ? store->storeSecureProperty(value) : std::nullopt;
      if (!reference) {
        vk_daemon_log()->logError("Property %{public}@ from the phone could not be stored securely, dropped", key);
        continue;
      }
      value = reference->value();
    }
    diffs.insert_or_assign(key, VKDevicePropertyDiffType::set(std::move(value)));
  }
  return diffs;
}

void VKPairingDaemon::retainReceivedPropertiesTransaction() {
  if (!_receivedPropertiesTransaction)
    _receivedPropertiesTransaction = VKOSTransaction::transactionWithName("unsavedreceivedproperties");
  ++_receivedPropertiesTransactionRefCounter;
}

void VKPairingDaemon::updateDeviceID_withProperties_withCompletion(const UUID& pairingID,
                                                                   const std::optional<Value::Dictionary>& properties,
                                                                   Completion completion) {
  std::weak_ptr<VKPairingDaemon> weak = self();
  auto written = [weak, completion] {
    auto self = weak.lock();
    if (self && --self->_receivedPropertiesTransactionRefCounter <= 0) {
      self->_receivedPropertiesTransactionRefCounter = 0;
      self->_receivedPropertiesTransaction = nullptr;
    }
    if (completion) completion();
  };
  if (!properties || properties->empty()) {
    onDaemonQueue(written);
    return;
  }
  grabRegistryWithWriteBlockAsync([pairingID, properties](const Collection& collection, const Store& store) {
    // A record that went while the set waited is not made again by it.
    if (!collection->objectForKeyedSubscript(pairingID)) {
      vk_daemon_log()->logError("Properties for %{public}@ dropped: the device is gone", pairingID.string());
      return std::optional<VKDeviceCollectionDiff>();
    }
    auto diffs = diffsForReceivedProperties(*properties, store);
    if (!diffs.empty())
      collection->applyDiff(VKDeviceCollectionDiff({{pairingID, VKDeviceDiffType::update(std::move(diffs))}}));
    return std::optional<VKDeviceCollectionDiff>();
  });
  // Queued behind the write on the registry's queue, so the keep-alive goes only once the
  // set is on disk.
  grabRegistryWithReadBlockAsync([written](const Collection&, const Store&) { onDaemonQueue(written); });
}

// ---------------------------------------------------------------------------------------
// Property requests

void VKPairingDaemon::remoteObject_receivedPropertyRequestWithRequestIdentifier_fromMXRBTUUID(
    const VKRemoteObjectClassCRef&, const VKRemoteObjectMessageRef& request, const UUID&) {
  if (!_mxrServiceClassC || !_localProperties) return;
  _mxrServiceClassC->sendPropertyResponseWithTimeout_withProperties_withRequestIdentifier_withSentBlock(
      std::nullopt, _localProperties->properties(), request, nullptr);
}

void VKPairingDaemon::sendPropertyRequestWithTimeout_toDeviceID_withBlock(std::optional<double> timeout,
                                                                         const UUID& pairingID, BoolCompletion block) {
  vk_daemon_log()->logDefault("%s: trace", "-[VKPairingDaemon sendPropertyRequestWithTimeout:toDeviceID:withBlock:]");
  const auto bluetoothID = _bluetoothIDFromPairingID(pairingID);
  std::weak_ptr<VKPairingDaemon> weak = self();
  onDaemonQueue([weak, timeout, pairingID, bluetoothID, block] {
    auto self = weak.lock();
    if (!self) return;
    auto failed = [block] {
      vk_daemon_log()->logDefault("property request failed");
      if (block) block(false);
    };
    if (!self->_mxrServiceClassC) {
      failed();
      return;
    }
    self->_mxrServiceClassC->sendPropertyRequestWithTimeout_toMXRBTUUID_withResponseBlock(
        timeout, bluetoothID, [weak, pairingID, block, failed](const std::optional<Value::Dictionary>& properties) {
          auto self = weak.lock();
          if (!self || !properties) {
            failed();
            return;
          }
          self->retainReceivedPropertiesTransaction();
          self->updateDeviceID_withProperties_withCompletion(pairingID, properties, [block] {
            if (block) block(true);
          });
        });
  });
}
