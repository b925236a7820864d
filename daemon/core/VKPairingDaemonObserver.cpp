// The registry change observer: every diff, whoever wrote it, becomes the daemon's
// reactions (on the registry daemon queue) and the registry's named notifications
// (posted at once, from the observer call).

#include "daemon/core/VKPairingDaemon.h"
#include "daemon/core/VKPairingDaemonSupport.h"
#include "daemon/foundation/VKLaunchNotificationController.h"
#include "daemon/foundation/VKOSTransaction.h"
#include "daemon/foundation/VKQueue.h"
#include "daemon/foundation/VKRootCommander.h"
#include "daemon/migration/VKDataFileHistoryHelpersMigration.h"
#include "framework/veskregistry/VKDevicePropertyKeys.h"
#include "framework/veskregistry/VKLogging.h"
#include "platform/notify/notify.h"

namespace {

using namespace vk_daemon_support;

// An absent value and a value that is not a bool both count as no, so callers need no separate
// check for a missing property.
bool isYes(const std::optional<platform::Value>& value) { return value && value->asBool().value_or(false); }

// A missing record and a missing property both come back as nullopt, so a caller cannot tell the
// two apart.
std::optional<platform::Value> propertyOf(const VKMutableDeviceCollection& collection, const platform::UUID& id,
                                          const char* key) {
  auto device = collection.objectForKeyedSubscript(id);
  if (!device) return std::nullopt;
  auto property = device->objectForKeyedSubscript(key);
  if (!property) return std::nullopt;
  return property->value();
}

// This reads the capabilities of the active device, which need not be the device whose change is
// being handled.
std::optional<platform::Value> activeCapabilities(const VKMutableDeviceCollection& collection) {
  auto id = collection.activeDeviceID();
  return id ? propertyOf(collection, *id, _VKDevicePropertyCapabilities) : std::nullopt;
}

}  // namespace

// The observer holds the daemon weakly, so registering it does not keep the daemon alive, and a
// diff that arrives after the daemon has gone is dropped.
void VKPairingDaemon::setUpHistoryCompletionBlocks() {
  std::weak_ptr<VKPairingDaemon> weak = self();
  addDiffObserverWithWriteBlock(
      [weak](const VKDeviceCollectionDiff& diff, const Collection& collection, const Store&, const History&) {
        if (auto self = weak.lock()) self->registryDidChange(diff, *collection);
      });
}

// The base class serves the clients first. The diffs are not looked at afterwards: the launch
// notification switch is worked out afresh from the registry on each call, so repeated calls
// settle on the same result.
void VKPairingDaemon::_notifyClients(const std::vector<VKDeviceCollectionDiff>& diffs) {
  VKRegistryServer::_notifyClients(diffs);
  static VKLaunchNotificationController launchNotifications;
  bool paired = false;
  // Any record at all makes this true, whatever its paired property says. The block writes to a
  // local by reference and the next statement reads it, so the read has to finish before this call
  // returns.
  grabRegistryWithReadBlock([&](const Collection& collection, const Store&) { paired = !collection->devices().empty(); });
  launchNotifications.setNotificationsEnabled(paired);
}

