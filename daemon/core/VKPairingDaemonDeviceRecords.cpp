// The companion's registry record from each source of facts about it (a client's pairing
// request, a Bluetooth pairing request, a discovery, the Bluetooth layer's device), the
// pairing-progress writes, activation, the local pairing store, and the lookups between
// pairing IDs and Bluetooth IDs. The two Bluetooth maps and the dedupe set belong to the
// registry daemon queue: write blocks only read the collection they are handed, and
// everything they learn goes back to that queue.

#include <cmath>

#include "daemon/bluetooth/EPDevice.h"
#include "daemon/core/VKLocalPairingStore.h"
#include "daemon/core/VKPairingDaemon.h"
#include "daemon/core/VKPairingDaemonSupport.h"
#include "daemon/foundation/VKPreferences.h"
#include "daemon/foundation/VKQueue.h"
#include "framework/veskregistry/VKDevicePropertyKeys.h"
#include "framework/veskregistry/VKLogging.h"
#include "platform/bluetooth/bluetooth.h"
#include "platform/notify/notify.h"
#include "platform/runtime/date.h"

namespace {

using namespace vk_daemon_support;

using platform::UUID;
using platform::Value;

std::optional<UUID> bluetoothIdentifierOf(const VKDevice* device) {
  return VKPairingDaemon::bluetoothIdentifierOfDevice(device);
}

// A null device, a missing property and a value that is not a string all give std::nullopt, so a
// failed record lookup can be passed straight in with .get().
std::optional<std::string> advertisedNameOf(const VKDevice* device) {
  const Value* value = device ? device->valueForProperty(VKDevicePropertyAdvertisedName) : nullptr;
  const std::string* text = value ? value->asString() : nullptr;
  return text ? std::optional<std::string>(*text) : std::nullopt;
}

// Absent values read as 0. For _VKDevicePropertyLastRSSIUpdate that is the reference date itself,
// which addSignalStrengthRefresh then takes as long out of date.
double doubleProperty(const VKDevice* device, const char* key) {
  const Value* value = device ? device->valueForProperty(key) : nullptr;
  return value ? value->asDouble().value_or(0) : 0;
}

// Name, Bluetooth identifier and pairing ID: what every Bluetooth source writes.
VKDevicePropertyDiffs identityDiffs(const std::optional<std::string>& name, const UUID& bluetoothID,
                                    const UUID& pairingID) {
  VKDevicePropertyDiffs diffs;
  // A missing name adds no entry at all, rather than a removal, so a source that doesn't know the
  // name leaves the stored one alone.
  if (name) diffs.insert_or_assign(VKDevicePropertyAdvertisedName, VKDevicePropertyDiffType::set(Value(*name)));
  diffs.insert_or_assign(_VKDevicePropertyBluetoothIdentifier, VKDevicePropertyDiffType::set(Value(bluetoothID)));
  diffs.insert_or_assign(VKDevicePropertyPairingID, VKDevicePropertyDiffType::set(Value(pairingID)));
  return diffs;
}

// Adds the reading when the stored one is stale (or from the future) and differs by more
// than the threshold.
void addSignalStrengthRefresh(VKDevicePropertyDiffs& diffs, const VKDevice* device, int64_t reading,
                              const std::string& name, const UUID& pairingID) {
  const double now = platform::Date::now().timeIntervalSinceReferenceDate();
  const double stored = doubleProperty(device, _VKDevicePropertyRSSI);
  const double updated = doubleProperty(device, _VKDevicePropertyLastRSSIUpdate);
  const double r = static_cast<double>(reading);
  // A timestamp ahead of now can come from a clock that was later set back. Without the second
  // test such a reading would count as fresh until the clock caught up with it.
  const bool stale = updated < now - VKPairingDaemon::kRSSIRefreshSeconds || updated > now;
  const double threshold = static_cast<double>(VKPairingDaemon::kRSSIChangeThreshold);
  // Both comparisons are strict, so a reading exactly the threshold away has not moved. With a
  // threshold of 10, say, and -60 stored, -70 is ignored and -71 is written. This matches the <=
  // in isRepeatDiscovery.
  const bool moved = stored < r - threshold || stored > r + threshold;
  if (!stale || !moved) return;
  vk_daemon_log()->logDefault("Updating or creating device %@ %{public}@", name, pairingID.string());
  // Reading and time are written as a pair. A reading that has not moved leaves the old time in
  // place, so the record stays stale and the next reading that does move is taken at once.
  diffs.insert_or_assign(_VKDevicePropertyRSSI, VKDevicePropertyDiffType::set(Value(reading)));
  diffs.insert_or_assign(_VKDevicePropertyLastRSSIUpdate, VKDevicePropertyDiffType::set(Value(now)));
}

// A rediscovery whose reading stayed within the threshold of the stored one.
bool isRepeatDiscovery(const VKDevice* device, const std::string& name, int64_t reading,
                       const std::set<std::string>& dedupe) {
  // A name enters the dedupe set after a discovery under it has been written, so the first
  // sighting is not a repeat even when the stored record already holds a close reading.
  if (!device || !dedupe.count(name)) return false;
  const Value* stored = device->valueForProperty(_VKDevicePropertyRSSI);
  // A record without a numeric reading is not a repeat. Falling back to 0, as doubleProperty does,
  // would compare the new reading with one that was never taken.
  if (!stored || !stored->asDouble()) return false;
  return std::fabs(*stored->asDouble() - static_cast<double>(reading)) <=
         static_cast<double>(VKPairingDaemon::kRSSIChangeThreshold);
}

}  // namespace

