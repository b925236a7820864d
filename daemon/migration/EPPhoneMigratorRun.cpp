// The migration saga: its entries and services, the start, the archive on every change,
// the completion with the erase decision, and the rollback of a run a restart interrupted.

#include "daemon/bluetooth/EPFactory.h"
#include "daemon/foundation/MTXMetricSubmission.h"
#include "daemon/foundation/VKQueue.h"
#include "daemon/foundation/VKMigrationServices.h"
#include "daemon/migration/EPPhoneMigratorState.h"
#include "daemon/migration/EPSagaServiceNames.h"
#include "daemon/migration/EPWhirloSystemAppController.h"
#include "daemon/migration/VKDataFileHistoryHelpersMigration.h"
#include "daemon/statemachine/VKRecoveryStepObliterate.h"
#include "framework/veskregistry/VKDataFilePaths.h"
#include "framework/veskregistry/VKDevicePropertyKeys.h"
#include "framework/veskregistry/VKLogging.h"
#include "framework/veskregistry/VKRegistryFunctions.h"
#include "platform/files/files.h"
#include "platform/notify/notify.h"
#include "platform/pairedsync/pairedsync.h"

namespace {

using Operands = EPRoutingSlipEntry::Operands;

EPSagaOperandRef number(bool value) { return EPSagaOperandNumber::initWithNumber(platform::Value(value)); }
// Refers to a value by the name of the entry that yields it and the operand's name there. This is
// how an entry can use the identifier of the newly paired phone, which is not known when the list
// is built.
EPSagaOperandRef dynamic(const char* entry, const char* operand) {
  return EPSagaOperandDynamic::initWithEntryName_operandName(entry, operand);
}
// An absent value leaves the operand out altogether instead of storing an empty one; putString
// does the same.
void putUUID(Operands& operands, const char* name, const std::optional<platform::UUID>& uuid) {
  if (uuid) operands[name] = EPSagaOperandUUID::initWithUUID(*uuid);
}
void putString(Operands& operands, const char* name, const std::optional<std::string>& text) {
  if (text) operands[name] = EPSagaOperandString::initWithString(*text);
}

// The migrator as the steps reach it. It holds the migrator weakly: the slip holds its
// service registry and the migrator holds the slip, so a strong reference here would keep
// both alive for ever once the migrator is let go mid-run.
class MigratorForSteps : public EPSagaTransactionPairingIsReadyToPair,
                         public EPRegisterMXRAccountPlusDeviceNotificationRequest,
                         public EPPhoneMigrationCommitting {
 public:
  explicit MigratorForSteps(std::weak_ptr<EPPhoneMigrator> migrator) : migrator_(std::move(migrator)) {}
  void pairingTransactionIsReadyToPair(const std::shared_ptr<EPTransaction>& step) override {
    // Once the migrator is gone the call is dropped silently, here and in the other forwarding
    // methods.
    if (auto m = migrator_.lock()) m->pairingTransactionIsReadyToPair(step);
  }
  void clearPairingFlags() override {
    if (auto m = migrator_.lock()) m->clearPairingFlags();
  }
  void notifyWhenMXRSuppliesAccountPlusDeviceWithBlock(const BlockRef& block) override {
    if (auto m = migrator_.lock()) m->notifyWhenMXRSuppliesAccountPlusDeviceWithBlock(block);
  }
  void removeNotifyWhenMXRSuppliesAccountPlusDeviceWithBlock(const BlockRef& block) override {
    if (auto m = migrator_.lock()) m->removeNotifyWhenMXRSuppliesAccountPlusDeviceWithBlock(block);
  }
  void phoneMigrationCommitted() override {
    if (auto m = migrator_.lock()) m->phoneMigrationCommitted();
  }

 private:
  std::weak_ptr<EPPhoneMigrator> migrator_;
};

}  // namespace