// Each parse call below picks one property out of the diff. Its handler reads the collection at
// once, because the reference is good for this call, and passes copied values to the daemon queue
// for anything that touches daemon state.
void VKPairingDaemon::registryDidChange(const VKDeviceCollectionDiff& diff, const VKMutableDeviceCollection& collection) {
  // The observer runs in the registry's write context; the mirror lives on the daemon's
  // queue, so it follows there, in diff order.
  std::weak_ptr<VKPairingDaemon> weak = self();
  // The queued block runs after this call, when the caller's collection may have moved on, so it
  // gets its own copy. It is queued before the reactions below, which therefore find the mirror
  // already updated.
  auto snapshot = collection.copy();
  daemonQueue()->dispatchAsync([weak, snapshot] {
    if (auto self = weak.lock()) self->updateMirrorWithCollection(*snapshot);
  });
  auto transaction = VKOSTransaction::transactionWithName("diffProcessing");
  vk_daemon_log()->logDefault("State change: %@", diff.description());
  using Parse = VKMutableDeviceCollection;

  // A chip ID change on a device that is not active is ignored. If the active device's chip ID is
  // removed, an empty value is broadcast.
  Parse::parseDiff_forPropertyChange_withBlock(
      diff, VKDevicePropertyChipID, [&](const platform::UUID& id, VKChangeType, const std::optional<platform::Value>& value) {
        if (!isYes(propertyOf(collection, id, VKDevicePropertyIsActive))) return;
        const platform::Value chipID = value.value_or(platform::Value());
        daemonQueue()->dispatchAsync([weak, chipID] {
          if (auto self = weak.lock()) self->broadcastActiveDeviceChipID_from(chipID, "chipID property change in active device");
        });
      });

  Parse::parseDiff_forPropertyChange_withBlock(
      diff, _VKDevicePropertyBluetoothIdentifier,
      [&](const platform::UUID& id, VKChangeType, const std::optional<platform::Value>& value) {
        if (!value) return;
        auto bluetoothID = value->asUUID();
        // The identifier may be stored as a UUID or as its text form. Text that does not parse
        // leaves the map untouched.
        if (!bluetoothID) {
          if (const auto* text = value->asString()) bluetoothID = platform::UUID::fromString(*text);
        }
        if (!bluetoothID) return;
        const platform::UUID bt = *bluetoothID;
        daemonQueue()->dispatchAsync([weak, bt, id] {
          if (auto self = weak.lock()) self->_bluetoothIDToPairingID[bt] = id;
        });
      });

  // Three cases: a removed property does nothing, yes runs the pairing reactions, and any other
  // value counts as unpaired.
  Parse::parseDiff_forPropertyChange_withBlock(
      diff, VKDevicePropertyIsPaired, [&](const platform::UUID& id, VKChangeType, const std::optional<platform::Value>& value) {
        if (!value) return;
        if (isYes(value)) {
          if (auto self = weak.lock(); self && self->_rootCommander)
            self->_rootCommander->clearRecoveryFlagWithQueue_completion(nullptr, nullptr);
          platform::notify::post(VKPairedDeviceRegistryDeviceDidPairKestroNotification);
          // Read here, while the collection is valid, and carried into the block by value.
          auto capabilities = activeCapabilities(collection);
          daemonQueue()->dispatchAsync([weak, capabilities] {
            auto self = weak.lock();
            if (self && self->_localProperties && capabilities) self->_localProperties->setPhoneCapabilities(*capabilities);
          });
          return;
        }
        // A record that carries a last pairing error posts no unpair notification, so a failed
        // pairing is not announced as an unpairing.
        if (!propertyOf(collection, id, _VKDevicePropertyLastPairingError))
          platform::notify::post(VKPairedDeviceRegistryDeviceDidUnpairKestroNotification);
      });

  Parse::parseDiff_forPropertyChange_withBlock(
      diff, VKDevicePropertyIsActive, [&](const platform::UUID& id, VKChangeType, const std::optional<platform::Value>& value) {
        // Losing the active state needs no reaction here; the device that gains it triggers the
        // work.
        if (!isYes(value)) return;
        auto activeID = collection.activeDeviceID();
        const platform::Value chipID =
            activeID ? propertyOf(collection, *activeID, VKDevicePropertyChipID).value_or(platform::Value()) : platform::Value();
        daemonQueue()->dispatchAsync([weak, chipID, id] {
          auto self = weak.lock();
          if (!self) return;
          self->broadcastActiveDeviceChipID_from(chipID, "New device became active");
          // The recovery database is rewritten only if the manager points at another device, so
          // activating the same device again costs no write.
          if (auto manager = self->_activeRecoveryManager; manager && manager->deviceID() != id) {
            manager->setDeviceID(id);
            manager->writeRecoveryDatabase();
          }
          // The file waits until the check for migratable devices has completed. A false result is
          // kept, so the next activation tries again.
          if (self->_completedCheckForMigratableDevices && !self->_hasClassAFile)
            self->_hasClassAFile = VKDataFileHistoryHelpersMigration::createClassAFile();
        });
      });

  Parse::parseDiff_forPropertyChange_withBlock(diff, VKDevicePropertySystemBuildVersion,
                                               [&](const platform::UUID&, VKChangeType, const std::optional<platform::Value>&) {
                                                 platform::notify::post(
                                                     VKPairedDeviceRegistryPairedDeviceDidChangeVersionKestroNotification);
                                               });

  // The change may be in any record, yet what goes to the local properties is the active device's
  // capabilities. The notification is posted even when there are none.
  Parse::parseDiff_forPropertyChange_withBlock(
      diff, _VKDevicePropertyCapabilities, [&](const platform::UUID&, VKChangeType, const std::optional<platform::Value>&) {
        auto capabilities = activeCapabilities(collection);
        daemonQueue()->dispatchAsync([weak, capabilities] {
          auto self = weak.lock();
          if (self && self->_localProperties && capabilities) self->_localProperties->setPhoneCapabilities(*capabilities);
        });
        platform::notify::post(VKPairedDeviceRegistryPairedDeviceDidChangeCapabilitiesKestroNotification);
      });

  Parse::parseDiff_forPropertyChange_withBlock(
      diff, _VKDevicePropertyCompatibilityState,
      [&](const platform::UUID& id, VKChangeType, const std::optional<platform::Value>& value) {
        // State 3 on a record not marked paired posts the link-up notification; state 3 on a
        // paired one, or any other state, does not.
        const bool linkUp = value && value->asInt64() == std::optional<int64_t>(3);
        if (linkUp && !isYes(propertyOf(collection, id, VKDevicePropertyIsPaired)))
          platform::notify::post(VKPairedDeviceRegistryDeviceIsPairingLinkIsUpKestroNotification);
        // Traffic mode is set again for every compatibility state change, including a removal, and
        // directly in the observer call.
        if (auto self = weak.lock()) self->MXRSetTrafficMode();
      });

  Parse::parseDiff_forPropertyChange_withBlock(
      diff, _VKDevicePropertyRemoteUnpairingStarted,
      [&](const platform::UUID&, VKChangeType, const std::optional<platform::Value>& value) {
        if (isYes(value)) platform::notify::post(VKPairedDeviceRegistryRemoteUnpairingBeginningKestroNotification);
      });

  Parse::parseDiff_forPropertyChange_withBlock(
      diff, VKDevicePropertyBluetoothMACAddress,
      [&](const platform::UUID& id, VKChangeType, const std::optional<platform::Value>& value) {
        // Without this return a removed address would equal the missing address of every other
        // record that has none, and all of those would be unpaired.
        if (!value) return;
        for (const auto& other : collection.pairingIDs()) {
          // The record that just received the address stays and older holders go: if A has address
          // X and B is then given X, A is unpaired.
          if (other == id || propertyOf(collection, other, VKDevicePropertyBluetoothMACAddress) != value) continue;
          daemonQueue()->dispatchAsync([weak, other] {
            if (auto self = weak.lock()) self->unpairDeviceIDs_because_later_withCompletion({other}, 0, true, nullptr);
          });
        }
      });

  // Released once the reactions queued above have run.
  daemonQueue()->dispatchAsync([transaction] {});
}
