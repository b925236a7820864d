/*
 * Runs the watch's half of a key and challenge exchange with a new phone, then tracks the
 * milestones that end pairing. A read opens a timed window; update() then brings up a shared key
 * and an out-of-band key generator step by step, and answers the waiting reads with an encrypted
 * key and challenge. A write that returns the challenge leads to a consent request, and its
 * completion is parked until pairing is ready or the window ends. Progress is kept in one State
 * object used on the daemon queue, and most entries change a field there and call update() again,
 * so events may arrive in varying order.
 */
#include "daemon/migration/EPPhoneMigrator.h"

#include "daemon/bluetooth/EPFactory.h"
#include "daemon/migration/EPPhoneMigratorState.h"
#include "daemon/records/VKPBBTMigrationChallengeWrite.h"
#include "daemon/records/VKPBBTMigrationOOBRead.h"
#include "framework/veskregistry/VKDevicePropertyKeys.h"
#include "framework/veskregistry/VKLogging.h"
#include "platform/notificationcenter/notification_center.h"

namespace {

// Compares without stopping at the first difference, so the time taken says nothing about
// how much of a guessed challenge was right.
bool constantTimeEquals(const platform::Data& a, const platform::Data& b) {
  // The early return gives away only a length mismatch, and the length is no secret: challenges
  // are drawn at a fixed kChallengeLength.
  if (a.size() != b.size()) return false;
  // Volatile forces each read and write of the accumulator, so the loop can't be turned into one
  // that exits early.
  volatile uint8_t difference = 0;
  // Equal bytes XOR to 0, and OR keeps any bit once set: 0x41 against 0x43 gives 0x02, which later
  // equal bytes can't clear, so the result is nonzero.
  for (size_t i = 0; i < a.size(); ++i) difference = difference | static_cast<uint8_t>(a[i] ^ b[i]);
  return difference == 0;
}

}  // namespace

// Returns a timer that is already scheduled. The owner keeps the timer and the timer keeps the
// callback, so the callback should hold its owner weakly, as the read window's does; a strong
// capture would form a cycle.
std::shared_ptr<platform::PersistentTimer> EPPhoneMigratorMakeTimer(double seconds, const char* serviceIdentifier,
                                                                   const platform::DispatchQueueRef& queue,
                                                                   std::function<void()> fired) {
  auto timer = platform::PersistentTimer::create(seconds, serviceIdentifier, queue,
                                                 [fired = std::move(fired)](platform::PersistentTimer&) { fired(); });
  timer->setMinimumEarlyFireProportion(1);
  timer->schedule();
  return timer;
}

EPPhoneMigrator::EPPhoneMigrator() : state_(std::make_unique<State>()) {}

// The observer and the timers are held outside this object too, so they are detached here rather
// than left to fire for a migrator that is gone. The stashed passcode is cleared explicitly as
// well.
EPPhoneMigrator::~EPPhoneMigrator() {
  auto& s = *state_;
  if (s.consentObserver && s.registry) s.registry->removeDiffObserver(*s.consentObserver);
  for (auto* timer : {&s.keyTimer, &s.migrationConsentRequestTimer, &s.migrationConsentTimer}) {
    if (*timer) (*timer)->invalidate();
  }
  s.passcode->clearPasscode();
}

