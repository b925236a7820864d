#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <typeinfo>
#include <unordered_map>
#include <vector>

#include "platform/dispatch/queue.h"

// A set of distinct objects (by identity) with an allocate action when it becomes
// non-empty and a free action when it becomes empty again. Members are held strongly.
//
// Members are type-erased; a caller gets its own type back with
// std::static_pointer_cast on the objects it put in. The class name shown in logs is
// the object's className() when it has one.
//
// Reached from any queue: each change is handed to the counter's queue (or, without one, run
// on the caller's thread), while containsObject and the blocks are read on the caller's, so
// both locks stay.
class VKSimpleReferenceCounter : public std::enable_shared_from_this<VKSimpleReferenceCounter> {
 public:
  using Object = std::shared_ptr<void>;
  using ObjectBlock = std::function<void(const Object&)>;
  using ResultBlock = std::function<void(bool)>;

  // With a queue, work runs there, asynchronously or synchronously; without one it runs
  // on the caller's thread.
  VKSimpleReferenceCounter(platform::Block allocateBlock, platform::Block freeBlock,
                           platform::DispatchQueueRef queue, bool async);
  static std::shared_ptr<VKSimpleReferenceCounter> initWithAllocateBlock_freeBlock_queue_async(
      platform::Block allocateBlock, platform::Block freeBlock, platform::DispatchQueueRef queue,
      bool async);

  // The completion gets whether the allocate action ran.
  template <typename T>
  void addObject_withAllocationBlock(const std::shared_ptr<T>& object, ResultBlock completion) {
    addErased(object, classNameOf(object), std::move(completion));
  }
  template <typename T>
  void addObject(const std::shared_ptr<T>& object) {
    addObject_withAllocationBlock(object, nullptr);
  }
  // The completion gets whether the free action ran (it runs after the completion).
  template <typename T>
  void removeObject_withCleanupBlock(const std::shared_ptr<T>& object, ResultBlock completion) {
    removeErased(object, classNameOf(object), std::move(completion));
  }
  template <typename T>
  void removeObject(const std::shared_ptr<T>& object) {
    removeObject_withCleanupBlock(object, nullptr);
  }
  template <typename T>
  bool containsObject(const std::shared_ptr<T>& object) const {
    return containsIdentity(object.get());
  }

  void clearWithCleanupBlock(ResultBlock completion);
  void removeAllObjectsWithCleanupBlock(ResultBlock completion) {
    clearWithCleanupBlock(std::move(completion));
  }
  void clear() { clearWithCleanupBlock(nullptr); }
  void removeAllObjects() { clearWithCleanupBlock(nullptr); }

  // Calls the block for a snapshot of the members, outside the lock, as counter work.
  void enumerateObjects(ObjectBlock block);

  ObjectBlock didAddBlock() const;
  void setDidAddBlock(ObjectBlock block);
  ObjectBlock didRemoveBlock() const;
  void setDidRemoveBlock(ObjectBlock block);

  std::string className() const { return "VKSimpleReferenceCounter"; }
  std::string description() const;

 private:
  template <typename T>
  static std::string classNameOf(const std::shared_ptr<T>& object) {
    if constexpr (requires(const T& t) { { t.className() } -> std::convertible_to<std::string>; }) {
      if (object) return object->className();
      return "nil";
    } else {
      return object ? "Object" : "nil";
    }
  }

  void addErased(Object object, const std::string& className, ResultBlock completion);
  void removeErased(Object object, const std::string& className, ResultBlock completion);
  bool containsIdentity(const void* identity) const;
  void _justDoItWithBlock(platform::Block block);
  // Keeps a shared-owned counter alive until its queued work has run.
  std::shared_ptr<VKSimpleReferenceCounter> keepAlive();

  platform::Block allocateBlock_;
  platform::Block freeBlock_;
  platform::DispatchQueueRef queue_;
  bool async_ = false;
  mutable std::mutex mapLock_;
  std::unordered_map<const void*, Object> map_;
  // In insertion order, so enumeration and clearing follow the order of arrival.
  std::vector<const void*> order_;
  mutable std::mutex blockLock_;
  ObjectBlock didAddBlock_;
  ObjectBlock didRemoveBlock_;
};
