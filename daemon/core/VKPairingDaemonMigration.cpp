// The daemon's part in moving the watch to a new phone: the migration key the phone pushes,
// the phone's migration request and completion report, the clients' migration requests
// handed to the phone migrator, the making of the keymaster and the migrator, and the
// watch-setup push shells.

#include <algorithm>
#include <utility>

#include "daemon/bluetooth/EPKey.h"
#include "daemon/bluetooth/EPKeymaster.h"
#include "daemon/bluetooth/EPUnlockAssertionManager.h"
#include "daemon/bluetooth/EPWatchPusher.h"
#include "daemon/core/VKDaemonPhoneMigrator.h"
#include "daemon/core/VKPairingDaemon.h"
#include "daemon/core/VKPairingDaemonSupport.h"
#include "daemon/core/VKQuentaPairingReport.h"
#include "daemon/foundation/VKLocalPropertyMonitor.h"
#include "daemon/foundation/VKMigrationServices.h"
#include "daemon/foundation/VKOSTransaction.h"
#include "daemon/foundation/VKQueue.h"
#include "daemon/foundation/VKSimpleReferenceCounter.h"
#include "daemon/migration/EPPhoneMigrator.h"
#include "daemon/migration/EPRoutingSlip.h"
#include "framework/veskregistry/VKLogging.h"
#include "framework/veskregistry/VKRegistryFunctions.h"
#include "platform/notify/notify.h"
#include "platform/runtime/base64.h"

using platform::Data;
using platform::UUID;

namespace {

using namespace vk_daemon_support;

// Bytes from or for the phone appear in the log by length only.
std::string lengthForLog(const std::optional<Data>& data) {
  // Present but empty data reads "0 bytes", which keeps it distinct from "(null)" for no data.
  return data ? std::to_string(data->size()) + " bytes" : std::string("(null)");
}

// The bytes are zeroed first because a reset alone would release the memory with the key still in
// it. This reaches the given copy only. Afterwards the optional is empty, which the key-setting
// code reads as "no key waiting".
void wipe(std::optional<Data>& data) {
  if (data) std::fill(data->begin(), data->end(), uint8_t{0});
  data.reset();
}

// An adapter that passes each call on unchanged, so the daemon depends on the interface and not on
// the migrator's own type. It adds no locking or queue change: a call runs wherever the daemon
// made it.
class EPPhoneMigratorForDaemon final : public VKDaemonPhoneMigrator {
 public:
  explicit EPPhoneMigratorForDaemon(std::shared_ptr<EPPhoneMigrator> migrator) : _migrator(std::move(migrator)) {}