std::shared_ptr<EPPhoneMigrator>
EPPhoneMigrator::initWithRegistry_keymaster_rootCommander_disconnector_unpairTriggerFile_unlockAssertionManager_updateLastUnpairReason_withQueue_facilities_stateMachineFacilities(
    const std::shared_ptr<VKRegistryServer>& registry, const std::shared_ptr<EPKeymaster>& keymaster,
    const std::shared_ptr<VKRootCommander>& rootCommander, const std::shared_ptr<EPSetServiceDisconnection>& disconnector,
    const std::shared_ptr<VKCreateUnpairTriggerFile>& unpairTriggerFile,
    const std::shared_ptr<EPUnlockAssertionManager>& unlockAssertionManager,
    const std::shared_ptr<EPUpdateLastUnpairReason>& updateLastUnpairReason, const platform::DispatchQueueRef& queue,
    const VKMigrationFacilities& facilities, const VKStateMachineFacilities& stateMachineFacilities) {
  // The constructor is private, so make_shared can't reach it. The object must still be in a
  // shared_ptr before use, because weak_from_this() and self() depend on it.
  auto migrator = std::shared_ptr<EPPhoneMigrator>(new EPPhoneMigrator());
  auto& s = *migrator->state_;
  s.registry = registry;
  s.keymaster = keymaster;
  s.rootCommander = rootCommander;
  s.queue = queue;
  s.facilities = facilities;
  s.stateMachineFacilities = stateMachineFacilities;
  s.disconnector = disconnector;
  s.unpairTrigger = unpairTriggerFile;
  s.unlockManager = unlockAssertionManager;
  s.updateLastUnpairReason = updateLastUnpairReason;
  s.sequence = platform::SequenceChecker("EPPhoneMigrator", queue);
  s.oobKeyStash = std::make_shared<EPSagaServiceOOBStash>();
  VKPowerAssertionActivity::addActivityGroup({kPowerActivityName});
  // Comes before the observer is added, so the revocation is requested before any grant is watched
  // for.
  migrator->revokeMigrationConsent();
  if (registry) {
    // The state holds the registry and the registry holds this observer, so a strong capture would
    // keep the migrator alive for good.
    std::weak_ptr<EPPhoneMigrator> weak = migrator;
    s.consentObserver = registry->addDiffObserverWithWriteBlock(
        [weak, queue](const VKDeviceCollectionDiff& diff, const VKRegistryServer::Collection& collection,
                      const VKRegistryServer::Store&, const VKRegistryServer::History&) {
          // Filters the diff down to one event: the active device's consent property changing to
          // true. Changes to other devices, removals, diffs without consent and a consent set to
          // false or cleared all return here without effect.
          auto active = collection ? collection->activeDeviceID() : std::nullopt;
          if (!active) return;
          auto it = diff.diffs().find(*active);
          if (it == diff.diffs().end() || it->second.changeType() == VKChangeTypeRemove || !it->second.diff()) return;
          const auto& properties = it->second.diff()->diffProperties();
          auto consent = properties.find(VKDevicePropertyMigrationConsent);
          if (consent == properties.end()) return;
          auto value = consent->second.newValue();
          if (!value || !value->asBool().value_or(false)) return;
          if (!queue) return;
          // Migrator state belongs to its own queue, so the observer only tests the diff and hands
          // the grant over. The migrator may be gone by the time the block runs.
          queue->async([weak] {
            if (auto self = weak.lock()) self->consentGrantObserved();
          });
        });
  }
  return migrator;
}

bool EPPhoneMigrator::migrationRunning() const { return state_->running; }

bool EPPhoneMigrator::isBusy() const { return migrationRunning(); }

// --- the read window ---

void EPPhoneMigrator::getMigrationPairingCharacteristicReadDataWithCompletion(DataCompletion completion) {
  VESK_CHECK_SEQUENCE(state_->sequence);
  auto& s = *state_;
  // While a migration runs (from its begin, before its slip exists) no window opens.
  if (!migrationRunning() && !s.keyTimer) {
    // An open window isn't extended by further reads: with reads at 0 and 100 seconds, it still
    // ends 180 seconds after the first.
    std::weak_ptr<EPPhoneMigrator> weak = weak_from_this();
    s.keyTimer = EPPhoneMigratorMakeTimer(kKeyWindowSeconds, kKeyTimerServiceIdentifier, s.queue, [weak] {
      if (auto self = weak.lock()) self->keyTimerTimeout();
    });
  }
  // Queued before update() so that this read can be answered in the same call if the keys are
  // ready. If no window is open because a migration runs, update() answers it with nullopt at
  // once.
  if (completion) s.migrationReadResponseBlocks.push_back(std::move(completion));
  update();
}

