// The daemon's side of the messaging link with the paired phone: the four endpoints, link
// readiness, the phone's facts in its record, and the phone's unpair and pairing-mode
// requests.

#include <algorithm>
#include <limits>

#include "daemon/bluetooth/VKExtensiblePair.h"
#include "daemon/core/VKPairingCompatibilityVersionInfo.h"
#include "daemon/core/VKDaemonPhoneMigrator.h"
#include "daemon/core/VKPairingDaemon.h"
#include "daemon/core/VKPairingDaemonSupport.h"
#include "daemon/core/VKTermsAcknowledgementRegistryService.h"
#include "daemon/foundation/VKLocalPropertyMonitor.h"
#include "daemon/foundation/VKPreferences.h"
#include "daemon/foundation/VKQueue.h"
#include "daemon/foundation/VKRepeatingAlertEngine.h"
#include "daemon/foundation/VKSyncPowerAssertion.h"
#include "daemon/messaging/VKConnectivityPublisher.h"
#include "daemon/messaging/VKImmutableMXRDevice.h"
#include "daemon/statemachine/VKAccountsManager.h"
#include "daemon/statemachine/VKRecoveryStepObliterate.h"
#include "daemon/statemachine/VKRecoveryStepRemoteUnpair.h"
#include "framework/veskregistry/VKDevicePropertyKeys.h"
#include "framework/veskregistry/VKLogging.h"
#include "framework/veskregistry/VKRegistryFunctions.h"

using platform::UUID;
using platform::Value;

namespace {

using namespace vk_daemon_support;

std::optional<UUID> bluetoothIdentifierOf(const VKDevice* device) {
  return VKPairingDaemon::bluetoothIdentifierOfDevice(device);
}

// The version a record keeps for the phone: the given one, else, when it is 0, the
// pairing protocol version; never the absent marker.
std::optional<int64_t> recordedVersion(uint32_t version, uint32_t protocolVersion) {
  // For example, version 7 gives 7, and version 0 with protocol version 4 gives 4. The absent
  // marker as version gives nothing even when the protocol version is known, so callers leave the
  // stored value alone.
  if (version != VKPairingDaemon::kMXRVersionAbsent && version != 0) return version;
  if (version == 0 && protocolVersion != VKPairingDaemon::kMXRVersionAbsent) return protocolVersion;
  return std::nullopt;
}

// Versions arrive as unsigned 32-bit numbers, so a plain cast could turn a large one negative.
// 3000000000 becomes 2147483647 here.
int32_t clampToInt32(int64_t value) {
  return static_cast<int32_t>(std::clamp<int64_t>(value, std::numeric_limits<int32_t>::min(),
                                                  std::numeric_limits<int32_t>::max()));
}

}  // namespace

// ---------------------------------------------------------------------------------------
// The endpoints

