// The user's consent to a migration: the request, its 60-second wait, the lock-in after
// every decision, expiry and revocation.

#include "daemon/migration/EPPhoneMigratorState.h"
#include "framework/veskregistry/VKDevicePropertyKeys.h"
#include "framework/veskregistry/VKLogging.h"
#include "platform/notify/notify.h"

// The stored consent is looked up first, so a valid grant goes ahead even while the lock-in runs.
// Without consent, a running lock-in refuses the request, and only then is the user asked. If a
// migration is already running but the pairing step has not yet reported ready, the request does
// nothing and the waiting challenge writes stay pending.
void EPPhoneMigrator::requestMigrationConsent() {
  auto& s = *state_;
  if (!s.unlock && s.unlockManager) s.unlock = s.unlockManager->newUnlockAssertionWithDelegate(self());
  // Sampled before the asynchronous registry read, so the request is judged by the lock-in as it
  // stood on arrival. A timer that starts or ends while the read is under way does not change the
  // answer.
  const bool lockInRunning = s.migrationConsentTimer != nullptr;
  std::weak_ptr<EPPhoneMigrator> weak = weak_from_this();
  hasMigrationConsentWithBlock([weak, lockInRunning](bool consent) {
    auto self = weak.lock();
    if (!self) return;
    auto& s = *self->state_;
    if (consent) {
      if (!self->migrationRunning()) {
        self->beginMigrationAfterConsent();
      } else if (s.readyToPair) {
        self->confirmChallengeWrites();
      }
      return;
    }
    if (lockInRunning) {
      vk_daemon_log()->logDefault("EPPhoneMigrator: Lockout timer active, failing migration request");
      self->failChallengeWrites();
      self->revokeMigrationConsent();
      return;
    }
    // A pending timer means the prompt has already been posted. Repeated requests share that one
    // prompt and do not prolong its wait.
    if (s.migrationConsentRequestTimer) return;
    platform::notify::post(VKMigrationConsentRequestedKestroNotification);
    self->_startMigrationConsentRequestTimer();
  });
}

// Consent needs two things at once: the client's grant noted in consentGrantedByClient, and a
// registry entry on the active device that is recent enough. The answer is posted to the queue in
// every case, including the early false, so the block never runs inside this call. An empty block
// is ignored.
void EPPhoneMigrator::hasMigrationConsentWithBlock(BoolCompletion block) {
  VESK_CHECK_SEQUENCE(state_->sequence);
  auto& s = *state_;
  if (!block) return;
  if (!s.registry || !s.consentGrantedByClient) {
    s.queue->async([block] { block(false); });
    return;
  }
  auto queue = s.queue;
  s.registry->grabRegistryWithReadBlockAsync(
      [queue, block](const VKRegistryServer::Collection& collection, const VKRegistryServer::Store&) {
        bool consent = false;
        auto device = collection ? collection->activeDevice() : nullptr;
        if (device && device->boolValueForProperty(VKDevicePropertyMigrationConsent)) {
          const auto* dateValue = device->valueForProperty(VKDevicePropertyMigrationConsentDate);
          auto date = dateValue ? dateValue->asDate() : std::nullopt;
          if (date) {
            // The age is the stored date minus now, so past dates come out negative. A consent
            // given 10 seconds ago yields -10 and passes as long as the validity period is at
            // least 10. A date 5 seconds ahead of the clock yields +5 and is refused.
            const double age = date->timeIntervalSinceDate(platform::Date::now());
            consent = age >= -kConsentValiditySeconds && age <= 0;
          }
        }
        queue->async([block, consent] { block(consent); });
      });
}

