/*
 * Runs operations on detached threads that each queue starts as it needs them, in the order added
 * except where dependencies, the limit or suspension hold one back. An operation moves from
 * Created through Queued to Finished, passing Executing unless it was cancelled while queued.
 * Adding, cancelling, resuming, changing the limit and finishing all lead to dispatchLocked(),
 * which hands ready operations to threadLoop(). Functions ending in Locked expect the caller to
 * hold opMutex(), which is not recursive, so main() runs with it released.
 */
#include "platform/dispatch/operation_queue.h"

#include <algorithm>
#include <deque>
#include <thread>
#include <utility>

#include "platform/dispatch/internal.h"

namespace platform {

using namespace dispatch_internal;

namespace {

// Operations are few and coarse (recovery steps and the like), so one lock guards all
// of their bookkeeping: dependencies cross queues and need no lock ordering this way.
std::mutex& opMutex() {
  // Never destroyed, so a detached thread can still lock it while the process tears down its
  // statics.
  static auto* m = new std::mutex();
  return *m;
}

enum class Phase { Created, Queued, Executing, Finished };

}  // namespace

// Cancelled is a flag beside the phase, not a phase: a cancelled operation still has to reach
// Finished to release its waiters and dependents. Dependencies are held strongly and dependents
// weakly, so the two lists form no ownership cycle.
struct Operation::State {
  Phase phase = Phase::Created;
  bool cancelled = false;
  std::vector<OperationRef> dependencies;
  std::vector<std::weak_ptr<Operation>> dependents;
  std::weak_ptr<OperationQueue::State> queue;
  std::vector<std::shared_ptr<WaitNode>> waiters;
};

struct OperationQueue::State : std::enable_shared_from_this<OperationQueue::State> {
  std::string name;
  int maxConcurrent = kDefaultMaxConcurrentOperationCount;
  bool suspended = false;
  bool ownerAlive = true;
  std::vector<OperationRef> operations;  // unfinished, in the order added
  std::deque<OperationRef> assigned;     // started, waiting for a thread to take them
  // Counts operations from their assignment, not from when a thread takes them, so the limit also
  // covers those in `assigned`.
  int running = 0;
  int threads = 0;
  int idleThreads = 0;
  // Threads notified but not yet awake. They still count as idle, so idleThreads minus this is how
  // many can take more work.
  int pendingWakes = 0;
  std::condition_variable cv;
  std::vector<std::shared_ptr<WaitNode>> allFinishedWaiters;

