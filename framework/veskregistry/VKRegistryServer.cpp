/*
 * Holds the device history in memory, stores its changes, and runs reads, writes and observers
 * over it on one queue. A write block changes the live history, whose change block commits each
 * diff and collects it; when the write block ends, one flush follows and the observers hear the
 * collected diffs. Readers and observers get copies of the collection and history instead. The
 * secure store is added once the key bag reports a first unlock; a mutex guards it and the
 * observer tables, which are also used off the queue.
 */
#include "framework/veskregistry/VKRegistryServer.h"

#include "framework/veskregistry/VKDataFileHistoryHelpers.h"
#include "framework/veskregistry/VKDataFilePaths.h"
#include "framework/veskregistry/VKLogging.h"
#include "platform/files/files.h"
#include "platform/keybag/keybag.h"
#include "platform/runtime/format.h"

VKRegistryServer::VKRegistryServer(std::shared_ptr<platform::keybag::KeyBag> keyBag)
    : queue_(platform::DispatchQueue::create("com.orvix.veskregistry.registry",
                                             platform::QueueAttributes{platform::QoS::UserInitiated, true, false})),
      sequence_("VKRegistryServer", queue_),
      keyBag_(std::move(keyBag)) {}

VKRegistryServer::~VKRegistryServer() {
  if (keyBagObserver_) keyBag_->removeLockStateObserver(keyBagObserver_);
  // The change block holds a bare pointer to this server, and a write block may have kept the
  // shared history beyond the server's life.
  if (history_) history_->setDidChangeBlock(nullptr);
}

std::shared_ptr<VKRegistryServer> VKRegistryServer::create(std::shared_ptr<platform::keybag::KeyBag> keyBag) {
  auto server = std::shared_ptr<VKRegistryServer>(new VKRegistryServer(std::move(keyBag)));
  // A separate step because openRegistry uses weak_from_this, which is still empty inside the
  // constructor.
  server->openRegistry();
  return server;
}

void VKRegistryServer::openRegistry() {
  if (opened_) return;
  opened_ = true;
  // Synchronous, so the history is in place before create hands the server out.
  queue_->sync([this] {
    VKDataFileHistoryHelpers::removeStaleTemporaryFiles();
    auto history = store_.open();
    if (!history) history = std::make_shared<VKDeviceCollectionHistory>();
    installHistory(history);
    // Switches loaded from the store need no second commit: with 3 loaded, the next commit is told
    // that 3 are already written.
    switchesCommitted_ = history->switches().size();
    vk_framework_log()->logDefault("Registry opened: %lu devices, next index %llu",
                                   static_cast<unsigned long>(history->deviceCollection()->count()),
                                   static_cast<unsigned long long>(history->nextIndex()));
    loadSecurePropertiesIfReadable();
  });
  std::weak_ptr<VKRegistryServer> weak = weak_from_this();
  // Retries on each lock state change, for a server opened before the first unlock.
  keyBagObserver_ = keyBag_->addLockStateObserver(queue_, [weak](platform::keybag::LockState) {
    if (auto self = weak.lock()) self->loadSecurePropertiesIfReadable();
  });
}

void VKRegistryServer::installHistory(History history) {
  // Detached first, so that later changes to the old history by anyone still holding it no longer
  // reach this server.
  if (history_) history_->setDidChangeBlock(nullptr);
  history_ = std::move(history);
  // The remembered diffs belong to the history just replaced.
  recentDiffs_.clear();
  history_->setDidChangeBlock([this](const VKDeviceCollectionDiff& diff) { historyDidChange(diff); });
}

void VKRegistryServer::historyDidChange(const VKDeviceCollectionDiff& diff) {
  VESK_CHECK_SEQUENCE(sequence_);
  // Appended before applyDiff returns, so whatever the block does next (queueing a
  // completion) follows a change that outlives the process; the block's changes share
  // one flush when it ends.
  rememberDiff(diff);
  std::set<platform::UUID> changed;
  for (const auto& [id, change] : diff.diffs()) changed.insert(id);
  // A failed commit keeps the change in memory; the next one writes the whole history.
  if (store_.commit(*history_, changed, switchesCommitted_, /*flushNow=*/!inWrite_)) {
    // Advanced only on success; after a failure the next commit still counts the unwritten
    // switches as new.
    switchesCommitted_ = history_->switches().size();
  }
  // Within runWrite the diff waits for the observers, and compaction waits for the end of the
  // block.
  if (inWrite_) pendingDiffs_.push_back(diff);
  else compactIfNeeded();
}

