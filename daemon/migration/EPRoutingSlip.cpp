/*
 * Walks a list of saga entries forward, and backward once a step has failed or the owner has
 * cancelled. A step is begun asynchronously on the queue and reports back through
 * transactionDidComplete, which leads to stepDidComplete; that records the outcome, moves the
 * index and either resumes with the next entry or completes the slip. The failure flag sets the
 * direction, while the index and state say where the walk stands and are offered to the delegate
 * for archiving when they change. Queue, delegate, progress and the roll-forward option must be
 * set before resumeWithServiceRegistry is called.
 */
#include "daemon/migration/EPRoutingSlip.h"

#include <cmath>
#include <mutex>

#include "daemon/foundation/MTXMetricSubmission.h"
#include "daemon/foundation/VKOSTransaction.h"
#include "daemon/foundation/VKQueue.h"
#include "platform/time/clock.h"

std::string EPRoutingSlipStateName(uint32_t state) {
  switch (state) {
    case EPRoutingSlipStateNotStarted:
      return "EPRoutingSlipStateNotStarted";
    case EPRoutingSlipStateInProcess:
      return "EPRoutingSlipStateInProcess";
    case EPRoutingSlipStateCompleted:
      return "EPRoutingSlipStateCompleted";
    default:
      return "unknown";
  }
}

// Entries get no link back to the slip here, since no shared pointer to it exists during
// construction. initWithRoutingSlipEntries adds the links, so slips should be made through it.
EPRoutingSlip::EPRoutingSlip(std::vector<EPRoutingSlipEntryRef> entries) : entries_(std::move(entries)) {
  for (const auto& entry : entries_) entryMap_[entry->name()] = entry;  // the later one wins
}

EPRoutingSlip::~EPRoutingSlip() = default;

std::shared_ptr<EPRoutingSlip> EPRoutingSlip::initWithRoutingSlipEntries(std::vector<EPRoutingSlipEntryRef> entries) {
  auto slip = std::make_shared<EPRoutingSlip>(std::move(entries));
  for (const auto& entry : slip->entries_) entry->setRoutingSlip(slip);
  return slip;
}

void EPRoutingSlip::registerArchivedClasses() {
  static std::once_flag once;
  std::call_once(once, [] {
    EPSagaOperand::registerArchivedClasses();
    platform::ClassTable::shared().registerClass(EPRoutingSlipEntry::kDescriptor);
    platform::ClassTable::shared().registerClass(EPRoutingSlip::kDescriptor);
  });
}

EPRoutingSlipEntryRef EPRoutingSlip::currentEntry() const {
  if (transactionIndex_ < 0 || static_cast<size_t>(transactionIndex_) >= entries_.size()) return nullptr;
  return entries_[static_cast<size_t>(transactionIndex_)];
}

EPRoutingSlipEntryRef EPRoutingSlip::objectForKeyedSubscript(const std::string& entryName) const {
  auto it = entryMap_.find(entryName);
  return it == entryMap_.end() ? nullptr : it->second;
}

void EPRoutingSlip::setQueue(platform::DispatchQueueRef queue) {
  queue_ = std::move(queue);
  // The checker is rebuilt with the queue, so later sequence checks are made against the new
  // owner.
  sequence_ = platform::SequenceChecker(kClassName, queue_);
}

// Steps are cached by index, so an entry that ran forward in this process is rolled back by the
// same step object, with whatever it remembers. After a restore the cache is empty and a new
// object does the rollback. Null means that there is no current entry or that its step could not
// be created.
EPTransactionRef EPRoutingSlip::transaction() {
  VESK_CHECK_SEQUENCE(sequence_);
  if (transaction_) return transaction_;
  auto cached = transactionReferences_.find(transactionIndex_);
  if (cached != transactionReferences_.end()) return cached->second;
  auto entry = currentEntry();
  auto step = entry ? entry->newTransaction() : nullptr;
  if (!step) return nullptr;
  step->setDelegate(shared_from_this());
  transactionReferences_[transactionIndex_] = step;
  return step;
}