// Builds the saga's steps in the order they are to run. An entry that uses a dynamic operand must
// stand after the entry it names: updateDevice takes its diff from createUpdateDiff, which in turn
// needs the identifier from pairBluetooth. Renaming an entry means changing the references to it
// as well.
std::vector<EPRoutingSlipEntryRef> EPPhoneMigrator::migrationSagaEntries(const MigrationSagaInputs& in) {
  // Shared by the table row and the references to it, so the two cannot drift apart.
  constexpr const char* kPair = "pairBluetooth";
  constexpr const char* kNewID = "newlyPairedTandrelID";
  // These operand sets are built outside the table because some of their values may be missing,
  // and an initializer list has no way to leave one out.
  Operands quarantine, createUpdateDiff{{"tanDrelID", dynamic(kPair, kNewID)}}, unpairOldPhone,
      unpairMXR{{"tanDrelSwitchBackID", dynamic(kPair, kNewID)}}, unpairBluetooth, deleteQuarantined;
  putUUID(quarantine, "vkDeviceIdentifier", in.pairingID);
  putUUID(createUpdateDiff, "vkDeviceIdentifier", in.pairingID);
  putString(unpairOldPhone, "advertisedName", in.advertisedName);
  putString(unpairOldPhone, "mxrDeviceIdentifier", in.cloudIdentifier);
  // unpairMXR carries both identifiers: the old phone's as the one to delete, and the new phone's
  // as the one to switch back to.
  putUUID(unpairMXR, "tanDrelID", in.oldBluetoothID);
  putUUID(unpairBluetooth, "tanDrelID", in.oldBluetoothID);
  putUUID(deleteQuarantined, "vkDeviceIdentifier", in.pairingID);

  // Two step classes appear twice with opposite flags and work as brackets: daemons go off before
  // the files are quarantined and come on again after the quarantined files are deleted, and the
  // check state is entered before the device update and left after it. The new phone is paired
  // before the old one is unpaired, so a failure in pairing comes while the old pairing still
  // stands.
  const std::vector<std::tuple<const char*, const char*, Operands>> table = {
      {"askForPasscode", "EPSagaTransactionGetPasscode", {}},
      {"showFakeSync", "EPSagaTransactionShowFakeSync", {}},
      {kPair, "EPSagaTransactionPairing", {{"iAmACompanionDevice", number(false)}}},
      {"startMigrationSystemApp", "EPSagaTransactionWhirloController", {{"shutdownWhirlo", number(true)}}},
      {"disableDaemons", "EPSagaTransactionSetDaemonsEnabled", {{"setDaemonsEnabled", number(false)}}},
      {"switchToCheckState", "EPSagaTransactionSwitchToCheckState", {{"shouldSwitchToCheckState", number(true)}}},
      {"quarantine", "EPSagaTransactionQuarantineFiles", quarantine},
      {"createUpdateDiff", "EPSagaTransactionUpdateVKDeviceWithNewBluetoothDevice", createUpdateDiff},
      {"updateDevice", "EPSagaTransactionApplyDiff", {{"transactionDiff", dynamic("createUpdateDiff", "transactionDiff")}}},
      {"switchToConfigureState", "EPSagaTransactionSwitchToCheckState", {{"shouldSwitchToCheckState", number(false)}}},
      {"pairMXR", "EPSagaTransactionPairMXRDevice", {{"tanDrelID", dynamic(kPair, kNewID)}}},
      {"unpairOldPhone", "EPSagaTransactionRequestUnpair", unpairOldPhone},
      {"unpairMXR", "EPSagaTransactionDeleteMXRDevice", unpairMXR},
      {"unpairBluetooth", "EPSagaTransactionUnpairBluetoothDevice", unpairBluetooth},
      {"migrateRecoveryManager", "EPSagaTransactionMigrateRecoveryManager", {{"tanDrelID", dynamic(kPair, kNewID)}}},
      {"enablePairedUnlock", "EPSagaTransactionEnablePairedUnlock",
       {{"shouldReenablePairedUnlock", dynamic("askForPasscode", "shouldReenablePairedUnlock")},
        {"mxrDeviceIdentifier", dynamic(kPair, kNewID)}}},
      {"delete", "EPSagaTransactionDeleteQuarantinedFiles", deleteQuarantined},
      {"enableDaemons", "EPSagaTransactionSetDaemonsEnabled", {{"setDaemonsEnabled", number(true)}}},
      {"clearAppData", "EPSagaTransactionClearAppData", {}},
      {"tellPhoneWatchPaired", "EPSagaTransactionNotifyCompanionOfCompletion", {{"tanDrelID", dynamic(kPair, kNewID)}}},
      {"waitForSyncToStart", "EPSagaTransactionWaitForSyncToStart", {}},
  };
  std::vector<EPRoutingSlipEntryRef> entries;
  entries.reserve(table.size());
  for (const auto& [name, className, operands] : table) {
    entries.push_back(EPRoutingSlipEntry::initWithName_transactionClassName_operands(name, className, operands));
  }
  return entries;
}