// With a pairing ID only that device is touched; without one, every device in the collection is.
// The completion receives a null error even when nothing had to change, so it signals that the
// work is over, not that a consent was stored.
void EPPhoneMigrator::setMigrationConsent_forDeviceID_completion(bool consent,
                                                                 const std::optional<platform::UUID>& pairingID,
                                                                 ErrorCompletion completion) {
  VESK_CHECK_SEQUENCE(state_->sequence);
  auto& s = *state_;
  // Only this call, made for the entitled client's grant, makes a stored consent count; a
  // consent key that reaches the registry any other way (the phone's property sets) does not.
  s.consentGrantedByClient = consent;
  // Set before the write is issued, so that consentGrantObserved finds it raised when the change
  // comes through. A withdrawal lowers it, and a late observation then starts nothing.
  s.consentGrantInFlight = consent;
  auto queue = s.queue;
  if (!s.registry) {
    if (completion) queue->async([completion] { completion(nullptr); });
    return;
  }
  std::weak_ptr<EPPhoneMigrator> weak = weak_from_this();
  s.registry->grabRegistryWithWriteBlockAsync(
      [weak, consent, pairingID, queue, completion](const VKRegistryServer::Collection& collection,
                                                    const VKRegistryServer::Store&) -> std::optional<VKDeviceCollectionDiff> {
        std::map<platform::UUID, VKDeviceDiffType> diffs;
        const platform::Date now = platform::Date::now();
        const auto setConsent = [&](const platform::UUID& id, const VKDevice* device) {
          vk_daemon_log()->logDefault("setMigrationConsent: Setting migration consent to %@ for device ID %@",
                                      consent ? "YES" : "NO", id.string());
          const bool current = device && device->boolValueForProperty(VKDevicePropertyMigrationConsent);
          // Withdrawing from a device that has no consent is skipped and adds no diff. Granting
          // again to a device that already has it goes through, which renews the date and with it
          // the validity period.
          if (!device || (!current && !consent)) return;
          // A withdrawal removes the consent flag but still stamps the date. That date alone
          // counts for nothing, because hasMigrationConsentWithBlock tests the flag before it
          // reads the date.
          VKDevicePropertyDiffs properties{
              {VKDevicePropertyMigrationConsent,
               consent ? VKDevicePropertyDiffType::set(platform::Value(true)) : VKDevicePropertyDiffType::remove()},
              {VKDevicePropertyMigrationConsentDate, VKDevicePropertyDiffType::set(platform::Value(now))},
          };
          diffs.emplace(id, VKDeviceDiffType::update(std::move(properties)));
        };
        if (pairingID) {
          setConsent(*pairingID, collection ? collection->objectForKeyedSubscript(*pairingID).get() : nullptr);
        } else if (collection) {
          // Walked as they stand rather than looked up one by one.
          for (const auto& [id, device] : collection->devices()) setConsent(id, device.get());
        }
        // Worked out before the next line moves diffs away, and kept for the block posted to the
        // queue.
        const bool applied = !diffs.empty() && collection;
        if (applied) collection->applyDiff(VKDeviceCollectionDiff(std::move(diffs)));
        queue->async([weak, completion, consent, applied] {
          // A grant that changed nothing has no diff to wait for.
          if (auto self = weak.lock(); self && consent && !applied) self->state_->consentGrantInFlight = false;
          if (completion) completion(nullptr);
        });
        // The change has already been applied to the collection above, so no diff is handed back.
        return std::nullopt;
      });
}

// Acts once per grant: the in-flight flag is lowered on the first observation, and later registry
// changes return at the check.
void EPPhoneMigrator::consentGrantObserved() {
  auto& s = *state_;
  if (!s.consentGrantInFlight) return;
  s.consentGrantInFlight = false;
  // A grant with no matched write waiting is kept for the next matching write.
  if (!s.collaboratorsHeld || s.migrationChallengeResponseBlocks.empty()) return;
  // The request timer has to go before the migration starts. Left running, it would fire
  // _migrationConsentRequestExpired, fail the waiting writes and revoke the consent just given.
  if (s.migrationConsentRequestTimer) s.migrationConsentRequestTimer->invalidate();
  s.migrationConsentRequestTimer.reset();
  _resetMigrationConsentLockInTimer();
  beginMigrationAfterConsent();
}

// Also used by finishMigration when a run ends with an error, so a failed migration leads to the
// same lock-in as a refusal by the user.
void EPPhoneMigrator::userCancelledMigration() {
  VESK_CHECK_SEQUENCE(state_->sequence);
  vk_daemon_log()->logDefault("userCancelledMigration: called");
  _clearMigrationConsentRequestTimer();
  _resetMigrationConsentLockInTimer();
  failChallengeWrites();
  revokeMigrationConsent();
}

void EPPhoneMigrator::revokeMigrationConsent() {
  auto& s = *state_;
  // A running migration keeps its readiness: the pairing step has already said it is ready.
  if (!migrationRunning()) s.readyToPair = false;
  // Lowered here at once, so hasMigrationConsentWithBlock answers false even before the registry
  // write below has landed.
  s.consentGrantedByClient = false;
  s.consentGrantInFlight = false;
  std::optional<platform::UUID> active;
  if (s.registry) {
    if (auto collection = s.registry->collection()) active = collection->activeDeviceID();
  }
  std::weak_ptr<EPPhoneMigrator> weak = weak_from_this();
  // The unlock assertion taken in requestMigrationConsent is let go only after the withdrawal has
  // been through the registry.
  auto done = [weak](const platform::ErrorRef&) {
    if (auto self = weak.lock()) self->state_->unlock.reset();
  };
  if (!active) {
    // With no active device there is nothing to withdraw; the assertion still ends.
    s.queue->async([done] { done(nullptr); });
    return;
  }
  setMigrationConsent_forDeviceID_completion(false, active, done);
}

