// The daemon's registry bookkeeping, its mirror of the registry, the connect controls of
// the messaging endpoints, the launch checks, and the unpair trigger file.

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <set>

#include "daemon/core/VKLocalPairingStore.h"
#include "daemon/core/VKPairingCompatibilityVersionInfo.h"
#include "daemon/core/VKPairingDaemon.h"
#include "daemon/core/VKPairingDaemonSupport.h"
#include "daemon/foundation/VKOSTransaction.h"
#include "daemon/foundation/VKPreferences.h"
#include "daemon/foundation/VKQueue.h"
#include "daemon/foundation/VKRootCommander.h"
#include "daemon/foundation/VKSimpleReferenceCounter.h"
#include "daemon/messaging/VKConnectivityPublisher.h"
#include "daemon/statemachine/VKRecoveryStepObliterate.h"
#include "daemon/messaging/VKRemoteObjectClassA.h"
#include "daemon/messaging/VKRemoteObjectClassC.h"
#include "daemon/messaging/VKRemoteObjectClassD.h"
#include "daemon/messaging/VKRemoteObjectCloud.h"
#include "framework/veskregistry/VKDataFilePaths.h"
#include "framework/veskregistry/VKDevicePropertyKeys.h"
#include "framework/veskregistry/VKLogging.h"
#include "framework/veskregistry/VKRegistryFunctions.h"
#include "platform/files/files.h"
#include "platform/mxr/mxr.h"

namespace {

using namespace vk_daemon_support;

std::optional<platform::Date> dateProperty(const VKDevice& device, const char* key) {
  const platform::Value* value = device.valueForProperty(key);
  return value ? value->asDate() : std::nullopt;
}

std::optional<std::string> stringProperty(const VKDevice& device, const char* key) {
  const platform::Value* value = device.valueForProperty(key);
  if (!value) return std::nullopt;
  if (auto text = value->asString()) return *text;
  return std::nullopt;
}

}  // namespace

// ---------------------------------------------------------------------------------------
// Marking paired and active

