#include "daemon/foundation/VKSyncPowerAssertion.h"

#include "framework/veskregistry/VKLogging.h"

namespace {

constexpr const char* kFirstUnlocked = "firstUnlocked";
constexpr const char* kConnected = "mxrConnected";
constexpr const char* kSyncActive = "syncActive";

std::mutex& sharedMutex() {
  static std::mutex* m = new std::mutex;
  return *m;
}

std::shared_ptr<VKSyncPowerAssertion>& sharedSlot() {
  static auto* slot = new std::shared_ptr<VKSyncPowerAssertion>;
  return *slot;
}

std::string joined(const std::vector<std::string>& labels, const std::string& separator) {
  std::string text;
  for (size_t i = 0; i < labels.size(); ++i) {
    if (i) text += separator;
    text += labels[i];
  }
  return text;
}

}  // namespace

VKSyncPowerAssertion::VKSyncPowerAssertion(std::shared_ptr<VKQueue> queue)
    : queue_(std::move(queue)) {}

VKSyncPowerAssertion::~VKSyncPowerAssertion() {
  std::lock_guard lock(keybagMutex_);
  if (keybagObserving_) platform::keybag::KeyBag::shared()->removeLockStateObserver(keybagToken_);
  if (syncObserver_) syncObserver_->removeObserver(this);
}

std::shared_ptr<VKSyncPowerAssertion> VKSyncPowerAssertion::sharedInstanceWithRegistry_withQueue(
    const std::shared_ptr<VKRegistryServer>& registry, const std::shared_ptr<VKQueue>& queue) {
  std::lock_guard lock(sharedMutex());
  if (!sharedSlot()) sharedSlot() = initWithRegistry_withQueue(registry, queue);
  return sharedSlot();
}

std::shared_ptr<VKSyncPowerAssertion> VKSyncPowerAssertion::sharedInstanceIfCreated() {
  std::lock_guard lock(sharedMutex());
  return sharedSlot();
}

std::shared_ptr<VKSyncPowerAssertion> VKSyncPowerAssertion::initWithRegistry_withQueue(
    const std::shared_ptr<VKRegistryServer>&, const std::shared_ptr<VKQueue>& queue) {
  if (!queue) return nullptr;
  auto self = std::make_shared<VKSyncPowerAssertion>(queue);
  VKPowerAssertionActivity::addActivityGroup({kConnected, kSyncActive, kFirstUnlocked});
  self->registerKeybagNotifications();
  self->checkIfFirstUnlocked();
  self->registerDuplexoNotifications();
  // Taken at once and then set from the session state: with no sync running it is taken
  // and dropped again here.
  self->_holdSyncPowerAssertionActivityIfSyncIsActive(true);
  self->checkIfSyncCompleteWithCompletion(nullptr);
  return self;
}

void VKSyncPowerAssertion::registerKeybagNotifications() {
  // Its own delivery queue, so the notification is not held back while the daemon's
  // queue is busy or suspended.
  keybagDeliveryQueue_ = platform::DispatchQueue::create("com.orvix.veskregistry.syncpowerassertion.keybag");
  std::weak_ptr<VKSyncPowerAssertion> weak = weak_from_this();
  std::lock_guard lock(keybagMutex_);
  keybagToken_ = platform::keybag::KeyBag::shared()->addLockStateObserver(
      keybagDeliveryQueue_, [weak](platform::keybag::LockState) {
        if (auto self = weak.lock()) self->keybagLockStatusChanged();
      });
  keybagObserving_ = true;
}

void VKSyncPowerAssertion::keybagLockStatusChanged() {
  if (!platform::keybag::KeyBag::shared()->hasUnlockedSinceBoot()) return;
  {
    std::lock_guard lock(keybagMutex_);
    if (!keybagObserving_) return;
    keybagObserving_ = false;
    platform::keybag::KeyBag::shared()->removeLockStateObserver(keybagToken_);
  }
  // The activity fields belong to the queue; this runs on the key bag's delivery queue.
  std::weak_ptr<VKSyncPowerAssertion> weak = weak_from_this();
  queue_->dispatchAsync([weak] {
    if (auto self = weak.lock()) self->checkIfFirstUnlocked();
  });
}

void VKSyncPowerAssertion::checkIfFirstUnlocked() {
  if (!platform::keybag::KeyBag::shared()->hasUnlockedSinceBoot() || firstUnlockedAssertion_) return;
  // Never released: after the first unlock it stays for the life of the process.
  firstUnlockedAssertion_ = VKPowerAssertionActivity::activityWithName(kFirstUnlocked);
}

void VKSyncPowerAssertion::registerDuplexoNotifications() {
  syncObserver_ = platform::pairedsync::SessionStateObserver::shared();
  syncObserver_->addObserver(weak_from_this());
}

void VKSyncPowerAssertion::checkIfSyncCompleteWithCompletion(platform::Block completion) {
  const auto state = syncObserver_ ? syncObserver_->currentState()
                                   : platform::pairedsync::SessionState{};
  _holdSyncPowerAssertionActivityIfSyncIsActive(state.sessionState ==
                                                platform::pairedsync::kSessionStateSyncing);
  if (completion) queue_->dispatchAsync(std::move(completion));
}

void VKSyncPowerAssertion::syncClientStateDidChange(
    const platform::pairedsync::SessionState& state) {
  holdSyncPowerAssertionActivityIfSyncIsActive(state.sessionState ==
                                               platform::pairedsync::kSessionStateSyncing);
  VKPowerAssertionActivity::renameAssertionWithSuffix(joined(state.activeSyncActivityLabels, "."));
}

void VKSyncPowerAssertion::holdSyncPowerAssertionActivityIfSyncIsActive(bool active) {
  std::weak_ptr<VKSyncPowerAssertion> weak = weak_from_this();
  queue_->dispatchAsync([weak, active] {
    if (auto self = weak.lock()) self->_holdSyncPowerAssertionActivityIfSyncIsActive(active);
  });
}

void VKSyncPowerAssertion::_holdSyncPowerAssertionActivityIfSyncIsActive(bool active) {
  if (active && !syncActiveAssertion_) {
    syncActiveAssertion_ = VKPowerAssertionActivity::activityWithName(kSyncActive);
  } else if (!active && syncActiveAssertion_) {
    syncActiveAssertion_.reset();
  }
}

void VKSyncPowerAssertion::setIsConnected(bool connected) {
  if (connected && !connectedAssertion_) {
    connectedAssertion_ = VKPowerAssertionActivity::activityWithName(kConnected);
  } else if (!connected && connectedAssertion_) {
    connectedAssertion_.reset();
  }
}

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