// ---------------------------------------------------------------------------------------
// Records from each source

void VKPairingDaemon::createDeviceFromPairingRequest_withBlock(const std::string& advertisedName,
                                                               std::function<void(const UUID&)> block) {
  vk_daemon_log()->logDefault("createDeviceFromPairingRequest: advertisedName=%{public}@", advertisedName);
  std::weak_ptr<VKPairingDaemon> weak = self();
  // The record is written when the metadata wait calls back, not before. Its success flag is
  // ignored: the fields below are taken if they are there, and the record is made without them
  // otherwise. If the daemon object is gone by then, block is not called.
  qlnWaitForWatchPairingExtendedMetadataForAdvertisedName_completion(
      advertisedName, [weak, advertisedName, block](bool, const Value& metadata) {
        auto self = weak.lock();
        if (!self) return;
        std::optional<Value> productType;
        std::optional<Value> chipID;
        if (const Value* type = metadata.get("productType"); type && type->asString()) productType = *type;
        // The chip ID is rebuilt from its integer form, so what is broadcast and stored is an
        // int64 value whatever numeric form the metadata used.
        if (const Value* chip = metadata.get("chipID"); chip && chip->asInt64()) chipID = Value(*chip->asInt64());
        // Sent without a chip ID too: the receiver then gets a default-constructed Value.
        self->broadcastActiveDeviceChipID_from(chipID.value_or(Value()), "received from extended pairing metadata");
        // Both are read before the write is queued and carried into it by value, since the write
        // block must not go back to the daemon's own state.
        const uint32_t status = self->statusCode();
        const uint16_t compatibility = self->compatibilityState();
        self->grabRegistryWithWriteBlockAsync([=](const Collection& collection, const Store&) {
          // A paired active device keeps its record: the new pairing gets its own.
          const auto activeID = collection->activeDeviceID();
          const auto active = activeID ? collection->objectForKeyedSubscript(*activeID) : nullptr;
          // An unpaired active record is taken over. With active device A unpaired, the request
          // goes into A; with A paired, or with no active device, it gets a fresh random ID.
          const UUID pairingID = active && !active->isPaired() ? *activeID : UUID::random();
          VKDevicePropertyDiffs request;
          request.insert_or_assign(VKDevicePropertyAdvertisedName, VKDevicePropertyDiffType::set(Value(advertisedName)));
          // Missing metadata removes the property instead of skipping it. The record may be one
          // taken over from an earlier attempt, and its old product type or chip ID would
          // otherwise stay on as if it belonged to this watch.
          request.insert_or_assign(VKDevicePropertyProductType, productType
                                                                    ? VKDevicePropertyDiffType::set(*productType)
                                                                    : VKDevicePropertyDiffType::remove());
          request.insert_or_assign(VKDevicePropertyChipID,
                                   chipID ? VKDevicePropertyDiffType::set(*chipID) : VKDevicePropertyDiffType::remove());
          request.insert_or_assign(VKDevicePropertyPairingID, VKDevicePropertyDiffType::set(Value(pairingID)));
          // The result is keyed by pairing ID and can hold entries for other records as well.
          // Those are applied as they come; the entry for pairingID is replaced below.
          auto diffs = diffsForSetIsActive(*collection, true, pairingID, status, compatibility, platform::Date::now());
          // Replacing the entry outright would lose the activation properties, so they are copied
          // out first and the request's properties laid over them. Where both set the same key,
          // the request wins.
          VKDevicePropertyDiffs merged;
          if (auto it = diffs.find(pairingID); it != diffs.end() && it->second.diff())
            merged = it->second.diff()->diffProperties();
          for (auto& [key, change] : request) merged.insert_or_assign(key, change);
          diffs.insert_or_assign(pairingID, VKDeviceDiffType::update(std::move(merged)));
          collection->applyDiff(VKDeviceCollectionDiff(std::move(diffs)));
          // Queued after applyDiff, so the record has been given its properties by the time the
          // caller learns the ID.
          if (block) onDaemonQueue([block, pairingID] { block(pairingID); });
          return std::nullopt;
        });
      });
}