void VKPairingDaemon::setIsPaired_withPairingID_withCompletion(bool paired,
                                                               const std::optional<platform::UUID>& pairingID,
                                                               Completion completion) {
  vk_daemon_log()->logDefault("paired=%@ deviceID=%{public}@", yesNo(paired), idText(pairingID));
  if (paired && _mirrorOfActiveDeviceID == pairingID && _pairingClients) _pairingClients->removeAllObjects();
  createUnpairTriggerFile(true);

  struct Noted {
    uint32_t switchIndex = 0;
    uint32_t deviceCount = 0;
    bool changed = false;
  };
  auto noted = std::make_shared<Noted>();
  const auto diffs = VKMutableDevice::diffsToPair_withDate(paired, platform::Date::now());
  grabHistoryWithWriteBlock([pairingID, paired, diffs, noted](const History& history, const Store&) {
    const auto& collection = history->deviceCollection();
    if (!pairingID) return std::nullopt;
    if (auto device = collection->objectForKeyedSubscript(*pairingID)) {
      noted->switchIndex = history->switchIndex();
      noted->deviceCount = static_cast<uint32_t>(collection->count());
      if (device->isPaired() != paired) {
        history->applyDiff(VKDeviceCollectionDiff({{*pairingID, VKDeviceDiffType::update(diffs)}}));
        noted->changed = true;
      }
    }
    return std::nullopt;
  });

  std::weak_ptr<VKPairingDaemon> weak = self();
  cleanUpDevices_withCompletion(true, [weak, paired, pairingID, noted, completion] {
    auto self = weak.lock();
    if (!self) return;
    if (!paired || !noted->changed) {
      if (completion) completion();
      return;
    }
    const auto& machine = self->_activeMachine;
    if (machine && machine->state()->deviceID() == pairingID) {
      if (self->_activeRecoveryManager) self->_activeRecoveryManager->setDeviceID(pairingID);
      self->saveActiveSlotToPairedSlot();
    }

    // What the pairing report names of the paired device.
    std::string hardwareModel, serial, buildType;
    uint32_t enclosureMaterial = 0;
    self->grabRegistryWithReadBlock([&](const Collection& collection, const Store& store) {
      auto device = collection->objectForKeyedSubscript(*pairingID);
      if (!device) return;
      hardwareModel = stringProperty(*device, VKDevicePropertyHWModelString).value_or("");
      if (!_VKIsInternalInstall() || !device->boolValueForProperty(VKDevicePropertyIsInternalInstall)) return;
      if (const platform::Value* value = device->valueForProperty(VKDevicePropertySerialNumber)) {
        if (VKSecureDevicePropertyID::fromValue(*value)) {
          if (store) {
            if (auto resolved = store->resolve(*value)) {
              if (auto text = resolved->asString()) serial = *text;
            }
          }
        } else if (auto text = value->asString()) {
          serial = *text;
        }
      }
      buildType = stringProperty(*device, VKDevicePropertyBuildType).value_or("");
      if (const platform::Value* value = device->valueForProperty(VKDevicePropertyEnclosureMaterial)) {
        enclosureMaterial = static_cast<uint32_t>(value->asInt64().value_or(0));
      }
    });

    if (self->_activeRecoveryManager) {
      auto step = self->_activeRecoveryManager->objectForKeyedSubscript(VKRecoveryStepObliterate::kClassName);
      if (auto obliterate = std::dynamic_pointer_cast<VKRecoveryStepObliterate>(step)) {
        obliterate->obliterationMessageClear();
      }
    }
    if (machine) {
      auto& state = *machine->state();
      if (state.mxrDisconnectCounter != -1 && self->_connectivityPublisher) {
        state.mxrDisconnectCounter =
            static_cast<int64_t>(self->_connectivityPublisher->dropoutCounter()) - state.mxrDisconnectCounter;
      }
      if (state.pairingReport() && state.pairingReport()->shouldFilePairingReport()) {
        state.submitPairingReportWithPairingAttemptCounter_andSwitchCounter_andPairedDeviceCount_andWobbetHardware_andWobbetSerial_andBuildType_andEnclosureMaterial_shouldLogOnly(
            self->_pairingAttemptCounter, noted->switchIndex, noted->deviceCount, hardwareModel, serial, buildType,
            enclosureMaterial, false);
      }
    }
    self->_pairingAttemptCounter = 0;
    if (completion) completion();
  });
}

std::map<platform::UUID, VKDeviceDiffType> VKPairingDaemon::_diffsForSetIsActive_withPairingID(
    bool active, const std::optional<platform::UUID>& pairingID) {
  return diffsForSetIsActive(*collection(), active, pairingID, statusCode(), compatibilityState(),
                             platform::Date::now());
}

std::map<platform::UUID, VKDeviceDiffType> VKPairingDaemon::diffsForSetIsActive(
    const VKMutableDeviceCollection& collection, bool active, const std::optional<platform::UUID>& pairingID,
    uint32_t statusCode, uint16_t compatibilityState, const platform::Date& now) {
  const auto current = collection.activeDeviceID();
  auto deactivate = [&](VKDevicePropertyDiffs& diffs) {
    diffs = VKMutableDevice::diffsToActivate_withDate(false, now);
    for (auto& [key, change] : VKMutableDevice::diffsToClearStatusCodeAndCompatibilityState()) {
      diffs.insert_or_assign(key, change);
    }
  };
  std::map<platform::UUID, VKDeviceDiffType> result;
  if (active && pairingID) {
    VKDevicePropertyDiffs diffs;
    if (current != pairingID) diffs = VKMutableDevice::diffsToActivate_withDate(true, now);
    for (auto& [key, change] :
         VKMutableDevice::diffsToSetStatusCode_andCompatibilityState(statusCode, compatibilityState)) {
      diffs.insert_or_assign(key, change);
    }
    result.emplace(*pairingID, VKDeviceDiffType::update(std::move(diffs)));
    if (current && current != pairingID) {
      VKDevicePropertyDiffs off;
      deactivate(off);
      result.emplace(*current, VKDeviceDiffType::update(std::move(off)));
    }
  } else if (pairingID) {
    VKDevicePropertyDiffs off;
    deactivate(off);
    result.emplace(*pairingID, VKDeviceDiffType::update(std::move(off)));
  } else if (current) {
    VKDevicePropertyDiffs off;
    deactivate(off);
    result.emplace(*current, VKDeviceDiffType::update(std::move(off)));
  }
  return result;
}

