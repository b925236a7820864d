/*
 * Offers the queue interface on top of the scheduler: it builds the serial, main and global queues
 * and turns calls into items for enqueue(). A serial queue collects items under its mutex and is
 * handed to the scheduler only when it leaves Idle with a suspend count of zero, so one drain at a
 * time serves it. sync() runs its block on the calling thread where it can and otherwise waits for
 * the queued item. A per-thread stack of the queues being run answers current(), isCurrent() and
 * the deadlock check.
 */
#include "platform/dispatch/queue.h"

#include <algorithm>
#include <map>

#include "platform/dispatch/internal.h"
#include "platform/time/clock.h"

namespace platform {

using namespace dispatch_internal;

namespace {

DispatchQueueRef makeQueue(std::string label, QoS qos, DispatchQueueRef target, bool concurrent,
                           bool isMain);

struct GlobalQueues {
  std::mutex mutex;
  std::map<QoS, DispatchQueueRef> byQoS;
};

const char* qosName(QoS qos) {
  switch (qos) {
    case QoS::Background: return "background";
    case QoS::Utility: return "utility";
    case QoS::Default: return "default";
    case QoS::UserInitiated: return "user-initiated";
    case QoS::UserInteractive: return "user-interactive";
  }
  return "default";
}

// Several identifiers share one QoS, so global(2) and global(0x19) return the same queue. An
// unknown identifier leaves `qos` unset, and global() then returns nullptr.
bool qosForIdentifier(long identifier, QoS& qos) {
  switch (identifier) {
    case 2: case 0x19: qos = QoS::UserInitiated; return true;
    case 0: case 0x15: qos = QoS::Default; return true;
    case -2: case 0x11: qos = QoS::Utility; return true;
    case 9: case -32768: qos = QoS::Background; return true;
    case 0x21: qos = QoS::UserInteractive; return true;
    default: return false;
  }
}

}  // namespace

DispatchQueue::DispatchQueue(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

DispatchQueue::~DispatchQueue() = default;

namespace {

// make_shared cannot reach the protected constructor of DispatchQueue; this type opens it.
struct QueueFactory : DispatchQueue {
  explicit QueueFactory(std::unique_ptr<Impl> impl) : DispatchQueue(std::move(impl)) {}
};

DispatchQueueRef makeQueue(std::string label, QoS qos, DispatchQueueRef target, bool concurrent,
                           bool isMain) {
  auto impl = std::make_unique<DispatchQueue::Impl>();
  impl->label = std::move(label);
  impl->qos = qos;
  impl->target = std::move(target);
  impl->concurrent = concurrent;
  impl->isMain = isMain;
  DispatchQueue::Impl* raw = impl.get();
  DispatchQueueRef queue = std::make_shared<QueueFactory>(std::move(impl));
  raw->self = queue;
  return queue;
}

}  // namespace

DispatchQueueRef DispatchQueue::create(std::string label, QueueAttributes attributes,
                                       DispatchQueueRef target) {
  if (target && target->isConcurrent()) {
    // Serialising with a concurrent queue means nothing; such a queue runs on the pool.
    target = nullptr;
  }
  DispatchQueueRef queue = makeQueue(std::move(label), attributes.qos, std::move(target),
                                     /*concurrent=*/false, /*isMain=*/false);
  if (attributes.initiallyInactive) queue->suspend();
  return queue;
}

DispatchQueueRef DispatchQueue::main() {
  // Never destroyed, as detached pool threads may still run while statics are torn down.
  static auto* queue = new DispatchQueueRef(
      makeQueue("com.vesk.main-thread", QoS::UserInteractive, nullptr, false, /*isMain=*/true));
  return *queue;
}

DispatchQueueRef DispatchQueue::global(long identifier) {
  QoS qos;
  if (!qosForIdentifier(identifier, qos)) return nullptr;
  static auto* globals = new GlobalQueues();
  std::lock_guard<std::mutex> lock(globals->mutex);
  DispatchQueueRef& queue = globals->byQoS[qos];
  if (!queue) {
    queue = makeQueue(std::string("com.vesk.global.") + qosName(qos), qos, nullptr,
                      /*concurrent=*/true, /*isMain=*/false);
  }
  return queue;
}

DispatchQueueRef DispatchQueue::current() {
  auto& stack = currentStack();
  if (stack.empty()) return nullptr;
  // The top is the queue whose own block runs; targets it is drained through lie below it.
  return stack.back()->self.lock();
}

const std::string& DispatchQueue::label() const { return impl_->label; }
QoS DispatchQueue::qos() const { return impl_->qos; }
DispatchQueueRef DispatchQueue::target() const { return impl_->target; }
bool DispatchQueue::isConcurrent() const { return impl_->concurrent; }

void DispatchQueue::async(Block block) {
  if (!block) return;
  enqueue(*this, Impl::Item{std::move(block), nullptr});
}

void DispatchQueue::sync(Block block) {
  // Waiting for a queue that this thread holds, directly or through the target chain,
  // can never end.
  if (!impl_->concurrent) {
    auto& stack = currentStack();
    // If A targets B, a block on B that syncs onto A would wait for a drain of B, which this
    // thread is in the middle of. The walk from A reaches B and finds it on the stack.
    for (const DispatchQueue* q = this; q; q = q->impl_->target.get()) {
      if (std::find(stack.begin(), stack.end(), q->impl_.get()) != stack.end()) {
        fatal("DispatchQueue::sync: deadlock: sync onto queue \"" + impl_->label +
              "\" from a block that already runs on it (or on a queue of its target chain \"" +
              q->impl_->label + "\")");
      }
    }
  }
  if (!block) return;
  if (impl_->concurrent) {
    runConcurrent(shared_from_this(), block);
    return;
  }
  // Needs, among other things, every queue of the target chain to be idle, empty and not
  // suspended; the block then runs on this thread.
  if (syncInline(*this, block)) return;
  struct SyncState {
    std::mutex mutex;
    bool done = false;
    std::shared_ptr<WaitNode> node = std::make_shared<WaitNode>();
  };
  auto state = std::make_shared<SyncState>();
  // `block` can be captured by reference because this frame stays until `done` is set. The state
  // is shared instead, as the item may still be unlocking its mutex when the waiter returns.
  enqueue(*this, Impl::Item{[state, &block] {
                              block();
                              std::lock_guard<std::mutex> lock(state->mutex);
                              state->done = true;
                              wake(*state->node);
                            },
                            nullptr});
  std::unique_lock<std::mutex> lock(state->mutex);
  // wake() has already run here; waitOn() would give up this thread's unit of work with nobody
  // left to hand it back.
  if (state->done) return;
  waitOn(lock, state->node, kForever, [] {},
         [state] { return std::unique_lock<std::mutex>(state->mutex); });
}

void DispatchQueue::after(int64_t nanos, Block block) {
  if (!block) return;
  DispatchQueueRef self = shared_from_this();
  // The timer holds the queue strongly, so the queue lives until the block has been posted.
  scheduleTimer(TimeBase::Monotonic, deadlineAfter(Clock::monotonicNanos(), nanos),
                [self, block = std::move(block)]() mutable { self->async(std::move(block)); });
}

void DispatchQueue::suspend() {
  if (impl_->concurrent) return;  // global queues cannot be held back
  std::lock_guard<std::mutex> lock(impl_->mutex);
  ++impl_->suspendCount;
}

void DispatchQueue::resume() {
  if (impl_->concurrent) return;
  bool schedule = false;
  {
    std::lock_guard<std::mutex> lock(impl_->mutex);
    if (impl_->suspendCount == 0) {
      fatal("DispatchQueue::resume: queue \"" + impl_->label + "\" resumed more often than suspended");
    }
    --impl_->suspendCount;
    // A queue that is Scheduled or Running is left alone, as whoever runs it looks for remaining
    // items before it goes Idle. Suspended twice, the first resume() leaves a count of 1 and
    // starts nothing.
    if (impl_->suspendCount == 0 && impl_->state == Impl::State::Idle && !impl_->items.empty()) {
      impl_->state = Impl::State::Scheduled;
      schedule = true;
    }
  }
  // Done after the queue's mutex is released, since scheduling takes other locks, such as the
  // target's.
  if (schedule) scheduleQueue(shared_from_this());
}

bool DispatchQueue::isSuspended() const {
  std::lock_guard<std::mutex> lock(impl_->mutex);
  return impl_->suspendCount > 0;
}

bool DispatchQueue::isCurrent() const {
  auto& stack = currentStack();
  return std::find(stack.begin(), stack.end(), impl_.get()) != stack.end();
}

void DispatchQueue::assertNotCurrent(const char* what) const {
  if (isCurrent()) {
    fatal(std::string(what ? what : "") + ": must not run on queue \"" + impl_->label + "\"");
  }
}

void DispatchQueue::assertCurrent(const char* what) const {
  if (!isCurrent()) {
    fatal(std::string(what ? what : "") + ": must run on queue \"" + impl_->label + "\"");
  }
}

}  // namespace platform