void EPRoutingSlip::setTransactionIndex(int32_t index) {
  VESK_CHECK_SEQUENCE(sequence_);
  if (index == transactionIndex_) return;
  transactionIndex_ = index;
  persist();
}

void EPRoutingSlip::setState(uint32_t state) {
  VESK_CHECK_SEQUENCE(sequence_);
  if (state == state_) return;
  state_ = state;
  persist();
}

// False means the walk has reached its end: with three entries, index 0 moves to 1 and 1 to 2, but
// 2 stays and the slip completes.
bool EPRoutingSlip::incrementCurrentTransactionIndex() {
  VESK_CHECK_SEQUENCE(sequence_);
  const auto count = static_cast<int64_t>(entries_.size());
  if (transactionIndex_ < 0 || transactionIndex_ >= count - 1) return false;
  setTransactionIndex(transactionIndex_ + 1);
  return true;
}

// The backward counterpart: index 2 moves to 1 and 1 to 0, and at 0 there is nothing left to undo.
bool EPRoutingSlip::decrementCurrentTransactionIndex() {
  VESK_CHECK_SEQUENCE(sequence_);
  const auto count = static_cast<int64_t>(entries_.size());
  if (transactionIndex_ < 1 || transactionIndex_ > count) return false;
  setTransactionIndex(transactionIndex_ - 1);
  return true;
}

bool EPRoutingSlip::updateCurrentTransactionIndex() {
  VESK_CHECK_SEQUENCE(sequence_);
  return didFail_ ? decrementCurrentTransactionIndex() : incrementCurrentTransactionIndex();
}

void EPRoutingSlip::persist() {
  VESK_CHECK_SEQUENCE(sequence_);
  // The delegate is held weakly. With none set, or once it is gone, the walk goes on without being
  // archived.
  if (auto d = delegate()) d->routingSlipRequestsArchiving(shared_from_this());
}

bool EPRoutingSlip::anyEntryHasErrors() const {
  for (const auto& entry : entries_) {
    if (entry->hasErrors()) return true;
  }
  return false;
}

void EPRoutingSlip::resumeWithServiceRegistry(const std::shared_ptr<EPServiceRegistry>& registry) {
  VESK_CHECK_SEQUENCE(sequence_);
  auto step = transaction();
  clientLog()->logDefault("Switching to saga entry %@: %@ %@", transactionIndex_, step,
                          step ? step->className() : std::string("(null)"));
  serviceRegistry_ = registry;
  if (progress_) {
    progress_->setCancellable(true);
    progress_->setTotalUnitCount(static_cast<int64_t>(entries_.size()));
  }
  // The direction is worked out again from the errors in the entries, replacing a restored flag.
  // It must be settled before resume(), which begins the current entry in that direction.
  didFail_ = anyEntryHasErrors() && !rollsForward();
  resume();
}

void EPRoutingSlip::resume() {
  VESK_CHECK_SEQUENCE(sequence_);
  switch (state_) {
    case EPRoutingSlipStateCompleted:
      transactionReferences_.clear();
      return;
    case EPRoutingSlipStateInProcess: {
      // A repeated resume while a step is running or its report is queued must not begin the same
      // entry twice.
      if (isTransactionRunning()) return;
      auto step = transaction();
      if (step && progress_) {
        const auto* cls = currentEntry()->transactionClass();
        // Cancelling is switched off before a step that can't be undone begins.
        if (cls && !cls->canRollback) progress_->setCancellable(false);
      }
      beginCurrentEntry();
      return;
    }
    case EPRoutingSlipStateNotStarted:
      osTransaction_ = VKOSTransaction::transactionWithName("saga");
      didFail_ = false;
      // The state is archived before the first step is queued, so a restart during that step finds
      // the slip in process.
      setState(EPRoutingSlipStateInProcess);
      beginCurrentEntry();
      return;
    default:
      return;
  }
}