void VKPairingDaemon::createDeviceFromBluetoothPairRequestWithBluetoothPeer_withBlock(const PeerRef& peer,
                                                                                    PairingIDBlock block) {
  auto state = _activeMachine ? _activeMachine->state() : nullptr;
  // A request is taken while the state machine is pairing or in its bluetoothAdvertising state.
  // Without an active machine it is refused.
  const bool accepting =
      state && (state->isPairing() || state->currentStateName() == std::optional<std::string>("bluetoothAdvertising"));
  std::optional<UUID> pairingID;
  if (peer) {
    const UUID bluetoothID = peer->identifier();
    // A peer already tied to a record keeps that record, so a repeated request from it does not
    // make a second one.
    if (auto it = _bluetoothIDToPairingID.find(bluetoothID); it != _bluetoothIDToPairingID.end()) {
      pairingID = it->second;
    } else if (_mirrorOfActiveDeviceID) {
      // The active record is used as long as no Bluetooth identifier is stored on it. One that has
      // an identifier already belongs to some other peer, as this peer was not found in the map,
      // so this peer gets a new record. With no active device the ID stays empty and the request
      // is refused.
      pairingID = bluetoothIdentifierOf(_mirrorOfActiveDevice.get()) ? UUID::random() : *_mirrorOfActiveDeviceID;
    }
  }
  // A null peer leaves pairingID empty, and accepting implies a non-null state, so past this point
  // both pointers can be dereferenced. Refusal is also reported through the daemon queue, never
  // from inside this call.
  if (!pairingID || !accepting) {
    if (block) onDaemonQueue([block] { block(std::nullopt); });
    return;
  }
  const UUID bluetoothID = peer->identifier();
  const UUID id = *pairingID;
  auto diffs = identityDiffs(state->advertisedName(), bluetoothID, id);
  std::weak_ptr<VKPairingDaemon> weak = self();
  grabRegistryWithWriteBlockAsync([=](const Collection& collection, const Store&) {
    collection->applyDiff(VKDeviceCollectionDiff({{id, VKDeviceDiffType::update(diffs, VKChangeTypeSet)}}));
    // The maps are filled before block runs, so the caller can look up the peer under the ID it is
    // given. If the daemon object has gone, block still gets its answer.
    onDaemonQueue([weak, bluetoothID, id, peer, block] {
      if (auto self = weak.lock()) {
        self->_bluetoothIDToPairingID.insert_or_assign(bluetoothID, id);
        self->_pairingIDToBluetoothPeer.insert_or_assign(id, peer);
      }
      if (block) block(id);
    });
    return std::nullopt;
  });
}

// The lower bound for discovery readings, from the first source that has one: the preference, then
// _rssiValue, then the built-in default. A preference of -70 therefore beats an _rssiValue of -60.
int64_t VKPairingDaemon::minimumRSSI() const {
  auto prefs = VKPreferences::initWithDomain(kMinimumRSSIPreferencesDomain);
  if (auto value = prefs->objectForKeyedSubscript(kMinimumRSSIKey); value && value->asInt64()) return *value->asInt64();
  // Only a negative value counts as set; 0 falls through to the default.
  if (_rssiValue < 0) return _rssiValue;
  return kDefaultMinimumRSSI;
}