  void threadLoop();
};

namespace {

using QueueStateRef = std::shared_ptr<OperationQueue::State>;

void removeWaiter(std::vector<std::shared_ptr<WaitNode>>& waiters, WaitNode* raw) {
  waiters.erase(std::remove_if(waiters.begin(), waiters.end(),
                               [raw](const auto& n) { return n.get() == raw; }),
                waiters.end());
}

void wakeAll(std::vector<std::shared_ptr<WaitNode>>& waiters) {
  for (auto& node : waiters) wake(*node);
  waiters.clear();
}

}  // namespace

// Friends of Operation reach its state through this.
struct OperationAccess {
  static Operation::State& of(const OperationRef& op) { return *op->state_; }
};

namespace {

Operation::State& stateOf(const OperationRef& op) { return OperationAccess::of(op); }

// A cancelled operation is ready whatever it depends on. A dependency that was cancelled counts as
// met once Finished, while one never added to a queue holds its dependents back.
bool isReady(const OperationRef& op) {
  auto& s = stateOf(op);
  if (s.cancelled) return true;
  for (const auto& dep : s.dependencies) {
    if (stateOf(dep).phase != Phase::Finished) return false;
  }
  return true;
}

// Marks an operation finished; collects the queues that may now start more.
void finishLocked(const OperationRef& op, std::vector<QueueStateRef>& touched) {
  auto& s = stateOf(op);
  s.phase = Phase::Finished;
  wakeAll(s.waiters);
  if (auto q = s.queue.lock()) {
    auto& ops = q->operations;
    ops.erase(std::remove(ops.begin(), ops.end(), op), ops.end());
    if (ops.empty()) wakeAll(q->allFinishedWaiters);
    // A queue may be collected twice; the second pass finds its started operations no longer
    // Queued and skips them.
    touched.push_back(q);
  }
  for (auto& weakDependent : s.dependents) {
    if (auto dependent = weakDependent.lock()) {
      if (auto q = stateOf(dependent).queue.lock()) touched.push_back(q);
    }
  }
}

// Starts what may start on the given queues, and on the queues that finishing a
// cancelled operation touches in turn.
void dispatchLocked(std::vector<QueueStateRef> queues) {
  while (!queues.empty()) {
    QueueStateRef q = std::move(queues.back());
    queues.pop_back();
    if (q->suspended) continue;
    // finishLocked() erases from q->operations, so the loop walks a copy, which also keeps each
    // operation alive meanwhile.
    std::vector<OperationRef> snapshot = q->operations;
    for (const auto& op : snapshot) {
      auto& s = stateOf(op);
      if (s.phase != Phase::Queued || !isReady(op)) continue;
      if (s.cancelled) {
        // This puts the queue back on the list, so operations already passed over get another
        // look. With B before A, B depending on A and A cancelled, the first pass skips B and
        // finishes A; the next starts B.
        finishLocked(op, queues);
        continue;
      }
      // A negative limit means none, and 0 starts nothing. The loop goes on rather than stopping,
      // so cancelled operations further along still finish when the queue is full.
      if (q->maxConcurrent >= 0 && q->running >= q->maxConcurrent) continue;
      s.phase = Phase::Executing;
      ++q->running;
      // Counted before a thread has the operation, so virtual time does not see an idle moment in
      // between.
      countUp();
      q->assigned.push_back(op);
      // With one idle thread and two ready operations, the first notifies it and raises
      // pendingWakes to 1; the second sees 1 - 1 = 0 and starts a new thread.
      if (q->idleThreads - q->pendingWakes > 0) {
        ++q->pendingWakes;
        q->cv.notify_one();
      } else {
        ++q->threads;
        // The captured reference keeps the state alive for the thread after the OperationQueue is
        // gone.
        std::thread([q] { q->threadLoop(); }).detach();
      }
    }
  }
}

}  // namespace

void OperationQueue::State::threadLoop() {
  std::unique_lock<std::mutex> lock(opMutex());
  for (;;) {
    while (assigned.empty()) {
      if (!ownerAlive && operations.empty()) {
        --threads;
        return;
      }
      ++idleThreads;
      cv.wait(lock);
      --idleThreads;
      // The destructor's notify_all() and spurious wakes come without a pending wake, so the count
      // must not drop below zero.
      if (pendingWakes > 0) --pendingWakes;
    }
    OperationRef op = std::move(assigned.front());
    assigned.pop_front();
    lock.unlock();
    // May block under virtual time, so the lock is already released.
    passGate();
    // cancel() may have come after the assignment; main() is then skipped, but the operation still
    // finishes below. Once main() runs, only its own isCancelled() checks can cut it short.
    const bool cancelled = op->isCancelled();
    setCurrentThreadCounted(true);
    if (!cancelled) op->main();
    setCurrentThreadCounted(false);
    lock.lock();
    // Lowered before dispatchLocked() so that the freed place can go to the next operation.
    --running;
    std::vector<QueueStateRef> touched;
    finishLocked(op, touched);
    dispatchLocked(std::move(touched));
    lock.unlock();
    // Dropped without the lock, since this may be the last reference: destroying what a block
    // captured can run code that takes opMutex(), such as ~OperationQueue().
    op = nullptr;
    // Comes after dispatchLocked() has counted any successor, so the count does not touch zero
    // between one operation and the next.
    countDown();
    lock.lock();
  }
}

// ---- Operation -----------------------------------------------------------------------

namespace {
class BlockOperation : public Operation {
 public:
  explicit BlockOperation(Block block) : block_(std::move(block)) {}
  void main() override {
    if (block_) block_();
    // Frees the captures as soon as the block has run, even if someone keeps the operation; it
    // also breaks a cycle when the block captures its own operation.
    block_ = nullptr;
  }