std::optional<VKDeviceCollectionDiff> VKPairingDaemon::_getSetIsActiveDiffWithIsActive_withPairingID(
    bool active, const std::optional<platform::UUID>& pairingID) {
  auto diffs = _diffsForSetIsActive_withPairingID(active, pairingID);
  if (diffs.empty()) return std::nullopt;
  return VKDeviceCollectionDiff(std::move(diffs));
}

// ---------------------------------------------------------------------------------------
// Clean-up of records and of the messaging service's paired devices

void VKPairingDaemon::cleanUpDevices_withCompletion(bool alsoActive, Completion completion) {
  cleanUpDevices_withDeviceToDelete_withCompletion(alsoActive, std::nullopt, std::move(completion));
}

void VKPairingDaemon::cleanUpDevices_withDeviceToDelete_withCompletion(
    bool alsoActive, const std::optional<platform::UUID>& deviceToDelete, Completion completion) {
  vk_daemon_log()->logDefault("Cleaning up extra devices- state machine %@", _activeMachine);
  const bool liveMachine = _activeMachine && !_activeMachine->invalidated();
  const auto machineDevice = _activeMachine ? _activeMachine->state()->deviceID() : std::nullopt;
  std::weak_ptr<VKPairingDaemon> weak = self();
  grabRegistryWithWriteBlockAsync([=](const Collection& collection, const Store&) {
    std::map<platform::UUID, VKDeviceDiffType> removals;
    std::vector<platform::UUID> keep;
    for (const auto& [pairingID, device] : collection->devices()) {
      if (deviceToDelete == pairingID) {
        removals.emplace(pairingID, VKDeviceDiffType::remove());
        continue;
      }
      if (liveMachine && machineDevice == pairingID) {
        vk_daemon_log()->logDefault("Not deleting %{public}@ because it is the active state machine device",
                                    pairingID.string());
      } else if (!device->isPaired() && !device->isArchived() && (!device->isActive() || alsoActive)) {
        vk_daemon_log()->logDefault("Deleting %{public}@ because it is neither paired nor active nor archived",
                                    pairingID.string());
        removals.emplace(pairingID, VKDeviceDiffType::remove());
        continue;
      } else {
        vk_daemon_log()->logDefault("Not deleting %{public}@ because it is paired or active or archived",
                                    pairingID.string());
      }
      if (const auto& bluetoothID = device->bluetoothIdentifier()) keep.push_back(*bluetoothID);
    }
    collection->applyDiff(VKDeviceCollectionDiff(std::move(removals)));
    onDaemonQueue([weak, keep, completion] {
      auto self = weak.lock();
      if (!self) return;
      self->purgeMXRPairedDevicesExceptFor_withQueue_andCompletion(keep, VKQueue::registryDaemonQueue()->queue(),
                                                                   [completion](bool) {
                                                                     if (completion) completion();
                                                                   });
    });
    return std::nullopt;
  });
}

void VKPairingDaemon::purgeMXRPairedDevicesExceptFor_withQueue_andCompletion(const std::vector<platform::UUID>& keep,
                                                                             platform::DispatchQueueRef queue,
                                                                             BoolCompletion completion) {
  // The platform's local pairing answers one list that holds the devices being paired
  // as well as the paired ones, so there is one query to wait for.
  const std::set<platform::UUID> keepSet(keep.begin(), keep.end());
  auto global = platform::DispatchQueue::global(0x19);
  auto finish = [queue, completion] {
    if (completion && queue) queue->async([completion] { completion(true); });
  };
  platform::mxr::LocalPairing::pairedDevices(
      global, [keepSet, global, finish](const std::vector<platform::UUID>& devices, const platform::ErrorRef& error) {
        if (error) {
          vk_daemon_log()->logError("Error %{public}@ calling MXRLocalPairingGetPairedDevices or GetPairingDevices",
                                    vk_safeDescription(error));
          finish();
          return;
        }
        std::vector<platform::UUID> unwanted;
        for (const auto& device : std::set<platform::UUID>(devices.begin(), devices.end())) {
          if (!keepSet.contains(device)) unwanted.push_back(device);
        }
        if (unwanted.empty()) {
          finish();
          return;
        }
        auto outstanding = std::make_shared<std::atomic<size_t>>(unwanted.size());
        for (const auto& device : unwanted) {
          vk_daemon_log()->logDefault("Deleting unwanted MXR device %{public}@", device.string());
          platform::mxr::LocalPairing::deletePairedDevice(
              device, global, [device, outstanding, finish](const platform::ErrorRef& error) {
                if (error) {
                  vk_daemon_log()->logError("Error %{public}@ deleting unwanted MXR device %{public}@",
                                            vk_safeDescription(error), device.string());
                }
                if (outstanding->fetch_sub(1) == 1) finish();
              });
        }
      });
}