void EPPhoneMigrator::beginMigrationAfterConsent() {
  auto& s = *state_;
  auto classD = s.classD;
  auto recoveryManager = s.recoveryManager;
  auto cloud = s.cloud;
  beginMigrationWithProgress_mxrServiceClassD_recoveryManager_stateMachine_withMXRService_completion(
      nullptr, classD, recoveryManager, s.stateMachine, cloud, nullptr);
  // Released only after the call, when its start closure holds copies of its own. With
  // collaboratorsHeld lowered, a later grant cannot start a run until collaborators are supplied
  // again.
  s.classD.reset();
  s.cloud.reset();
  s.recoveryManager.reset();
  s.collaboratorsHeld = false;
}

void EPPhoneMigrator::phoneMigrationCommitted() {
  VESK_CHECK_SEQUENCE(state_->sequence);
  vk_daemon_log()->logDefault(
      "EPPhoneMigrator: phoneMigrationCommitted called, setting status code to "
      "VKPairedDeviceRegistryStatusCodeMigrating");
  // No device ID is given, so consent is withdrawn from every device that has it, not just the
  // active one.
  setMigrationConsent_forDeviceID_completion(false, std::nullopt, nullptr);
}

void EPPhoneMigrator::_startMigrationConsentRequestTimer() {
  auto& s = *state_;
  vk_daemon_log()->logDefault("_startMigrationConsentRequestTimer called");
  if (s.migrationConsentRequestTimer) return;
  std::weak_ptr<EPPhoneMigrator> weak = weak_from_this();
  s.migrationConsentRequestTimer =
      EPPhoneMigratorMakeTimer(kConsentRequestSeconds, kConsentRequestTimerServiceIdentifier, s.queue, [weak] {
        if (auto self = weak.lock()) self->_migrationConsentRequestExpired();
      });
}

void EPPhoneMigrator::_clearMigrationConsentRequestTimer() {
  auto& s = *state_;
  vk_daemon_log()->logDefault("_clearMigrationConsentRequestTimer called");
  if (s.migrationConsentRequestTimer) s.migrationConsentRequestTimer->invalidate();
  s.migrationConsentRequestTimer.reset();
}

// Always restarts the full period, so the lock-in counts from the latest decision. While the timer
// pointer is set, requestMigrationConsent treats the lock-in as running.
void EPPhoneMigrator::_resetMigrationConsentLockInTimer() {
  auto& s = *state_;
  vk_daemon_log()->logDefault("_resetMigrationConsentLockInTimer called");
  if (s.migrationConsentTimer) s.migrationConsentTimer->invalidate();
  std::weak_ptr<EPPhoneMigrator> weak = weak_from_this();
  s.migrationConsentTimer =
      EPPhoneMigratorMakeTimer(kConsentLockInSeconds, kConsentLockInTimerServiceIdentifier, s.queue, [weak] {
        if (auto self = weak.lock()) self->_migrationConsentExpired();
      });
}

// An unanswered prompt is handled like a refusal: the lock-in starts, the waiting writes fail and
// any consent is withdrawn. Clearing the timer pointer lets a later request post a new prompt.
void EPPhoneMigrator::_migrationConsentRequestExpired() {
  auto& s = *state_;
  vk_daemon_log()->logDefault("EPPhoneMigrator: Migration consent request expired- no consent given");
  if (s.migrationConsentRequestTimer) s.migrationConsentRequestTimer->invalidate();
  s.migrationConsentRequestTimer.reset();
  platform::notify::post(VKMigrationConsentExpiredKestroNotification);
  _resetMigrationConsentLockInTimer();
  failChallengeWrites();
  revokeMigrationConsent();
}

// The end of the lock-in also withdraws a consent that was granted. The timer is cleared here and
// not restarted, otherwise the lock-in would renew itself without end and no new prompt could
// appear.
void EPPhoneMigrator::_migrationConsentExpired() {
  auto& s = *state_;
  vk_daemon_log()->logDefault("EPPhoneMigrator: Migration consent or lack of consent expired");
  if (s.migrationConsentTimer) s.migrationConsentTimer->invalidate();
  s.migrationConsentTimer.reset();
  failChallengeWrites();
  revokeMigrationConsent();
}