// The builder replaces the whole list in startSaga. It has no effect on a run resumed from disk,
// which brings its own entries.
void EPPhoneMigrator::setSagaEntriesBuilderForTesting(SagaEntriesBuilder builder) {
  state_->sagaEntriesBuilder = std::move(builder);
}

// Serves both a new run and a resumed one, and makes a fresh registry each time. The cloud, class
// D and recovery services come from the caller, the rest from the migrator's state.
std::shared_ptr<EPStaticServiceRegistry> EPPhoneMigrator::newServiceRegistryWithMXRCloudService_mxrClassDService_recoveryManager(
    const VKRemoteObjectCloudRef& cloud, const VKRemoteObjectClassDRef& classD,
    const std::shared_ptr<VKRecoveryManager>& recoveryManager) {
  auto& s = *state_;
  auto services = std::make_shared<EPStaticServiceRegistry>(s.facilities);
  // One adapter object is registered under three names below. Each registration casts it to the
  // interface its steps look up.
  auto me = std::make_shared<MigratorForSteps>(weak_from_this());
  // Each under the type its steps ask for: a lookup matches the registered type exactly.
  services->addService_forName(EPFactory::sharedFactory(), "EPFactory");
  services->addService_forName(s.keymaster, kKeymasterServiceName);
  services->addService_forName(cloud, EPSagaStepServiceName::kRemoteObjectCloud);
  services->addService_forName(std::static_pointer_cast<EPSagaTransactionPairingIsReadyToPair>(me),
                               EPSagaStepServiceName::kPairingIsReadyToPair);
  services->addService_forName(EPWhirloController::sharedInstance(), "EPWhirloController");
  services->addService_forName(s.facilities.pairedSync, "SyncSessionStateObserver");
  services->addService_forName(s.passcode, EPSagaTransactionGetPasscodePasscode::kServiceName);
  services->addService_forName(classD, EPSagaStepServiceName::kRemoteObjectClassD);
  services->addService_forName(recoveryManager, EPSagaStepServiceName::kRecoveryManager);
  services->addService_forName(s.rootCommander, EPSagaServiceNameVKRootCommander);
  services->addService_forName(s.registry, EPSagaServiceNameVKRegistry);
  services->addService_forName(std::static_pointer_cast<EPRegisterMXRAccountPlusDeviceNotificationRequest>(me),
                               EPSagaStepServiceName::kMXRAccountPlusDeviceNotifier);
  services->addService_forName(s.disconnector, EPSagaStepServiceName::kSetServiceDisconnection);
  services->addService_forName(s.unpairTrigger, EPSagaStepServiceName::kCreateUnpairTriggerFile);
  services->addService_forName(std::static_pointer_cast<EPPhoneMigrationCommitting>(me),
                               EPSagaStepServiceName::kPhoneMigrator);
  // Read from the state and not passed in, so beginMigration stores the state machine there before
  // the saga starts.
  services->addService_forName(s.stateMachine, EPSagaStepServiceName::kStateMachine);
  services->addService_forName(s.oobKeyStash, EPSagaServiceNameOOBStash);
  return services;
}