void VKPairingDaemon::deleteUnexpectedMXRPairedDevices() {
  vk_daemon_log()->logDefault("%s: trace", "-[VKPairingDaemon deleteUnexpectedMXRPairedDevices]");
  std::vector<platform::UUID> keep;
  grabRegistryWithReadBlock([&keep](const Collection& collection, const Store&) {
    for (const auto& [pairingID, device] : collection->devices()) {
      if (!device->isPaired()) continue;
      const platform::Value* value = device->valueForProperty(_VKDevicePropertyBluetoothIdentifier);
      if (value && value->asUUID()) keep.push_back(*value->asUUID());
    }
  });
  // The purge answers on a global queue; the daemon's queue is not held while the
  // messaging service deletes.
  std::weak_ptr<VKPairingDaemon> weak = self();
  onDaemonQueue([weak, keep] {
    auto self = weak.lock();
    if (!self) return;
    vk_daemon_log()->logDefault("devicesToKeep=%{public}@", platform::Value(platform::Value::Array(keep.begin(), keep.end())));
    self->purgeMXRPairedDevicesExceptFor_withQueue_andCompletion(keep, VKQueue::registryDaemonQueue()->queue(), nullptr);
  });
}

void VKPairingDaemon::deleteLocalPairingStore_withCompletion(const std::optional<platform::UUID>& pairingID,
                                                             Completion completion) {
  vk_daemon_log()->logDefault("deviceID=%{public}@", idText(pairingID));
  if (pairingID && _rootCommander) {
    _rootCommander->deletePairedStoreWithUUID_withQueue_withCompletion(*pairingID,
                                                                      VKQueue::registryDaemonQueue()->queue(), nullptr);
  }
  // The store is ours, under the daemon user's library: its path comes from the pairing ID
  // alone, never from the record.
  if (platform::ErrorRef error; pairingID && !VKLocalPairingStore::remove(*pairingID, &error)) {
    vk_daemon_log()->logError("Failed to remove local pairing store %{public}@ error %@", pairingID->string(),
                              vk_safeDescription(error));
  }
  grabRegistryWithWriteBlockAsync([pairingID, completion](const Collection& collection, const Store&) {
    if (pairingID && collection->objectForKeyedSubscript(*pairingID)) {
      collection->applyDiff(VKDeviceCollectionDiff(
          {{*pairingID,
            VKDeviceDiffType::update({{VKDevicePropertyLocalPairingDataStorePath, VKDevicePropertyDiffType::remove()}})}}));
    }
    if (completion) onDaemonQueue(completion);
    return std::nullopt;
  });
}

// ---------------------------------------------------------------------------------------
// Publishing the status code and compatibility state

void VKPairingDaemon::notifyStateChangedWithCompletion(std::function<void()> completion) {
  _saveVKState();
  MXRSetTrafficMode();
  const auto diffs = VKMutableDevice::diffsToSetStatusCode_andCompatibilityState(statusCode(), compatibilityState());
  grabRegistryWithWriteBlockAsync([diffs, completion](const Collection& collection, const Store&) {
    if (auto active = collection->activeDeviceID()) {
      // Most state changes leave both values as they were: that is no change of the
      // registry, and would cost a journal record and its flush while telling no one anything.
      auto device = collection->objectForKeyedSubscript(*active);
      const bool unchanged = device && std::all_of(diffs.begin(), diffs.end(), [&](const auto& entry) {
                               const platform::Value* now = device->valueForProperty(entry.first);
                               const auto next = entry.second.newValue();
                               return now && next && *now == *next;
                             });
      if (!unchanged) collection->applyDiff(VKDeviceCollectionDiff({{*active, VKDeviceDiffType::update(diffs)}}));
    }
    if (completion) onDaemonQueue(completion);
    return std::nullopt;
  });
}

