#pragma once

// Shared machinery of the dispatch layer: the worker pool, quiescence accounting for
// virtual time, waits, and the timer service. Not for use outside platform/dispatch
// and platform/testing.

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <limits>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "platform/dispatch/chunked_queue.h"
#include "platform/dispatch/queue.h"

namespace platform {

// One queue's state. Serial queues keep a FIFO; an entry with `child` set stands for a
// queue that targets this one and has work: running it drains that child here, so the
// child's blocks run serialised with this queue's.
struct DispatchQueue::Impl {
  struct Item {
    Block block;
    DispatchQueueRef child;
  };
  enum class State { Idle, Scheduled, Running };

  std::string label;
  QoS qos = QoS::Default;
  DispatchQueueRef target;
  bool concurrent = false;
  bool isMain = false;
  std::weak_ptr<DispatchQueue> self;

  mutable std::mutex mutex;
  dispatch_internal::ChunkedQueue<Item> items;
  std::atomic<int> suspendCount{0};  // changed under `mutex`, read without it between blocks
  State state = State::Idle;

  static Impl& of(const DispatchQueue& q) { return *q.impl_; }
};

namespace dispatch_internal {

[[noreturn]] void fatal(const std::string& message);

inline constexpr int64_t kForever = std::numeric_limits<int64_t>::max();

// Saturating now + delta on a time base.
int64_t deadlineAfter(int64_t now, int64_t delta);

// --- Quiescence accounting -------------------------------------------------------
// "Outstanding" counts units of work that can go on without time moving: a serial
// root queue scheduled in or draining on the pool, a global-queue block, an operation
// assigned to a thread. A thread that blocks in one of our waits gives its unit up;
// whoever wakes it hands the unit back *before* the wake, so the count never reads
// zero while work is about to continue. runUntilIdle waits for zero.
void countUp();
void countDown();
bool currentThreadCounted();
void setCurrentThreadCounted(bool counted);
// Under virtual time, blocks until the test thread lets queue work run (it is inside the
// environment); returns at once otherwise. For a counted unit about to start or go on.
void passGate();

// --- Waits ----------------------------------------------------------------------
struct WaitNode {
  std::condition_variable cv;
  bool woken = false;
  bool timedOut = false;
  bool counted = false;
};

// Wakes a waiting node; the caller holds the mutex of the primitive the node waits on.
void wake(WaitNode& node);

// Blocks until `node` is woken or the timeout passes. `lock` holds the primitive's
// mutex and is held again on return. On timeout `removeNode` runs with the mutex held
// (it takes the node out of the primitive's list). `lockPrimitive` locks the
// primitive's mutex from a virtual-time timer and keeps the primitive alive.
// Returns false on timeout. A timeout <= 0 returns false at once.
bool waitOn(std::unique_lock<std::mutex>& lock, const std::shared_ptr<WaitNode>& node,
            int64_t timeoutNanos, std::function<void()> removeNode,
            std::function<std::unique_lock<std::mutex>()> lockPrimitive);

// --- Timers ---------------------------------------------------------------------
enum class TimeBase { Monotonic, Boot };

struct TimerEntry;
using TimerHandle = std::shared_ptr<TimerEntry>;

// Runs `fire` once the time base reaches `deadline`. `fire` runs on the timer thread
// (or, under virtual time, on the thread driving time) and must not block: it posts
// work or wakes a waiter. `fireWhenDiscarded`: when virtual time ends with the entry
// still pending, fire it instead of dropping it (waits must not hang).
TimerHandle scheduleTimer(TimeBase base, int64_t deadline, std::function<void()> fire,
                          bool fireWhenDiscarded = false);
// Returns true if the entry was still pending (it will not fire).
bool cancelTimer(const TimerHandle& handle);

// --- Pool and queues ---------------------------------------------------------------
void scheduleQueue(const DispatchQueueRef& queue);
void enqueue(DispatchQueue& queue, DispatchQueue::Impl::Item item);
void drainSerial(const DispatchQueueRef& queue, int maxItems);
void runConcurrent(const DispatchQueueRef& queue, Block& block);
// Runs a sync's block on the calling thread, as a worker draining the queue would, when
// the queue and every queue of its target chain are idle, unsuspended and empty; false
// (nothing run) otherwise, and the sync goes the way of any block.
bool syncInline(DispatchQueue& queue, Block& block);

// Thread's stack of queues whose blocks it is running (innermost last).
std::vector<DispatchQueue::Impl*>& currentStack();

// A pool worker (or operation thread) about to block / back from blocking; lets the
// pool start another thread so queued work is never starved by blocked blocks.
void willBlock();
void didUnblock();

// How long a pool worker's kept post may wait for the block that posted it before
// another thread takes it (KeptPostRule::kNever: only a wait of ours hands it on).
void setKeptPostHandOffNanos(int64_t nanos);

// --- Virtual time (driven by testing::TaskEnvironment) -----------------------------
void enterVirtualTime();
void leaveVirtualTime();
bool virtualTimeActive();
// How long a wait on the test thread may see no progress at all before it is called a
// deadlock (default 30 s of real time).
void setStallLimitMillis(int64_t millis);
void runUntilIdle();
// Moves time forward by `nanos`; when `sleeping`, monotonic time stays.
void advanceTime(int64_t nanos, bool sleeping);

}  // namespace dispatch_internal
}  // namespace platform