void EPRoutingSlip::beginCurrentEntry() {
  auto entry = currentEntry();
  if (!entry) {
    // Only a slip without entries gets here: there is nothing to run.
    complete();
    return;
  }
  auto step = transaction();
  if (!step) {
    finishWithoutStep(entry);
    return;
  }
  // The direction is captured now and used when the queued block runs, so the step does what the
  // metric name says.
  const bool rollback = didFail_;
  startMeasuringTimeWithRequestType(std::string("wobbet") + (rollback ? "rollback." : "transaction.") +
                                    entry->transactionClassName());
  // Set before the block is queued: it marks the slip as busy, and transactionDidComplete accepts
  // a report from this object alone.
  transaction_ = step;
  auto self = shared_from_this();
  auto registry = serviceRegistry_;
  platform::DispatchQueueRef queue = queue_ ? queue_ : platform::DispatchQueue::current();
  auto begin = [self, step, entry, registry, rollback] {
    if (rollback) {
      clientLog()->logDefault("Rolling back saga entry %@", entry);
      step->beginRollbackWithRoutingSlipEntry_serviceRegistry(entry, registry);
    } else {
      clientLog()->logDefault("Starting saga entry %@", entry);
      step->beginTransactionWithRoutingSlipEntry_serviceRegistry(entry, registry);
    }
  };
  if (queue) {
    queue->async(begin);
  }
}

// An entry whose step class this program does not have can neither run nor be undone: it
// is recorded as failed and the walk goes on, so every entry below it is still rolled back.
void EPRoutingSlip::finishWithoutStep(const EPRoutingSlipEntryRef& entry) {
  clientLog()->logError("Saga entry %@ names no known step class %{public}@", entry->name(),
                        entry->transactionClassName());
  entry->addError(platform::Error::withDescription(
      kErrorDomain, kErrorUnknownTransactionClass,
      platform::format("unknown transaction class %@", entry->transactionClassName())));
  // There is no step object to mark the slip as busy, so this flag does it until the queued report
  // runs. Queuing also keeps a row of unknown entries from nesting one call inside another.
  stepPending_ = true;
  auto self = shared_from_this();
  if (!queue_) return;
  queue_->async([self] {
    // Cleared first, because stepDidComplete may call resume(), which returns at once while a step
    // counts as running.
    self->stepPending_ = false;
    self->stepDidComplete();
  });
}

void EPRoutingSlip::transactionDidComplete(const EPTransactionRef& transaction) {
  VESK_CHECK_SEQUENCE(sequence_);
  auto self = shared_from_this();  // the owner may let go of the slip while it completes
  clientLog()->logDefault("Call to transactionDidComplete from %@", transaction);
  if (!transaction_ || transaction_ != transaction) {
    // A second or stale report would move the walk twice.
    clientLog()->logError("Ignoring a completion from %@, which is not the running saga step", transaction);
    return;
  }
  // Released before moving on; otherwise resume() would see a running step, and transaction()
  // would return this one for the next index.
  transaction_ = nullptr;
  stepDidComplete();
}