void VKPairingDaemon::createDeviceFromBluetoothDiscoveryWithAdvertisementData_withBluetoothPeer_withRSSI_withBlock(
    const Value::Dictionary& advertisementData, const PeerRef& peer, const Value& rssi, PairingIDBlock block) {
  std::string name;
  if (auto it = advertisementData.find(Value(platform::bluetooth::AdvertisementKey::kLocalName));
      it != advertisementData.end() && it->second.asString()) {
    name = *it->second.asString();
  }
  // A reading that is not an integer becomes 0 and then goes through the same range test as a real
  // one.
  const int64_t reading = rssi.asInt64().value_or(0);
  // The floor itself is excluded: with a minimum of -60, a reading of -60 is dropped and -59 goes
  // on. Adverts dropped here return without calling block, whereas those dismissed inside the
  // write below answer std::nullopt.
  if (!peer || reading > kNoRSSIReadingAbove || reading <= minimumRSSI() || name.empty()) return;

  const UUID bluetoothID = peer->identifier();
  const auto lookingFor = _bluetoothIsScanningToMatchThisDeviceID;
  // A snapshot taken at the time of the call. Two quick adverts with one new name may both find
  // the name absent here, but the second still updates the record the first one made, because the
  // search by name runs inside the write.
  const auto dedupe = _bluetoothDiscoveryEventDedupe;
  std::weak_ptr<VKPairingDaemon> weak = self();
  // The choice and the write are one registry write, so no other write comes between.
  grabRegistryWithWriteBlockAsync([=](const Collection& collection, const Store&) {
    std::optional<UUID> pairingID;
    std::shared_ptr<const VKDevice> device;
    // While scanning for one particular device, that record alone can match, and no new record is
    // made for other names. If the record has gone, its name is empty and the advert is ignored as
    // a mismatch.
    if (lookingFor) {
      device = collection->objectForKeyedSubscript(*lookingFor);
      const auto recordName = advertisedNameOf(device.get());
      if (recordName == std::optional<std::string>(name)) {
        // A repeat leaves pairingID empty, which ends below in a std::nullopt answer and no write.
        if (!isRepeatDiscovery(device.get(), name, reading, dedupe)) pairingID = lookingFor;
      } else {
        vk_daemon_log()->logDefault(
            "advertised name %@ from Bluetooth doesn't match device we're looking for %{public}@ (ignoring)", name,
            recordName.value_or("(null)"));
      }
    } else {
      std::optional<UUID> foundID;
      for (const auto& id : collection->pairingIDs()) {
        auto candidate = collection->objectForKeyedSubscript(id);
        // Paired records are passed over even when the name fits, so a new watch that shares its
        // name with a paired one gets a record of its own. The first unpaired match wins.
        if (candidate && !candidate->isPaired() && advertisedNameOf(candidate.get()) == std::optional<std::string>(name)) {
          device = candidate;
          foundID = id;
          break;
        }
      }
      // The test is on foundID, not pairingID, to keep two cases apart: no record yet, which needs
      // a new ID, and a record found but only repeated, which needs no write.
      if (!foundID) {
        pairingID = UUID::random();
      } else if (!isRepeatDiscovery(device.get(), name, reading, dedupe)) {
        pairingID = foundID;
      }
    }
    if (!pairingID) {
      if (block) onDaemonQueue([block] { block(std::nullopt); });
      return std::nullopt;
    }
    const UUID id = *pairingID;
    auto diffs = identityDiffs(name, bluetoothID, id);
    // For a new record device is null, so the stored reading and its time both count as 0. With a
    // threshold of 10, a first reading of -55 passes the test, since 0 is above -55 + 10, and is
    // written.
    addSignalStrengthRefresh(diffs, device.get(), reading, name, id);
    collection->applyDiff(VKDeviceCollectionDiff({{id, VKDeviceDiffType::update(std::move(diffs), VKChangeTypeSet)}}));
    onDaemonQueue([weak, name, bluetoothID, id, peer, block] {
      if (auto self = weak.lock()) {
        // The name is added once its write has been made, so an advert that was ignored does not
        // cause a later one to be dropped as a repeat.
        self->_bluetoothDiscoveryEventDedupe.insert(name);
        self->_bluetoothIDToPairingID.insert_or_assign(bluetoothID, id);
        self->_pairingIDToBluetoothPeer.insert_or_assign(id, peer);
      }
      if (block) block(id);
    });
    return std::nullopt;
  });
}