uint32_t VKPairingDaemon::statusCode() const { return _statusCodeElection->statusCode(); }

uint16_t VKPairingDaemon::compatibilityState() const {
  const uint32_t code = statusCode();
  if (code != VKPairedDeviceRegistryStatusCodeUnpairing && code != VKPairedDeviceRegistryStatusCodeSwitching &&
      _activeMachine && !_activeMachine->invalidated() && _activeMachine->state()->deviceID()) {
    const uint16_t state = _activeMachine->state()->compatibilityState();
    return state == kVKCompatibilityStateNone ? static_cast<uint16_t>(kVKCompatibilityStateCheck) : state;
  }
  vk_daemon_log()->logDefault(
      "compatibilityState: Returning VKCompatibilityStateInvalid statusCode=%@ _activeMachine=%p .invalidated=%@ "
      ".state.deviceID=%@",
      std::to_string(code), static_cast<const void*>(_activeMachine.get()),
      _activeMachine ? yesNo(_activeMachine->invalidated()) : "(null)",
      _activeMachine ? idText(_activeMachine->state()->deviceID()) : "(null)");
  return kVKCompatibilityStateNone;
}

void VKPairingDaemon::statusCodeManager_electionOutcomeChanged(const std::shared_ptr<EPVeskRegistryStatusCodeElection>&,
                                                               uint32_t statusCode) {
  notifyStateChangedWithCompletion(nullptr);
  if (statusCode == VKPairedDeviceRegistryStatusCodeReady) {
    std::weak_ptr<VKPairingDaemon> weak = self();
    onDaemonQueue([weak] {
      auto self = weak.lock();
      if (!self) return;
      self->repairTheSwitchOnLaunch([weak] {
        if (auto self = weak.lock()) self->onIdleSettleState();
      });
    });
    return;
  }
  if (!_notIdleTransaction) _notIdleTransaction = VKOSTransaction::transactionWithName("notIdle");
}

void VKPairingDaemon::recoveryManager_activeStateDidChange(VKRecoveryManager& manager, bool active) {
  if (!active) return;
  if (manager.deviceID() == _mirrorOfActiveDeviceID && _pairingClients) _pairingClients->removeAllObjects();
  if (!_recoveryStatusCodeVote) {
    _recoveryStatusCodeVote = _statusCodeElection->newStatusCodeVote(VKPairedDeviceRegistryStatusCodeUnpairing);
  }
  _pairingStatusCodeVote = nullptr;
  _pairingTransaction = nullptr;
  if (_pairingClients) _pairingClients->removeAllObjects();
}

// ---------------------------------------------------------------------------------------
// The unpair trigger file and emptying a slot

std::string VKPairingDaemon::unpairTriggerFileDirectory() {
  return platform::files::joinPath(VKDataFilePaths::pathToVeskRegistryStateDirectory(), "UnpairTrigger");
}

std::string VKPairingDaemon::unpairTriggerFilePath() {
  return platform::files::joinPath(unpairTriggerFileDirectory(), "unpairTrigger");
}

platform::Data VKPairingDaemon::unpairTriggerFileContents() {
  // No backup hash is kept on this side, so the legacy text is the whole file.
  const std::string text = kUnpairTriggerText;
  return platform::Data(text.begin(), text.end());
}

void VKPairingDaemon::createUnpairTriggerFile(bool create) {
  const std::string directory = unpairTriggerFileDirectory();
  if (create) {
    platform::files::createDirectories(directory);
    platform::ErrorRef error;
    if (!platform::files::writeFileAtomically(unpairTriggerFilePath(), unpairTriggerFileContents(), 0600, &error)) {
      vk_daemon_log()->logDefault("Can't write unpair trigger file because of %{public}@", vk_safeDescription(error));
    }
    return;
  }
  if (!platform::files::isDirectory(directory)) return;
  std::error_code error;
  std::filesystem::remove_all(directory, error);
  if (error) {
    vk_daemon_log()->logDefault("Deleting unpair trigger directory at %{public}@ error %{public}@", directory,
                                error.message());
  }
}