void EPRoutingSlip::stepDidComplete() {
  auto self = shared_from_this();
  auto entry = currentEntry();
  const bool entryFailed = entry && entry->hasErrors();
  // Just a forward success counts here. An irreversible step that failed, or one passed during
  // rollback, does not set the mark.
  if (!didFail_ && !entryFailed && entry && entry->transactionClass() && !entry->transactionClass()->canRollback) {
    pastPointOfNoReturn_ = true;  // archived with the index move below
  }
  // Past the point of no return, with rolling forward enabled, the error stays in the entry and
  // the direction does not change.
  if (entryFailed && !rollsForward()) didFail_ = true;
  submitTimeMeasurementWithDevice_returnCode(nullptr, (didFail_ || entryFailed) ? 1 : 0);
  // Cancellation is looked at between steps and ignored once the slip rolls forward. It is
  // recorded as an error in the entry, so a later look at the entries also finds a failure.
  if (!didFail_ && !rollsForward() && progress_ && progress_->isCancelled() && entry) {
    entry->addError(platform::Error::withDescription(kErrorDomain, kErrorCancelled, "transaction cancelled"));
    didFail_ = true;
  }
  auto delegate = delegate_;
  if (didFail_) {
    if (progress_) {
      progress_->setCancellable(false);
      progress_->setCompletedUnitCount(progress_->completedUnitCount() + 1);
      if (!progressUpdatedForRollback_) {
        progressUpdatedForRollback_ = true;
        // The total is reset once, to the steps walked so far plus those left to undo. If the
        // second of four entries fails, completed becomes 2 and the total 2 * 2 - 1 = 3, leaving
        // one unit for undoing the first. Repeating this on later steps would keep moving the
        // goal.
        progress_->setTotalUnitCount(2 * progress_->completedUnitCount() - 1);
      }
    }
    if (queue_) {
      // A step that failed going forward is reported through this callback too, not just those
      // that were undone. The report is queued ahead of the next step's begin block, so on the
      // serial queue the delegate hears of this entry before another one starts.
      queue_->async([self, entry, delegate] {
        if (auto d = delegate.lock()) d->routingSlip_entryDidCompleteRollback(self, entry);
      });
    }
  } else {
    if (progress_) progress_->setCompletedUnitCount(progress_->completedUnitCount() + 1);
    if (queue_) {
      queue_->async([self, entry, delegate] {
        if (auto d = delegate.lock()) d->routingSlip_entryDidCompleteTransaction(self, entry);
      });
    }
  }
  // A failed entry is not itself rolled back: a failure at index 2 moves to 1, then 0. When no
  // move is possible the slip completes, and the last entry's queued callback then finds it in the
  // completed state.
  if (updateCurrentTransactionIndex()) {
    resume();
    return;
  }
  complete();
}

void EPRoutingSlip::complete() {
  auto self = shared_from_this();
  if (progress_) progress_->setCompletedUnitCount(progress_->totalUnitCount());
  setState(EPRoutingSlipStateCompleted);
  clientLog()->logDefault("Saga completed");
  printDescription();
  // The keep-alive is dropped last, after the completed state has been handed over for archiving.
  osTransaction_.reset();
}

void EPRoutingSlip::printDescription() const {
  if (didFail_) {
    clientLog()->logDefault("Saga transaction encountered errors during execution and was rolled back!");
  } else if (anyEntryHasErrors()) {
    clientLog()->logDefault("Saga transaction encountered errors past its point of no return and was completed forward!");
  } else {
    clientLog()->logDefault("Saga transaction completed execution without errors.");
  }
  for (const auto& entry : entries_) clientLog()->logDefault("%@", entry);
}

void EPRoutingSlip::startMeasuringTimeWithRequestType(const std::string& requestType) {
  requestType_ = requestType;
  // The host clock counts nanoseconds.
  timebaseInfo_ = TimebaseInfo{1, 1};
  // A monotonic clock is used, so changing the wall clock can't distort the duration.
  startTime_ = abs_to_seconds(static_cast<uint64_t>(platform::Clock::monotonicNanos()));
  submitted_ = false;
}

void EPRoutingSlip::submitTimeMeasurementWithDevice_returnCode(const std::shared_ptr<const VKDevice>& device,
                                                               uint32_t returnCode) {
  // One report is sent per started measurement. The flag starts out true, so submitting before
  // anything was measured does nothing.
  if (submitted_) return;
  submitted_ = true;
  const double now = abs_to_seconds(static_cast<uint64_t>(platform::Clock::monotonicNanos()));
  MTXMetricSubmission::submitRequestReportWithDevice_requestType_duration_andResponseCode(
      device, requestType_, now - startTime_, returnCode);
}