void VKPairingDaemon::initMXRAsyncWithBlock(Completion block) {
  vk_daemon_log()->logDefault("%s: trace", "-[VKPairingDaemon initMXRAsyncWithBlock:]");
  // The four endpoints are stored together in one block, so this one pointer tells whether all of
  // them have been made. A repeated call keeps them, marks them disconnected and still runs the
  // completion.
  if (_mxrService) {
    vk_daemon_log()->logDefault("MXR services created, just disconnecting");
    _mxrService->setDisconnected(true);
    if (_mxrServiceClassC) _mxrServiceClassC->setDisconnected(true);
    if (_mxrServiceClassA) _mxrServiceClassA->setDisconnected(true);
    if (_mxrServiceCloud) _mxrServiceCloud->setDisconnected(true);
    if (block) onDaemonQueue(block);
    return;
  }
  auto self = this->self();
  std::weak_ptr<VKPairingDaemon> weak = self;
  auto queue = VKQueue::registryDaemonQueue()->queue();
  // The endpoints are made off the daemon queue; who stores them is decided back on it.
  platform::DispatchQueue::global(0x15)->async([weak, queue, block] {
    // The daemon may have gone before this block starts. The completion still runs, so a caller
    // waiting on it is not left hanging.
    auto self = weak.lock();
    if (!self) {
      if (block) onDaemonQueue(block);
      return;
    }
    // All four get the registry daemon queue for their callbacks, which is the queue the readiness
    // methods assert they are on.
    auto cloud = VKRemoteObjectCloud::initWithDelegate_andQueue(self, queue);
    auto classA = VKRemoteObjectClassA::initWithDelegate_andQueue(self, queue);
    auto classC = VKRemoteObjectClassC::initWithDelegate_andQueue(self, queue);
    auto classD = VKRemoteObjectClassD::initWithDelegate_andQueue(self, queue);
    // The strong reference ends here, so the block queued next decides through its weak one
    // whether the daemon is still there to take the endpoints.
    self.reset();
    onDaemonQueue([weak, cloud, classA, classC, classD, block] {
      auto self = weak.lock();
      // Two calls can both get past the first check, because nothing is stored until this point.
      // The first to arrive here keeps its endpoints; a later one invalidates its own four and
      // leaves the stored ones alone.
      if (!self || self->_mxrService) {
        if (self) vk_daemon_log()->logDefault("Init race lost");
        classD->invalidate();
        classC->invalidate();
        classA->invalidate();
        cloud->invalidate();
      } else {
        self->_mxrServiceCloud = cloud;
        self->_mxrServiceClassA = classA;
        self->_mxrServiceClassC = classC;
        self->_mxrService = classD;
      }
      // The completion runs whether the endpoints were stored or thrown away, and after the fields
      // are set.
      if (block) block();
    });
  });
}

// ---------------------------------------------------------------------------------------
// Readiness

void VKPairingDaemon::_isMXRReady() {
  // Both availability callbacks end here. The state is worked out from scratch from what the
  // endpoints report now, so the order in which endpoints come and go does not matter.
  VKQueue::registryDaemonQueue()->queue()->assertCurrent("-[VKPairingDaemon _isMXRReady]");
  // An endpoint that has not been made yet counts as having no device. The cloud and class A
  // answers are only logged; class C and class D decide readiness.
  auto cloud = _mxrServiceCloud ? _mxrServiceCloud->defaultPairedDevice() : nullptr;
  auto classA = _mxrServiceClassA ? _mxrServiceClassA->defaultPairedDevice() : nullptr;
  auto classC = _mxrServiceClassC ? _mxrServiceClassC->defaultPairedDevice() : nullptr;
  auto classD = _mxrService ? _mxrService->defaultPairedDevice() : nullptr;
  vk_daemon_log()->logDefault("Cloud=%@ A=%@ C=%@ D=%@", yesNo(cloud != nullptr), yesNo(classA != nullptr),
                              yesNo(classC != nullptr), yesNo(classD != nullptr));
  _updateMXRIsReadyWithClassCDevice_andClassDDevice(classC, classD);
}

// The endpoints agree when each device is a default paired device and has the same UUID as the
// first. Class C on one phone and class D on another is not consistent, as can happen during a
// switch.
bool VKPairingDaemon::_isMXRPairedAndConsistentWithMXRDevices(const std::vector<VKImmutableMXRDeviceRef>& devices) {
  // The first device is dereferenced on the next line, so an empty list or a null first entry has
  // to be refused here. Later null entries are refused inside the loop.
  if (devices.empty() || !devices.front()) return false;
  const UUID first = devices.front()->nsuuid();
  return std::all_of(devices.begin(), devices.end(), [&](const VKImmutableMXRDeviceRef& device) {
    return device && device->isDefaultPairedDevice() && device->nsuuid() == first;
  });
}