void VKPairingDaemon::nuke_completion(const std::optional<platform::UUID>& pairingID, Completion completion) {
  vk_daemon_log()->logDefault("Nuking device %@", idText(pairingID));
  std::weak_ptr<VKPairingDaemon> weak = self();
  auto finalPart = [weak, completion] {
    auto self = weak.lock();
    if (!self) return;
    self->clearActiveSlotWithCompletion([weak, completion](bool) {
      auto self = weak.lock();
      if (!self) return;
      if (auto assertion = self->_unpairAssertion) {
        VKQueue::mainQueue()->dispatchSync(
            [assertion] { VKActiveDeviceAssertionManager::sharedInstance()->releaseAssertionWithIdentifier(*assertion); });
      }
      self->_unpairAssertion = std::nullopt;
      self->_isStateMachineEnabled = false;
      if (self->_recoveryStatusCodeVote) self->_recoveryStatusCodeVote->invalidate();
      self->_recoveryStatusCodeVote = nullptr;
      if (completion) completion();
    });
  };
  if (storeMode()) {
    cleanUpDevices_withCompletion(false, finalPart);
    return;
  }
  cleanUpDevices_withDeviceToDelete_withCompletion(true, pairingID, [weak, pairingID, finalPart] {
    auto self = weak.lock();
    if (!self) return;
    if (pairingID) {
      self->deleteSlotWithPairingID_withCompletion(pairingID, finalPart);
    } else {
      finalPart();
    }
  });
}

// ---------------------------------------------------------------------------------------
// The registry mirror and versions

void VKPairingDaemon::updateMirrorWithCollection(const VKMutableDeviceCollection& collection) {
  auto activeDevice = collection.activeDevice();
  auto activeID = collection.activeDeviceID();
  const bool paired = collection.paired();
  std::map<platform::UUID, platform::UUID> map;
  for (const auto& [pairingID, device] : collection.devices()) {
    if (const auto& bluetoothID = device->bluetoothIdentifier()) map.insert_or_assign(*bluetoothID, pairingID);
  }
  std::weak_ptr<VKPairingDaemon> weak = self();
  onDaemonQueue([weak, activeDevice, activeID, paired, map = std::move(map)] {
    auto self = weak.lock();
    if (!self) return;
    self->_bluetoothIDToPairingID = map;
    self->_mirrorOfActiveDevice = activeDevice;
    self->_mirrorOfActiveDeviceID = activeID;
    self->_mirrorOfIsPaired = paired;
  });
}

bool VKPairingDaemon::pairingCompatibilityVersionInitWithCollection(const VKMutableDeviceCollection&) {
  logIfVersionsAreOverridden();
  return true;
}

void VKPairingDaemon::logIfVersionsAreOverridden() {
  const auto versions = VKPairingCompatibilityVersionInfo::systemVersions();
  if (versions->isOverrideActive()) {
    vk_daemon_log()->logError(
        "Local compatibility versions have been overridden via defaults at com.orvix.VeskRegistry. min: "
        "%lld->%lld  max: %lld->%lld",
        static_cast<long long>(VKPairingCompatibilityVersionInfo::kMinPairingCompatibilityVersion),
        static_cast<long long>(versions->minPairingCompatibilityVersionForChipID(std::nullopt)),
        static_cast<long long>(VKPairingCompatibilityVersionInfo::kMaxPairingCompatibilityVersion),
        static_cast<long long>(versions->maxPairingCompatibilityVersion()));
  }
  if (!_remoteVersionOverrides) {
    auto prefs = VKPreferences::initWithDomain(kMessagingPreferencesDomain);
    auto read = [&prefs](const char* key) -> std::optional<int64_t> {
      auto value = prefs->objectForKeyedSubscript(key);
      if (!value) return std::nullopt;
      return value->asInt64();
    };
    _remoteVersionOverrides.emplace(read("pairedMinCompatibilityVersion"), read("pairedMaxCompatibilityVersion"));
  }
  const auto& [remoteMin, remoteMax] = *_remoteVersionOverrides;
  if (remoteMin || remoteMax) {
    vk_daemon_log()->logError(
        "Remote compatibility versions have been overridden via defaults at com.orvix.mxr. min: %lld  max: %lld. "
        "Look in logs to find the real remote versions.",
        static_cast<long long>(remoteMin.value_or(0)), static_cast<long long>(remoteMax.value_or(0)));
  }
}

