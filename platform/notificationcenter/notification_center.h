#pragma once

#include <atomic>
#include <cstddef>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "platform/dispatch/queue.h"
#include "platform/runtime/value.h"

namespace platform {

struct Notification {
  std::string name;
  Value userInfo;
};

// The in-process notification centre: observers of a name are called asynchronously on
// the queue they named, once per post, never inside postNotificationName(). The centre
// holds each observer token until it is removed.
class NotificationCenter {
 public:
  class ObserverToken {
   public:
    const std::string& name() const { return name_; }

   private:
    friend class NotificationCenter;
    std::string name_;
    DispatchQueueRef queue_;
    std::function<void(const Notification&)> block_;
    std::atomic<bool> removed_{false};
  };
  using ObserverTokenRef = std::shared_ptr<ObserverToken>;

  static const std::shared_ptr<NotificationCenter>& shared();

  // nullptr when the queue or block is missing.
  ObserverTokenRef addObserverForName_queue_usingBlock(const std::string& name,
                                                       DispatchQueueRef queue,
                                                       std::function<void(const Notification&)> block);
  // A delivery already queued for the token does not run. A null token is ignored.
  void removeObserver(const ObserverTokenRef& token);
  void postNotificationName_userInfo(const std::string& name, Value userInfo = {});

  size_t observerCount(const std::string& name) const;

 private:
  mutable std::mutex mutex_;
  std::multimap<std::string, ObserverTokenRef> observers_;
};

}  // namespace platform
