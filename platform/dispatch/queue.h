#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

namespace platform {

using Block = std::function<void()>;

enum class QoS { Background, Utility, Default, UserInitiated, UserInteractive };

struct QueueAttributes {
  QoS qos = QoS::Default;
  // Each block runs in its own release scope: what a block lets go of is released
  // before the next block starts. Always true here; kept so callers can say so.
  bool drainAfterEveryItem = false;
  // Created suspended; the first resume() activates it.
  bool initiallyInactive = false;
};

class DispatchQueue;
using DispatchQueueRef = std::shared_ptr<DispatchQueue>;

// A serial queue: blocks run one at a time in FIFO order on a shared worker pool.
// A queue with a target runs its blocks serialised with the target's (the target
// chain is walked to the root), so blocks on a gate queue never overlap blocks on
// the queue it targets. Suspension is counted and holds blocks back in order.
class DispatchQueue : public std::enable_shared_from_this<DispatchQueue> {
 public:
  static DispatchQueueRef create(std::string label, QueueAttributes attributes = {},
                                 DispatchQueueRef target = nullptr);
  // The main queue: runs on the thread that calls runMain() (or under a TaskEnvironment).
  static DispatchQueueRef main();
  // The global concurrent queue for a priority identifier (2 high, 0 default, -2 low,
  // 9 background, and the QoS-class values); the same object for the same identifier.
  static DispatchQueueRef global(long identifier);
  // The queue whose block is running on this thread, or nullptr.
  static DispatchQueueRef current();

  virtual ~DispatchQueue();

  const std::string& label() const;
  QoS qos() const;
  DispatchQueueRef target() const;
  bool isConcurrent() const;

  // Never runs the block inline. An empty block is ignored.
  void async(Block block);
  // Runs the block and returns once it has run. Calling it from this queue, or from
  // any queue whose target chain contains this queue, is a deadlock and stops the
  // process with a message naming the queue.
  void sync(Block block);
  // Runs the block asynchronously once `nanos` of monotonic time have passed.
  void after(int64_t nanos, Block block);

  void suspend();
  void resume();  // resuming more often than suspended stops the process
  bool isSuspended() const;

  // True while the calling thread runs a block of this queue or of a queue that
  // targets it (directly or through a chain).
  bool isCurrent() const;
  // Stops the process with a clear message when isCurrent() is true / false.
  void assertNotCurrent(const char* what) const;
  void assertCurrent(const char* what) const;

  struct Impl;

 protected:
  explicit DispatchQueue(std::unique_ptr<Impl> impl);

 private:
  std::unique_ptr<Impl> impl_;
  friend struct Impl;
};

// Runs the main queue on the calling thread until stopMain() is called (from any
// thread or from a block). Returns immediately if already stopped.
void runMain();
void stopMain();

}  // namespace platform
