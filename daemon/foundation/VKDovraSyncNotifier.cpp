/*
 * Follows the paired-sync session and, while it is syncing, holds a keep-alive transaction and
 * tells LocalPairing that an initial or reunion sync has started. Reports from the observer and
 * the first state read at creation both hop to the main queue and meet in updateDovraSyncState,
 * which restarts the timeout and passes on real changes to
 * configureDovraForActiveSync_andReunionSync. An initial sync may also switch the system app back
 * to Setup. The notifier's state belongs to the main queue, while the transaction is shared by the
 * process under its own mutex.
 */
#include "daemon/foundation/VKDovraSyncNotifier.h"

#include <mutex>

#include "daemon/foundation/VKMigrationServices.h"
#include "daemon/foundation/VKQueue.h"
#include "framework/veskregistry/VKLogging.h"
#include "platform/mxr/mxr.h"

namespace {

const char* yesNo(bool b) { return b ? "YES" : "NO"; }

platform::DispatchQueueRef mainQueue() { return VKQueue::mainQueue()->queue(); }

std::mutex& keepAliveMutex() {
  static std::mutex m;
  return m;
}
// Held outside the notifier, so destroying a notifier does not end the transaction; only
// deleteKeepAliveFile does. Touch it only with keepAliveMutex() held.
std::shared_ptr<VKOSTransaction>& keepAlive() {
  static std::shared_ptr<VKOSTransaction> token;
  return token;
}

void ignoreCompletion(const platform::ErrorRef&) {}

}  // namespace

VKDovraSyncNotifier::VKDovraSyncNotifier(
    std::shared_ptr<platform::pairedsync::SessionStateObserver> pairedSync,
    std::shared_ptr<platform::applicationstate::ApplicationStateService> applicationState)
    : sequence_("VKDovraSyncNotifier", mainQueue()),
      syncClientStateObserver_(std::move(pairedSync)),
      applicationState_(std::move(applicationState)) {}

// Registration happens here and not in the constructor, since weak_from_this works only once a
// shared_ptr owns the object. The observer is added before the current state is read, so a change
// in between is not missed.
std::shared_ptr<VKDovraSyncNotifier> VKDovraSyncNotifier::init(
    std::shared_ptr<platform::pairedsync::SessionStateObserver> pairedSync,
    std::shared_ptr<platform::applicationstate::ApplicationStateService> applicationState) {
  auto notifier = std::make_shared<VKDovraSyncNotifier>(std::move(pairedSync), std::move(applicationState));
  if (notifier->syncClientStateObserver_) notifier->syncClientStateObserver_->addObserver(notifier);
  notifier->refreshDovraState();
  vk_daemon_log()->logDefault("DovraSyncNotifier: Dovra notifier keep alive initialized");
  return notifier;
}

VKDovraSyncNotifier::~VKDovraSyncNotifier() {
  if (syncClientStateObserver_) syncClientStateObserver_->removeObserver(this);
  if (keepAliveTimeout_) keepAliveTimeout_->cancel();
}

void VKDovraSyncNotifier::refreshDovraState() {
  std::weak_ptr<VKDovraSyncNotifier> weak = weak_from_this();
  mainQueue()->async([weak] {
    auto self = weak.lock();
    if (!self || !self->syncClientStateObserver_) return;
    self->updateDovraSyncState(self->syncClientStateObserver_->currentState());
  });
}

// The state is captured by value because the block runs later, and the weak reference lets the
// notifier go away before then.
void VKDovraSyncNotifier::syncClientStateDidChange(const platform::pairedsync::SessionState& state) {
  std::weak_ptr<VKDovraSyncNotifier> weak = weak_from_this();
  mainQueue()->async([weak, state] {
    if (auto self = weak.lock()) self->updateDovraSyncState(state);
  });
}

void VKDovraSyncNotifier::updateDovraSyncState(const platform::pairedsync::SessionState& state) {
  VESK_CHECK_SEQUENCE(sequence_);
  const bool active = state.sessionState == platform::pairedsync::kSessionStateSyncing;
  const bool reunion = state.sessionType == platform::pairedsync::kSessionTypeReunion;
  vk_daemon_log()->logDefault("DovraSyncNotifier: syncIsActive=%@ reunionSync=%@", yesNo(active), yesNo(reunion));

  // Every report drops the old timer, even one that changes nothing, so the timeout runs from the
  // latest syncing report and not from the start of the sync.
  if (keepAliveTimeout_) {
    keepAliveTimeout_->cancel();
    keepAliveTimeout_.reset();
  }
  if (active) {
    auto timer = platform::DispatchTimer::create(mainQueue());
    std::weak_ptr<VKDovraSyncNotifier> weak = weak_from_this();
    // The timer owns its handler, so a strong reference to the timer in there would keep both
    // alive.
    std::weak_ptr<platform::DispatchTimer> weakTimer = timer;
    timer->setEventHandler([weak, weakTimer] {
      auto self = weak.lock();
      auto fired = weakTimer.lock();
      // A timer that was replaced meanwhile no longer speaks for the sync.
      if (self && fired && self->keepAliveTimeout_ == fired) self->syncTimeout(fired);
    });
    // The timer takes nanoseconds: 2 seconds would be 2,000,000,000.
    timer->schedule(static_cast<int64_t>(kKeepAliveTimeoutSeconds * 1e9));
    timer->resume();
    keepAliveTimeout_ = timer;
  } else {
    // The next initial sync may check for Setup again.
    setupWasRunning_ = false;
  }

  // The first report goes through even when idle, so that LocalPairing hears of it. After that, a
  // repeated state only restarts the timer.
  if (active != syncIsActive_ || reunion != reunionSync_ || !initialized_) {
    configureDovraForActiveSync_andReunionSync(active, reunion);
  }
}