  void getMigrationPairingCharacteristicReadDataWithCompletion(DataCompletion completion) override {
    _migrator->getMigrationPairingCharacteristicReadDataWithCompletion(std::move(completion));
  }
  void putMigrationChallengeCharacteristicWriteData_mxrServiceClassD_mxrServiceCloud_recoveryManager_stateMachine_completion(
      const Data& data, const VKRemoteObjectClassDRef& classD, const VKRemoteObjectCloudRef& cloud,
      const std::shared_ptr<VKRecoveryManager>& recoveryManager, const std::shared_ptr<VKStateMachine>& stateMachine,
      BoolCompletion completion) override {
    _migrator
        ->putMigrationChallengeCharacteristicWriteData_mxrServiceClassD_mxrServiceCloud_recoveryManager_stateMachine_completion(
            data, classD, cloud, recoveryManager, stateMachine, std::move(completion));
  }
  std::optional<std::string> lastMigrationRequestPhoneName() const override {
    return _migrator->lastMigrationRequestPhoneName();
  }
  void setMigrationConsent_forDeviceID_completion(bool consent, const std::optional<UUID>& pairingID,
                                                  ErrorCompletion completion) override {
    _migrator->setMigrationConsent_forDeviceID_completion(consent, pairingID, std::move(completion));
  }
  void userCancelledMigration() override { _migrator->userCancelledMigration(); }
  void setPasscode(const std::optional<std::string>& passcode) override { _migrator->setPasscode(passcode); }
  void beginMigrationWithProgress_mxrServiceClassD_recoveryManager_stateMachine_withMXRService_completion(
      const std::shared_ptr<EPSagaProgress>& progress, const VKRemoteObjectClassDRef& classD,
      const std::shared_ptr<VKRecoveryManager>& recoveryManager, const std::shared_ptr<VKStateMachine>& stateMachine,
      const VKRemoteObjectCloudRef& cloud, ErrorCompletion completion) override {
    _migrator->beginMigrationWithProgress_mxrServiceClassD_recoveryManager_stateMachine_withMXRService_completion(
        progress, classD, recoveryManager, stateMachine, cloud, std::move(completion));
  }
  bool resumeRollbackIfNeededWithMXRCloudService_mxrClassDService_recoveryManager(
      const VKRemoteObjectCloudRef& cloud, const VKRemoteObjectClassDRef& classD,
      const std::shared_ptr<VKRecoveryManager>& recoveryManager) override {
    return _migrator->resumeRollbackIfNeededWithMXRCloudService_mxrClassDService_recoveryManager(cloud, classD,
                                                                                                 recoveryManager);
  }
  void mxrAccountPlusDeviceReceivedWithBTID(const UUID& bluetoothID) override {
    _migrator->mxrAccountPlusDeviceReceivedWithBTID(bluetoothID);
  }
  void propertiesReceived() override { _migrator->propertiesReceived(); }
  void propertiesSent() override { _migrator->propertiesSent(); }
  void migrationCompletionRequestReceivedWithStatus(uint32_t status) override {
    _migrator->migrationCompletionRequestReceivedWithStatus(status);
  }

 private:
  // Never null, because the factory below refuses a null migrator; that is why the forwarding
  // methods do not check it.
  std::shared_ptr<EPPhoneMigrator> _migrator;
};

}  // namespace

std::shared_ptr<VKDaemonPhoneMigrator> VKDaemonPhoneMigrator::wrapping(std::shared_ptr<EPPhoneMigrator> migrator) {
  // Null in gives null out rather than an empty wrapper, so the daemon's checks of its migrator
  // pointer are enough to cover this case.
  if (!migrator) return nullptr;
  return std::make_shared<EPPhoneMigratorForDaemon>(std::move(migrator));
}

platform::ErrorRef VKPairingDaemon::migratorUnavailableError() {
  return platform::Error::withDescription(kDaemonErrorDomain, kMigratorUnavailableCode,
                                          "Not available before the first unlock");
}

// ---------------------------------------------------------------------------------------
// The keymaster and the migrator

void VKPairingDaemon::createKeymasterAndPhoneMigrator() {
  // The keymaster doubles as the mark that this setup has run. A second call leaves the keymaster,
  // the assertion manager and the migrator as they are, along with any key handle in progress.
  if (_keymaster) return;
  auto queue = daemonQueue()->queue();
  _unlockAssertionManager = EPUnlockAssertionManager::initWithQueue(queue, _facilities.bluetooth.keyBag);
  std::weak_ptr<VKPairingDaemon> weak = self();
  // A migration key may be made only while the registry is paired.
  _keymaster = EPKeymaster::initWithKeyName_shouldExport_unlockAssertionManager_okayToCreateKeyBlock_queue(
      kMigrationKeyName, false, _unlockAssertionManager,
      [weak] {
        // The daemon holds the keymaster, so a strong reference in this block would keep both
        // alive for good. If the daemon is gone the answer is no, just as when the registry is
        // unpaired.
        auto self = weak.lock();
        return self && self->_mirrorOfIsPaired;
      },
      queue);
  // A key that arrived before the first unlock waits for this handle.
  if (_incomingMigrationKeyData && !_setMigrationKeyKey) _setMigrationKeyKey = _keymaster->newKeyWithDelegate(self());
  // The migrator comes last because it is handed the keymaster and the assertion manager made
  // above.
  _phoneMigrator = makePhoneMigrator();
  vk_daemon_log()->logDefault("firstUnlockQueue: Migration initialized");
}