// There are three outcomes. Both devices present and in agreement means ready; both missing means
// disconnected; anything between, such as class C without class D, keeps the present flag and the
// publisher as they were but still requires a new full send.
void VKPairingDaemon::_updateMXRIsReadyWithClassCDevice_andClassDDevice(const VKImmutableMXRDeviceRef& classC,
                                                                       const VKImmutableMXRDeviceRef& classD) {
  VKQueue::registryDaemonQueue()->queue()->assertCurrent(
      "-[VKPairingDaemon _updateMXRIsReadyWithClassCDevice:andClassDDevice:]");
  // Without an active machine there is no state to update, but the phone's record is still brought
  // up to date below.
  auto state = _activeMachine ? _activeMachine->state() : nullptr;
  if (classC && classD && _isMXRPairedAndConsistentWithMXRDevices({classC, classD})) {
    logIfVersionsAreOverridden();
    auto versions = VKPairingCompatibilityVersionInfo::systemVersions();
    vk_daemon_log()->logDefault(
        "MXR returned pairing versions of %lld-%lld (ppv=%lld) for the paired device, and our versions are %ld-%ld "
        "for chipID %{public}@",
        static_cast<long long>(classC->minCompatibilityVersion()),
        static_cast<long long>(classC->maxCompatibilityVersion()),
        static_cast<long long>(classC->pairingProtocolVersion()), static_cast<long>(maxPairingCompatibilityVersion()),
        static_cast<long>(versions->minPairingCompatibilityVersionForChipID(_chipIDOfActiveDevice)),
        _chipIDOfActiveDevice ? *_chipIDOfActiveDevice : Value());
    // The write is asynchronous and has no completion here, so the steps below must not rely on
    // the record already holding the new values.
    _updatePairedDevicePropertiesFromMXRDevice_completion(classC, nullptr);
    if (state) {
      // The state gets its version by the same rule as the record, so the two agree. With no
      // usable version the state keeps what it had.
      if (auto version = recordedVersion(classC->maxCompatibilityVersion(), classC->pairingProtocolVersion()))
        state->setRemotePairingVersion(clampToInt32(*version));
    }
    kernelTrace(kTraceMXRLinkReady);
    vk_daemon_log()->logDefault("MXR account+device found");
    // These steps are for the moment the link first becomes ready. The flag is cleared further
    // down when both devices are gone, so a link that comes back runs them again, while repeated
    // callbacks on a ready link do not.
    if (state && !state->MXRAccountAndDevicePresent()) {
      if (_ep) _ep->accountAndDeviceReady();
      processEvent("MXRAccountAndDevicePresent");
      if (_phoneMigrator) _phoneMigrator->mxrAccountPlusDeviceReceivedWithBTID(classD->nsuuid());
      pollProperties();
    }
    // The flag is set whenever the link was found not ready. Finding a default device does not
    // mean it is connected, so the full send waits until both endpoints are.
    if (_initRemoteProperties && classD->isConnected() && classC->isConnected()) pollProperties();
    return;
  }
  // One endpoint going away alone is not a disconnect; the flag and the publisher change when
  // neither has a device.
  if (!classC && !classD) {
    if (state) state->setMXRAccountAndDevicePresent(false);
    if (_connectivityPublisher) _connectivityPublisher->setConnected(false);
  }
  // Nothing goes out piecemeal until the next full send.
  _initRemoteProperties = true;
  if (_localProperties) _localProperties->unregisterFromNotifications();
}

void VKPairingDaemon::remoteObject_isConnected(const VKRemoteObjectRef& remoteObject, bool connected) {
  // Connection changes count for the class D endpoint alone. The pointer comparison filters out
  // the other three, and also an endpoint that lost the creation race and was never stored.
  if (!remoteObject || !_mxrService || remoteObject.get() != static_cast<const VKRemoteObject*>(_mxrService.get()))
    return;
  // Updated before the publisher check, so the assertion follows the connection even when there is
  // no publisher.
  if (const auto& assertion = _processObjects.syncPowerAssertion) assertion->setIsConnected(connected);
  if (!_connectivityPublisher) return;
  _connectivityPublisher->setConnected(connected);
  auto state = _activeMachine ? _activeMachine->state() : nullptr;
  // -1 means no count has been taken yet. The first report after that stores the publisher's
  // dropout count, read after the publisher has heard of this change, and later reports leave it
  // as it is.
  if (state && state->mxrDisconnectCounter == -1)
    state->mxrDisconnectCounter = static_cast<int64_t>(_connectivityPublisher->dropoutCounter());
}

