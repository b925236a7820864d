#pragma once

#include <memory>
#include <mutex>
#include <string>

#include "daemon/foundation/VKPowerAssertion.h"
#include "daemon/foundation/VKQueue.h"
#include "platform/dispatch/queue.h"
#include "platform/keybag/keybag.h"
#include "platform/pairedsync/pairedsync.h"

class VKRegistryServer;

// Keeps the watch awake while the companion is connected, the watch has been unlocked
// since boot and a paired sync runs: one power activity per condition, registered as
// one group. Lives on the queue it is given; the key bag and the paired-sync service
// call in from their own threads and only hop there.
class VKSyncPowerAssertion : public platform::pairedsync::SessionStateObserverDelegate,
                             public std::enable_shared_from_this<VKSyncPowerAssertion> {
 public:
  // Made once; later calls return it and ignore their arguments. The registry is not used.
  static std::shared_ptr<VKSyncPowerAssertion> sharedInstanceWithRegistry_withQueue(
      const std::shared_ptr<VKRegistryServer>& registry, const std::shared_ptr<VKQueue>& queue);
  static std::shared_ptr<VKSyncPowerAssertion> sharedInstanceIfCreated();
  // A new, unshared instance; the shared one is made with it.
  static std::shared_ptr<VKSyncPowerAssertion> initWithRegistry_withQueue(
      const std::shared_ptr<VKRegistryServer>& registry, const std::shared_ptr<VKQueue>& queue);

  ~VKSyncPowerAssertion() override;

  // On the caller's thread (the daemon's queue).
  void setIsConnected(bool connected);
  // Applies the current session state on the caller's thread, then queues the completion.
  void checkIfSyncCompleteWithCompletion(platform::Block completion);
  void syncClientStateDidChange(const platform::pairedsync::SessionState& state) override;
  void holdSyncPowerAssertionActivityIfSyncIsActive(bool active);
  void _holdSyncPowerAssertionActivityIfSyncIsActive(bool active);
  void checkIfFirstUnlocked();

  const std::shared_ptr<VKQueue>& queue() const { return queue_; }
  // Reads for tests, answered on the queue (so not to be called from it).
  bool holdsFirstUnlockedActivity() const;
  bool holdsConnectedActivity() const;
  bool holdsSyncActiveActivity() const;

  std::string className() const { return "VKSyncPowerAssertion"; }

  explicit VKSyncPowerAssertion(std::shared_ptr<VKQueue> queue);

 private:
  void registerKeybagNotifications();
  void registerDuplexoNotifications();
  void keybagLockStatusChanged();
  bool readOnQueue(const std::shared_ptr<VKPowerAssertionActivity> VKSyncPowerAssertion::*field) const;

  std::shared_ptr<VKQueue> queue_;
  std::shared_ptr<platform::pairedsync::SessionStateObserver> syncObserver_;
  std::shared_ptr<VKPowerAssertionActivity> firstUnlockedAssertion_;
  std::shared_ptr<VKPowerAssertionActivity> connectedAssertion_;
  std::shared_ptr<VKPowerAssertionActivity> syncActiveAssertion_;

  // The key bag observation; guarded because the delivery queue and `queue_` both end it.
  std::mutex keybagMutex_;
  bool keybagObserving_ = false;
  platform::keybag::KeyBag::ObserverToken keybagToken_ = 0;
  platform::DispatchQueueRef keybagDeliveryQueue_;
};