// The timer must be reset before update(), since updateExchange() takes a null keyTimer to mean
// that the window is closed and then drops the keys and the challenge.
void EPPhoneMigrator::keyTimerTimeout() {
  if (state_->keyTimer) state_->keyTimer->invalidate();
  state_->keyTimer.reset();
  update();
  // A write still waiting for consent belongs to the window that just ended; a running
  // migration's writes wait for its pairing step instead.
  if (!migrationRunning()) failChallengeWrites();
}

// The list is moved out and cleared before any block runs, so a block that starts another read
// adds to a fresh list instead of the one being iterated.
void EPPhoneMigrator::wipeCharacteristicHandlers() {
  auto blocks = std::move(state_->migrationReadResponseBlocks);
  state_->migrationReadResponseBlocks.clear();
  for (auto& block : blocks) block(std::nullopt);
}

void EPPhoneMigrator::update() {
  updateExchange();
  updateAccountPlusDevice();
}

// Advances the exchange as far as it can and returns at the first thing not ready. The delegate
// callbacks for key availability and for a new generator key call update() again, which resumes
// here; keys already made are kept, so repeated calls are harmless.
void EPPhoneMigrator::updateExchange() {
  auto& s = *state_;
  auto log = vk_daemon_log();
  // The window is closed: both keys are invalidated, the challenge is forgotten so that a late
  // write can't match, and waiting reads get nullopt.
  if (!s.keyTimer) {
    if (s.sharedKey) s.sharedKey->invalidate();
    s.sharedKey.reset();
    if (s.oobKeyGenerator) s.oobKeyGenerator->invalidate();
    s.oobKeyGenerator.reset();
    s.currentChallenge.reset();
    wipeCharacteristicHandlers();
    return;
  }
  if (!s.sharedKey) {
    if (!s.keymaster) return;
    s.sharedKey = s.keymaster->newKeyWithDelegate(self());
  }
  if (!s.sharedKey || s.sharedKey->availability() != EPResourceAvailabilityResourceIsAvailable) return;
  if (!s.oobKeyGenerator) {
    auto factory = EPFactory::sharedFactory();
    if (!factory) return;
    s.oobKeyGenerator = factory->newKeyGeneratorWithDelegate(self());
  }
  // Losing the generator also ends the current challenge, so the next answer carries a new one.
  // Waiting reads stay queued.
  if (!s.oobKeyGenerator || s.oobKeyGenerator->availability() != EPResourceAvailabilityResourceIsAvailable) {
    s.currentChallenge.reset();
    return;
  }
  const auto& oobKey = s.oobKeyGenerator->key();
  if (!oobKey) return;
  // No challenge is drawn until a read is waiting for it.
  if (s.migrationReadResponseBlocks.empty()) return;
  VKPBBTMigrationOOBRead record;
  // A challenge is reused until it is matched, the window closes or the generator becomes
  // unavailable. Two phone reads in a row therefore carry the same challenge, and a write based on
  // either one matches.
  if (!s.currentChallenge) {
    auto drawn = EPKey::randomData(kChallengeLength);
    if (drawn && drawn->size() == kChallengeLength) s.currentChallenge = std::move(drawn);
  }
  if (s.currentChallenge) {
    record.setOobKey(*oobKey);
    record.setChallenge(*s.currentChallenge);
  }
  auto ciphertext = s.sharedKey->encryptPayload(record.data());
  // The reads stay queued on failure, so the next update() tries them again; if none succeeds, the
  // end of the window answers them with nullopt.
  if (!ciphertext) {
    log->logError("Failed to encrypt challenge response");
    return;
  }
  auto blocks = std::move(s.migrationReadResponseBlocks);
  s.migrationReadResponseBlocks.clear();
  log->logDefault("Answering %lu migration characteristic reads with %lu bytes",
                  static_cast<unsigned long>(blocks.size()), static_cast<unsigned long>(ciphertext->size()));
  for (auto& block : blocks) block(*ciphertext);
}

void EPPhoneMigrator::resourceAvailabilityDidChange(const EPResourceRef&) {
  VESK_CHECK_SEQUENCE(state_->sequence);
  update();
}