void VKPairingDaemon::remoteObjectMXRServiceAvailable_withMXRDevice(const VKRemoteObjectRef&,
                                                                   const VKImmutableMXRDeviceRef&) {
  // The arguments are not used: one endpoint's news is not enough to judge the link, so all of
  // them are asked again.
  _isMXRReady();
}

void VKPairingDaemon::remoteObjectMXRServiceUnavailable(const VKRemoteObjectRef&) { _isMXRReady(); }

// ---------------------------------------------------------------------------------------
// The phone's facts

std::optional<UUID> VKPairingDaemon::bluetoothIdentifierOfDevice(const VKDevice* device) {
  return device ? device->bluetoothIdentifier() : std::nullopt;
}

// No UUID means the active device, but a UUID that matches no record returns an empty pair. It
// must not fall back to the active device, or one phone's facts would land in another's record.
std::pair<std::optional<UUID>, std::shared_ptr<const VKDevice>> VKPairingDaemon::_deviceFromMXRBTUUID(
    const VKMutableDeviceCollection& collection, const std::optional<UUID>& mxrBTUUID) {
  if (!mxrBTUUID) {
    vk_daemon_log()->logDefault("MXR has no originator for message, assuming active device");
    auto id = collection.activeDeviceID();
    return {id, collection.activeDevice()};
  }
  for (const auto& id : collection.pairingIDs()) {
    auto device = collection.objectForKeyedSubscript(id);
    // The wanted UUID is known to be present here, so a record without a Bluetooth identifier
    // cannot match.
    if (bluetoothIdentifierOf(device.get()) == mxrBTUUID) return {id, device};
  }
  return {std::nullopt, nullptr};
}

// This builds the changes and writes nothing. An empty string from the phone is left out, so a
// fact it did not send does not erase the one on record.
VKDevicePropertyDiffs VKPairingDaemon::diffsForMXRDevice(const VKImmutableMXRDevice& device, const VKDevice& record,
                                                         const std::optional<Value>& cloudIdentifier) {
  VKDevicePropertyDiffs diffs;
  auto setIfPresent = [&](const char* key, const std::string& value) {
    if (!value.empty()) diffs.insert_or_assign(key, VKDevicePropertyDiffType::set(Value(value)));
  };
  setIfPresent(VKDevicePropertySystemName, device.productName());
  setIfPresent(VKDevicePropertySystemVersion, device.productVersion());
  setIfPresent(VKDevicePropertySystemBuildVersion, device.productBuildVersion());
  setIfPresent(VKDevicePropertyColor, device.deviceColor());
  setIfPresent(VKDevicePropertyEnclosureColor, device.enclosureColor());
  // The caller passes a reference into the secure store, not the identifier itself, and passes
  // nothing when the stored one is already right.
  if (cloudIdentifier) {
    diffs.insert_or_assign(_VKDevicePropertyMigrationMXRCloudIdentifier, VKDevicePropertyDiffType::set(*cloudIdentifier));
  }
  // The maximum goes under two keys, which have to stay equal. A reported maximum of 0 with
  // protocol version 5 sets both to 5.
  if (auto maximum = recordedVersion(device.maxCompatibilityVersion(), device.pairingProtocolVersion())) {
    diffs.insert_or_assign(VKDevicePropertyPairingCompatibilityVersion, VKDevicePropertyDiffType::set(Value(*maximum)));
    diffs.insert_or_assign(VKDevicePropertyMaxPairingCompatibilityVersion,
                           VKDevicePropertyDiffType::set(Value(*maximum)));
    const Value* recorded = record.valueForProperty(VKDevicePropertyMaxPairingCompatibilityVersion);
    // The marketing version belongs to the recorded maximum, so it is removed when that changes: a
    // record with 4 and a phone reporting 5 loses it. A record with no maximum yet has nothing to
    // compare and keeps it.
    if (recorded && recorded->asInt64() != maximum) {
      diffs.insert_or_assign(VKDevicePropertyMarketingVersion, VKDevicePropertyDiffType::remove());
    }
  }
  // The minimum is judged separately, so a phone may update one bound and not the other. Reported
  // as 0-0 with protocol version 5, the range becomes 5-5.
  if (auto minimum = recordedVersion(device.minCompatibilityVersion(), device.pairingProtocolVersion())) {
    diffs.insert_or_assign(VKDevicePropertyMinPairingCompatibilityVersion,
                           VKDevicePropertyDiffType::set(Value(*minimum)));
  }
  return diffs;
}

