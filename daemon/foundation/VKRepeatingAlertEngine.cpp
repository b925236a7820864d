/*
 * Keeps a fixed set of named alerts and presents those that are due when the engine is resumed,
 * when the home screen is unlocked, or on request. Creation builds the items, and resume() then
 * registers for the unlock notification and posts a first check. The item objects decide whether
 * they are due and enabled; the engine finds them by name and passes calls on, mostly through its
 * private queue. Blocks that need the engine hold it weakly, so pending work does not keep it
 * alive.
 */
#include "daemon/foundation/VKRepeatingAlertEngine.h"

#include <mutex>

#include "framework/veskregistry/VKLogging.h"
#include "platform/notify/notify.h"

std::shared_ptr<VKRepeatingAlertEngine> VKRepeatingAlertEngine::createWithQueue(
    platform::DispatchQueueRef queue, const VKRepeatingAlertEngineItem::Services& services) {
  std::shared_ptr<VKRepeatingAlertEngine> engine(new VKRepeatingAlertEngine);
  engine->resumeQueue_ = std::move(queue);
  engine->initBase(services);
  return engine;
}

VKRepeatingAlertEngine::~VKRepeatingAlertEngine() {
  // Ends the registration, if there is one. A notification block still waiting finds its weak
  // reference expired and does nothing.
  if (notifyToken_ != platform::notify::kInvalidToken) platform::notify::cancel(notifyToken_);
}

void VKRepeatingAlertEngine::initBase(const VKRepeatingAlertEngineItem::Services& services) {
  notifyToken_ = platform::notify::kInvalidToken;
  platform::QueueAttributes attributes;
  attributes.qos = platform::QoS::UserInitiated;
  attributes.drainAfterEveryItem = true;
  queue_ = platform::DispatchQueue::create(kQueueLabel, attributes);
  // Nothing here adds or removes entries after this, which is why the methods below can look up a
  // name before posting to the queue.
  items_ = createAlertItemDictionary(services);
}

std::map<std::string, std::shared_ptr<VKRepeatingAlertEngineItem>> VKRepeatingAlertEngine::createAlertItemDictionary(
    const VKRepeatingAlertEngineItem::Services& services) {
  std::map<std::string, std::shared_ptr<VKRepeatingAlertEngineItem>> items;
  // Each item is stored under the constant it also receives as its name; callers must pass that
  // same constant to the methods that take a name.
  items[kPairedWatchIsIncompatible] =
      VKRepeatingAlertEngineItemLaunchVarlo::initWithName_strings_maxAcknowledgementCount_reoccuranceInterval(
          kPairedWatchIsIncompatible,
          {"PAIRED_WATCH_IS_INCOMPATIBLE_ALERT_HEADER", "PAIRED_WATCH_IS_INCOMPATIBLE_ALERT_MESSAGE",
           "PAIRED_WATCH_IS_INCOMPATIBLE_ALERT_RUN_VARLO_BUTTON", "PAIRED_WATCH_IS_INCOMPATIBLE_ALERT_DISMISS_BUTTON"},
          5, 28800, services);
  items[kPairedWatchWasUpdated] =
      VKRepeatingAlertEngineItem::initWithName_strings_maxAcknowledgementCount_reoccuranceInterval(
          kPairedWatchWasUpdated,
          {"PAIRED_WATCH_WAS_UPDATED_ALERT_HEADER", "PAIRED_WATCH_WAS_UPDATED_ALERT_MESSAGE",
           "PAIRED_WATCH_WAS_UPDATED_ALERT_DISMISS_BUTTOM"},
          1, 60, services);
  return items;
}

int VKRepeatingAlertEngine::notifyToken() const {
  std::lock_guard lock(tokenMutex_);
  return notifyToken_;
}