std::shared_ptr<VKDaemonPhoneMigrator> VKPairingDaemon::makePhoneMigrator() {
  // The migrator lives inside this daemon and is handed it without ownership, so the two
  // never keep each other alive; the daemon drops it first when it goes.
  std::shared_ptr<VKPairingDaemon> me(std::shared_ptr<void>(), this);
  // The daemon fills four roles here: registry, disconnector, unpair trigger file and recorder of
  // the last unpair reason. Its pointer has no control block, so a weak pointer made from it would
  // count as expired at once; it can only be used as a shared or raw pointer.
  return VKDaemonPhoneMigrator::wrapping(
      EPPhoneMigrator::
          initWithRegistry_keymaster_rootCommander_disconnector_unpairTriggerFile_unlockAssertionManager_updateLastUnpairReason_withQueue_facilities_stateMachineFacilities(
              me, _keymaster, _rootCommander, me, me, _unlockAssertionManager, me, daemonQueue()->queue(),
              _facilities.migration, _facilities.stateMachine));
}

bool VKPairingDaemon::resumeMigrationRollbackIfNeeded() {
  // Without a migrator there is nothing that could resume a rollback, so the answer is false and
  // not an error.
  if (!_phoneMigrator) return false;
  return _phoneMigrator->resumeRollbackIfNeededWithMXRCloudService_mxrClassDService_recoveryManager(
      _mxrServiceCloud, _mxrService, _activeRecoveryManager);
}

// ---------------------------------------------------------------------------------------
// The migration key from the phone

std::string VKPairingDaemon::migrationKeyFingerprint(const Data& key) {
  // Six base64 characters carry 36 bits of the hash. That is enough to match two log lines about
  // the same key without writing the key itself.
  return platform::base64Encode(VKSHA256(key)).substr(0, 6);
}

void VKPairingDaemon::remoteObject_receivedMigrationSetKeyRequest_withRevision_fromMXRBTUUID_withResponseBlock(
    const VKRemoteObjectClassARef&, const Data& key, int32_t revision, const UUID& mxrBTUUID,
    SetKeyResponseBlock responseBlock) {
  // The key that later proves a new phone may take this watch over comes only from the
  // phone this watch is paired with now.
  auto active = mirrorOfActiveDevice();
  // Both refusals come before any member is touched, so a rejected request cannot disturb a key
  // that is already waiting.
  if (!active || !active->isPaired()) {
    vk_daemon_log()->logError("Migration set-key request: dropped, no paired active device");
    if (responseBlock) responseBlock(kSetMigrationKeyFailed);
    return;
  }
  if (!isFromActiveDevice(mxrBTUUID, "Migration set-key request")) {
    if (responseBlock) responseBlock(kSetMigrationKeyFailed);
    return;
  }
  // A handle means an earlier key is already on its way into the keychain, so the new one is
  // turned away as busy instead of replacing it. Replacement happens only while no handle exists,
  // as before the keymaster is made.
  if (_setMigrationKeyKey) {
    vk_daemon_log()->logDefault("Waiting to set migration key");
    if (responseBlock) responseBlock(kSetMigrationKeyBusy);
    // The refused request still serves as a nudge: if the handle has become available, the earlier
    // key is stored now.
    considerSettingTheMigrationKey();
    return;
  }
  vk_daemon_log()->logDefault("Getting ready to set migration key, digest %@, revision %lx",
                              migrationKeyFingerprint(key),
                              static_cast<unsigned long>(static_cast<uint32_t>(revision)));
  // Before the first unlock a newer key takes the place of one still waiting; the phone
  // hears that the older one was not taken.
  if (auto replaced = std::exchange(_respondToSetMigrationKeyBlock, nullptr)) replaced(kSetMigrationKeyBusy);
  // The older key is zeroed before the new one is assigned, since assignment alone might free its
  // buffer with the bytes intact.
  wipe(_incomingMigrationKeyData);
  _incomingMigrationKeyData = key;
  _incomingMigrationKeyRevision = revision;
  // The wrapper accepts a null response block, so the member is set whenever a key waits.
  // Narrowing to 32 bits happens here, in one place, for all later replies.
  _respondToSetMigrationKeyBlock = [responseBlock](int64_t code) {
    if (responseBlock) responseBlock(static_cast<int32_t>(code));
  };
  // Asking for the handle only starts the work; the key is stored once the handle reports itself
  // available. With no keymaster yet, the key, its revision and the reply wait in the members
  // until the keymaster's creation asks for the handle.
  if (_keymaster) _setMigrationKeyKey = _keymaster->newKeyWithDelegate(self());
}