void VKPairingDaemon::_updatePairedDevicePropertiesFromMXRDevice_completion(const VKImmutableMXRDeviceRef& device,
                                                                           Completion completion) {
  // The cloud identifier is asked for here, on the daemon queue, not inside the write.
  std::optional<std::string> cloudIdentifier;
  if (device && _mxrServiceCloud) cloudIdentifier = _mxrServiceCloud->mxrDeviceIdentifierForBTUUID(device->nsuuid());
  std::weak_ptr<VKPairingDaemon> weak = self();
  grabRegistryWithWriteBlockAsync([weak, device, cloudIdentifier, completion](const Collection& collection,
                                                                              const Store& store) {
    // A null device is handled before the lookup, because the lookup would take a missing UUID to
    // mean the active device.
    auto [pairingID, record] = device ? _deviceFromMXRBTUUID(*collection, device->nsuuid())
                                      : std::pair<std::optional<UUID>, std::shared_ptr<const VKDevice>>{};
    // With no matching record nothing is written, but the completion below still runs.
    if (!record) {
      vk_daemon_log()->logError("No matching VKDevice found for MXRDevice %{public}@",
                                device ? device->nsuuid().string() : std::string("(null)"));
    } else {
      vk_daemon_log()->logDefault(
          "MXRDevice properties: modelIdentifier=%{public}@ productName=%{public}@ productVersion=%{public}@ "
          "productBuildVersion=%{public}@ name=%@ deviceColor=%{public}@ enclosureColor=%{public}@ "
          "compatibilityVersion=%lld-%lld ppv=%lld",
          device->modelIdentifier(), device->productName(), device->productVersion(), device->productBuildVersion(),
          device->name(), device->deviceColor(), device->enclosureColor(),
          static_cast<long long>(device->minCompatibilityVersion()),
          static_cast<long long>(device->maxCompatibilityVersion()),
          static_cast<long long>(device->pairingProtocolVersion()));
      std::optional<Value> cloudReference;
      if (cloudIdentifier && store) {
        const Value* current = record->valueForProperty(_VKDevicePropertyMigrationMXRCloudIdentifier);
        std::optional<Value> resolved = current ? store->resolve(*current) : std::nullopt;
        // The property holds a reference, so it is resolved before comparing. An equal identifier
        // is not stored again; a missing or unresolvable one compares unequal and is stored.
        if (resolved != Value(*cloudIdentifier)) {
          // If storing fails the reference stays empty, and the diff leaves the recorded property
          // untouched.
          if (auto reference = store->storeSecureProperty(Value(*cloudIdentifier))) cloudReference = reference->value();
        }
      }
      if (const std::string build = device->productBuildVersion(); !build.empty()) {
        // The machine lives on the daemon queue, not in the registry's write.
        onDaemonQueue([weak, build] {
          auto self = weak.lock();
          if (self && self->_activeMachine) self->_activeMachine->state()->setRemoteDeviceBuild(build);
        });
      }
      auto diffs = diffsForMXRDevice(*device, *record, cloudReference);
      // An empty diff is not applied, since each applied diff would set off the registry's
      // observers for no change.
      if (pairingID && !diffs.empty()) {
        collection->applyDiff(VKDeviceCollectionDiff({{*pairingID, VKDeviceDiffType::update(std::move(diffs))}}));
      }
    }
    if (completion) onDaemonQueue(completion);
    return std::nullopt;
  });
}