void VKPairingDaemon::updateVKMutableDeviceFromEPDevice_withVKUUID_withBlock(const std::shared_ptr<EPDevice>& device,
                                                                             const std::optional<UUID>& pairingID,
                                                                             Completion block) {
  if (!device) {
    vk_daemon_log()->logError("updateVKMutableDeviceFromEPDevice: no device for %{public}@", idText(pairingID));
    if (block) onDaemonQueue(block);
    return;
  }
  // Without a pairing ID the device gets a new record under a random one. The ID is not passed to
  // block, which takes no arguments.
  const UUID id = pairingID.value_or(UUID::random());
  std::optional<std::string> name = device->name();
  if (!name && _activeMachine) name = _activeMachine->state()->advertisedName();
  // Everything needed from the device is read out here, so the write block does not hold or touch
  // the EPDevice.
  const UUID bluetoothID = device->uuid();
  const auto address = device->btAddress();
  const auto peer = device->peer();
  // Entered ahead of the write, so a Bluetooth request that arrives while the write is still
  // queued already resolves to this ID. The completion enters it again in case it was changed in
  // between.
  _bluetoothIDToPairingID.insert_or_assign(bluetoothID, id);
  std::weak_ptr<VKPairingDaemon> weak = self();
  grabRegistryWithWriteBlockAsync([=](const Collection& collection, const Store&) {
    auto diffs = identityDiffs(name, bluetoothID, id);
    // kEPDeviceRSSI is a fixed value and not a measurement. It goes through the same rule as a
    // real reading, so a recent stored reading is kept. The empty name matters to the log line
    // alone.
    addSignalStrengthRefresh(diffs, collection->objectForKeyedSubscript(id).get(), kEPDeviceRSSI,
                             name.value_or(""), id);
    if (address)
      diffs.insert_or_assign(VKDevicePropertyBluetoothMACAddress, VKDevicePropertyDiffType::set(Value(*address)));
    collection->applyDiff(VKDeviceCollectionDiff({{id, VKDeviceDiffType::update(std::move(diffs), VKChangeTypeSet)}}));
    onDaemonQueue([weak, bluetoothID, id, peer, block] {
      if (auto self = weak.lock()) {
        self->_bluetoothIDToPairingID.insert_or_assign(bluetoothID, id);
        // Without a peer the previous entry for this ID stays, instead of being overwritten with
        // null.
        if (peer) self->_pairingIDToBluetoothPeer.insert_or_assign(id, peer);
      }
      if (block) block();
    });
    return std::nullopt;
  });
}

// ---------------------------------------------------------------------------------------
// Pairing progress

namespace {

// Sets flags on an existing record; a record that is gone is not made again by a flag.
VKRegistryServer::WriteBlock flagWrite(const UUID& pairingID, VKDevicePropertyDiffs diffs, std::function<void()> done) {
  return [pairingID, diffs, done](const VKRegistryServer::Collection& collection, const VKRegistryServer::Store&) {
    if (collection->objectForKeyedSubscript(pairingID))
      collection->applyDiff(VKDeviceCollectionDiff({{pairingID, VKDeviceDiffType::update(diffs)}}));
    // Runs whether or not the record existed, so a caller waiting on it is not left hanging, but
    // it cannot tell from this that the flag was set.
    if (done) onDaemonQueue(done);
    return std::optional<VKDeviceCollectionDiff>();
  };
}

// The change type is left to the caller: notifyPairingBeginning passes VKChangeTypeUpdate, and
// sendQLNBTPairRequestMessage passes VKChangeTypeSet.
VKDevicePropertyDiffs bluetoothPaired(bool paired, VKChangeType type) {
  return {{_VKDevicePropertyPairingStatusBluetoothPaired, VKDevicePropertyDiffType::set(Value(paired), type)}};
}

}  // namespace

void VKPairingDaemon::notifyPairingBeginning_withBlock(const UUID& pairingID, Completion block) {
  vk_daemon_log()->logDefault("notifyPairingBeginning: deviceID=%{public}@", pairingID.string());
  grabRegistryWithWriteBlockAsync(flagWrite(pairingID, bluetoothPaired(true, VKChangeTypeUpdate), std::move(block)));
}