void VKPairingDaemon::considerSettingTheMigrationKey() {
  vk_daemon_log()->logDefault("Trying to set migration key");
  // This is reached both from availability changes and from a second request, so it may well be
  // too early. It then returns with everything in place, and the next call tries again.
  if (!_setMigrationKeyKey || _setMigrationKeyKey->availability() != EPResourceAvailabilityResourceIsAvailable ||
      !_incomingMigrationKeyData)
    return;
  // The item under this name is removed first so that the store does not meet an existing one. The
  // earlier key is not put back if the store fails.
  EPKeychain::removeKeyWithName_keychainGroup(kMigrationKeyName, kMigrationKeychainGroup);
  const bool stored =
      EPKeychain::storeKeyWithData_name_keychainGroup(*_incomingMigrationKeyData, kMigrationKeyName,
                                                      kMigrationKeychainGroup);
  if (stored) {
    vk_daemon_log()->logDefault("Successfully set migration key");
    // The revision is recorded only after the key is stored, so a failed attempt does not announce
    // a revision whose key is not there.
    if (_localProperties) _localProperties->writeMigrationKeyRevision(_incomingMigrationKeyRevision);
  } else {
    vk_daemon_log()->logError("Failed to set migration key");
  }
  // Success and failure are cleaned up alike. A key that could not be stored is not kept for
  // another try, so the phone has to send it again.
  wipe(_incomingMigrationKeyData);
  _incomingMigrationKeyRevision = 0;
  // The member is emptied before the handle is invalidated. If invalidation reports an
  // availability change straight back, that call finds no handle and returns at the first check.
  if (auto handle = std::exchange(_setMigrationKeyKey, nullptr)) handle->invalidate();
  // The reply goes last, when the handle and the key are already cleared, so a new request made
  // from within it is not refused as busy.
  if (auto reply = std::exchange(_respondToSetMigrationKeyBlock, nullptr))
    reply(stored ? kSetMigrationKeyStored : kSetMigrationKeyFailed);
}

// The resource passed in is not looked at, because the method called checks the handle's own
// availability. A change to unavailable therefore ends there without effect.
void VKPairingDaemon::resourceAvailabilityDidChange(const EPResourceRef&) { considerSettingTheMigrationKey(); }

// ---------------------------------------------------------------------------------------
// The phone's migration request and completion

void VKPairingDaemon::remoteObject_receivedMigrationRequestWithShouldCancel_responseBlock(
    const VKRemoteObjectCloudRef&, bool shouldCancel, MigrationResponseBlock responseBlock) {
  vk_daemon_log()->logDefault("receivedMigrationRequestWithShouldCancel:%@", yesNo(shouldCancel));
  // Advertising is not started or stopped by a direct call but by a system notification: true
  // posts the stop name, false the start name. The phone gets 0 either way, which says nothing
  // about whether anyone acted on it.
  platform::notify::post(shouldCancel ? kStopAdvertisingNotification : kStartAdvertisingNotification);
  if (responseBlock) responseBlock(0);
}

void VKPairingDaemon::remoteObjectReceivedWatchMigrationCompletion(uint32_t status) {
  if (_phoneMigrator) _phoneMigrator->migrationCompletionRequestReceivedWithStatus(status);
  // The pairing report is submitted whatever the status was, and also when there is no migrator to
  // tell.
  VKQuentaPairingReporter::init(_facilities.core, _facilities.foundation)->submitPairingReportWithRegistry_deviceID(self(), _mirrorOfActiveDeviceID);
}

// ---------------------------------------------------------------------------------------
// Client requests

