/*
 * Implements a counting semaphore and a work group over shared state blocks, each with one mutex
 * and a list of wait nodes. A wait that cannot finish at once queues a node and blocks in waitOn;
 * signal() or the leave() that brings the count to zero wakes it. Both hand waitOn a way to take
 * the node off the list and a way to lock the state again.
 */
#include <algorithm>
#include <deque>
#include <utility>
#include <vector>

#include "platform/dispatch/group.h"
#include "platform/dispatch/internal.h"
#include "platform/dispatch/semaphore.h"

namespace platform {

using namespace dispatch_internal;

// ---- Semaphore -----------------------------------------------------------------------

struct DispatchSemaphore::State {
  std::mutex mutex;
  long value = 0;
  // Units and waiters never coexist: wait() queues a node only when value is 0, and signal()
  // raises value only when nobody is queued.
  std::deque<std::shared_ptr<WaitNode>> waiters;
};

DispatchSemaphore::DispatchSemaphore(std::shared_ptr<State> state) : state_(std::move(state)) {}
DispatchSemaphore::~DispatchSemaphore() = default;

std::shared_ptr<DispatchSemaphore> DispatchSemaphore::create(long value) {
  auto state = std::make_shared<State>();
  state->value = value < 0 ? 0 : value;
  return std::shared_ptr<DispatchSemaphore>(new DispatchSemaphore(std::move(state)));
}

bool DispatchSemaphore::wait(int64_t timeoutNanos) {
  // Keeps the mutex and list alive while blocked, even if the semaphore object goes away; declared
  // before the lock so it is released after it.
  std::shared_ptr<State> state = state_;
  std::unique_lock<std::mutex> lock(state->mutex);
  if (state->value > 0) {
    --state->value;
    return true;
  }
  auto node = std::make_shared<WaitNode>();
  state->waiters.push_back(node);
  WaitNode* raw = node.get();
  return waitOn(
      lock, node, timeoutNanos,
      [state, raw] {
        auto& w = state->waiters;
        w.erase(std::remove_if(w.begin(), w.end(), [raw](const auto& n) { return n.get() == raw; }),
                w.end());
      },
      [state] { return std::unique_lock<std::mutex>(state->mutex); });
}

bool DispatchSemaphore::signal() {
  std::lock_guard<std::mutex> lock(state_->mutex);
  if (!state_->waiters.empty()) {
    // The unit goes straight to the longest waiter. With two waiters and value 0, one signal wakes
    // the first and value stays 0, so no newcomer can take the unit in between.
    auto node = std::move(state_->waiters.front());
    state_->waiters.pop_front();
    wake(*node);
    return true;
  }
  ++state_->value;
  return false;
}

// ---- Group ---------------------------------------------------------------------------

struct DispatchGroup::State {
  std::mutex mutex;
  long count = 0;
  std::vector<std::pair<DispatchQueueRef, Block>> notifications;
  std::vector<std::shared_ptr<WaitNode>> waiters;
};

DispatchGroup::DispatchGroup(std::shared_ptr<State> state) : state_(std::move(state)) {}
DispatchGroup::~DispatchGroup() = default;

std::shared_ptr<DispatchGroup> DispatchGroup::create() {
  return std::shared_ptr<DispatchGroup>(new DispatchGroup(std::make_shared<State>()));
}

void DispatchGroup::enter() {
  std::lock_guard<std::mutex> lock(state_->mutex);
  ++state_->count;
}

void DispatchGroup::leave() {
  std::vector<std::pair<DispatchQueueRef, Block>> notifications;
  {
    std::lock_guard<std::mutex> lock(state_->mutex);
    // Tested before the decrement, so the count never drops below zero.
    if (state_->count == 0) fatal("DispatchGroup::leave: left more often than entered");
    if (--state_->count > 0) return;
    notifications.swap(state_->notifications);
    for (auto& node : state_->waiters) wake(*node);
    state_->waiters.clear();
  }
  // Posted after the lock is released, so a queue or block that calls back into the group does not
  // meet a held mutex.
  for (auto& [queue, block] : notifications) queue->async(std::move(block));
}

void DispatchGroup::async(const DispatchQueueRef& queue, Block block) {
  if (!queue || !block) return;
  // Entered before posting, so a wait() or notify() right after this call already counts the
  // block.
  enter();
  std::shared_ptr<State> state = state_;
  // A second handle on the same state, which lets the block leave the group even if the caller has
  // dropped its own.
  auto group = std::shared_ptr<DispatchGroup>(new DispatchGroup(state));
  queue->async([group, block = std::move(block)] {
    block();
    group->leave();
  });
}

void DispatchGroup::notify(const DispatchQueueRef& queue, Block block) {
  if (!queue || !block) return;
  {
    std::lock_guard<std::mutex> lock(state_->mutex);
    // Check and append share one lock, so the last leave() cannot slip between them and strand the
    // block.
    if (state_->count > 0) {
      state_->notifications.emplace_back(queue, std::move(block));
      return;
    }
  }
  queue->async(std::move(block));
}

bool DispatchGroup::wait(int64_t timeoutNanos) {
  std::shared_ptr<State> state = state_;
  std::unique_lock<std::mutex> lock(state->mutex);
  if (state->count == 0) return true;
  auto node = std::make_shared<WaitNode>();
  state->waiters.push_back(node);
  WaitNode* raw = node.get();
  return waitOn(
      lock, node, timeoutNanos,
      [state, raw] {
        auto& w = state->waiters;
        w.erase(std::remove_if(w.begin(), w.end(), [raw](const auto& n) { return n.get() == raw; }),
                w.end());
      },
      [state] { return std::unique_lock<std::mutex>(state->mutex); });
}

}  // namespace platform
