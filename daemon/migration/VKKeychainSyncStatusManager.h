#pragma once

// Whether keychain sync is on for the view through which the migration key travels
// between the user's phones. Polls the platform, caches the answer and tells observers
// when it changes. Change notifications are debounced: each one pushes the next poll
// 10 s further. The cache lives on its property queue and polls are answered on its
// keychain queue; callers on any other queue (enabled() waits, bounded) reach it, and
// observers are added from theirs while it tells them on its owner's: that list keeps its lock.

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/dispatch/persistent_timer.h"
#include "platform/dispatch/queue.h"
#include "platform/keychainsync/keychainsync.h"

class VKKeychainSyncStatusManagerObserver {
 public:
  virtual ~VKKeychainSyncStatusManagerObserver() = default;
  virtual void keychainSyncStatusDidChange(bool enabled) = 0;
};

class VKKeychainSyncStatusManager : public std::enable_shared_from_this<VKKeychainSyncStatusManager> {
 public:
  static constexpr const char* kViewName = "WatchMigration";
  static constexpr const char* kKeychainQueueLabel = "com.orvix.veskregistry.keychainqueue";
  static constexpr const char* kPropertyQueueLabel = "com.orvix.veskregistry.keychainpropertyqueue";
  static constexpr const char* kTimerServiceIdentifier = "VKKeychainSyncStatusManager";
  static constexpr double kQueryDelaySeconds = 10;
  static constexpr double kFirstAnswerWaitSeconds = 5;

  // Observers are told on `queue`. Starts listening for changes and runs a first poll.
  static std::shared_ptr<VKKeychainSyncStatusManager> initWithQueue_keychainSync(
      platform::DispatchQueueRef queue, std::shared_ptr<platform::keychainsync::KeychainSync> keychainSync);
  VKKeychainSyncStatusManager(platform::DispatchQueueRef queue,
                              std::shared_ptr<platform::keychainsync::KeychainSync> keychainSync);  // use the init
  ~VKKeychainSyncStatusManager();
  VKKeychainSyncStatusManager(const VKKeychainSyncStatusManager&) = delete;
  VKKeychainSyncStatusManager& operator=(const VKKeychainSyncStatusManager&) = delete;

  // The cached status. Before the first answer it waits up to 5 s for one and, failing
  // that, takes sync to be off. Never call it on the property queue.
  bool enabled();

  // Held weakly. One added after a first answer is told the current status at once.
  void addObserver(const std::shared_ptr<VKKeychainSyncStatusManagerObserver>& observer);
  void removeObserver(const VKKeychainSyncStatusManagerObserver* observer);

  // Takes a new answer (on the property queue).
  void updateKeychainStatus(bool enabled);

  const platform::DispatchQueueRef& queue() const { return _queue; }
  const platform::DispatchQueueRef& keychainQueue() const { return _keychainQueue; }
  const platform::DispatchQueueRef& propertyQueue() const { return _propertyQueue; }
  std::string className() const { return "VKKeychainSyncStatusManager"; }

 private:
  // Asks the platform on the keychain queue, takes the answer, then runs `done`.
  void _queryKeychainStateAndUpdate(std::function<void()> done);
  void _queryKeychainStateWhenQuiesced();
  void _queryTimeout();
  void _notifyObserversKeychainSyncStatusDidChange(bool enabled);
  void _registerForKeychainSyncStatusChangeNotification();
  void _unregisterForForKeychainSyncStatusChangeNotification();
  void _updateKeychainStatus(bool enabled);
  void _startQuery(std::function<void()> thenOnPropertyQueue);

  platform::DispatchQueueRef _queue;
  const std::shared_ptr<platform::keychainsync::KeychainSync> _keychainSync;
  platform::DispatchQueueRef _keychainQueue;
  platform::DispatchQueueRef _propertyQueue;

  // On the property queue only.
  bool _enabledFlag = false;
  bool _skipNotificationOnLaunch = false;  // a first answer exists
  bool _queryInProgress = false;
  bool _outstandingRequest = false;
  // The waiters for the first answer; none for good once it is in.
  std::optional<std::vector<std::function<void()>>> _updateBlocks{std::in_place};
  platform::PersistentTimerRef _keychainQueryTimer;

  std::mutex _observersMutex;
  std::vector<std::weak_ptr<VKKeychainSyncStatusManagerObserver>> _observers;

  int _keychainViewNotificationToken = -1;
};