void VKRegistryServer::compactIfNeeded() {
  VESK_CHECK_SEQUENCE(sequence_);
  if (!store_.needsCompaction() || compactionQueued_) return;
  // Folding the journal into a new snapshot costs a whole write: done after the
  // commit's observers, in a block of its own.
  compactionQueued_ = true;
  std::weak_ptr<VKRegistryServer> weak = weak_from_this();
  queue_->async([weak] {
    auto self = weak.lock();
    if (!self) return;
    // Cleared before the snapshot so that later changes can queue another one.
    self->compactionQueued_ = false;
    if (self->store_.needsCompaction()) self->store_.writeSnapshot(*self->history_);
  });
}

// Runs one write. The block may change the live history itself, return a diff to apply, or both.
// If it applies two diffs and returns a third, that makes three commits, one flush, and three
// calls to each observer.
void VKRegistryServer::runWrite(const std::function<std::optional<VKDeviceCollectionDiff>()>& block) {
  VESK_CHECK_SEQUENCE(sequence_);
  pendingDiffs_.clear();
  inWrite_ = true;
  // Applied while inWrite_ is still set, so the returned diff joins the others collected.
  if (std::optional<VKDeviceCollectionDiff> extra = block()) history_->applyDiff(*extra);
  inWrite_ = false;
  std::vector<VKDeviceCollectionDiff> diffs = std::move(pendingDiffs_);
  pendingDiffs_.clear();
  // A block that changed nothing costs neither a flush nor a notification.
  if (diffs.empty()) return;
  store_.flush();
  compactIfNeeded();
  _notifyClients(diffs);
}

// Passes the diffs on in the order they were made. Observers are copied under the lock and called
// without it, so one may add or remove observers from its own call without a deadlock.
void VKRegistryServer::_notifyClients(const std::vector<VKDeviceCollectionDiff>& diffs) {
  std::vector<DiffObserver> observers;
  Store store;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    for (const auto& [token, observer] : diffObservers_) observers.push_back(observer);
    store = secure_;
  }
  if (observers.empty()) return;
  // Copied once, after the whole write: with three diffs, the observer that hears the first
  // already sees a collection holding all three.
  Collection collection = history_->deviceCollection()->copy();
  History history = history_->copy();
  for (const auto& diff : diffs) {
    for (const auto& observer : observers) observer(diff, collection, store, history);
  }
}

void VKRegistryServer::grabRegistryWithReadBlock(ReadBlock block) {
  if (!block) return;
  auto run = [this, &block] { block(history_->deviceCollection()->copy(), secureProperties()); };
  // A sync onto the queue from the queue itself would deadlock, so a nested read runs in place.
  if (queue_->isCurrent()) run();
  else queue_->sync(run);
}

void VKRegistryServer::grabRegistryWithReadBlockAsync(ReadBlock block) {
  if (!block) return;
  // Keeps the server alive until the queued block has run.
  auto self = shared_from_this();
  queue_->async([self, block] { block(self->history_->deviceCollection()->copy(), self->secureProperties()); });
}

void VKRegistryServer::grabRegistryWithWriteBlockAsync(WriteBlock block) {
  if (!block) return;
  auto self = shared_from_this();
  queue_->async([self, block] {
    // The block receives the live collection, not a copy, and a null store until the secure
    // properties have been loaded.
    self->runWrite([&] { return block(self->history_->deviceCollection(), self->secureProperties()); });
  });
}

void VKRegistryServer::grabHistoryWithReadBlock(HistoryReadBlock block) {
  if (!block) return;
  auto self = shared_from_this();
  queue_->async([self, block] { block(self->history_->copy()); });
}