// Claims the run, collects what the steps need from the registry, then starts the saga from the
// queue. The completion is kept and called by finishMigration at the end of the run, not when the
// saga starts. A second call during a run gets its error at once, inside the call.
void EPPhoneMigrator::beginMigrationWithProgress_mxrServiceClassD_recoveryManager_stateMachine_withMXRService_completion(
    const std::shared_ptr<EPSagaProgress>& progress, const VKRemoteObjectClassDRef& classD,
    const std::shared_ptr<VKRecoveryManager>& recoveryManager, const std::shared_ptr<VKStateMachine>& stateMachine,
    const VKRemoteObjectCloudRef& cloud, ErrorCompletion completion) {
  VESK_CHECK_SEQUENCE(state_->sequence);
  auto& s = *state_;
  if (migrationRunning()) {
    // The running migration is left as it is; only the pairing step says when it is ready.
    if (completion) {
      completion(platform::Error::withDescription(kErrorDomain, kErrorMigrationInProgress,
                                                  "Migration already in progress"));
    }
    return;
  }
  // Set before the asynchronous registry read, so a second call that arrives during the read is
  // already turned away.
  s.running = true;
  s.powerAssertion = VKPowerAssertionActivity::activityWithName(kPowerActivityName);
  // Kept apart from the unlock assertion of the consent request. That one ends with every
  // revocation, and the lock-in timer can cause one in the middle of a run.
  if (!s.runUnlock && s.unlockManager) s.runUnlock = s.unlockManager->newUnlockAssertionWithDelegate(self());
  s.stateMachine = stateMachine;
  s.startedBlock = std::move(completion);
  std::weak_ptr<EPPhoneMigrator> weak = weak_from_this();
  auto queue = s.queue;
  auto start = [weak, progress, classD, recoveryManager, cloud](MigrationSagaInputs inputs) {
    if (auto self = weak.lock()) self->startSaga(inputs, progress, classD, recoveryManager, cloud);
  };
  if (!s.registry) {
    // Without a registry the saga still starts, with empty inputs, and the operands that depend on
    // them are left out.
    queue->async([start] { start({}); });
    return;
  }
  s.registry->grabRegistryWithReadBlockAsync(
      [queue, start](const VKRegistryServer::Collection& collection, const VKRegistryServer::Store& store) {
        // The values are copied out while the read block has the collection at hand, and only
        // these copies travel to the queue.
        MigrationSagaInputs inputs;
        if (auto device = collection ? collection->activeDevice() : nullptr) {
          inputs.pairingID = device->pairingID();
          if (const auto* value = device->valueForProperty(_VKDevicePropertyBluetoothIdentifier)) {
            inputs.oldBluetoothID = value->asUUID();
            // The identifier may be stored as a UUID or as text. The text form is tried only when
            // the first reading gives nothing, and the input stays empty if neither works.
            if (!inputs.oldBluetoothID) {
              if (const auto* text = value->asString()) inputs.oldBluetoothID = platform::UUID::fromString(*text);
            }
          }
          if (const auto* value = device->valueForProperty(_VKDevicePropertyMigrationMXRCloudIdentifier)) {
            // This value has to be resolved through the store before it can be read as a string.
            // Without a store, or if the result is not a string, the cloud identifier stays empty.
            auto resolved = store ? store->resolve(*value) : std::nullopt;
            if (resolved && resolved->asString()) inputs.cloudIdentifier = *resolved->asString();
          }
          if (const auto* value = device->valueForProperty(VKDevicePropertyAdvertisedName)) {
            if (const auto* text = value->asString()) inputs.advertisedName = *text;
          }
        }
        queue->async([start, inputs] { start(inputs); });
      });
}

// The slip gets its queue, delegate and services before it is resumed, so that its first request
// for archiving already reaches this object on the right queue.
void EPPhoneMigrator::startSaga(const MigrationSagaInputs& inputs, const std::shared_ptr<EPSagaProgress>& progress,
                                const VKRemoteObjectClassDRef& classD,
                                const std::shared_ptr<VKRecoveryManager>& recoveryManager,
                                const VKRemoteObjectCloudRef& cloud) {
  auto& s = *state_;
  auto entries = s.sagaEntriesBuilder ? s.sagaEntriesBuilder(inputs) : migrationSagaEntries(inputs);
  auto slip = EPRoutingSlip::initWithRoutingSlipEntries(std::move(entries));
  slip->setQueue(s.queue);
  slip->setDelegate(std::static_pointer_cast<EPRoutingSlipDelegate>(self()));
  slip->setProgress(progress);
  slip->setRollsForwardPastPointOfNoReturn(true);
  auto services = newServiceRegistryWithMXRCloudService_mxrClassDService_recoveryManager(cloud, classD, recoveryManager);
  // Stored before the resume, so the state already refers to this slip when its callbacks arrive.
  s.routingSlip = slip;
  // The vote is optional: with no election the run goes on without one, and endRun checks for
  // that.
  if (auto election = EPVeskRegistryStatusCodeElection::sharedInstance()) {
    s.migratingStatusCodeVote = election->newStatusCodeVote(VKPairedDeviceRegistryStatusCodeMigrating);
  }
  slip->resumeWithServiceRegistry(services);
}

// Takes the first error of the last entry that has any. If the entries hold the errors [A, B], []
// and [C], the result is C; with only [A, B] it is A. A null slip or one without errors gives a
// null error, which finishMigration reads as success.
platform::ErrorRef EPPhoneMigrator::getLastFirstError(const EPRoutingSlipRef& slip) {
  platform::ErrorRef error;
  if (!slip) return error;
  for (const auto& entry : slip->entries()) {
    if (entry->hasErrors()) error = entry->errors().front();
  }
  return error;
}