void VKPairingDaemon::broadcastActiveDeviceChipID_from(const platform::Value& chipID, const std::string& sender) {
  if (!chipID.isNumber() && !chipID.isInteger()) return;
  if (_chipIDOfActiveDevice && *_chipIDOfActiveDevice == chipID) return;
  vk_daemon_log()->logDefault("ChipID %@ broadcast from %@", chipID, sender);
}

// ---------------------------------------------------------------------------------------
// Connect controls of the messaging endpoints

void VKPairingDaemon::connectMXRIfNeeded() {
  bool disconnected = true;
  if (_activeMachine) {
    const auto& state = *_activeMachine->state();
    disconnected = state.isPaired() ? false : !state.shouldAllowConnectionDuringPairing();
  }
  if (_mxrServiceCloud) _mxrServiceCloud->setDisconnected(false);
  if (_mxrServiceClassA) _mxrServiceClassA->setDisconnected(disconnected);
  if (_mxrServiceClassC) _mxrServiceClassC->setDisconnected(disconnected);
  if (_mxrService) _mxrService->setDisconnected(disconnected);
}

void VKPairingDaemon::setServiceDisconnectionWithBool(bool disconnect) {
  vk_daemon_log()->logDefault("Service disconnection=%@ requested by Migration", yesNo(disconnect));
  if (disconnect) {
    if (_activeMachine) _activeMachine->state()->setMXRAccountAndDevicePresent(false);
    _initRemoteProperties = true;
  }
  if (_mxrServiceCloud) _mxrServiceCloud->setDisconnected(false);
  if (_mxrServiceClassA) _mxrServiceClassA->setDisconnected(disconnect);
  if (_mxrServiceClassC) _mxrServiceClassC->setDisconnected(disconnect);
  if (_mxrService) _mxrService->setDisconnected(disconnect);
}

// ---------------------------------------------------------------------------------------
// Launch checks

void VKPairingDaemon::archiveWatchesIfRestoredFromBackup(Completion completion) {
  vk_daemon_log()->logDefault("archiveWatchesIfRestoredFromBackup");
  std::weak_ptr<VKPairingDaemon> weak = self();
  grabHistoryWithReadBlock([weak, completion](const History& history) {
    bool anyPairedOrArchived = false;
    for (const auto& [pairingID, device] : history->deviceCollection()->devices()) {
      if (device->isPaired() || device->isArchived()) anyPairedOrArchived = true;
    }
    onDaemonQueue([weak, anyPairedOrArchived, completion] {
      auto self = weak.lock();
      if (!self) return;
      // The trigger file always counts as present here, so nothing is archived or
      // unpaired; only a registry without devices takes the file away.
      if (!self->unpairTriggerFileDoesNotExist() && !anyPairedOrArchived) self->createUnpairTriggerFile(false);
      if (completion) completion();
    });
  });
}

void VKPairingDaemon::normalizeDaemonStateWithBlock(Completion block) {
  vk_daemon_log()->logDefault("%s: trace", "-[VKPairingDaemon normalizeDaemonStateWithBlock:]");
  std::weak_ptr<VKPairingDaemon> weak = self();
  grabHistoryWithReadBlock([weak, block](const History& history) {
    auto active = history->deviceCollection()->activeDevice();
    const bool enable = active && active->isPaired() && active->valueForProperty(VKDevicePropertyPairingID) != nullptr;
    onDaemonQueue([weak, enable, block] {
      auto self = weak.lock();
      if (!self) return;
      auto afterHelper = [weak, enable, block](const platform::ErrorRef&) {
        auto self = weak.lock();
        if (self && enable && self->_mxrService) self->_mxrService->redeliverMessages();
        if (block) block();
      };
      if (!self->_rootCommander) {
        // Without the privileged-helper client the daemons cannot change; go on as if
        // it had answered.
        afterHelper(nullptr);
        return;
      }
      self->_rootCommander->enableVeskDaemonsWithBool_withQueue_withCompletion(
          enable, VKQueue::registryDaemonQueue()->queue(), afterHelper);
    });
  });
}