void EPPhoneMigrator::generatorUpdatedKey(const std::shared_ptr<EPOOBKeyGenerator>&) {
  VESK_CHECK_SEQUENCE(state_->sequence);
  update();
}

// --- the challenge write ---

void EPPhoneMigrator::
    putMigrationChallengeCharacteristicWriteData_mxrServiceClassD_mxrServiceCloud_recoveryManager_stateMachine_completion(
        const platform::Data& data, const VKRemoteObjectClassDRef& classD, const VKRemoteObjectCloudRef& cloud,
        const std::shared_ptr<VKRecoveryManager>& recoveryManager, const std::shared_ptr<VKStateMachine>& stateMachine,
        BoolCompletion completion) {
  VESK_CHECK_SEQUENCE(state_->sequence);
  auto& s = *state_;
  auto log = vk_daemon_log();
  // Holds completion by reference, so it is usable only for the early refusals, before completion
  // is moved into a later call.
  auto answer = [&completion](bool accepted) {
    if (completion) completion(accepted);
  };
  // The shared key exists only while the window is open, so a write outside it is refused here as
  // undecryptable.
  auto plaintext = s.sharedKey ? s.sharedKey->decryptPayload(data) : std::nullopt;
  if (!plaintext) {
    log->logError("Unable to decrypt challenge payload");
    answer(false);
    return;
  }
  auto written = VKPBBTMigrationChallengeWrite::initWithData(*plaintext);
  // A failed match leaves the current challenge in place, so another write can still match it
  // within the window.
  if (!s.currentChallenge || !written || !written->hasChallenge() ||
      !constantTimeEquals(*s.currentChallenge, written->challenge())) {
    log->logError("Challenge does not match");
    answer(false);
    return;
  }
  // One matched challenge admits one write: a replay of it is refused.
  s.currentChallenge.reset();
  // The name is encrypted on its own inside the decrypted payload. If it is absent or can't be
  // decrypted, the write still goes on and the active device's name is used instead.
  std::optional<std::string> writtenName;
  if (written->hasEncryptedPhoneName()) {
    if (auto name = s.sharedKey->decryptPayload(written->encryptedPhoneName())) {
      writtenName = std::string(name->begin(), name->end());
    }
  }
  // With a migration running, challengeMatched() uses nothing but the completion, so the name and
  // the services are passed empty.
  if (migrationRunning()) {
    challengeMatched({}, std::move(completion), nullptr, nullptr, nullptr, nullptr);
    return;
  }
  if (!s.registry) {
    challengeMatched(writtenName.value_or(std::string()), std::move(completion), classD, cloud, recoveryManager,
                     stateMachine);
    return;
  }
  std::weak_ptr<EPPhoneMigrator> weak = weak_from_this();
  auto queue = s.queue;
  // The registry read is asynchronous, so the completion and the services travel with the block.
  s.registry->grabRegistryWithReadBlockAsync(
      [weak, queue, writtenName, completion = std::move(completion), classD, cloud, recoveryManager, stateMachine](
          const VKRegistryServer::Collection& collection, const VKRegistryServer::Store&) mutable {
        std::string name;
        auto device = collection ? collection->activeDevice() : nullptr;
        if (device) {
          if (const auto* value = device->valueForProperty(VKDevicePropertyName)) {
            if (const auto* text = value->asString()) name = *text;
          }
        }
        // The name sent by the phone wins over the registry's; with neither, the name stays empty.
        if (writtenName) name = *writtenName;
        // Returns to the migrator's queue before touching its state. If the migrator is gone by
        // then, the write is answered false so that its caller isn't left waiting.
        queue->async([weak, name, completion = std::move(completion), classD, cloud, recoveryManager,
                      stateMachine]() mutable {
          auto self = weak.lock();
          if (!self) {
            if (completion) completion(false);
            return;
          }
          self->challengeMatched(name, std::move(completion), classD, cloud, recoveryManager, stateMachine);
        });
      });
}