void VKPairingDaemon::migrationCharacteristicRead(std::function<void(const std::optional<Data>&)> reply) {
  vk_daemon_log()->logDefault("Call to qlnGetMigrationPairingCharacteristicReadDataWithCompletion");
  // No migrator and a migrator that returns no data look the same to the client, as both give an
  // empty reply; only the log separates them.
  if (!_phoneMigrator) {
    vk_daemon_log()->logError("qlnGetMigrationPairingCharacteristicReadDataWithCompletion: no migrator before the "
                              "first unlock");
    if (reply) reply(std::nullopt);
    return;
  }
  _phoneMigrator->getMigrationPairingCharacteristicReadDataWithCompletion([reply](const std::optional<Data>& data) {
    vk_daemon_log()->logDefault("Call to qlnGetMigrationPairingCharacteristicReadDataWithCompletion- returning data %@",
                                lengthForLog(data));
    if (reply) reply(data);
  });
}

void VKPairingDaemon::migrationChallengeWrite(const Data& data, std::function<void(bool)> reply) {
  vk_daemon_log()->logDefault("Call to qlnPutMigrationChallengeCharacteristicWriteData(%@)", lengthForLog(data));
  if (!_phoneMigrator) {
    vk_daemon_log()->logError("qlnPutMigrationChallengeCharacteristicWriteData: no migrator before the first unlock");
    if (reply) reply(false);
    return;
  }
  // The services, the recovery manager and the machine are passed as they are at this moment. The
  // migrator does not learn from this call if the daemon replaces one later.
  _phoneMigrator
      ->putMigrationChallengeCharacteristicWriteData_mxrServiceClassD_mxrServiceCloud_recoveryManager_stateMachine_completion(
          data, _mxrService, _mxrServiceCloud, _activeRecoveryManager, _activeMachine, [reply](bool accepted) {
            vk_daemon_log()->logDefault(
                "Call to qlnPutMigrationChallengeCharacteristicWriteData- returning success %@", yesNo(accepted));
            if (reply) reply(accepted);
          });
}

void VKPairingDaemon::migrationSetConsented(bool consented, const UUID& pairingID, EmptyReply reply) {
  // Stand-alone mode is dealt with only on consent, and at once, before the registry read is
  // queued. A refusal leaves it alone.
  if (consented) checkAndDisableStandAloneMode();
  std::weak_ptr<VKPairingDaemon> weak = self();
  // The collection and store are ignored; the read only decides when the work may run. The second
  // hop brings it back to the daemon queue before the migrator is touched.
  grabRegistryWithReadBlockAsync([weak, consented, pairingID, reply](const Collection&, const Store&) {
    daemonQueue()->dispatchAsync([weak, consented, pairingID, reply] {
      auto self = weak.lock();
      // The daemon may go away between the two hops, so it is looked up again here. The client
      // gets its reply even then and is not left waiting.
      if (!self || !self->_phoneMigrator) {
        vk_daemon_log()->logError("qlnSetMigrationConsented: no migrator before the first unlock");
        if (reply) reply();
        return;
      }
      // A refusal does two things in order: it cancels what the migrator is doing, then records
      // the consent as false.
      if (!consented) self->_phoneMigrator->userCancelledMigration();
      vk_daemon_log()->logDefault("qlnSetMigrationConsented: Setting migration consent to %@ for device ID %@",
                                  yesNo(consented), pairingID.string());
      // The error is dropped because the reply has no room for one, so a reply means the request
      // was handled and not that consent was recorded.
      self->_phoneMigrator->setMigrationConsent_forDeviceID_completion(consented, pairingID,
                                                                       [reply](const platform::ErrorRef&) {
                                                                         if (reply) reply();
                                                                       });
    });
  });
}

