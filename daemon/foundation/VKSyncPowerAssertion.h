#pragma once

#include <memory>
#include <mutex>
#include <string>

#include "daemon/foundation/VKPowerAssertion.h"
#include "daemon/foundation/VKQueue.h"
#include "platform/dispatch/queue.h"
#include "platform/dispatch/sequence_checker.h"
#include "platform/keybag/keybag.h"
#include "platform/pairedsync/pairedsync.h"

// Keeps the watch awake while the companion is connected, the watch has been unlocked
// since boot and a paired sync runs: one power activity per condition, registered as
// one group. Lives on the queue it is given (the registry daemon queue) and checks it at
// each entry; the key bag and the paired-sync service call in from their own threads and
// only hop there.
class VKSyncPowerAssertion : public platform::pairedsync::SessionStateObserverDelegate,
                             public std::enable_shared_from_this<VKSyncPowerAssertion> {
 public:
  // Registers its group and starts observing; its first look at the key bag and the
  // session state runs on the queue.
  static std::shared_ptr<VKSyncPowerAssertion> initWithQueue(
      const std::shared_ptr<VKQueue>& queue, std::shared_ptr<VKPowerAssertion> powerAssertion,
      std::shared_ptr<platform::keybag::KeyBag> keyBag,
      std::shared_ptr<platform::pairedsync::SessionStateObserver> pairedSync);

  ~VKSyncPowerAssertion() override;

  void setIsConnected(bool connected);
  // Applies the current session state now, then queues the completion.
  void checkIfSyncCompleteWithCompletion(platform::Block completion);
  void syncClientStateDidChange(const platform::pairedsync::SessionState& state) override;
  void holdSyncPowerAssertionActivityIfSyncIsActive(bool active);
  void _holdSyncPowerAssertionActivityIfSyncIsActive(bool active);
  void checkIfFirstUnlocked();

  const std::shared_ptr<VKQueue>& queue() const { return queue_; }
  // Reads for tests, from off the queue: each waits for it.
  bool holdsFirstUnlockedActivity() const;
  bool holdsConnectedActivity() const;
  bool holdsSyncActiveActivity() const;

  std::string className() const { return "VKSyncPowerAssertion"; }

  VKSyncPowerAssertion(std::shared_ptr<VKQueue> queue, std::shared_ptr<VKPowerAssertion> powerAssertion,
                       std::shared_ptr<platform::keybag::KeyBag> keyBag,
                       std::shared_ptr<platform::pairedsync::SessionStateObserver> pairedSync);

 private:
  void registerKeybagNotifications();
  void registerDuplexoNotifications();
  void keybagLockStatusChanged();
  bool readOnQueue(const std::shared_ptr<VKPowerAssertionActivity> VKSyncPowerAssertion::*field) const;

  std::shared_ptr<VKQueue> queue_;
  platform::SequenceChecker sequence_;
  const std::shared_ptr<VKPowerAssertion> powerAssertion_;
  const std::shared_ptr<platform::keybag::KeyBag> keyBag_;
  const std::shared_ptr<platform::pairedsync::SessionStateObserver> pairedSync_;
  bool observingPairedSync_ = false;
  std::shared_ptr<VKPowerAssertionActivity> firstUnlockedAssertion_;
  std::shared_ptr<VKPowerAssertionActivity> connectedAssertion_;
  std::shared_ptr<VKPowerAssertionActivity> syncActiveAssertion_;

  // The key bag observation; guarded because the delivery queue and `queue_` both end it.
  std::mutex keybagMutex_;
  bool keybagObserving_ = false;
  platform::keybag::KeyBag::ObserverToken keybagToken_ = 0;
  platform::DispatchQueueRef keybagDeliveryQueue_;
};