void EPPhoneMigrator::challengeMatched(std::string phoneName, BoolCompletion completion,
                                       const VKRemoteObjectClassDRef& classD, const VKRemoteObjectCloudRef& cloud,
                                       const std::shared_ptr<VKRecoveryManager>& recoveryManager,
                                       const std::shared_ptr<VKStateMachine>& stateMachine) {
  auto& s = *state_;
  auto log = vk_daemon_log();
  // Checked again although the write checked it, because a migration may have begun during the
  // registry read. Once pairing is ready the write is confirmed at once; before that it waits for
  // pairingTransactionIsReadyToPair().
  if (migrationRunning()) {
    if (s.readyToPair) {
      log->logError("Already in migration, confirming challenge write");
      if (completion) completion(true);
    } else if (completion) {
      s.migrationChallengeResponseBlocks.push_back(std::move(completion));
    }
    return;
  }
  s.lastMigrationRequestPhoneName = phoneName;
  log->logDefault("Challenge match! Getting ready to pair to phone '%@'!", phoneName);
  // The write isn't answered yet: it gets true when pairing is ready, or false if the window ends
  // with no migration running.
  if (completion) s.migrationChallengeResponseBlocks.push_back(std::move(completion));
  // Kept in the state because the consent arrives after this call has returned, and these
  // arguments would be gone by then.
  s.classD = classD;
  s.cloud = cloud;
  s.recoveryManager = recoveryManager;
  s.stateMachine = stateMachine;
  s.collaboratorsHeld = true;
  requestMigrationConsent();
}

void EPPhoneMigrator::failChallengeWrites() { respondToChallengeWritesWithSuccess(false); }
void EPPhoneMigrator::confirmChallengeWrites() { respondToChallengeWritesWithSuccess(true); }

void EPPhoneMigrator::respondToChallengeWritesWithSuccess(bool success) {
  auto& s = *state_;
  if (s.migrationChallengeResponseBlocks.empty()) return;
  if (success) {
    vk_daemon_log()->logDefault("Ready to pair, responding to Challenge write");
  } else {
    vk_daemon_log()->logDefault(
        "Migration timed out or was cancelled. Responding negatively to challenge write requests.");
  }
  // Emptying the list first means each write is answered once, even if a block causes another
  // response round.
  auto blocks = std::move(s.migrationChallengeResponseBlocks);
  s.migrationChallengeResponseBlocks.clear();
  for (auto& block : blocks) block(success);
}

void EPPhoneMigrator::pairingTransactionIsReadyToPair(const std::shared_ptr<EPTransaction>&) {
  VESK_CHECK_SEQUENCE(state_->sequence);
  // Set before the waiting writes are answered, so a write matched later in this run is confirmed
  // directly instead of being parked.
  state_->readyToPair = true;
  confirmChallengeWrites();
}

std::optional<std::string> EPPhoneMigrator::lastMigrationRequestPhoneName() const {
  return state_->lastMigrationRequestPhoneName;
}

// --- the account-and-device notifier ---

void EPPhoneMigrator::updateAccountPlusDevice() {
  auto& s = *state_;
  // Fires when a block is waiting and all three milestones are in, whatever their order: with
  // properties sent, then received, then the Bluetooth identifier, the third call fires. The
  // milestones stay set until clearPairingFlags(), so a block registered afterwards is called
  // without waiting.
  if (s.mxrAccountPlusDeviceBlocks.empty() || !s.propertiesReceivedFlag || !s.propertiesSentFlag ||
      !s.bluetoothUUIDReceivedWithAccountAndDevice) {
    return;
  }
  vk_daemon_log()->logDefault("Migration: Calling blocks to alert of end of pairing");
  auto blocks = std::move(s.mxrAccountPlusDeviceBlocks);
  s.mxrAccountPlusDeviceBlocks.clear();
  // Copied so that a clearPairingFlags() before the queued block runs doesn't take the identifier
  // away.
  const platform::UUID bluetoothID = *s.bluetoothUUIDReceivedWithAccountAndDevice;
  // Queued rather than called directly, so the blocks don't run inside the milestone call or the
  // registration that triggered them.
  s.queue->async([blocks, bluetoothID] {
    for (const auto& block : blocks) {
      if (block && *block) (*block)(bluetoothID);
    }
  });
}