// Archiving on each request is what lets resumeRollbackIfNeeded pick up a run after a restart.
// Completion is noticed here as well, from the slip's state.
void EPPhoneMigrator::routingSlipRequestsArchiving(const std::shared_ptr<EPRoutingSlip>& slip) {
  VESK_CHECK_SEQUENCE(state_->sequence);
  clientLog()->logDefault("Archiving saga routing slip");
  VKDataFileHistoryHelpersMigration::archiveMigrationRoutingSlip(slip);
  // This must follow the archiving, because finishMigration deletes the file. In the reverse order
  // a completed slip would be written back to disk.
  if (slip && slip->state() == EPRoutingSlipStateCompleted) finishMigration(slip);
}

// Nothing to do for single entries: progress is saved and completion detected in
// routingSlipRequestsArchiving.
void EPPhoneMigrator::routingSlip_entryDidCompleteTransaction(const std::shared_ptr<EPRoutingSlip>&,
                                                              const EPRoutingSlipEntryRef&) {}
void EPPhoneMigrator::routingSlip_entryDidCompleteRollback(const std::shared_ptr<EPRoutingSlip>&,
                                                           const EPRoutingSlipEntryRef&) {}

// Runs for success and failure alike, and the error found in the slip tells them apart. The run
// stays marked as running until endRun on the last line, so a migration begun from the completion
// callback is refused as already in progress.
void EPPhoneMigrator::finishMigration(const EPRoutingSlipRef& slip) {
  auto& s = *state_;
  clientLog()->logDefault("Saga routing slip completed");
  auto error = getLastFirstError(slip);
  if (error) {
    // The run still counts as running here, so the revocation inside leaves readyToPair alone;
    // endRun clears it afterwards.
    userCancelledMigration();
    eraseIfNothingIsPaired();
  }
  platform::notify::post(VKMigrationConsentExpiredKestroNotification);
  VKDataFileHistoryHelpersMigration::removeMigrationRoutingSlip();
  // Taken out of the state before it is called, so it cannot be called twice. A run resumed after
  // a restart has no callback, and this block is skipped.
  if (auto started = std::move(s.startedBlock)) {
    s.startedBlock = nullptr;
    started(error);
  }
  if (s.registry) {
    // The report goes out for both outcomes. The error is captured by value because the block may
    // outlive this method.
    s.registry->grabHistoryWithReadBlock([error](const VKRegistryServer::History& history) {
      MTXMetricSubmission::submitMigrationReportWithDeviceHistory_error(history, error);
    });
  }
  if (!error && s.updateLastUnpairReason) s.updateLastUnpairReason->updateLastUnpairReason(0);
  endRun();
}

// Gives back what beginMigration, startSaga or the resumed rollback took. What is claimed at the
// start of a run has to be released here, or it would be held on after the run.
void EPPhoneMigrator::endRun() {
  auto& s = *state_;
  s.routingSlip.reset();
  if (s.migratingStatusCodeVote) s.migratingStatusCodeVote->invalidate();
  s.migratingStatusCodeVote.reset();
  s.powerAssertion.reset();
  s.running = false;
  s.runUnlock.reset();
  if (s.sharedKey) s.sharedKey->invalidate();
  s.sharedKey.reset();
  s.readyToPair = false;
  s.stateMachine.reset();
  // The passcode does not outlive the run, whether it succeeded or failed.
  s.passcode->clearPasscode();
  // A key handle is asked for again while a read window is still open.
  if (s.keyTimer) s.queue->async([weak = weak_from_this()] {
    if (auto self = weak.lock()) self->update();
  });
}