void VKPairingDaemon::migrationBeginWithPasscode(const UUID& pairingID, const std::string& passcode, EmptyReply reply) {
  vk_daemon_log()->logDefault("qlnBeginMigrationWithDeviceID: Setting migration consent for device ID %@",
                              pairingID.string());
  if (!_phoneMigrator) {
    vk_daemon_log()->logError("qlnBeginMigrationWithDeviceID: no migrator before the first unlock");
    if (reply) reply();
    return;
  }
  // An empty passcode is no passcode: the saga then asks the user instead of enabling paired
  // unlock with "".
  _phoneMigrator->setPasscode(passcode.empty() ? std::nullopt : std::optional<std::string>(passcode));
  // The passcode was set just before, so it is in place if consent sets anything going. Unlike the
  // method above, this one does not wait for the registry or touch stand-alone mode. It gives
  // consent only; the migration itself is begun by the next method.
  _phoneMigrator->setMigrationConsent_forDeviceID_completion(true, pairingID, [reply](const platform::ErrorRef&) {
    if (reply) reply();
  });
}

void VKPairingDaemon::migrationBegin(ErrorReply reply) {
  // The progress is made before queuing with a total of one unit, so the migrator receives an
  // object that already has its scale.
  auto progress = std::make_shared<EPSagaProgress>();
  progress->setTotalUnitCount(1);
  vk_daemon_log()->logDefault("qlnBeginMigrationWithCompletion: Enqueuing migration");
  std::weak_ptr<VKPairingDaemon> weak = self();
  // Waits, as a pairing request does, until launch has settled and while a recovery begins.
  VKQueue::delayPairingRequestQueue()->dispatchAsync([weak, progress, reply] {
    auto self = weak.lock();
    vk_daemon_log()->logDefault("qlnBeginMigrationWithCompletion: Starting migration");
    // The check is made when the block runs, not when it is queued, so a request that arrived
    // before the migrator existed succeeds if it was made in the meantime. This is the one client
    // request here whose reply can carry an error.
    if (!self || !self->_phoneMigrator) {
      vk_daemon_log()->logError("qlnBeginMigrationWithCompletion: no migrator before the first unlock");
      if (reply) reply(migratorUnavailableError());
      return;
    }
    // The services and the machine are also read at this point, so a migration that waited starts
    // with the current ones.
    self->_phoneMigrator
        ->beginMigrationWithProgress_mxrServiceClassD_recoveryManager_stateMachine_withMXRService_completion(
            progress, self->_mxrService, self->_activeRecoveryManager, self->_activeMachine, self->_mxrServiceCloud,
            reply);
  });
}

void VKPairingDaemon::migrationLastPhoneName(std::function<void(const std::optional<std::string>&)> reply) {
  if (reply) reply(_phoneMigrator ? _phoneMigrator->lastMigrationRequestPhoneName() : std::nullopt);
}

// ---------------------------------------------------------------------------------------
// Watch-setup push: no push is made on this side

void VKPairingDaemon::watchSetupPush(bool start, EmptyReply reply) {
  // The client is identified by the recorded caller, not by an argument, so this has to be taken
  // before anything else can replace it.
  auto caller = takeLastCaller();
  if (caller && _pushingClients) {
    // A stop removes the caller whatever else it is doing. A start adds it only if it is not
    // already among the pairing clients, so one that is pairing is not also listed as pushing.
    if (!start) {
      _pushingClients->removeObject(caller);
    } else if (!(_pairingClients && _pairingClients->containsObject(caller))) {
      _pushingClients->addObject(caller);
    }
  }
  // The reply is sent even if no caller was found or nothing changed.
  if (reply) reply();
}

void VKPairingDaemon::stopPushing() {
  // Only the last user tears the pusher down: at 3 the count just drops to 2, at 1 everything
  // below is released and it drops to 0.
  if (_pushingReferenceCounter == 1) {
    vk_daemon_log()->logDefault("Stopping watch pushing");
    _pusherPipe = nullptr;
    _pusherPipeManager = nullptr;
    _watchPusherTransaction = nullptr;
    if (_watchPusher) _watchPusher->invalidate();
    // The invalidated pusher is moved aside rather than freed here, and the current slot is left
    // empty.
    _lastWatchPusher = std::exchange(_watchPusher, nullptr);
  }
  // The guard keeps an extra stop at 0 from taking the count below zero, which would put the next
  // start and stop out of step.
  if (_pushingReferenceCounter > 0) --_pushingReferenceCounter;
}
