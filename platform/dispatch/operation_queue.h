#pragma once

#include <cstddef>
#include <memory>
#include <string>
#include <vector>

#include "platform/dispatch/queue.h"

namespace platform {

class OperationQueue;

// A unit of work for an OperationQueue: main() runs once on one of the queue's own
// threads and may block; the operation is finished when main() returns. It starts
// only after every operation it depends on has finished. A cancelled operation that
// has not started finishes without running main(); one that runs sees isCancelled().
class Operation : public std::enable_shared_from_this<Operation> {
 public:
  static std::shared_ptr<Operation> withBlock(Block block);
  virtual ~Operation();

  virtual void main();

  // Add dependencies before the operation is added to a queue.
  void addDependency(const std::shared_ptr<Operation>& operation);
  std::vector<std::shared_ptr<Operation>> dependencies() const;

  void cancel();
  bool isCancelled() const;
  bool isExecuting() const;
  bool isFinished() const;
  // Blocks until the operation has finished; must not be called from its own main().
  void waitUntilFinished();

  struct State;

 protected:
  Operation();

 private:
  friend class OperationQueue;
  friend struct OperationAccess;
  std::shared_ptr<State> state_;
};

using OperationRef = std::shared_ptr<Operation>;

// Runs operations on threads of its own, at most maxConcurrentOperationCount at once
// (kDefaultMaxConcurrentOperationCount: no limit), in the order added as far as their
// dependencies allow. A suspended queue starts nothing new.
class OperationQueue {
 public:
  static constexpr int kDefaultMaxConcurrentOperationCount = -1;

  static std::shared_ptr<OperationQueue> create(std::string name = {},
                                                int maxConcurrentOperationCount =
                                                    kDefaultMaxConcurrentOperationCount,
                                                bool suspended = false);
  ~OperationQueue();

  const std::string& name() const;
  void setMaxConcurrentOperationCount(int count);
  int maxConcurrentOperationCount() const;
  void setSuspended(bool suspended);
  bool isSuspended() const;

  // An operation belongs to one queue; adding it again, or a finished one, is ignored.
  void addOperation(const OperationRef& operation);
  void addOperationWithBlock(Block block);
  void cancelAllOperations();
  // Blocks until every operation added so far (and any added meanwhile) has finished.
  void waitUntilAllOperationsAreFinished();
  std::size_t operationCount() const;
  std::vector<OperationRef> operations() const;

  struct State;

 private:
  explicit OperationQueue(std::shared_ptr<State> state);
  std::shared_ptr<State> state_;
};

using OperationQueueRef = std::shared_ptr<OperationQueue>;

}  // namespace platform