// What happens here is a registry write that sets the Bluetooth-paired flag to false; completion
// follows on the daemon queue, even when there is no such record.
void VKPairingDaemon::sendQLNBTPairRequestMessage_withCompletion(const UUID& pairingID, Completion completion) {
  vk_daemon_log()->logDefault("sendQLNBTPairRequestMessage: pairingID=%{public}@", pairingID.string());
  grabRegistryWithWriteBlockAsync(flagWrite(pairingID, bluetoothPaired(false, VKChangeTypeSet), std::move(completion)));
}

void VKPairingDaemon::sendRemoteUnpairingDidBeginNotificationWithBlock(Completion block) {
  grabRegistryWithWriteBlockAsync([block](const Collection& collection, const Store&) {
    // Posted whether or not a device is active; the flag below is what needs one.
    platform::notify::post(VKPairedDeviceRegistryRemoteUnpairingBeginningKestroNotification);
    if (auto active = collection->activeDeviceID()) {
      collection->applyDiff(VKDeviceCollectionDiff(
          {{*active, VKDeviceDiffType::update({{_VKDevicePropertyRemoteUnpairingStarted,
                                                VKDevicePropertyDiffType::set(Value(true), VKChangeTypeSet)}})}}));
    }
    if (block) onDaemonQueue(block);
    return std::nullopt;
  });
}

void VKPairingDaemon::activateDevice_withCompletion(const UUID& pairingID, Completion completion) {
  const uint32_t status = statusCode();
  const uint16_t compatibility = compatibilityState();
  std::weak_ptr<VKPairingDaemon> weak = self();
  grabRegistryWithWriteBlockAsync([=](const Collection& collection, const Store&) {
    auto diffs = diffsForSetIsActive(*collection, true, pairingID, status, compatibility, platform::Date::now());
    // An empty result means there is nothing to change. The clean-up below still runs, and
    // completion with it.
    if (!diffs.empty()) collection->applyDiff(VKDeviceCollectionDiff(std::move(diffs)));
    // The clean-up reads the active machine, which lives on the daemon queue.
    onDaemonQueue([weak, completion] {
      // The clean-up takes over the completion. Once the daemon object is gone it is called
      // directly, so the caller hears back either way.
      if (auto self = weak.lock()) {
        self->cleanUpDevices_withCompletion(false, completion);
      } else if (completion) {
        completion();
      }
    });
    return std::nullopt;
  });
}

// ---------------------------------------------------------------------------------------
// Local pairing store

std::string VKPairingDaemon::getLocalPairingStorePairingID(const UUID& pairingID) {
  return VKLocalPairingStore::pathForPairingID(pairingID);
}

// Creates the directory and returns its path. Failure is logged here and comes back as
// std::nullopt, so callers need no logging of their own.
std::optional<std::string> VKPairingDaemon::makeLocalPairingStorePairingID(const UUID& pairingID) {
  platform::ErrorRef error;
  auto path = VKLocalPairingStore::make(pairingID, &error);
  if (!path) {
    vk_daemon_log()->logError("Failed to create directory %@ error %@", getLocalPairingStorePairingID(pairingID),
                              vk_safeDescription(error));
  }
  return path;
}

void VKPairingDaemon::createLocalPairingStore_withBlock(const UUID& pairingID, std::function<void(bool)> block) {
  createLocalPairingStore_andNotifyPairingBeginning_withBlock(pairingID, false, std::move(block));
}

void VKPairingDaemon::createLocalPairingStore_andNotifyPairingBeginning_withBlock(const UUID& pairingID, bool notify,
                                                                                  std::function<void(bool)> block) {
  vk_daemon_log()->logDefault("deviceID=%{public}@ notify=%d", pairingID.string(), notify ? 1 : 0);
  grabRegistryWithWriteBlockAsync([pairingID, notify, block](const Collection& collection, const Store&) {
    std::optional<std::string> path;
    // The record is checked before the directory is made: a pairing ID without a record gets no
    // directory, and the path write cannot bring a removed record back.
    if (collection->objectForKeyedSubscript(pairingID)) path = makeLocalPairingStorePairingID(pairingID);
    if (path) {
      VKDevicePropertyDiffs diffs{
          {VKDevicePropertyLocalPairingDataStorePath, VKDevicePropertyDiffType::set(Value(*path), VKChangeTypeSet)}};
      // The flag goes into the same diff as the path, so both changes reach the record in one
      // step.
      if (notify) diffs.insert_or_assign(_VKDevicePropertyPairingStatusBluetoothPaired,
                                         VKDevicePropertyDiffType::set(Value(true), VKChangeTypeSet));
      collection->applyDiff(VKDeviceCollectionDiff({{pairingID, VKDeviceDiffType::update(std::move(diffs))}}));
    }
    // false covers both a missing record and a directory that could not be made; the log tells
    // them apart, as only the second leaves an error there.
    if (block) onDaemonQueue([block, made = path.has_value()] { block(made); });
    return std::nullopt;
  });
}

