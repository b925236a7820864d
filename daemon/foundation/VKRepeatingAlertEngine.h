#pragma once

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "daemon/foundation/VKRepeatingAlertEngineItem.h"
#include "platform/dispatch/queue.h"
#include "platform/runtime/slot.h"

// The daemon's repeating alerts: a fixed table of items, shown when due whenever the home
// screen is unlocked or the daemon asks. Changes to items run on a private queue.
class VKRepeatingAlertEngine : public std::enable_shared_from_this<VKRepeatingAlertEngine> {
 public:
  static constexpr const char* kQueueLabel = "com.orvix.VeskRegistry.repeatingAlertEngine";
  static constexpr const char* kHomeScreenUnlockedNotification = "com.orvix.tilebase.homescreenunlocked";
  static constexpr const char* kPairedWatchIsIncompatible = "PairedWatchIsIncompatible";
  static constexpr const char* kPairedWatchWasUpdated = "PairedWatchWasUpdated";

  // The one engine, made by the first call (which stores the queue); later calls return it
  // and ignore their queue.
  static std::shared_ptr<VKRepeatingAlertEngine> sharedInstanceWithQueue(platform::DispatchQueueRef queue);
  // nullptr before sharedInstanceWithQueue.
  static std::shared_ptr<VKRepeatingAlertEngine> sharedInstance();
  static platform::DispatchQueueRef queue();
  // The shared engine and the class-level queue, in one slot, so that a test starts from
  // none by overriding it with a fresh state.
  struct SharedState {
    std::mutex mutex;
    std::shared_ptr<VKRepeatingAlertEngine> engine;
    platform::DispatchQueueRef queue;
  };
  static platform::Slot<SharedState>& slot();

  // An engine of its own over the stored state, for tests and tools; the daemon uses the
  // shared one. Stores the queue as the class-level queue too.
  static std::shared_ptr<VKRepeatingAlertEngine> createWithQueue(platform::DispatchQueueRef queue);
  ~VKRepeatingAlertEngine();
  VKRepeatingAlertEngine(const VKRepeatingAlertEngine&) = delete;
  VKRepeatingAlertEngine& operator=(const VKRepeatingAlertEngine&) = delete;

  void resume();
  void registerForNotifications();
  // A token for the named notification on the queue (only polled without a block); -1,
  // logged, on failure.
  int registerNotifyTokenWithName_withQueue_withBlock(const std::string& name, const platform::DispatchQueueRef& queue,
                                                      std::function<void(int)> block);
  void setEnabled_withName(bool enabled, const std::string& name);
  void presentAlertsIfNeeded();
  void presentAlertIfEnabledWithName(const std::string& name);
  void resetStateForAlertWithName(const std::string& name);
  // Dismisses every alert, on the caller's thread (never the main queue).
  void sigTerm();

  const std::map<std::string, std::shared_ptr<VKRepeatingAlertEngineItem>>& items() const { return items_; }
  int notifyToken() const;
  const platform::DispatchQueueRef& privateQueue() const { return queue_; }

  std::string className() const { return "VKRepeatingAlertEngine"; }

 private:
  VKRepeatingAlertEngine() = default;
  void initBase();
  static std::map<std::string, std::shared_ptr<VKRepeatingAlertEngineItem>> createAlertItemDictionary();
  void _presentAlertsIfNeeded();

  std::map<std::string, std::shared_ptr<VKRepeatingAlertEngineItem>> items_;
  mutable std::mutex tokenMutex_;
  int notifyToken_ = -1;
  platform::DispatchQueueRef queue_;
};