 private:
  Block block_;
};
}  // namespace

Operation::Operation() : state_(std::make_shared<State>()) {}
Operation::~Operation() = default;

OperationRef Operation::withBlock(Block block) { return std::make_shared<BlockOperation>(std::move(block)); }

void Operation::main() {}

void Operation::addDependency(const OperationRef& operation) {
  // An operation waiting for itself could never become ready. Longer cycles are not looked for, so
  // callers must not build them.
  if (!operation || operation.get() == this) return;
  std::lock_guard<std::mutex> lock(opMutex());
  auto& deps = state_->dependencies;
  if (std::find(deps.begin(), deps.end(), operation) != deps.end()) return;
  deps.push_back(operation);
  operation->state_->dependents.push_back(weak_from_this());
}

std::vector<OperationRef> Operation::dependencies() const {
  std::lock_guard<std::mutex> lock(opMutex());
  return state_->dependencies;
}

void Operation::cancel() {
  std::lock_guard<std::mutex> lock(opMutex());
  // Only a queued operation is finished from here, even with dependencies unmet, though a
  // suspended queue holds it until resumed. One not yet added finishes when added, and an
  // executing one just sees the flag.
  if (state_->cancelled || state_->phase == Phase::Finished) return;
  state_->cancelled = true;
  if (state_->phase == Phase::Queued) {
    if (auto q = state_->queue.lock()) dispatchLocked({q});
  }
}

bool Operation::isCancelled() const {
  std::lock_guard<std::mutex> lock(opMutex());
  return state_->cancelled;
}

bool Operation::isExecuting() const {
  std::lock_guard<std::mutex> lock(opMutex());
  return state_->phase == Phase::Executing;
}

bool Operation::isFinished() const {
  std::lock_guard<std::mutex> lock(opMutex());
  return state_->phase == Phase::Finished;
}

void Operation::waitUntilFinished() {
  // This copy and the one in the callback keep the state valid if the operation is destroyed
  // during the wait.
  std::shared_ptr<State> state = state_;
  std::unique_lock<std::mutex> lock(opMutex());
  while (state->phase != Phase::Finished) {
    auto node = std::make_shared<WaitNode>();
    state->waiters.push_back(node);
    WaitNode* raw = node.get();
    waitOn(lock, node, kForever, [state, raw] { removeWaiter(state->waiters, raw); },
           [] { return std::unique_lock<std::mutex>(opMutex()); });
  }
}

// ---- OperationQueue ------------------------------------------------------------------

OperationQueue::OperationQueue(std::shared_ptr<State> state) : state_(std::move(state)) {}

OperationQueue::~OperationQueue() {
  std::lock_guard<std::mutex> lock(opMutex());
  // Operations already added still run; idle threads leave once all are done.
  state_->ownerAlive = false;
  state_->cv.notify_all();
}

OperationQueueRef OperationQueue::create(std::string name, int maxConcurrentOperationCount,
                                         bool suspended) {
  auto state = std::make_shared<State>();
  state->name = std::move(name);
  state->maxConcurrent = maxConcurrentOperationCount < 0 ? kDefaultMaxConcurrentOperationCount
                                                         : maxConcurrentOperationCount;
  state->suspended = suspended;
  return OperationQueueRef(new OperationQueue(std::move(state)));
}

const std::string& OperationQueue::name() const { return state_->name; }

void OperationQueue::setMaxConcurrentOperationCount(int count) {
  std::lock_guard<std::mutex> lock(opMutex());
  state_->maxConcurrent = count < 0 ? kDefaultMaxConcurrentOperationCount : count;
  // A higher limit may start operations now; a lower one leaves running operations alone and holds
  // back new ones until enough finish.
  dispatchLocked({state_});
}

int OperationQueue::maxConcurrentOperationCount() const {
  std::lock_guard<std::mutex> lock(opMutex());
  return state_->maxConcurrent;
}

void OperationQueue::setSuspended(bool suspended) {
  std::lock_guard<std::mutex> lock(opMutex());
  state_->suspended = suspended;
  if (!suspended) dispatchLocked({state_});
}

bool OperationQueue::isSuspended() const {
  std::lock_guard<std::mutex> lock(opMutex());
  return state_->suspended;
}

void OperationQueue::addOperation(const OperationRef& operation) {
  if (!operation) return;
  std::lock_guard<std::mutex> lock(opMutex());
  auto& s = *operation->state_;
  // An operation is accepted once: adding it again, here or to another queue, does nothing.
  if (s.phase != Phase::Created) return;
  s.phase = Phase::Queued;
  s.queue = state_;
  state_->operations.push_back(operation);
  dispatchLocked({state_});
}

void OperationQueue::addOperationWithBlock(Block block) {
  if (!block) return;
  addOperation(Operation::withBlock(std::move(block)));
}

void OperationQueue::cancelAllOperations() {
  // operations() returns a copy and releases the lock, which each cancel() then takes for itself.
  // Operations added after the copy are not cancelled.
  std::vector<OperationRef> ops = operations();
  for (auto& op : ops) op->cancel();
}

void OperationQueue::waitUntilAllOperationsAreFinished() {
  std::shared_ptr<State> state = state_;
  std::unique_lock<std::mutex> lock(opMutex());
  // The list is checked again after each wake, as operations may have been added before this
  // thread got the lock back.
  while (!state->operations.empty()) {
    auto node = std::make_shared<WaitNode>();
    state->allFinishedWaiters.push_back(node);
    WaitNode* raw = node.get();
    waitOn(lock, node, kForever, [state, raw] { removeWaiter(state->allFinishedWaiters, raw); },
           [] { return std::unique_lock<std::mutex>(opMutex()); });
  }
}

std::size_t OperationQueue::operationCount() const {
  std::lock_guard<std::mutex> lock(opMutex());
  return state_->operations.size();
}

std::vector<OperationRef> OperationQueue::operations() const {
  std::lock_guard<std::mutex> lock(opMutex());
  return state_->operations;
}

}  // namespace platform