// Reached only after a failed run. The registry is asked whether any pairing is left, and one
// remaining pairing is enough to stop the erase. Without a registry the question cannot be put,
// and nothing is erased.
void EPPhoneMigrator::eraseIfNothingIsPaired() {
  auto& s = *state_;
  if (!s.registry) return;
  std::weak_ptr<EPPhoneMigrator> weak = weak_from_this();
  auto queue = s.queue;
  // The facilities are captured by value, so the delayed erase does not depend on the migrator
  // still being alive.
  s.registry->grabRegistryWithReadBlockAsync(
      [queue, facilities = s.stateMachineFacilities](const VKRegistryServer::Collection& collection,
                                                     const VKRegistryServer::Store&) {
        if (collection && collection->paired()) return;
        auto log = vk_daemon_log();
        log->logError(
            "EPPhoneMigrator: Oops, we unpaired the old phone, then failed later and rolled back pairing the new "
            "phone. There's no way back, so erase the watch.");
        // Internal builds stop here and only log, so the erase itself cannot be observed on them.
        if (_VKIsInternalInstall()) {
          log->logError("EPPhoneMigrator: Internal build: Faux erase");
          return;
        }
        // The delay is converted from seconds to nanoseconds: 2 seconds would be passed as
        // 2000000000.
        queue->after(static_cast<int64_t>(kEraseDelaySeconds * 1e9), [facilities] {
          auto step = VKRecoveryStepObliterate::init(facilities);
          // Both settings are made before the trigger, which acts on the step as it is configured
          // at that moment.
          step->setObliterationEnabled();
          step->setPreserveESimEnabled();
          step->obliterationTrigger("migrationFailed");
        });
      });
}

// Returns true only if a slip was found and resumed. In that case the run is claimed just as
// beginMigration does it, and it ends through finishMigration in the same way.
bool EPPhoneMigrator::resumeRollbackIfNeededWithMXRCloudService_mxrClassDService_recoveryManager(
    const VKRemoteObjectCloudRef& cloud, const VKRemoteObjectClassDRef& classD,
    const std::shared_ptr<VKRecoveryManager>& recoveryManager) {
  VESK_CHECK_SEQUENCE(state_->sequence);
  auto& s = *state_;
  // Most launches find no slip: that is not a failure to read or remove one.
  if (!platform::files::fileExists(VKDataFilePaths::pathToVeskRegistryMigrationRoutingSlip())) return false;
  clientLog()->logDefault("Unarchiving saga routing slip");
  auto slip = VKDataFileHistoryHelpersMigration::unarchiveMigrationRoutingSlip();
  // A slip that cannot be read or is no longer in process is of no use, and its file is removed.
  // If a migration is running, the file belongs to that run and must stay.
  if (!slip || slip->state() != EPRoutingSlipStateInProcess || migrationRunning()) {
    if (!migrationRunning()) VKDataFileHistoryHelpersMigration::removeMigrationRoutingSlip();
    return false;
  }
  // Set again on the unarchived slip, as startSaga does for a new one, and before rollsForward is
  // asked, so that the answer takes the setting into account.
  slip->setRollsForwardPastPointOfNoReturn(true);
  if (slip->rollsForward()) {
    clientLog()->logDefault("Resuming migration saga routing slip (forward, past its point of no return)");
  } else {
    clientLog()->logDefault("Resuming migration saga routing slip (rollback)");
  }
  s.running = true;
  s.powerAssertion = VKPowerAssertionActivity::activityWithName(kPowerActivityName);
  if (!s.runUnlock && s.unlockManager) s.runUnlock = s.unlockManager->newUnlockAssertionWithDelegate(self());
  if (auto election = EPVeskRegistryStatusCodeElection::sharedInstance()) {
    s.migratingStatusCodeVote = election->newStatusCodeVote(VKPairedDeviceRegistryStatusCodeMigrating);
  }
  slip->setQueue(s.queue);
  slip->setDelegate(std::static_pointer_cast<EPRoutingSlipDelegate>(self()));
  // The interruption is recorded as an error on the entry that was under way, before the slip
  // resumes. getLastFirstError then has an error to find, even if no step failed by itself.
  if (auto entry = slip->currentEntry()) {
    entry->addError(platform::Error::withDescription(kSagaErrorDomain, kErrorMigrationInterrupted,
                                                     "Migration was interrupted"));
  }
  clientLog()->logDefault("%@", slip->description());
  s.routingSlip = slip;
  slip->resumeWithServiceRegistry(
      newServiceRegistryWithMXRCloudService_mxrClassDService_recoveryManager(cloud, classD, recoveryManager));
  return true;
}

// The answer is posted to the queue, so the caller gets it after this call has returned, as with
// hasMigrationConsentWithBlock.
void EPPhoneMigrator::getMigratableDeviceIDsWithBlock(PairingIDsCompletion block) {
  VESK_CHECK_SEQUENCE(state_->sequence);
  if (!block) return;
  // The registry of this side records no device as migratable.
  state_->queue->async([block] { block(std::nullopt); });
}