// ---------------------------------------------------------------------------------------
// The phone's requests

bool VKPairingDaemon::isFromActiveDevice(const std::optional<UUID>& mxrBTUUID, const char* request) {
  // The active device comes from the daemon's mirror, so no registry read is needed to judge a
  // request.
  const auto active = bluetoothIdentifierOf(mirrorOfActiveDevice().get());
  // Both identifiers must be present. Comparing the optionals alone would accept a request without
  // a sender whenever the active record has no Bluetooth identifier.
  if (mxrBTUUID && active && *mxrBTUUID == *active) return true;
  vk_daemon_log()->logError("%s: dropped, sender %{public}@ is not the active device (%{public}@)", request,
                            mxrBTUUID ? mxrBTUUID->string() : std::string("(null)"),
                            active ? active->string() : std::string("(null)"));
  return false;
}

void VKPairingDaemon::
    remoteObject_receivedUnpairRequestWithAdvertisedName_shouldObliterate_shouldBrick_shouldPreserveESim_withPairingFailureCode_withAbortReason_withRequestIdentifier_fromMXRBTUUID(
        const VKRemoteObjectClassDRef&, const std::string& advertisedName, bool shouldObliterate, bool shouldBrick,
        bool shouldPreserveESim, std::optional<int32_t> pairingFailureCode,
        const std::optional<std::string>& abortReason, const VKRemoteObjectMessageRef& request,
        const UUID& mxrBTUUID) {
  // Only the active phone may wipe this watch.
  if (!isFromActiveDevice(mxrBTUUID, "Unpair request")) return;
  auto state = _activeMachine ? _activeMachine->state() : nullptr;
  // A watch that has finished pairing is not unpaired without a wipe, whatever the phone asked
  // for. The flag is changed before the log and the block below take it.
  if (state && state->isPaired() && !shouldObliterate) {
    vk_daemon_log()->logDefault("Unpairing when already paired- forcing obliteration.");
    shouldObliterate = true;
  }
  vk_daemon_log()->logDefault("shouldObliterate=%@ shouldBrick=%@ advertised name %{public}@ shouldPreserveESim=%@",
                              yesNo(shouldObliterate), yesNo(shouldBrick), advertisedName, yesNo(shouldPreserveESim));
  const auto currentName = state ? state->advertisedName() : std::nullopt;
  // The request has to name the pairing in progress. With no active machine or no advertised name
  // there is nothing to compare, and the request is dropped.
  if (!currentName || *currentName != advertisedName) {
    vk_daemon_log()->logError("advertised name %{public}@ does not match current pairing", advertisedName);
    return;
  }
  auto manager = _activeRecoveryManager;
  // Recovery carries out the unpairing, so without a manager and its steps the request ends here,
  // before any account is signed out.
  if (!manager || !manager->containsSteps()) return;

  std::optional<UUID> requestID;
  // The identifier is parsed now and carried along by value. A request without a protobuf leaves
  // it empty and the unpairing goes ahead.
  if (request && request->protobuf()) requestID = UUID::fromString(request->protobuf()->context().outgoingResponseIdentifier);
  std::weak_ptr<VKPairingDaemon> weak = self();
  // Signing out comes first and everything else waits in its completion on the daemon queue. The
  // error is ignored, so a failed sign-out does not stop the unpairing.
  VKAccountsManager::sharedInstance()->signOutAccountsWithKill_queue_completion(
      true, VKQueue::registryDaemonQueue()->queue(),
      [weak, manager, requestID, shouldObliterate, shouldBrick, shouldPreserveESim, pairingFailureCode,
       abortReason](const platform::ErrorRef&) {
        auto self = weak.lock();
        if (!self) return;
        // The cast gives null when the manager has no such step, and then there is nowhere to keep
        // the request identifier.
        if (auto step = std::dynamic_pointer_cast<VKRecoveryStepRemoteUnpair>(
                manager->objectForKeyedSubscript(VKRecoveryStepRemoteUnpair::kClassName))) {
          step->setRemoteUnpairRequestID(requestID);
        }
        auto obliterate = std::dynamic_pointer_cast<VKRecoveryStepObliterate>(
            manager->objectForKeyedSubscript(VKRecoveryStepObliterate::kClassName));
        // Bricking includes obliteration: with shouldObliterate false and shouldBrick true, both
        // are enabled on the step.
        if (shouldObliterate || shouldBrick) {
          // Remembers that the step was created here and is not one of the manager's, so starting
          // recovery would not run it.
          const bool made = obliterate == nullptr;
          if (made)
            obliterate = VKRecoveryStepObliterate::initWithDeviceRegistryStatePath(
                self->_pathToVeskRegistryStateDirectory(), self->_facilities.stateMachine);
          obliterate->setObliterationEnabled();
          if (shouldBrick) obliterate->setBrickEnabled();
          if (shouldPreserveESim) obliterate->setPreserveESimEnabled();
          // This goes out before the failsafe below can start the wipe.
          self->sendRemoteUnpairingDidBeginNotificationWithBlock(nullptr);
          // No recovery step would wipe the watch: it is wiped now.
          if (made) obliterate->obliterationTrigger("NoRecoveryFailsafe");
        }
        // The note is also added when no wipe was asked for, as long as the manager holds an
        // obliteration step.
        if (obliterate) obliterate->obliterationMessageAdd("remoteUnpairRequest");
        // Written after the steps have been changed and before recovery starts, so the database
        // reflects the options set above.
        manager->writeRecoveryDatabase();
        // Looked up again, because the active machine may have changed while the accounts were
        // being signed out.
        auto state = self->_activeMachine ? self->_activeMachine->state() : nullptr;
        // An unpair request during an unfinished pairing means the pairing failed. An error
        // already recorded is kept, since the first one is closer to the cause.
        if (state && !state->isPaired() && !state->pairingError()) {
          if (pairingFailureCode) {
            vk_daemon_log()->logError("pairing failure code returned from paired device: %ld/%{public}@",
                                      static_cast<long>(*pairingFailureCode), abortReason.value_or("(null)"));
            // The remote error is reported before the pairing error is set, so the phone's code
            // and reason are in the state by then.
            state->setPairingReportErrorForRemoteError_withReason(static_cast<uint64_t>(*pairingFailureCode),
                                                                 abortReason);
          }
          state->setPairingError(vkGetPairingError(15));
        }
        vk_daemon_log()->logDefault("MXR unpair message- enhanced recovery triggered");
        self->startRecovery();
      });
}

