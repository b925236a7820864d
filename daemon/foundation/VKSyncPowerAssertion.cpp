/*
 * Holds up to three named activities on one power assertion: from the first unlock after boot,
 * while connected, and while a paired sync session is syncing. A non-null activity field means
 * that activity is held. Setup registers the names and both observers, then queues a first look at
 * the current state. Key bag and session notifications arrive elsewhere and hop to the daemon's
 * queue, the only place where the fields are changed after construction, whereas setIsConnected
 * must already be called there.
 */
#include "daemon/foundation/VKSyncPowerAssertion.h"

#include "framework/veskregistry/VKLogging.h"

namespace {

constexpr const char* kFirstUnlocked = "firstUnlocked";
constexpr const char* kConnected = "mxrConnected";
constexpr const char* kSyncActive = "syncActive";

// Puts the separator between labels only: "a" and "b" with "." give "a.b", one label stands alone,
// and no labels give an empty string.
std::string joined(const std::vector<std::string>& labels, const std::string& separator) {
  std::string text;
  for (size_t i = 0; i < labels.size(); ++i) {
    if (i) text += separator;
    text += labels[i];
  }
  return text;
}

}  // namespace

// The sequence is built from queue_, so the queue must not be null and queue_ must be declared
// ahead of sequence_ in the class.
VKSyncPowerAssertion::VKSyncPowerAssertion(std::shared_ptr<VKQueue> queue,
                                           std::shared_ptr<VKPowerAssertion> powerAssertion,
                                           std::shared_ptr<platform::keybag::KeyBag> keyBag,
                                           std::shared_ptr<platform::pairedsync::SessionStateObserver> pairedSync)
    : queue_(std::move(queue)),
      sequence_("VKSyncPowerAssertion", queue_->queue()),
      powerAssertion_(std::move(powerAssertion)),
      keyBag_(std::move(keyBag)),
      pairedSync_(std::move(pairedSync)) {}

// The flags limit removal to observers still registered: the key bag one is usually gone by now,
// having been removed after the first unlock.
VKSyncPowerAssertion::~VKSyncPowerAssertion() {
  std::lock_guard lock(keybagMutex_);
  if (keybagObserving_) keyBag_->removeLockStateObserver(keybagToken_);
  if (observingPairedSync_) pairedSync_->removeObserver(this);
}

std::shared_ptr<VKSyncPowerAssertion> VKSyncPowerAssertion::initWithQueue(
    const std::shared_ptr<VKQueue>& queue, std::shared_ptr<VKPowerAssertion> powerAssertion,
    std::shared_ptr<platform::keybag::KeyBag> keyBag,
    std::shared_ptr<platform::pairedsync::SessionStateObserver> pairedSync) {
  if (!queue) return nullptr;
  auto self = std::make_shared<VKSyncPowerAssertion>(queue, std::move(powerAssertion), std::move(keyBag),
                                                     std::move(pairedSync));
  self->powerAssertion_->addActivityGroup({kConnected, kSyncActive, kFirstUnlocked});
  // Both registrations use weak_from_this(), which is empty inside a constructor, so they have to
  // wait until make_shared has returned.
  self->registerKeybagNotifications();
  self->registerDuplexoNotifications();
  // The process entry makes it before the queue runs daemon work; the activity fields are
  // the queue's, so the first look happens there.
  std::weak_ptr<VKSyncPowerAssertion> weak = self;
  queue->dispatchAsync([weak] {
    auto self = weak.lock();
    if (!self) return;
    // Catches an unlock that happened before the observer was registered, for which no
    // notification need come.
    self->checkIfFirstUnlocked();
    // Taken at once and then set from the session state: with no sync running it is taken
    // and dropped again here.
    self->_holdSyncPowerAssertionActivityIfSyncIsActive(true);
    self->checkIfSyncCompleteWithCompletion(nullptr);
  });
  return self;
}

void VKSyncPowerAssertion::registerKeybagNotifications() {
  // Its own delivery queue, so the notification is not held back while the daemon's
  // queue is busy or suspended.
  keybagDeliveryQueue_ = platform::DispatchQueue::create("com.orvix.veskregistry.syncpowerassertion.keybag");
  std::weak_ptr<VKSyncPowerAssertion> weak = weak_from_this();
  // Held across the registration, so a notification delivered at once waits until the token and
  // flag are set. Otherwise it could find keybagObserving_ still false and return without taking
  // the activity.
  std::lock_guard lock(keybagMutex_);
  keybagToken_ = keyBag_->addLockStateObserver(
      keybagDeliveryQueue_, [weak](platform::keybag::LockState) {
        if (auto self = weak.lock()) self->keybagLockStatusChanged();
      });
  keybagObserving_ = true;
}