// ---------------------------------------------------------------------------------------
// Lookups

void VKPairingDaemon::getAdvertisedNameFromDeviceID_withCompletion(
    const UUID& pairingID, std::function<void(const std::optional<std::string>&)> completion) {
  grabRegistryWithReadBlockAsync([pairingID, completion](const Collection& collection, const Store&) {
    const auto name = advertisedNameOf(collection->objectForKeyedSubscript(pairingID).get());
    vk_daemon_log()->logDefault("advertisedName=%@", name.value_or("(null)"));
    // Called directly from the read block, not handed to the daemon queue as in
    // getPairedPairingIDForBluetoothID, so a completion that touches daemon state has to hop there
    // itself.
    if (completion) completion(name);
  });
}

std::optional<UUID> VKPairingDaemon::_bluetoothIDFromPairingID(const UUID& pairingID) {
  return bluetoothIdentifierOf(collection()->objectForKeyedSubscript(pairingID).get());
}

// Starts from the device the state machine is working on, which need not be the collection's
// active device that _bluetoothIDOfActiveDevice looks up.
std::optional<UUID> VKPairingDaemon::_bluetoothIDOfActiveStateMachineDevice() {
  const auto deviceID = _activeMachine ? _activeMachine->state()->deviceID() : std::nullopt;
  return deviceID ? _bluetoothIDFromPairingID(*deviceID) : std::nullopt;
}

std::optional<UUID> VKPairingDaemon::_bluetoothIDOfActiveDevice() {
  return bluetoothIdentifierOf(collection()->activeDevice().get());
}

// An empty pairing ID forgets the mapping. The peer stored under the pairing ID in
// _pairingIDToBluetoothPeer is not touched.
void VKPairingDaemon::setPairingID_forBluetoothID(const std::optional<UUID>& pairingID, const UUID& bluetoothID) {
  if (pairingID) {
    _bluetoothIDToPairingID.insert_or_assign(bluetoothID, *pairingID);
  } else {
    _bluetoothIDToPairingID.erase(bluetoothID);
  }
}

void VKPairingDaemon::getPairedPairingIDForBluetoothID_completion(
    const UUID& bluetoothID, std::function<void(const std::optional<UUID>&)> completion) {
  grabRegistryWithReadBlockAsync([bluetoothID, completion](const Collection& collection, const Store&) {
    std::optional<UUID> found;
    for (const auto& id : collection->pairingIDs()) {
      // A record without a Bluetooth identifier yields an empty optional, which does not equal a
      // UUID, so it cannot match. The first match in the order of pairingIDs is returned.
      if (bluetoothIdentifierOf(collection->objectForKeyedSubscript(id).get()) == bluetoothID) {
        found = id;
        break;
      }
    }
    if (completion) onDaemonQueue([completion, found] { completion(found); });
  });
}

void VKPairingDaemon::unpairVKDeviceWithDeviceID(const UUID& pairingID) {
  vk_daemon_log()->logDefault("unpairVKDeviceWithDeviceID: unpairing duplicate device %@", pairingID.string());
  std::weak_ptr<VKPairingDaemon> weak = self();
  grabRegistryWithReadBlockAsync([weak, pairingID](const Collection& collection, const Store&) {
    const bool exists = collection->objectForKeyedSubscript(pairingID) != nullptr;
    // The existence check needs the registry and the unpairing belongs on the daemon queue, so the
    // answer is carried across as a plain bool.
    onDaemonQueue([weak, pairingID, exists] {
      auto self = weak.lock();
      if (!self) return;
      if (exists) {
        self->unpairDeviceIDs_because_later_withCompletion({pairingID}, 5, true, nullptr);
      } else {
        vk_daemon_log()->logError("unpairVKDeviceWithDeviceID: could not find duplicate device %@", pairingID.string());
      }
    });
  });
}