void VKPairingDaemon::remoteObject_receivedPairingModeRequest_fromMXRBTUUID(const VKRemoteObjectClassDRef&,
                                                                           uint16_t pairingMode,
                                                                           const UUID& mxrBTUUID) {
  // As with unpairing, a sender other than the active phone changes nothing.
  if (!isFromActiveDevice(mxrBTUUID, "Pairing mode request")) return;
  vk_daemon_log()->logDefault("Request received from companion to enter compatibility state: %@",
                              getCompatibilityStateString(pairingMode) ? Value(*getCompatibilityStateString(pairingMode))
                                                                       : Value());
  if (_mxrService) _mxrService->updateTrafficClassesWithClasses(trafficClassesWithCompatibilityState(pairingMode));
  // Stored before the event is processed, so whatever the event sets off can read the new mode.
  // Values outside 1 to 4 are stored too and send no event.
  if (_activeMachine) _activeMachine->state()->lastReceivedCompatibilityState = pairingMode;
  // The mode is the index, and slot 0 is a placeholder that keeps the names aligned with modes 1
  // to 4.
  static const char* const kEvents[] = {nullptr, "remotePairingModeRequestCheck", "remotePairingModeRequestUpdate",
                                        "remotePairingModeRequestConfigure", "remotePairingModeRequestNormal"};
  // The range check protects the table lookup: mode 2 sends remotePairingModeRequestUpdate, while
  // 0 and 5 send nothing.
  if (pairingMode >= 1 && pairingMode <= 4) processEvent(kEvents[pairingMode]);
}

