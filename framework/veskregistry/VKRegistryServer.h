#pragma once

#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "framework/veskregistry/VKDeviceCollection.h"
#include "framework/veskregistry/VKQLNPairingDelegate.h"
#include "framework/veskregistry/VKRegistryStore.h"
#include "framework/veskregistry/VKSecureDevicePropertyStore.h"
#include "platform/dispatch/queue.h"
#include "platform/dispatch/sequence_checker.h"
#include "platform/keybag/keybag.h"

// The registry of paired devices: the device collection with its history, kept in the
// registry state directory, and the secure property store, readable only from the first
// unlock since boot. Every block runs on the registry's own serial queue, one at a time;
// only grabRegistryWithReadBlock waits for its block. Reached from any queue: each entry
// hops onto the registry queue, and the work there checks that it runs on it; the lock
// keeps the observer tables and the store handle, which entries read on the caller's queue.
//
// Each applyDiff on the collection handed to a write block is in the journal when it
// returns, so whatever the block does next (queueing a completion) follows a change that
// outlives the process; a crash between two diffs leaves the earlier state whole. The
// block's diffs share one flush to the disk, when the block returns, before anything
// else runs on the registry queue. After it, every diff the block applied goes to every
// diff observer, in order, on the registry queue. A diff applied to the live collection
// outside a write block is flushed at once.
//
// The daemon object derives from it: a subclass's factory constructs it and then calls
// openRegistry(). It answers the registry readers' requests (VKQLNRegistryDelegate); the
// registry proxy decides first what a client may ask and see.
class VKRegistryServer : public std::enable_shared_from_this<VKRegistryServer>, public VKQLNRegistryDelegate {
 public:
  using Collection = std::shared_ptr<VKMutableDeviceCollection>;
  using Store = std::shared_ptr<VKSecureDevicePropertyStore>;
  using History = std::shared_ptr<VKDeviceCollectionHistory>;

  // The store is nullptr until protected data is readable.
  using ReadBlock = std::function<void(const Collection&, const Store&)>;
  // The block changes the collection with applyDiff and returns nullopt, or returns a
  // diff for the registry to apply after it.
  using WriteBlock = std::function<std::optional<VKDeviceCollectionDiff>(const Collection&, const Store&)>;
  using HistoryReadBlock = std::function<void(const History&)>;
  using HistoryWriteBlock =
      std::function<std::optional<VKDeviceCollectionDiff>(const History&, const Store&)>;
  // (applied diff, collection after it, store, history)
  using DiffObserver =
      std::function<void(const VKDeviceCollectionDiff&, const Collection&, const Store&, const History&)>;
  // Called once the secure properties are readable, with the values of a registry read.
  using SecurePropertiesObserver = std::function<void(const Collection&, const Store&, const History&)>;
  using ObserverToken = uint64_t;

  // A standalone registry over the state directory, opened. The key bag says when the
  // secure properties become readable.
  static std::shared_ptr<VKRegistryServer> create(std::shared_ptr<platform::keybag::KeyBag> keyBag);
  virtual ~VKRegistryServer();
  VKRegistryServer(const VKRegistryServer&) = delete;
  VKRegistryServer& operator=(const VKRegistryServer&) = delete;

  // Synchronous. Read blocks see a copy: what they apply goes nowhere. Called from the
  // registry queue (inside another block or an observer) it runs at once.
  void grabRegistryWithReadBlock(ReadBlock block);
  void grabRegistryWithReadBlockAsync(ReadBlock block);
  void grabRegistryWithWriteBlockAsync(WriteBlock block);
  void grabHistoryWithReadBlock(HistoryReadBlock block);
  void grabHistoryWithWriteBlock(HistoryWriteBlock block);

  ObserverToken addDiffObserverWithWriteBlock(DiffObserver observer);
  void removeDiffObserver(ObserverToken token);
  virtual ObserverToken addSecurePropertiesObserverWithReadBlock(SecurePropertiesObserver observer);
  void removeSecurePropertiesObserver(ObserverToken token);

  // A copy of the current collection.
  Collection collection();
  // The secure property store, or nullptr before the first unlock since boot.
  Store secureProperties() const;
  bool isSecureDataAvailable() const { return secureProperties() != nullptr; }

