#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <set>
#include <string>

#include "framework/veskregistry/VKDeviceCollection.h"
#include "platform/runtime/uuid.h"

// The history on disk as a snapshot and a journal (docs/registry-store.md). The
// snapshot is the history file as it always was; the journal beside it holds, one
// record per applied diff, the devices it changed and the counters after it, and
// names the snapshot it extends by a hash of its bytes. A change is one append, and a
// write block's changes share one fdatasync, whatever the registry's size; once the
// journal outgrows the snapshot it is folded into a new one.
//
// Owned by the registry queue (VKRegistryServer); load() may run anywhere.
class VKRegistryStore {
 public:
  VKRegistryStore() = default;
  ~VKRegistryStore();
  VKRegistryStore(const VKRegistryStore&) = delete;
  VKRegistryStore& operator=(const VKRegistryStore&) = delete;

  // The snapshot with every whole journal record replayed; nullptr when there is no
  // (readable) history. A damaged snapshot is set aside as before; a journal that does
  // not extend the snapshot on disk, or a torn last record, is ignored.
  static std::shared_ptr<VKDeviceCollectionHistory> load();

  // load(), keeping what the next commit needs to append to the journal.
  std::shared_ptr<VKDeviceCollectionHistory> open();

  // Appends one change: `changed` names every device it touched (present in `history`:
  // its properties; absent: removed), `switchesBefore` is the number of switch records
  // already on disk. Once appended, the change survives the process dying; with
  // `flushNow` (else at flush()) it survives the machine losing power too. False
  // (logged) when it did not reach the disk; the next commit then writes a whole
  // snapshot, so nothing is lost.
  bool commit(const VKDeviceCollectionHistory& history, const std::set<platform::UUID>& changed,
              size_t switchesBefore, bool flushNow);
  // One fdatasync for every change appended since the last.
  bool flush();
  // Folds the journal into a new snapshot once it is larger than the snapshot.
  bool needsCompaction() const;
  bool writeSnapshot(const VKDeviceCollectionHistory& history);

  static std::string journalPath();

 private:
  bool startJournal(uint64_t snapshotHash, uint64_t snapshotSize);
  void closeJournal();

  int fd_ = -1;
  uint64_t journalSize_ = 0;   // bytes of whole records and header; appends go there
  uint64_t snapshotSize_ = 0;
  bool needsSnapshot_ = true;  // no journal extends the snapshot on disk
  bool unflushed_ = false;     // appended since the last fdatasync
  std::optional<uint64_t> snapshotToExtend_;  // hash of the file read, when it is the history
};
