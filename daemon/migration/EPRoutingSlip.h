#pragma once

// The saga engine: runs an ordered list of compensable steps one at a time on one serial
// queue, and after a failure undoes the completed steps in reverse order. Every change of
// position or state is handed to the delegate to archive, so a restart can find a half-run
// slip and roll it back. Everything runs on the slip's queue; there are no locks.
// Owned by the queue it is given (setQueue): each entry of the walk checks it; the setters
// of its delegate, progress and options configure it before it runs.

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "daemon/migration/EPRoutingSlipEntry.h"
#include "daemon/migration/EPServiceRegistry.h"
#include "daemon/migration/EPTransaction.h"
#include "platform/dispatch/queue.h"
#include "platform/dispatch/sequence_checker.h"
#include "framework/veskregistry/VKDeviceCollection.h"
#include "platform/runtime/archive.h"

class EPRoutingSlip;
class VKOSTransaction;

enum EPRoutingSlipState : uint32_t {
  EPRoutingSlipStateNotStarted = 0,
  EPRoutingSlipStateInProcess = 1,
  EPRoutingSlipStateCompleted = 2,
};
std::string EPRoutingSlipStateName(uint32_t state);

class EPRoutingSlipDelegate {
 public:
  virtual ~EPRoutingSlipDelegate() = default;
  virtual void routingSlipRequestsArchiving(const std::shared_ptr<EPRoutingSlip>& slip) = 0;
  virtual void routingSlip_entryDidCompleteTransaction(const std::shared_ptr<EPRoutingSlip>& slip,
                                                       const EPRoutingSlipEntryRef& entry) = 0;
  virtual void routingSlip_entryDidCompleteRollback(const std::shared_ptr<EPRoutingSlip>& slip,
                                                    const EPRoutingSlipEntryRef& entry) = 0;
};

// The owner's view of a running saga. Confined to the slip's queue like the slip.
class EPSagaProgress {
 public:
  int64_t totalUnitCount() const { return total_; }
  void setTotalUnitCount(int64_t total) { total_ = total; }
  int64_t completedUnitCount() const { return completed_; }
  void setCompletedUnitCount(int64_t completed) { completed_ = completed; }
  bool isCancellable() const { return cancellable_; }
  void setCancellable(bool cancellable) { cancellable_ = cancellable; }
  bool isCancelled() const { return cancelled_; }
  // Marks the progress cancelled; the slip notices after the running step succeeds.
  void cancel() { cancelled_ = true; }

 private:
  int64_t total_ = 0;
  int64_t completed_ = 0;
  bool cancellable_ = true;
  bool cancelled_ = false;
};