  const platform::DispatchQueueRef& registryQueue() const { return queue_; }

  // --- registry readers' requests (replies on the registry queue) ---
  void qlnGetDeviceCollectionWithBlock(
      std::function<void(const Collection& collection, const Store& store, uint64_t token)> reply) override;
  void qlnGetDiffSinceTokenValue_getSecureProperties_withBlock(
      uint64_t token, bool getSecureProperties,
      std::function<void(const std::optional<VKDeviceCollectionDiff>& diff, const SecureValues& secureValues,
                         bool isFullCollection, uint64_t newToken)>
          reply) override;
  void qlnRetrieveSecureProperties_block(const std::set<VKSecureDevicePropertyID>& identifiers,
                                         std::function<void(const SecureValues& values)> reply) override;
  void qlnGetChangeHistoryWithBlock(std::function<void(const History& history)> reply) override;
  void qlnSwitchIndex(std::function<void(uint32_t switchIndex)> reply) override;
  void qlnDeviceIDAtSwitchIndex_withBlock(
      uint32_t switchIndex,
      std::function<void(const std::optional<platform::UUID>& pairingID, const std::optional<platform::Date>& date)>
          reply) override;
  void qlnClientInfo(std::function<void(const std::vector<VKClientInfo>& clients)> reply) override;
  void qlnApplyDiff_withSecureProperties_block(const VKDeviceCollectionDiff& diff, const SecureValues& secureValues,
                                               std::function<void(const platform::ErrorRef& error)> reply) override;
  // Nothing on the base server records consent; the daemon does.
  void qlnSetMigrationConsented_forDeviceID_withBlock(bool consented, const platform::UUID& pairingID,
                                                       std::function<void()> reply) override;
  // Who is connected to the daemon's listeners, for qlnClientInfo.
  void setClientInfoSource(std::function<std::vector<VKClientInfo>()> source);

  virtual std::string className() const { return "VKRegistryServer"; }
  std::string description() const;

 protected:
  explicit VKRegistryServer(std::shared_ptr<platform::keybag::KeyBag> keyBag);
  // Reads the files and starts following the key bag. Once, right after construction.
  void openRegistry();
  // Hands a write block's diffs, once flushed, to every diff observer in order, on the
  // registry queue; a subclass adds what it does each time its clients hear of a change.
  virtual void _notifyClients(const std::vector<VKDeviceCollectionDiff>& diffs);

 private:
  void runWrite(const std::function<std::optional<VKDeviceCollectionDiff>()>& block);
  void historyDidChange(const VKDeviceCollectionDiff& diff);
  void compactIfNeeded();
  void loadSecurePropertiesIfReadable();
  void notifySecureObservers(const std::vector<SecurePropertiesObserver>& observers);
  void installHistory(History history);
  // Keeps the diff for clients asking what changed since a recent token.
  void rememberDiff(const VKDeviceCollectionDiff& diff);
  // The changes since `token` merged into one; nullopt when they are not all known.
  std::optional<VKDeviceCollectionDiff> diffSinceToken(uint64_t token) const;

  platform::DispatchQueueRef queue_;
  platform::SequenceChecker sequence_;
  std::shared_ptr<platform::keybag::KeyBag> keyBag_;
  // Touched on the queue only.
  History history_;
  std::vector<VKDeviceCollectionDiff> pendingDiffs_;
  bool inWrite_ = false;
  VKRegistryStore store_;
  size_t switchesCommitted_ = 0;  // switch records already on disk
  bool compactionQueued_ = false;
  bool opened_ = false;
  // The recent diffs, each with the change counter after it, oldest first.
  std::deque<std::pair<uint64_t, VKDeviceCollectionDiff>> recentDiffs_;
  uint64_t keyBagObserver_ = 0;

  mutable std::mutex mutex_;  // guards what follows
  Store secure_;
  ObserverToken nextToken_ = 1;
  std::map<ObserverToken, DiffObserver> diffObservers_;
  std::map<ObserverToken, SecurePropertiesObserver> secureObservers_;
  std::function<std::vector<VKClientInfo>()> clientInfoSource_;
};
