#pragma once

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "platform/dispatch/queue.h"
#include "platform/log/log.h"

// A wrapper of one serial dispatch queue with the small interface the daemon uses.
// Wrappers are unique per queue (see VKQueueTable) and live for the rest of the process.
class VKQueue : public std::enable_shared_from_this<VKQueue> {
 public:
  // Prefer VKQueueTable::queueWithDispatchQueue, which keeps one wrapper per queue.
  explicit VKQueue(platform::DispatchQueueRef queue);
  ~VKQueue();
  VKQueue(const VKQueue&) = delete;
  VKQueue& operator=(const VKQueue&) = delete;

  const platform::DispatchQueueRef& queue() const { return queue_; }
  std::string label() const { return queue_->label(); }

  void dispatchAsync(platform::Block block) const;
  // Stops the process when called from this queue (or from a queue that targets it),
  // also for an empty block.
  void dispatchSync(platform::Block block) const;
  void dispatchAfter_withBlock(double seconds, platform::Block block) const;
  void suspend() const;
  void resume() const;

  static std::shared_ptr<VKQueue> mainQueue();
  static std::shared_ptr<VKQueue> globalQueueWithIdentifier(long identifier);

  // Every queue made here drains deferred releases after each block.
  static std::shared_ptr<VKQueue> newQueueWithLabel_withTargetQueue_withAttributes(
      const std::string& label, const std::shared_ptr<VKQueue>& target,
      const platform::QueueAttributes* attributes);
  static std::shared_ptr<VKQueue> serialQueueWithLabel(const std::string& label);
  static std::shared_ptr<VKQueue> newQueueWithLabel_withAttributes(
      const std::string& label, const platform::QueueAttributes* attributes);
  static std::shared_ptr<VKQueue> serialQueueWithLabel_withTargetQueue(
      const std::string& label, const std::shared_ptr<VKQueue>& target);

  // The daemon's named queues, each made once per process.
  static std::shared_ptr<VKQueue> registryDaemonQueue();
  static std::shared_ptr<VKQueue> qlnPairingQueue();            // created suspended
  static std::shared_ptr<VKQueue> firstUnlockQueue();
  static std::shared_ptr<VKQueue> delayPairingRequestQueue();
  static std::shared_ptr<VKQueue> switchCompletionBlockQueue();
  // nullptr for the whole process unless, at the first call, this is an internal install
  // with "notifyActiveWatchChanges" set in "com.orvix.VeskRegistry".
  static std::shared_ptr<VKQueue> nearbyWatchBulletinQueue();

  // What nearbyWatchBulletinQueue() asks at its first call; by default the install
  // and preference check above. Tests replace it.
  static void setNearbyWatchBulletinPolicy(std::function<bool()> policy);

  std::string className() const { return "VKQueue"; }
  std::string description() const;

 private:
  platform::DispatchQueueRef queue_;
};

using VKQueueRef = std::shared_ptr<VKQueue>;

// Keeps exactly one VKQueue per dispatch queue, so any queue can be wrapped on demand.
class VKQueueTable {
 public:
  static const std::shared_ptr<VKQueueTable>& sharedTable();

  std::shared_ptr<VKQueue> queueWithDispatchQueue(const platform::DispatchQueueRef& queue);
  std::shared_ptr<VKQueue> objectForKeyedSubscript(const platform::DispatchQueueRef& queue);
  void removeQueue(const platform::DispatchQueue* queue);
  // Calls the block for each wrapped queue of a snapshot, on the caller's thread, until
  // it returns false. The block may use the table.
  void enumerateQueuesWithBlock(const std::function<bool(const platform::DispatchQueueRef&)>& block);

  VKQueueTable();

 private:
  platform::DispatchQueueRef queueTableQueue_;
  // Keyed by identity; the wrapper holds the queue, so a key never outlives its queue.
  std::map<const platform::DispatchQueue*, std::shared_ptr<VKQueue>> queueTable_;
};

// Log handles of the Bluetooth pairing layer and of the client-facing code.
platform::LogRef epLibraryLog();
platform::LogRef epLifeLog();
platform::LogRef clientLog();