// Leaves registered blocks in place; they then wait for all three milestones to be reported again.
void EPPhoneMigrator::clearPairingFlags() {
  VESK_CHECK_SEQUENCE(state_->sequence);
  vk_daemon_log()->logDefault("Clearing Migration pairing flags");
  state_->bluetoothUUIDReceivedWithAccountAndDevice.reset();
  state_->propertiesReceivedFlag = false;
  state_->propertiesSentFlag = false;
}

void EPPhoneMigrator::notifyWhenMXRSuppliesAccountPlusDeviceWithBlock(const BlockRef& block) {
  VESK_CHECK_SEQUENCE(state_->sequence);
  if (block) state_->mxrAccountPlusDeviceBlocks.push_back(block);
  update();
}

void EPPhoneMigrator::removeNotifyWhenMXRSuppliesAccountPlusDeviceWithBlock(const BlockRef& block) {
  VESK_CHECK_SEQUENCE(state_->sequence);
  if (!block) return;
  auto& blocks = state_->mxrAccountPlusDeviceBlocks;
  // Drops every entry equal to the block, so a double registration goes in one call. Blocks that
  // updateAccountPlusDevice() has already taken off the list still run.
  std::erase(blocks, block);
}

void EPPhoneMigrator::mxrAccountPlusDeviceReceivedWithBTID(const platform::UUID& bluetoothID) {
  VESK_CHECK_SEQUENCE(state_->sequence);
  vk_daemon_log()->logDefault("Migration: Saw account and device were received");
  state_->bluetoothUUIDReceivedWithAccountAndDevice = bluetoothID;
  update();
}

void EPPhoneMigrator::propertiesReceived() {
  VESK_CHECK_SEQUENCE(state_->sequence);
  vk_daemon_log()->logDefault("Migration: Saw properties were received");
  state_->propertiesReceivedFlag = true;
  update();
}

void EPPhoneMigrator::propertiesSent() {
  VESK_CHECK_SEQUENCE(state_->sequence);
  vk_daemon_log()->logDefault("Migration: Saw properties were sent");
  state_->propertiesSentFlag = true;
  update();
}

// --- the phone's completion report ---

void EPPhoneMigrator::migrationCompletionRequestReceivedWithStatus(uint32_t status) {
  VESK_CHECK_SEQUENCE(state_->sequence);
  auto& s = *state_;
  // A later report changes neither the stored result nor posts the notification again: after a
  // first status of 0, a second of 5 leaves the migration recorded as successful.
  if (s.completionReportCounted) return;
  s.completionReportCounted = true;
  s.watchMigrationComplete = true;
  // Any nonzero status becomes the same error with code 1; the status value itself isn't kept.
  s.watchMigrationCompleteError =
      status == 0 ? nullptr
                  : platform::Error::withDescription(kCompletionErrorDomain, 1, "Watch migration failed on watch side");
  // Posted after the result is stored, so an observer that asks for the completion status finds
  // it.
  platform::NotificationCenter::shared()->postNotificationName_userInfo(kCompletionNotification);
}

bool EPPhoneMigrator::getWatchMigrationCompletionStatusWithError(platform::ErrorRef* error) {
  VESK_CHECK_SEQUENCE(state_->sequence);
  // The return value says that a report has arrived, not that it was a success. A null error with
  // false means no report yet; a null error with true means the watch migration succeeded.
  if (error) *error = state_->watchMigrationCompleteError;
  return state_->watchMigrationComplete;
}

// --- the passcode stash ---

void EPPhoneMigrator::setPasscode(const std::optional<std::string>& passcode) {
  VESK_CHECK_SEQUENCE(state_->sequence);
  state_->passcode->setPasscode(passcode);
}

bool EPPhoneMigrator::hasPasscode() const { return state_->passcode->passcode().has_value(); }

const std::shared_ptr<EPSagaServiceOOBStash>& EPPhoneMigrator::oobKeyStash() const { return state_->oobKeyStash; }
