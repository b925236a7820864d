#include "framework/veskregistry/VKRegistryStore.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <vector>

#include "framework/veskregistry/VKDataFileHistoryHelpers.h"
#include "framework/veskregistry/VKDataFilePaths.h"
#include "framework/veskregistry/VKLogging.h"
#include "platform/files/files.h"
#include "platform/runtime/value_json.h"

using platform::Data;
using platform::UUID;
using platform::Value;

namespace {

// Journal layout, all integers little-endian:
//   header  "VKRJ" | u32 version | u64 hash of the snapshot's bytes | u64 snapshot size
//   record  u32 payload size | u64 hash of the payload | payload (tagged JSON)
constexpr char kMagic[4] = {'V', 'K', 'R', 'J'};
constexpr uint32_t kJournalVersion = 1;
constexpr size_t kHeaderSize = 4 + 4 + 8 + 8;
constexpr size_t kRecordHeaderSize = 4 + 8;
// A journal is folded into the snapshot once it is larger than this or the snapshot.
constexpr uint64_t kMinimumCompactionSize = 256 * 1024;

// Detects torn and foreign bytes; not a defence against tampering, which the
// directory's permissions are.
uint64_t hashBytes(const uint8_t* p, size_t n) {
  uint64_t h = 0x9E3779B97F4A7C15ull ^ n;
  auto mix = [&h](uint64_t w) {
    h ^= w * 0xC2B2AE3D27D4EB4Full;
    h = (h << 31 | h >> 33) * 0x9E3779B97F4A7C15ull;
  };
  size_t i = 0;
  for (; i + 8 <= n; i += 8) {
    uint64_t w;
    std::memcpy(&w, p + i, 8);
    mix(w);
  }
  uint64_t tail = 0;
  for (size_t k = 0; i + k < n; ++k) tail |= uint64_t{p[i + k]} << (8 * k);
  mix(tail);
  h ^= h >> 29;
  return h * 0xBF58476D1CE4E5B9ull;
}

void put(Data& out, uint64_t v, int bytes) {
  for (int i = 0; i < bytes; ++i) out.push_back(static_cast<uint8_t>(v >> (8 * i)));
}

uint64_t get(const uint8_t* p, int bytes) {
  uint64_t v = 0;
  for (int i = 0; i < bytes; ++i) v |= uint64_t{p[i]} << (8 * i);
  return v;
}

Data journalHeader(uint64_t snapshotHash, uint64_t snapshotSize) {
  Data out(kMagic, kMagic + 4);
  put(out, kJournalVersion, 4);
  put(out, snapshotHash, 8);
  put(out, snapshotSize, 8);
  return out;
}

Value switchValue(const VKDeviceCollectionHistory::Switch& s) {
  return Value(Value::Dictionary{{Value("switchIndex"), Value(s.switchIndex)},
                                 {Value("pairingID"), Value(s.pairingID)},
                                 {Value("date"), Value(s.date)}});
}

Value propertiesValue(const VKDevice& device) {
  Value::Dictionary properties;
  for (const auto& [key, value] : device.properties()) properties.emplace(Value(key), value);
  return Value(std::move(properties));
}

using Devices = VKMutableDeviceCollection::Devices;

// One record replayed onto the devices and the other parts of a history body: whole or
// not at all. False when it is ill-formed.
bool replay(const Value& record, Devices& devices, Value& nextIndex, Value& switchIndex, Value::Array& switches) {
  const Value* changed = record.get("devices");
  const Value* removed = record.get("removed");
  const Value* next = record.get("nextIndex");
  const Value* index = record.get("switchIndex");
  const Value* switchCount = record.get("switchCount");
  const Value* added = record.get("switches");
  if (!changed || !changed->isDictionary() || !removed || !removed->isArray() || !next ||
      next->type() != Value::Type::UInt64 || !index || index->type() != Value::Type::UInt32 ||
      !switchCount || switchCount->type() != Value::Type::UInt64 || !added || !added->isArray() ||
      *switchCount->asUInt64() > switches.size()) {
    return false;
  }
  std::vector<std::shared_ptr<const VKDevice>> updated;
  for (const auto& [id, properties] : *changed->asDictionary()) {
    auto device = VKMutableDeviceCollection::deviceFromValue(id, properties);
    if (!device) return false;
    updated.push_back(std::move(device));
  }
  for (const Value& id : *removed->asArray()) {
    if (!id.isUUID()) return false;
  }
  for (auto& device : updated) devices.insert_or_assign(device->pairingID(), std::move(device));
  for (const Value& id : *removed->asArray()) devices.erase(*id.asUUID());
  nextIndex = *next;
  switchIndex = *index;
  switches.resize(*switchCount->asUInt64());
  for (const Value& s : *added->asArray()) switches.push_back(s);
  return true;
}

struct Loaded {
  std::shared_ptr<VKDeviceCollectionHistory> history;
  uint64_t snapshotHash = 0;
  uint64_t snapshotSize = 0;
  uint64_t journalEnd = 0;  // end of the last whole record; 0 when no journal applies
};

// The journal's records replayed onto the snapshot's devices and `body` when the
// journal extends exactly the snapshot whose hash and size are given; returns where its
// last whole record ends (0: none applies).
uint64_t replayJournal(uint64_t snapshotHash, uint64_t snapshotSize, Devices& devices, Value& body) {
  auto bytes = platform::files::readFile(VKRegistryStore::journalPath());
  if (!bytes || bytes->size() < kHeaderSize) return 0;
  const uint8_t* p = bytes->data();
  if (std::memcmp(p, kMagic, 4) != 0 || get(p + 4, 4) != kJournalVersion || get(p + 8, 8) != snapshotHash ||
      get(p + 16, 8) != snapshotSize) {
    return 0;
  }
  const Value* switchesValue = body.get("switches");
  const Value* nextIndexValue = body.get("nextIndex");
  const Value* switchIndexValue = body.get("switchIndex");
  if (!switchesValue || !switchesValue->isArray() || !nextIndexValue || !switchIndexValue) {
    return 0;  // the snapshot itself is refused later, with its reason
  }
  Value::Array switches = *switchesValue->asArray();
  Value nextIndex = *nextIndexValue, switchIndex = *switchIndexValue;
  size_t at = kHeaderSize;
  size_t records = 0;
  while (bytes->size() - at >= kRecordHeaderSize) {
    const uint64_t size = get(p + at, 4);
    const uint64_t hash = get(p + at + 4, 8);
    if (bytes->size() - at - kRecordHeaderSize < size) break;
    const uint8_t* payload = p + at + kRecordHeaderSize;
    if (hashBytes(payload, size) != hash) break;
    Value record;
    std::string reason;
    if (!platform::decodeValueJSON(std::string_view(reinterpret_cast<const char*>(payload), size), record,
                                   reason) ||
        !replay(record, devices, nextIndex, switchIndex, switches)) {
      break;
    }
    at += kRecordHeaderSize + size;
    ++records;
  }
  if (at < bytes->size()) {
    // A commit cut short by a crash was never acknowledged; it is cut off at open.
    vk_framework_log()->logDefault("Registry journal: %lu records, %lu bytes after the last whole one ignored",
                                   static_cast<unsigned long>(records),
                                   static_cast<unsigned long>(bytes->size() - at));
  }
  body = Value(Value::Dictionary{{Value("devices"), Value(Value::Dictionary{})},
                                 {Value("nextIndex"), nextIndex},
                                 {Value("switchIndex"), switchIndex},
                                 {Value("switches"), Value(std::move(switches))}});
  return at;
}

Loaded loadHistory() {
  Loaded loaded;
  platform::files::MappedFile snapshot;
  Devices devices;
  bool streamed = false;
  auto body = VKDataFileHistoryHelpers::readDeviceHistoryBody(&snapshot, &devices, &streamed);
  if (!body) return loaded;
  const uint64_t snapshotHash = hashBytes(snapshot.data(), snapshot.size());
  loaded.snapshotHash = snapshotHash;
  loaded.snapshotSize = snapshot.size();
  snapshot = platform::files::MappedFile();
  std::string reason;
  if (!streamed) {
    // Another form of the same file: its devices are in the body.
    const Value* inBody = body->get("devices");
    auto collection = inBody ? VKMutableDeviceCollection::fromValue(*inBody) : std::nullopt;
    if (!collection) {
      VKDataFileHistoryHelpers::setAsideDeviceHistory(inBody ? "damaged: malformed devices" : "damaged: missing fields");
      return loaded;
    }
    devices = collection->devices();
  }
  Value replayed = std::move(*body);
  body.reset();
  // Checked on the snapshot alone first: a damaged snapshot is set aside, whatever the
  // journal holds.
  if (!VKDeviceCollectionHistory::fromValue(replayed, Devices{}, &reason)) {
    VKDataFileHistoryHelpers::setAsideDeviceHistory("damaged: " + reason);
    return loaded;
  }
  loaded.journalEnd = replayJournal(snapshotHash, loaded.snapshotSize, devices, replayed);
  loaded.history = VKDeviceCollectionHistory::fromValue(replayed, std::move(devices), &reason);
  return loaded;
}

}  // namespace