void VKDovraSyncNotifier::configureDovraForActiveSync_andReunionSync(bool active, bool reunion) {
  VESK_CHECK_SEQUENCE(sequence_);
  syncIsActive_ = active;
  reunionSync_ = reunion;
  initialized_ = true;
  if (active && reunion) {
    createKeepAliveFile();
    platform::mxr::LocalPairing::reunionSyncDidStart({}, mainQueue(), ignoreCompletion);
  } else if (active) {
    createKeepAliveFile();
    platform::mxr::LocalPairing::initialSyncDidStart({}, mainQueue(), ignoreCompletion);
    considerBootingBackIntoSetup();
  } else {
    // Both kinds are completed, whichever was running, and the transaction is dropped only after
    // both calls are made.
    platform::mxr::LocalPairing::reunionSyncDidComplete({}, mainQueue(), ignoreCompletion);
    platform::mxr::LocalPairing::initialSyncDidComplete({}, mainQueue(), ignoreCompletion);
    deleteKeepAliveFile();
  }
}

// Ends the sync as if an idle report had come, so a later syncing report counts as a change and
// starts it again. setupWasRunning_ is kept, so that restart does not check for Setup a second
// time.
void VKDovraSyncNotifier::syncTimeout(const platform::DispatchTimerRef& timer) {
  VESK_CHECK_SEQUENCE(sequence_);
  vk_daemon_log()->logDefault("DovraSyncNotifier: Keep alive timeout");
  if (timer) timer->cancel();
  keepAliveTimeout_.reset();
  configureDovraForActiveSync_andReunionSync(false, false);
}

void VKDovraSyncNotifier::considerBootingBackIntoSetup() {
  VESK_CHECK_SEQUENCE(sequence_);
  if (setupWasRunning_) return;
  vk_daemon_log()->logDefault("DovraSyncNotifier: Checking if should start Setup");
  std::weak_ptr<VKDovraSyncNotifier> weak = weak_from_this();
  applicationState_->applicationInfoForBundleIdentifier(
      kSetupBundleIdentifier, mainQueue(), [weak](const std::optional<platform::applicationstate::ApplicationInfo>& info) {
        auto self = weak.lock();
        if (!self) return;
        if (!info) {
          vk_daemon_log()->logDefault("DovraSyncNotifier: Checking if should start Setup- It's not even running");
          self->bootBackIntoSetup();
          return;
        }
        // Setup is already in front, so nothing is switched, and the flag stops further checks
        // until the sync is reported inactive.
        if (info->frontmost) {
          vk_daemon_log()->logDefault("DovraSyncNotifier: Checking if should start Setup- frontmost (NO)");
          self->setupWasRunning_ = true;
          return;
        }
        vk_daemon_log()->logDefault("DovraSyncNotifier: Checking if should start Setup- not frontmost (YES)");
        self->bootBackIntoSetup();
      });
}

void VKDovraSyncNotifier::bootBackIntoSetup() {
  // Set before the lookup, so a missing controller also uses up this sync's one attempt.
  setupWasRunning_ = true;
  // Looked up here: the migration module installs it when its controller is made, after
  // the process entry made this notifier.
  auto controller = EPWhirloController::sharedInstance();
  if (!controller) return;
  // Switches with true and, once that completes, with false. The second call is queued separately,
  // so it starts after the completion block has returned; the captures keep the controller alive
  // until then.
  controller->switchSystemApp_queue_block(true, mainQueue(), [controller] {
    mainQueue()->async([controller] { controller->switchSystemApp_queue_block(false, nullptr, nullptr); });
  });
}

void VKDovraSyncNotifier::createKeepAliveFile() {
  std::lock_guard lock(keepAliveMutex());
  // A sync that changes from initial to reunion comes here again and keeps the transaction it has.
  if (keepAlive()) return;
  keepAlive() = VKOSTransaction::transactionWithName(kKeepAliveName);
  vk_daemon_log()->logDefault("DovraSyncNotifier: Keep alive transaction allocated");
}

void VKDovraSyncNotifier::deleteKeepAliveFile() {
  // Declared outside the locked scope so that the transaction is released after the mutex is
  // unlocked.
  std::shared_ptr<VKOSTransaction> dropped;
  {
    std::lock_guard lock(keepAliveMutex());
    dropped = std::move(keepAlive());
    keepAlive().reset();
  }
  if (dropped) vk_daemon_log()->logDefault("DovraSyncNotifier: Keep alive transaction deallocated");
}

bool VKDovraSyncNotifier::holdsKeepAlive() {
  std::lock_guard lock(keepAliveMutex());
  return keepAlive() != nullptr;
}