void VKRepeatingAlertEngine::resume() {
  // Registered before the first check is posted, so an unlock that comes between the two is
  // noticed. A repeated resume() keeps the existing registration but posts another check.
  registerForNotifications();
  if (!resumeQueue_) return;
  std::weak_ptr<VKRepeatingAlertEngine> weak = weak_from_this();
  resumeQueue_->async([weak] {
    if (auto engine = weak.lock()) engine->_presentAlertsIfNeeded();
  });
}

void VKRepeatingAlertEngine::registerForNotifications() {
  // Held across the registration itself, so two concurrent callers cannot both register. After a
  // failure the token stays invalid, and the next resume() tries again.
  std::lock_guard lock(tokenMutex_);
  if (notifyToken_ != platform::notify::kInvalidToken) return;
  // A strong reference here would let the registration keep the engine alive, and the destructor
  // that cancels it would not run.
  std::weak_ptr<VKRepeatingAlertEngine> weak = weak_from_this();
  notifyToken_ = registerNotifyTokenWithName_withQueue_withBlock(kHomeScreenUnlockedNotification, queue_, [weak](int) {
    if (auto engine = weak.lock()) engine->_presentAlertsIfNeeded();
  });
}

int VKRepeatingAlertEngine::registerNotifyTokenWithName_withQueue_withBlock(const std::string& name,
                                                                           const platform::DispatchQueueRef& queue,
                                                                           std::function<void(int)> block) {
  int token = platform::notify::kInvalidToken;
  // With no block the token can only be polled, and the queue is not used.
  uint32_t status = block ? platform::notify::registerDispatch(name, &token, queue, std::move(block))
                          : platform::notify::registerCheck(name, &token);
  if (status != platform::notify::kStatusOK) {
    vk_daemon_log()->logError("Failed to register block and get notify token for %@", name);
    return platform::notify::kInvalidToken;
  }
  return token;
}

void VKRepeatingAlertEngine::setEnabled_withName(bool enabled, const std::string& name) {
  std::weak_ptr<VKRepeatingAlertEngine> weak = weak_from_this();
  queue_->async([weak, enabled, name] {
    auto engine = weak.lock();
    if (!engine) return;
    auto it = engine->items_.find(name);
    if (it == engine->items_.end()) return;
    // An unchanged setting is neither logged nor passed on to the item.
    if (it->second->enabled() != enabled) {
      vk_daemon_log()->logDefault("%@ alert %@", enabled ? "Enabling" : "Disabling", name);
      it->second->setEnabled(enabled);
    }
  });
}

void VKRepeatingAlertEngine::presentAlertsIfNeeded() {
  std::weak_ptr<VKRepeatingAlertEngine> weak = weak_from_this();
  queue_->async([weak] {
    if (auto engine = weak.lock()) engine->_presentAlertsIfNeeded();
  });
}

void VKRepeatingAlertEngine::_presentAlertsIfNeeded() {
  for (const auto& [name, item] : items_) {
    // An item must pass both tests: being due now, and being enabled, which
    // presentAlertIfEnabled() covers.
    if (item->shouldTriggerAlertNow()) item->presentAlertIfEnabled();
  }
}

void VKRepeatingAlertEngine::presentAlertIfEnabledWithName(const std::string& name) {
  auto it = items_.find(name);
  if (it == items_.end()) return;
  auto item = it->second;
  // Skips the shouldTriggerAlertNow() test that the general check applies. The block holds the
  // item, not the engine, so it still runs if the engine goes away first.
  queue_->async([item] { item->presentAlertIfEnabled(); });
}

void VKRepeatingAlertEngine::resetStateForAlertWithName(const std::string& name) {
  vk_daemon_log()->logDefault("Resetting alert %@", name);
  auto it = items_.find(name);
  if (it == items_.end()) return;
  auto item = it->second;
  queue_->async([item] { item->resetState(); });
}

void VKRepeatingAlertEngine::sigTerm() {
  // Called directly and not posted, so every item has been told to dismiss by the time this
  // returns.
  for (const auto& [name, item] : items_) item->dismissAlert();
}