VKRegistryStore::~VKRegistryStore() { closeJournal(); }

std::string VKRegistryStore::journalPath() { return VKDataFilePaths::pathToVeskRegistryHistoryFile() + ".journal"; }

std::shared_ptr<VKDeviceCollectionHistory> VKRegistryStore::load() { return loadHistory().history; }

std::shared_ptr<VKDeviceCollectionHistory> VKRegistryStore::open() {
  closeJournal();
  Loaded loaded = loadHistory();
  snapshotSize_ = loaded.snapshotSize;
  needsSnapshot_ = true;
  // Read from the snapshot alone, the history is exactly the file: a journal naming it
  // is all the first commit needs (a file of the earlier layout stays as it is).
  snapshotToExtend_ = loaded.history && loaded.journalEnd == 0 ? std::optional<uint64_t>(loaded.snapshotHash)
                                                               : std::nullopt;
  if (loaded.history && loaded.journalEnd > 0) {
    fd_ = ::open(journalPath().c_str(), O_WRONLY | O_CLOEXEC);
    // A torn last record goes now, so that no later append ever follows its bytes.
    if (fd_ >= 0 && ::ftruncate(fd_, static_cast<off_t>(loaded.journalEnd)) == 0) {
      journalSize_ = loaded.journalEnd;
      needsSnapshot_ = false;
    } else {
      closeJournal();
    }
  }
  return loaded.history;
}