class EPRoutingSlip : public platform::SecureCoding,
                      public EPTransactionDelegate,
                      public std::enable_shared_from_this<EPRoutingSlip> {
 public:
  static constexpr const char* kClassName = "EPRoutingSlip";
  static constexpr const char* kErrorDomain = "com.orvix.veskregistry.ep.EPRoutingSlip";
  static constexpr int64_t kErrorCancelled = 1;
  // A restored entry whose step class this program does not have.
  static constexpr int64_t kErrorUnknownTransactionClass = 2;

  struct TimebaseInfo {
    uint32_t numer = 1;
    uint32_t denom = 1;
  };

  // Keeps the array itself and hands the new slip to every entry, in order.
  static std::shared_ptr<EPRoutingSlip> initWithRoutingSlipEntries(std::vector<EPRoutingSlipEntryRef> entries);
  ~EPRoutingSlip() override;

  // The one entry point that starts a new slip or continues a restored one.
  void resumeWithServiceRegistry(const std::shared_ptr<EPServiceRegistry>& registry);
  void resume();
  void transactionDidComplete(const EPTransactionRef& transaction) override;

  const std::vector<EPRoutingSlipEntryRef>& entries() const { return entries_; }
  EPRoutingSlipEntryRef currentEntry() const;
  EPRoutingSlipEntryRef objectForKeyedSubscript(const std::string& entryName) const;
  // The running step; when none runs, the cached or a new one for the current index.
  EPTransactionRef transaction();
  // Whether a step is running now.
  bool isTransactionRunning() const { return transaction_ != nullptr || stepPending_; }

  int32_t transactionIndex() const { return transactionIndex_; }
  void setTransactionIndex(int32_t index);
  uint32_t state() const { return state_; }
  void setState(uint32_t state);
  bool didFail() const { return didFail_; }
  void setDidFail(bool didFail) { didFail_ = didFail; }
  // Set once an entry whose step cannot undo its work has completed forward (archived).
  bool pastPointOfNoReturn() const { return pastPointOfNoReturn_; }
  // With this set (by the owner, on every slip it makes or restores), a failure past the
  // point of no return is recorded in its entry and the walk goes on forward instead of
  // undoing entries whose effects the irreversible one already built on.
  void setRollsForwardPastPointOfNoReturn(bool rollsForward) { rollsForward_ = rollsForward; }
  bool rollsForward() const { return rollsForward_ && pastPointOfNoReturn_; }

  bool incrementCurrentTransactionIndex();
  bool decrementCurrentTransactionIndex();
  bool updateCurrentTransactionIndex();

  void persist();
  void printDescription() const;

  std::shared_ptr<EPRoutingSlipDelegate> delegate() const { return delegate_.lock(); }
  void setDelegate(const std::shared_ptr<EPRoutingSlipDelegate>& delegate) { delegate_ = delegate; }
  const std::shared_ptr<EPSagaProgress>& progress() const { return progress_; }
  void setProgress(std::shared_ptr<EPSagaProgress> progress) { progress_ = std::move(progress); }
  const platform::DispatchQueueRef& queue() const { return queue_; }
  void setQueue(platform::DispatchQueueRef queue);
  const std::shared_ptr<EPServiceRegistry>& serviceRegistry() const { return serviceRegistry_; }
  bool holdsKeepAlive() const { return osTransaction_ != nullptr; }

  // Timing metric of the running step.
  void startMeasuringTimeWithRequestType(const std::string& requestType);
  void submitTimeMeasurementWithDevice_returnCode(const std::shared_ptr<const VKDevice>& device,
                                                  uint32_t returnCode);
  uint64_t abs_to_nanos(uint64_t ticks) const;
  double abs_to_seconds(uint64_t ticks) const;

  std::vector<EPRoutingSlipEntryRef>::const_iterator begin() const { return entries_.begin(); }
  std::vector<EPRoutingSlipEntryRef>::const_iterator end() const { return entries_.end(); }

  std::string className() const override { return kClassName; }
  std::string description() const;
  void encodeWithCoder(platform::KeyedArchiver& coder) const override;
  static platform::SecureCodingRef decode(platform::KeyedUnarchiver& coder);
  static constexpr platform::ClassDescriptor kDescriptor{kClassName, &decode};
  // The slip, its entries and the operands, in the archive class table.
  static void registerArchivedClasses();

  explicit EPRoutingSlip(std::vector<EPRoutingSlipEntryRef> entries);

 private:
  void beginCurrentEntry();
  void finishWithoutStep(const EPRoutingSlipEntryRef& entry);
  void stepDidComplete();
  void complete();
  bool anyEntryHasErrors() const;

  std::vector<EPRoutingSlipEntryRef> entries_;
  std::map<std::string, EPRoutingSlipEntryRef> entryMap_;
  int32_t transactionIndex_ = 0;
  uint32_t state_ = EPRoutingSlipStateNotStarted;
  bool didFail_ = false;
  bool pastPointOfNoReturn_ = false;
  bool rollsForward_ = false;
  EPTransactionRef transaction_;
  // An entry without a step object is completing (its report is queued).
  bool stepPending_ = false;
  std::weak_ptr<EPRoutingSlipDelegate> delegate_;
  std::shared_ptr<EPSagaProgress> progress_;
  platform::DispatchQueueRef queue_;
  platform::SequenceChecker sequence_{kClassName, nullptr};
  std::shared_ptr<EPServiceRegistry> serviceRegistry_;
  std::map<int32_t, EPTransactionRef> transactionReferences_;
  std::shared_ptr<VKOSTransaction> osTransaction_;
  bool progressUpdatedForRollback_ = false;
  std::string requestType_;
  TimebaseInfo timebaseInfo_;
  double startTime_ = 0;
  bool submitted_ = true;  // nothing measured yet
};

using EPRoutingSlipRef = std::shared_ptr<EPRoutingSlip>;
