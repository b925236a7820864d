#pragma once

// The saga step protocol and the table of step classes. A routing-slip entry names its step
// class; a step object is only ever made through a descriptor registered here, so a name
// from a file that the table does not hold makes nothing.

#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "platform/dispatch/sequence_checker.h"
#include "platform/runtime/format.h"

class EPRoutingSlipEntry;
class EPServiceRegistry;
class EPTransaction;

class EPTransactionDelegate {
 public:
  virtual ~EPTransactionDelegate() = default;
  virtual void transactionDidComplete(const std::shared_ptr<EPTransaction>& transaction) = 0;
};

// One saga step. It reports failure by adding errors to its entry, then calls
// transactionDidComplete on its delegate exactly once, on the entry's queue.
// Owned by its entry's queue (the slip's): each begin binds the step's check to it, and each
// later entry of the step checks it.
class EPTransaction : public std::enable_shared_from_this<EPTransaction> {
 public:
  virtual ~EPTransaction() = default;
  virtual void beginTransactionWithRoutingSlipEntry_serviceRegistry(
      const std::shared_ptr<EPRoutingSlipEntry>& entry, const std::shared_ptr<EPServiceRegistry>& registry) = 0;
  virtual void beginRollbackWithRoutingSlipEntry_serviceRegistry(
      const std::shared_ptr<EPRoutingSlipEntry>& entry, const std::shared_ptr<EPServiceRegistry>& registry) = 0;

  std::shared_ptr<EPTransactionDelegate> delegate() const { return delegate_.lock(); }
  void setDelegate(const std::shared_ptr<EPTransactionDelegate>& delegate) { delegate_ = delegate; }

  virtual std::string className() const = 0;
  std::string description() const { return platform::format("<%@: %p>", className(), this); }

 protected:
  // Tells the delegate, if it is still there.
  void reportCompletion() {
    if (auto d = delegate()) d->transactionDidComplete(shared_from_this());
  }
  // Reports from the entry's queue, after the current call has returned.
  void reportCompletionOnQueueOf(const std::shared_ptr<EPRoutingSlipEntry>& entry);
  // At the top of each begin (given its __func__): binds the step's check to the entry's
  // queue and checks it.
  void takeEntryQueue(const std::shared_ptr<EPRoutingSlipEntry>& entry, const char* begin);
  // The rollback of a step that cannot undo its work: the entry keeps why, then the step
  // reports from the entry's queue.
  void reportRollbackImpossible(const std::shared_ptr<EPRoutingSlipEntry>& entry, const char* errorDomain);

  platform::SequenceChecker _sequence{"EPTransaction", nullptr};

 private:
  std::weak_ptr<EPTransactionDelegate> delegate_;
};

using EPTransactionRef = std::shared_ptr<EPTransaction>;

// A step class as a value: its name, whether it can undo its work, and how one is made.
struct EPTransactionClass {
  std::string_view name;
  bool canRollback = true;
  EPTransactionRef (*make)() = nullptr;
};

template <typename T>
EPTransactionRef EPMakeTransaction() {
  return std::make_shared<T>();
}

// The one table of step classes. Thread-safe; entries are never removed.
class EPTransactionClassTable {
 public:
  // The process-wide table, holding the saga steps of this module from its first use.
  static EPTransactionClassTable& shared();

  // False (and no change) for an empty name, no factory, or a name already registered
  // with another factory.
  bool registerClass(const EPTransactionClass& descriptor);
  const EPTransactionClass* find(std::string_view name) const;
  std::vector<std::string> classNames() const;

 private:
  mutable std::mutex mutex_;
  std::vector<std::unique_ptr<std::string>> names_;
  std::map<std::string, EPTransactionClass, std::less<>> classes_;
};