void VKRegistryServer::grabHistoryWithWriteBlock(HistoryWriteBlock block) {
  if (!block) return;
  auto self = shared_from_this();
  queue_->async([self, block] {
    self->runWrite([&] { return block(self->history_, self->secureProperties()); });
  });
}

VKRegistryServer::ObserverToken VKRegistryServer::addDiffObserverWithWriteBlock(DiffObserver observer) {
  if (!observer) return 0;
  std::lock_guard<std::mutex> lock(mutex_);
  ObserverToken token = nextToken_++;
  diffObservers_.emplace(token, std::move(observer));
  return token;
}

void VKRegistryServer::removeDiffObserver(ObserverToken token) {
  std::lock_guard<std::mutex> lock(mutex_);
  diffObservers_.erase(token);
}

// An observer added after the store became readable is called once for it too, from the queue and
// not from inside this call.
VKRegistryServer::ObserverToken VKRegistryServer::addSecurePropertiesObserverWithReadBlock(
    SecurePropertiesObserver observer) {
  if (!observer) return 0;
  ObserverToken token;
  bool readable;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    token = nextToken_++;
    secureObservers_.emplace(token, observer);
    // Read under the same lock as the registration. loadSecurePropertiesIfReadable sets the store
    // and lists the observers under that lock too, so a new observer is told either there or here,
    // not twice and not never.
    readable = secure_ != nullptr;
  }
  if (readable) {
    auto self = shared_from_this();
    queue_->async([self, observer] { self->notifySecureObservers({observer}); });
  }
  return token;
}

void VKRegistryServer::removeSecurePropertiesObserver(ObserverToken token) {
  std::lock_guard<std::mutex> lock(mutex_);
  secureObservers_.erase(token);
}

// Blocks until the queue has run the read; the result is a copy that later writes do not alter.
VKRegistryServer::Collection VKRegistryServer::collection() {
  Collection result;
  grabRegistryWithReadBlock([&](const Collection& c, const Store&) { result = c; });
  return result;
}

VKRegistryServer::Store VKRegistryServer::secureProperties() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return secure_;
}

void VKRegistryServer::loadSecurePropertiesIfReadable() {
  VESK_CHECK_SEQUENCE(sequence_);
  // Loads at most once: after that, further lock state changes end here.
  if (secureProperties() || !keyBag_->hasUnlockedSinceBoot()) return;
  Store store = VKDataFileHistoryHelpers::unarchiveSecureProperties();
  if (!store) store = std::make_shared<VKSecureDevicePropertyStore>();
  // Values whose placeholder left the collection (or never reached it, when a write
  // stopped between the two files) are dropped. An empty store has none to drop, and
  // the look for placeholders reads every value of every record.
  if (store->count() > 0 && store->retainOnly(VKSecurePropertyIDsInCollection(*history_->deviceCollection()))) {
    // Written explicitly because the save block is not installed yet.
    VKDataFileHistoryHelpers::archiveSecureProperties(*store);
  }
  store->setSaveBlock([](const VKSecureDevicePropertyStore& s) {
    return VKDataFileHistoryHelpers::archiveSecureProperties(s);
  });
  std::vector<SecurePropertiesObserver> observers;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    secure_ = store;
    for (const auto& [token, observer] : secureObservers_) observers.push_back(observer);
  }
  vk_framework_log()->logDefault("Secure properties are readable (%lu values)",
                                 static_cast<unsigned long>(store->count()));
  // Called with the mutex released, since notifySecureObservers takes it again through
  // secureProperties.
  notifySecureObservers(observers);
}

// Must run on the queue, as it copies the live history; all the given observers share the same
// copies.
void VKRegistryServer::notifySecureObservers(const std::vector<SecurePropertiesObserver>& observers) {
  if (observers.empty()) return;
  Collection collection = history_->deviceCollection()->copy();
  Store store = secureProperties();
  History history = history_->copy();
  for (const auto& observer : observers) observer(collection, store, history);
}

std::string VKRegistryServer::description() const {
  return platform::format("<%@[%p]>", className(), this);
}