void VKSyncPowerAssertion::keybagLockStatusChanged() {
  if (!keyBag_->hasUnlockedSinceBoot()) return;
  {
    std::lock_guard lock(keybagMutex_);
    if (!keybagObserving_) return;
    // Cleared under the lock, so of several deliveries and the destructor just one removes the
    // observer.
    keybagObserving_ = false;
    keyBag_->removeLockStateObserver(keybagToken_);
  }
  // The activity fields belong to the queue; this runs on the key bag's delivery queue.
  std::weak_ptr<VKSyncPowerAssertion> weak = weak_from_this();
  queue_->dispatchAsync([weak] {
    if (auto self = weak.lock()) self->checkIfFirstUnlocked();
  });
}

void VKSyncPowerAssertion::checkIfFirstUnlocked() {
  VESK_CHECK_SEQUENCE(sequence_);
  // Both the first look and the notification can lead here, so a second call leaves the held
  // activity alone.
  if (!keyBag_->hasUnlockedSinceBoot() || firstUnlockedAssertion_) return;
  // Never released: after the first unlock it stays for the life of the process.
  firstUnlockedAssertion_ = VKPowerAssertionActivity::activityWithName(powerAssertion_, kFirstUnlocked);
}

void VKSyncPowerAssertion::registerDuplexoNotifications() {
  pairedSync_->addObserver(weak_from_this());
  observingPairedSync_ = true;
}

// Any session state other than syncing drops the activity. The completion is queued as separate
// work, so it starts after the activity has been updated.
void VKSyncPowerAssertion::checkIfSyncCompleteWithCompletion(platform::Block completion) {
  VESK_CHECK_SEQUENCE(sequence_);
  const auto state = pairedSync_->currentState();
  _holdSyncPowerAssertionActivityIfSyncIsActive(state.sessionState ==
                                                platform::pairedsync::kSessionStateSyncing);
  if (completion) queue_->dispatchAsync(std::move(completion));
}

void VKSyncPowerAssertion::syncClientStateDidChange(
    const platform::pairedsync::SessionState& state) {
  holdSyncPowerAssertionActivityIfSyncIsActive(state.sessionState ==
                                               platform::pairedsync::kSessionStateSyncing);
  // Only the hold change above is queued; the rename goes to the power assertion directly on the
  // notifying thread.
  powerAssertion_->renameAssertionWithSuffix(joined(state.activeSyncActivityLabels, "."));
}

void VKSyncPowerAssertion::holdSyncPowerAssertionActivityIfSyncIsActive(bool active) {
  std::weak_ptr<VKSyncPowerAssertion> weak = weak_from_this();
  queue_->dispatchAsync([weak, active] {
    if (auto self = weak.lock()) self->_holdSyncPowerAssertionActivityIfSyncIsActive(active);
  });
}

// The hold is a flag, not a count: active twice and then inactive once takes one activity and
// drops it. The variant without the underscore is for callers off the queue.
void VKSyncPowerAssertion::_holdSyncPowerAssertionActivityIfSyncIsActive(bool active) {
  VESK_CHECK_SEQUENCE(sequence_);
  if (active && !syncActiveAssertion_) {
    syncActiveAssertion_ = VKPowerAssertionActivity::activityWithName(powerAssertion_, kSyncActive);
  } else if (!active && syncActiveAssertion_) {
    syncActiveAssertion_.reset();
  }
}

void VKSyncPowerAssertion::setIsConnected(bool connected) {
  VESK_CHECK_SEQUENCE(sequence_);
  if (connected && !connectedAssertion_) {
    connectedAssertion_ = VKPowerAssertionActivity::activityWithName(powerAssertion_, kConnected);
  } else if (!connected && connectedAssertion_) {
    connectedAssertion_.reset();
  }
}

// Reads the field on the queue that writes it and blocks the caller until that is done, which is
// why capturing the local by reference works.
bool VKSyncPowerAssertion::readOnQueue(
    const std::shared_ptr<VKPowerAssertionActivity> VKSyncPowerAssertion::*field) const {
  bool held = false;
  queue_->dispatchSync([&] { held = (this->*field) != nullptr; });
  return held;
}

bool VKSyncPowerAssertion::holdsFirstUnlockedActivity() const {
  return readOnQueue(&VKSyncPowerAssertion::firstUnlockedAssertion_);
}
bool VKSyncPowerAssertion::holdsConnectedActivity() const {
  return readOnQueue(&VKSyncPowerAssertion::connectedAssertion_);
}
bool VKSyncPowerAssertion::holdsSyncActiveActivity() const {
  return readOnQueue(&VKSyncPowerAssertion::syncActiveAssertion_);
}