uint64_t EPRoutingSlip::abs_to_nanos(uint64_t ticks) const {
  if (timebaseInfo_.denom == 0) return 0;
  // Multiplying in 128 bits before dividing avoids overflow and keeps precision: 24 ticks at 125/3
  // give 1000, where dividing first would give 984. A result too large for 64 bits is capped, and
  // a zero denominator gives 0.
  const unsigned __int128 nanos =
      static_cast<unsigned __int128>(ticks) * timebaseInfo_.numer / timebaseInfo_.denom;
  return nanos > UINT64_MAX ? UINT64_MAX : static_cast<uint64_t>(nanos);
}

double EPRoutingSlip::abs_to_seconds(uint64_t ticks) const {
  return static_cast<double>(abs_to_nanos(ticks)) / 1e9;
}

std::string EPRoutingSlip::description() const {
  return platform::format("<%@: %p> state %@ index %d didFail %{BOOL}u entries %lu", className(), this,
                          EPRoutingSlipStateName(state_), transactionIndex_, didFail_ ? 1u : 0u,
                          static_cast<unsigned long>(entries_.size()));
}

// Queue, delegate, progress, service registry and the roll-forward option are not archived, so the
// owner has to set them again on a restored slip.
void EPRoutingSlip::encodeWithCoder(platform::KeyedArchiver& coder) const {
  coder.encodeArrayOfObjects_forKey(entries_, "entries");
  coder.encodeInt32_forKey(transactionIndex_, "transactionIndex");
  coder.encodeBool_forKey(didFail_, "didFail");
  coder.encodeInt64_forKey(state_, "state");
  coder.encodeBool_forKey(pastPointOfNoReturn_, "pastPointOfNoReturn");
}

platform::SecureCodingRef EPRoutingSlip::decode(platform::KeyedUnarchiver& coder) {
  auto entries = coder.decodeArrayOfObjectsOfClasses_forKey<EPRoutingSlipEntry>({EPRoutingSlipEntry::kClassName},
                                                                               "entries");
  const int32_t index = coder.decodeInt32ForKey("transactionIndex");
  const bool didFail = coder.decodeBoolForKey("didFail");
  // Read as 64 bits and range-checked before narrowing; otherwise a value such as 2^32 would turn
  // into 0 and pass for a slip that was not started.
  const int64_t state = coder.decodeInt64ForKey("state");
  // Absent in files written before the key existed.
  const bool pastPointOfNoReturn =
      coder.containsValueForKey("pastPointOfNoReturn") && coder.decodeBoolForKey("pastPointOfNoReturn");
  if (coder.hasFailed()) return nullptr;
  // A slip the engine could not walk is refused here rather than left stuck later.
  std::string problem;
  if (!entries || entries->empty()) {
    problem = "EPRoutingSlip without entries";
  } else if (index < 0 || static_cast<size_t>(index) >= entries->size()) {
    problem = "EPRoutingSlip index names no entry";
  } else if (state < EPRoutingSlipStateNotStarted || state > EPRoutingSlipStateCompleted) {
    problem = "EPRoutingSlip in an unknown state";
  }
  if (!problem.empty()) {
    coder.failWithError(platform::Error::withDescription(platform::ArchiveError::kDomain,
                                                         platform::ArchiveError::kIllTyped, problem));
    return nullptr;
  }
  auto slip = initWithRoutingSlipEntries(std::move(*entries));
  // The fields are set directly because the setters would ask for archiving while the slip is
  // still being restored.
  slip->transactionIndex_ = index;
  slip->didFail_ = didFail;
  slip->pastPointOfNoReturn_ = pastPointOfNoReturn;
  slip->state_ = static_cast<uint32_t>(state);
  return slip;
}