void VKRegistryStore::closeJournal() {
  if (fd_ >= 0) {
    if (unflushed_) ::fdatasync(fd_);
    ::close(fd_);
  }
  unflushed_ = false;
  fd_ = -1;
  journalSize_ = 0;
}

bool VKRegistryStore::startJournal(uint64_t snapshotHash, uint64_t snapshotSize) {
  closeJournal();
  platform::ErrorRef error;
  const Data header = journalHeader(snapshotHash, snapshotSize);
  if (!platform::files::writeFileAtomically(journalPath(), header, 0600, &error)) {
    vk_framework_log()->logError("Failed to start the registry journal: %{public}s", vk_safeDescription(error));
    return false;
  }
  fd_ = ::open(journalPath().c_str(), O_WRONLY | O_CLOEXEC);
  if (fd_ < 0) return false;
  journalSize_ = header.size();
  return true;
}

bool VKRegistryStore::writeSnapshot(const VKDeviceCollectionHistory& history) {
  needsSnapshot_ = true;
  snapshotToExtend_.reset();
  auto bytes = VKDataFileHistoryHelpers::archivedDeviceHistoryBytes(history);
  if (!bytes) return false;
  snapshotSize_ = bytes->size();
  // Until the new journal is in place the old one names the old snapshot and is ignored.
  if (!startJournal(hashBytes(bytes->data(), bytes->size()), bytes->size())) return true;
  needsSnapshot_ = false;
  return true;
}

bool VKRegistryStore::needsCompaction() const {
  return fd_ >= 0 && journalSize_ > std::max<uint64_t>(snapshotSize_, kMinimumCompactionSize);
}

bool VKRegistryStore::commit(const VKDeviceCollectionHistory& history, const std::set<UUID>& changed,
                             size_t switchesBefore, bool flushNow) {
  if (snapshotToExtend_) {
    const uint64_t hash = *snapshotToExtend_;
    snapshotToExtend_.reset();
    if (startJournal(hash, snapshotSize_)) needsSnapshot_ = false;
  }
  // Without a journal that extends the file on disk (no file, or a failed append), the
  // commit writes the whole history: that holds every change kept only in memory.
  if (needsSnapshot_ || fd_ < 0) return writeSnapshot(history);
  Value::Dictionary devices;
  Value::Array removed;
  const auto& collection = *history.deviceCollection();
  for (const UUID& id : changed) {
    if (auto device = collection.objectForKeyedSubscript(id)) devices.emplace(Value(id), propertiesValue(*device));
    else removed.push_back(Value(id));
  }
  Value::Array switches;
  const auto& all = history.switches();
  if (switchesBefore > all.size()) switchesBefore = all.size();
  for (size_t i = switchesBefore; i < all.size(); ++i) switches.push_back(switchValue(all[i]));
  const Value record(Value::Dictionary{{Value("devices"), Value(std::move(devices))},
                                       {Value("removed"), Value(std::move(removed))},
                                       {Value("nextIndex"), Value(history.nextIndex())},
                                       {Value("switchIndex"), Value(history.switchIndex())},
                                       {Value("switchCount"), Value(uint64_t{switchesBefore})},
                                       {Value("switches"), Value(std::move(switches))}});
  const std::string payload = platform::encodeValueJSON(record);
  Data frame;
  frame.reserve(kRecordHeaderSize + payload.size());
  put(frame, payload.size(), 4);
  put(frame, hashBytes(reinterpret_cast<const uint8_t*>(payload.data()), payload.size()), 8);
  frame.insert(frame.end(), payload.begin(), payload.end());
  // Written at the end of the last whole record: a torn one left by a crash is
  // overwritten (and cut off), never followed.
  size_t done = 0;
  while (done < frame.size()) {
    const ssize_t n = ::pwrite(fd_, frame.data() + done, frame.size() - done,
                               static_cast<off_t>(journalSize_ + done));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    done += static_cast<size_t>(n);
  }
  if (done < frame.size()) {
    vk_framework_log()->logError("Failed to append to the registry journal: %{public}s", std::strerror(errno));
    needsSnapshot_ = true;
    return false;
  }
  journalSize_ += frame.size();
  unflushed_ = true;
  return !flushNow || flush();
}

bool VKRegistryStore::flush() {
  if (!unflushed_ || fd_ < 0) return true;
  unflushed_ = false;
  if (::fdatasync(fd_) != 0) {
    vk_framework_log()->logError("Failed to flush the registry journal: %{public}s", std::strerror(errno));
    needsSnapshot_ = true;
    return false;
  }
  return true;
}
