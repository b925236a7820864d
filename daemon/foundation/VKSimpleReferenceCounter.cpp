/*
 * Keeps a set of shared objects keyed by address, running one action when the set stops being
 * empty and another when it empties. Adding, removing, clearing and enumerating each wrap their
 * work in a block that _justDoItWithBlock runs on the queue or in place. That work changes map_
 * and order_ together under mapLock_, while the observer blocks have a lock of their own. Adding
 * an object twice counts once, so a single removal undoes both.
 */
#include "daemon/foundation/VKSimpleReferenceCounter.h"

#include <algorithm>

#include "framework/veskregistry/VKLogging.h"
#include "platform/runtime/format.h"

VKSimpleReferenceCounter::VKSimpleReferenceCounter(platform::Block allocateBlock,
                                                   platform::Block freeBlock,
                                                   platform::DispatchQueueRef queue, bool async)
    : allocateBlock_(std::move(allocateBlock)),
      freeBlock_(std::move(freeBlock)),
      queue_(std::move(queue)),
      async_(async) {}

// Goes through make_shared so that a shared_ptr owns the counter, which keepAlive() needs to find
// an owner.
std::shared_ptr<VKSimpleReferenceCounter>
VKSimpleReferenceCounter::initWithAllocateBlock_freeBlock_queue_async(
    platform::Block allocateBlock, platform::Block freeBlock, platform::DispatchQueueRef queue,
    bool async) {
  return std::make_shared<VKSimpleReferenceCounter>(std::move(allocateBlock),
                                                    std::move(freeBlock), std::move(queue), async);
}

std::string VKSimpleReferenceCounter::description() const {
  return platform::format("<VKSimpleReferenceCounter: %p>", this);
}

// Gives null, where shared_from_this() would throw, when no shared_ptr owns the counter; the work
// then relies on the counter's owner to outlast it.
std::shared_ptr<VKSimpleReferenceCounter> VKSimpleReferenceCounter::keepAlive() {
  return weak_from_this().lock();
}

void VKSimpleReferenceCounter::_justDoItWithBlock(platform::Block block) {
  if (!block) return;
  if (!queue_) {
    block();
  } else if (async_) {
    queue_->async(std::move(block));
  } else {
    // A synchronous dispatch onto the queue it is called from would wait for itself, so with such
    // a queue the counter's own blocks must not add, remove, clear or enumerate.
    queue_->assertNotCurrent("VKSimpleReferenceCounter: synchronous work on its own queue");
    queue_->sync(std::move(block));
  }
}

void VKSimpleReferenceCounter::addErased(Object object, const std::string& className,
                                         ResultBlock completion) {
  vk_daemon_log()->logDefault("Adding object %@[%p] to reference counter %p", className,
                              object.get(), this);
  _justDoItWithBlock([this, self = keepAlive(), object = std::move(object),
                      completion = std::move(completion)] {
    if (!object) {
      if (completion) completion(false);
      return;
    }
    size_t countBefore = 0;
    {
      std::lock_guard lock(mapLock_);
      if (map_.count(object.get())) {
        if (completion) completion(false);
        return;
      }
      // Taken before the insert, so 0 means this is the first member: adding A to an empty set
      // reads 0 and allocates, adding B next reads 1 and completes with false.
      countBefore = map_.size();
      map_.emplace(object.get(), object);
      order_.push_back(object.get());
    }
    // The getter returns a copy, so blockLock_ is free during the call and the block may replace
    // itself. It runs before the allocate action.
    if (auto didAdd = didAddBlock()) didAdd(object);
    if (countBefore == 0) {
      if (allocateBlock_) allocateBlock_();
      if (completion) completion(true);
    } else if (completion) {
      completion(false);
    }
  });
}

void VKSimpleReferenceCounter::removeErased(Object object, const std::string& className,
                                            ResultBlock completion) {
  vk_daemon_log()->logDefault("Removing object %@[%p] from reference counter %p", className,
                              object.get(), this);
  _justDoItWithBlock([this, self = keepAlive(), object = std::move(object),
                      completion = std::move(completion)] {
    if (!object) {
      if (completion) completion(false);
      return;
    }
    Object member;
    size_t countBefore = 0;
    {
      std::lock_guard lock(mapLock_);
      auto it = map_.find(object.get());
      if (it == map_.end()) {
        if (completion) completion(false);
        return;
      }
      countBefore = map_.size();
      member = std::move(it->second);
      map_.erase(it);
      order_.erase(std::find(order_.begin(), order_.end(), object.get()));
    }
    // With members A and B, removing A reads 2 and completes with false; removing B then reads 1
    // and frees.
    if (countBefore == 1) {
      if (completion) completion(true);
      if (freeBlock_) freeBlock_();
    } else if (completion) {
      completion(false);
    }
    if (auto didRemove = didRemoveBlock()) didRemove(member);
  });
}

void VKSimpleReferenceCounter::clearWithCleanupBlock(ResultBlock completion) {
  _justDoItWithBlock([this, self = keepAlive(), completion = std::move(completion)] {
    std::vector<Object> snapshot;
    {
      std::lock_guard lock(mapLock_);
      snapshot.reserve(order_.size());
      // order_ and map_ hold the same keys, so this lookup never inserts an empty entry; the
      // copies keep the members alive for the blocks below.
      for (const void* identity : order_) snapshot.push_back(map_[identity]);
      map_.clear();
      order_.clear();
    }
    // Clearing an empty set is no transition, so the free action does not run.
    if (snapshot.empty()) {
      if (completion) completion(false);
      return;
    }
    if (auto didRemove = didRemoveBlock()) {
      for (const auto& member : snapshot) didRemove(member);
    }
    if (completion) completion(true);
    if (freeBlock_) freeBlock_();
  });
}

void VKSimpleReferenceCounter::enumerateObjects(ObjectBlock block) {
  if (!block) return;
  _justDoItWithBlock([this, self = keepAlive(), block = std::move(block)] {
    std::vector<Object> snapshot;
    {
      std::lock_guard lock(mapLock_);
      snapshot.reserve(order_.size());
      for (const void* identity : order_) snapshot.push_back(map_[identity]);
    }
    for (const auto& member : snapshot) block(member);
  });
}

// Looks at the set directly on the caller's thread, so with an asynchronous queue an object just
// passed to addObject may not show up yet.
bool VKSimpleReferenceCounter::containsIdentity(const void* identity) const {
  if (!identity) return false;
  std::lock_guard lock(mapLock_);
  return map_.count(identity) != 0;
}

VKSimpleReferenceCounter::ObjectBlock VKSimpleReferenceCounter::didAddBlock() const {
  std::lock_guard lock(blockLock_);
  return didAddBlock_;
}

void VKSimpleReferenceCounter::setDidAddBlock(ObjectBlock block) {
  std::lock_guard lock(blockLock_);
  didAddBlock_ = std::move(block);
}

VKSimpleReferenceCounter::ObjectBlock VKSimpleReferenceCounter::didRemoveBlock() const {
  std::lock_guard lock(blockLock_);
  return didRemoveBlock_;
}

void VKSimpleReferenceCounter::setDidRemoveBlock(ObjectBlock block) {
  std::lock_guard lock(blockLock_);
  didRemoveBlock_ = std::move(block);
}
