#pragma once

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "daemon/foundation/VKRepeatingAlertEngineItem.h"
#include "platform/dispatch/queue.h"

// The daemon's repeating alerts: a fixed table of items, shown when due whenever the home
// screen is unlocked or the daemon asks. Changes to items run on a private queue; the
// entries may be called from any thread (the table itself never changes after creation).
class VKRepeatingAlertEngine : public std::enable_shared_from_this<VKRepeatingAlertEngine> {
 public:
  static constexpr const char* kQueueLabel = "com.orvix.VeskRegistry.repeatingAlertEngine";
  static constexpr const char* kHomeScreenUnlockedNotification = "com.orvix.tilebase.homescreenunlocked";
  static constexpr const char* kPairedWatchIsIncompatible = "PairedWatchIsIncompatible";
  static constexpr const char* kPairedWatchWasUpdated = "PairedWatchWasUpdated";

  // An engine over the stored state. resume() looks for due alerts on `queue` (the daemon's
  // queue); the items' changes run on a private queue.
  static std::shared_ptr<VKRepeatingAlertEngine> createWithQueue(platform::DispatchQueueRef queue,
                                                                 const VKRepeatingAlertEngineItem::Services& services);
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
  const platform::DispatchQueueRef& resumeQueue() const { return resumeQueue_; }

  std::string className() const { return "VKRepeatingAlertEngine"; }

 private:
  VKRepeatingAlertEngine() = default;
  void initBase(const VKRepeatingAlertEngineItem::Services& services);
  static std::map<std::string, std::shared_ptr<VKRepeatingAlertEngineItem>> createAlertItemDictionary(
      const VKRepeatingAlertEngineItem::Services& services);
  void _presentAlertsIfNeeded();

  std::map<std::string, std::shared_ptr<VKRepeatingAlertEngineItem>> items_;
  mutable std::mutex tokenMutex_;
  int notifyToken_ = -1;
  platform::DispatchQueueRef queue_;
  platform::DispatchQueueRef resumeQueue_;
};