std::optional<platform::UUID> VKPairingDaemon::ensureActiveDeviceChoice(const VKMutableDeviceCollection& collection) {
  if (!collection.paired()) return std::nullopt;
  const auto activeID = collection.activeDeviceID();
  if (activeID) {
    if (auto device = collection.objectForKeyedSubscript(*activeID); device && device->isPaired()) return activeID;
  }
  std::optional<platform::UUID> choice = activeID;
  std::optional<platform::Date> choiceDate;
  for (const auto& [pairingID, device] : collection.devices()) {
    if (!device->isPaired()) continue;
    const auto date = dateProperty(*device, VKDevicePropertyLastActiveDate);
    if (!choiceDate || (date && *date > *choiceDate)) {
      choice = pairingID;
      choiceDate = date;
    }
  }
  return choice;
}

void VKPairingDaemon::getEnsureActiveDeviceWithCompletion(
    std::function<void(const std::optional<platform::UUID>&)> completion) {
  vk_daemon_log()->logDefault("%s: trace", "-[VKPairingDaemon getEnsureActiveDeviceWithCompletion:]");
  std::optional<platform::UUID> choice;
  bool paired = false;
  grabRegistryWithReadBlock([&](const Collection& collection, const Store&) {
    paired = collection->paired();
    choice = ensureActiveDeviceChoice(*collection);
  });
  vk_daemon_log()->logDefault("ensureActiveDevice: deviceCollection.isPaired=%s MRUDeviceID=%@", yesNo(paired),
                              idText(choice));
  onDaemonQueue([completion, choice] {
    if (completion) completion(choice);
  });
}

std::vector<platform::UUID> VKPairingDaemon::staleArchivedAndUnpairedDeviceIDs(const VKMutableDeviceCollection& collection,
                                                                               const platform::Date& now) {
  std::vector<platform::UUID> result;
  for (const auto& [pairingID, device] : collection.devices()) {
    const std::string id = pairingID.string();
    if (device->isArchived()) {
      vk_daemon_log()->logDefault("unpairStaleArchivedDevicesWithCompletion: Archived device %@ found", id);
      const auto inactive = dateProperty(*device, VKDevicePropertyLastInactiveDate);
      const double age = inactive ? now.timeIntervalSinceDate(*inactive) : 0;
      if (!inactive || age > kStaleArchivedDeviceWindow || age < -kStaleArchivedDeviceWindow) {
        vk_daemon_log()->logDefault("unpairStaleArchivedDevicesWithCompletion: Archived device %@ is stale, removing",
                                    id);
        result.push_back(pairingID);
      } else {
        vk_daemon_log()->logDefault(
            "unpairStaleArchivedDevicesWithCompletion: Archived device %@ is NOT stale, NOT removing", id);
      }
    } else if (!device->isPaired()) {
      vk_daemon_log()->logDefault(
          "unpairStaleArchivedDevicesWithCompletion: Unpaired/unarchived device %@ found- unpairing", id);
      result.push_back(pairingID);
    }
  }
  return result;
}

void VKPairingDaemon::flagForUnpairStaleArchivedDevicesAndUnpairedDevices() {
  vk_daemon_log()->logDefault("unpairStaleArchivedDevicesWithCompletion: Checking for stale devices");
  if (statusCode() == VKPairedDeviceRegistryStatusCodeUnpairing) return;
  const auto now = platform::Date::now();
  std::weak_ptr<VKPairingDaemon> weak = self();
  cleanUpDevices_withCompletion(true, [weak, now] {
    auto self = weak.lock();
    if (!self) return;
    std::vector<platform::UUID> stale;
    self->grabRegistryWithReadBlock([&](const Collection& collection, const Store&) {
      stale = staleArchivedAndUnpairedDeviceIDs(*collection, now);
    });
    onDaemonQueue([weak, stale] {
      if (auto self = weak.lock()) self->unpairDeviceIDs_because_later_withCompletion(stale, 0, true, nullptr);
    });
  });
}
