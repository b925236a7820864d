/*
 * Routes posts to observers by name. Registration files a token in a multimap; a post copies the
 * matching tokens under the lock, then queues one block per token on that token's queue after
 * unlocking. Each block shares ownership of its token and carries its own copy of the note, so
 * both outlive a removal that happens in between.
 */
#include "platform/notificationcenter/notification_center.h"

namespace platform {

const std::shared_ptr<NotificationCenter>& NotificationCenter::shared() {
  static const auto center = std::make_shared<NotificationCenter>();
  return center;
}

NotificationCenter::ObserverTokenRef NotificationCenter::addObserverForName_queue_usingBlock(
    const std::string& name, DispatchQueueRef queue,
    std::function<void(const Notification&)> block) {
  if (!queue || !block) return nullptr;
  auto token = std::make_shared<ObserverToken>();
  token->name_ = name;
  token->queue_ = std::move(queue);
  token->block_ = std::move(block);
  std::lock_guard lock(mutex_);
  observers_.emplace(name, token);
  return token;
}

void NotificationCenter::removeObserver(const ObserverTokenRef& token) {
  if (!token) return;
  std::lock_guard lock(mutex_);
  // Erasing from the map stops later posts only; this flag stops the blocks already queued.
  token->removed_ = true;
  auto [first, last] = observers_.equal_range(token->name_);
  for (auto it = first; it != last; ++it) {
    // Several observers can share a name, so the token is matched by identity.
    if (it->second == token) {
      observers_.erase(it);
      break;
    }
  }
}

void NotificationCenter::postNotificationName_userInfo(const std::string& name, Value userInfo) {
  std::vector<ObserverTokenRef> targets;
  {
    std::lock_guard lock(mutex_);
    auto [first, last] = observers_.equal_range(name);
    for (auto it = first; it != last; ++it) targets.push_back(it->second);
  }
  const Notification note{name, std::move(userInfo)};
  for (auto& token : targets) {
    token->queue_->async([token, note] {
      // Read without the center's mutex, which is why the flag is atomic.
      if (token->removed_) return;
      token->block_(note);
    });
  }
}

size_t NotificationCenter::observerCount(const std::string& name) const {
  std::lock_guard lock(mutex_);
  return observers_.count(name);
}

}  // namespace platform