// The minimum depends on the active device's chip ID, so the result can change when another device
// becomes active.
int32_t VKPairingDaemon::minPairingCompatibilityVersion() {
  return clampToInt32(
      VKPairingCompatibilityVersionInfo::systemVersions()->minPairingCompatibilityVersionForChipID(_chipIDOfActiveDevice));
}

// ---------------------------------------------------------------------------------------
// The watch-was-updated alert

void VKPairingDaemon::presentWatchWasUpdatedAlertIfNeededForNewBuildVersion_oldBuildVersion(
    const std::string& newBuild, const std::string& oldBuild) {
  const auto& engine = _processObjects.repeatingAlerts;
  // Leaving here also leaves the preference unset, so the one-time alert is not used up when
  // nothing can be shown.
  if (!engine) return;
  // The build is judged by its prefix alone; any build outside these three counts as later.
  auto earlierTrain = [](const std::string& build) {
    return build.starts_with("12S") || build.starts_with("13S") || build.starts_with("13V");
  };
  auto prefs = VKPreferences::initWithDomain(kPreferencesDomain);
  const auto advertised = prefs->objectForKeyedSubscript(kHasAdvertisedVitrelleKey);
  // The checkout alert needs a first move from an earlier train to a later one. From a 13S build
  // to a 13V build, or on any later update once the flag is set, the plain alert is used.
  if ((advertised && advertised->asBool().value_or(false)) || !earlierTrain(oldBuild) || earlierTrain(newBuild)) {
    engine->resetStateForAlertWithName("PairedWatchWasUpdated");
    engine->setEnabled_withName(true, "PairedWatchWasUpdated");
  } else {
    engine->resetStateForAlertWithName("PairedWatchWasUpdatedCheckoutVitrelle");
    engine->setEnabled_withName(true, "PairedWatchWasUpdatedCheckoutVitrelle");
    // The flag is saved along with enabling the alert, so the next update takes the plain branch.
    prefs->setObject_forKeyedSubscript(Value(true), kHasAdvertisedVitrelleKey);
    prefs->synchronize();
  }
  // The branches choose and enable an alert; this call is what lets the engine present it.
  engine->presentAlertsIfNeeded();
}

// ---------------------------------------------------------------------------------------
// Requests of the other endpoints

void VKPairingDaemon::remoteObject_receivedAddTermsEvent_fromMXRBTUUID_responseBlock(
    const VKRemoteObjectClassCRef& remoteObject, const std::shared_ptr<VKTermsEvent>& event, const UUID& mxrBTUUID,
    AddTermsResponseBlock responseBlock) {
  // Without the terms service the sender still gets an answer, an error with code 1, provided it
  // gave a response block.
  if (!_terms) {
    if (responseBlock) responseBlock(platform::Error::make(kVKRemoteObjectErrorDomain, 1, {}));
    return;
  }
  // The response block is moved into the service, which answers from here on; it must not be used
  // after this call.
  _terms->remoteObject_receivedAddTermsEvent_fromMXRBTUUID_responseBlock(remoteObject, event, mxrBTUUID,
                                                                        std::move(responseBlock));
}

void VKPairingDaemon::remoteObject_receivedCheckTermsEvent_fromMXRBTUUID_responseBlock(
    const VKRemoteObjectClassCRef& remoteObject, const std::shared_ptr<VKTermsEvent>& event, const UUID& mxrBTUUID,
    CheckTermsResponseBlock responseBlock) {
  // The answer has to carry a result as well as the error, and false keeps missing service from
  // reading as an acknowledgement.
  if (!_terms) {
    if (responseBlock) responseBlock(false, platform::Error::make(kVKRemoteObjectErrorDomain, 1, {}));
    return;
  }
  _terms->remoteObject_receivedCheckTermsEvent_fromMXRBTUUID_responseBlock(remoteObject, event, mxrBTUUID,
                                                                          std::move(responseBlock));
}
