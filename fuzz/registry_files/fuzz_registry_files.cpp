// Arbitrary bytes as the registry's files. The same bytes go
//  - through the file readers, as the history file and as the secure property file in a
//    temporary state directory: whatever loads must save and load again unchanged;
//  - through the in-memory readers of what those files and clients hold: the history,
//    the device collection, collection diffs (applied to a history), the secure store,
//    placeholders and UUID sets, each of which must survive value() and back;
//  - through the keyed unarchiver as a terms event and as a reply of secure values.

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "framework/veskregistry/VKDataFileHistoryHelpers.h"
#include "framework/veskregistry/VKDataFilePaths.h"
#include "framework/veskregistry/VKDeviceCollection.h"
#include "framework/veskregistry/VKMiniUUIDSet.h"
#include "framework/veskregistry/VKSecureDevicePropertyStore.h"
#include "framework/veskregistry/VKTermsEvent.h"
#include "platform/files/files.h"
#include "platform/log/log.h"
#include "platform/runtime/value_json.h"
#include "platform/runtime/archive.h"
#include "platform/testing/temp_dir.h"

namespace {

using platform::Value;

void check(bool ok, const char* what) {
  if (!ok) {
    std::fprintf(stderr, "fuzz_registry_files: %s\n", what);
    std::abort();
  }
}

// Written plainly: the readers under test do not care how the file got there, and a
// flush per input would slow the run a hundredfold.
void putFile(const std::string& path, const platform::Data& data) {
  std::FILE* f = std::fopen(path.c_str(), "wb");
  check(f != nullptr, "cannot write the input file");
  check(std::fwrite(data.data(), 1, data.size(), f) == data.size(), "cannot write the input file");
  std::fclose(f);
}

void files(const platform::Data& data) {
  const std::string historyPath = VKDataFilePaths::pathToVeskRegistryHistoryFile();
  putFile(historyPath, data);
  if (auto history = VKDataFileHistoryHelpers::unarchiveDeviceHistory()) {
    check(VKDataFileHistoryHelpers::archiveDeviceHistory(*history), "a loaded history does not save");
    auto again = VKDataFileHistoryHelpers::unarchiveDeviceHistory();
    check(again && again->value() == history->value(), "a saved history does not load unchanged");
  }

  const std::string securePath = VKDataFilePaths::pathToVeskRegistrySecurePropertiesFile();
  putFile(securePath, data);
  if (auto store = VKDataFileHistoryHelpers::unarchiveSecureProperties()) {
    check(VKDataFileHistoryHelpers::archiveSecureProperties(*store), "a loaded store does not save");
    auto again = VKDataFileHistoryHelpers::unarchiveSecureProperties();
    check(again && again->value() == store->value(), "a saved store does not load unchanged");
    (void)store->description();
  }
}

void values(const Value& value) {
  // A history file's envelope holds the history under "body"; try both levels.
  for (const Value* v : {&value, value.get("body")}) {
    if (!v) continue;
    std::string reason;
    auto history = VKDeviceCollectionHistory::fromValue(*v, &reason);
    check(history || !reason.empty(), "a history is refused without a reason");
    if (history) {
      auto back = VKDeviceCollectionHistory::fromValue(history->value());
      check(back && back->value() == history->value(), "a history does not survive value()");
      (void)history->description();
      (void)history->deviceCollection()->activeDevice();
      // A diff beside the history, as a client would send it.
      if (const Value* d = value.get("diff")) {
        if (auto diff = VKDeviceCollectionDiff::fromValue(*d)) {
          auto copy = history->copy();
          copy->applyDiff(*diff);
          auto reloaded = VKDeviceCollectionHistory::fromValue(copy->value());
          check(reloaded && reloaded->value() == copy->value(), "a changed history does not survive value()");
        }
      }
    }
    if (auto store = VKSecureDevicePropertyStore::fromValue(*v)) {
      auto back = VKSecureDevicePropertyStore::fromValue(store->value());
      check(back && back->value() == store->value(), "a secure store does not survive value()");
    }
  }

  if (auto collection = VKMutableDeviceCollection::fromValue(value)) {
    auto back = VKMutableDeviceCollection::fromValue(collection->value());
    check(back && back->value() == collection->value(), "a collection does not survive value()");
    (void)collection->description();
    (void)collection->paired();
  }
  if (auto diff = VKDeviceCollectionDiff::fromValue(value)) {
    auto back = VKDeviceCollectionDiff::fromValue(diff->value());
    check(back && *back == *diff, "a diff does not survive value()");
    (void)diff->description();
    VKMutableDeviceCollection collection;
    collection.applyDiff(*diff);
  }
  if (auto id = VKSecureDevicePropertyID::fromValue(value)) {
    check(VKSecureDevicePropertyID::fromValue(id->value()) == id, "a placeholder does not survive value()");
  }
  if (auto set = VKMiniUUIDSet::fromValue(value)) {
    check(VKMiniUUIDSet::fromValue(set->value()) == set, "a UUID set does not survive value()");
  }
}

void archives(const platform::Data& data) {
  platform::ErrorRef error;
  auto event = platform::KeyedUnarchiver::unarchivedObjectOfClasses({"VKTermsEvent"}, data, &error);
  check((event == nullptr) == (error != nullptr), "object and error disagree");
  if (event) {
    auto again = platform::KeyedArchiver::archivedDataWithRootObject(event, &error);
    check(again.has_value(), "a decoded terms event does not archive");
    auto second = platform::KeyedUnarchiver::unarchivedObjectOfClasses({"VKTermsEvent"}, *again, &error);
    check(second && platform::KeyedArchiver::archivedDataWithRootObject(second) == again,
          "a terms event does not survive re-archiving");
    (void)std::static_pointer_cast<VKTermsEvent>(event)->description();
  }
  (void)platform::KeyedUnarchiver::unarchivedValueOfClasses(
      VKSecureDevicePropertyStore::enclosedClassTypes(), data, &error);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  platform::setStandardErrorLogging(false);
  // Saves flush their files; memory-backed storage keeps that cheap.
  if (platform::files::isDirectory("/dev/shm")) setenv("TMPDIR", "/dev/shm", 0);
  static platform::testing::TempDir directory;
  directory.usePlatformDirectories();
  VKTermsEvent::registerArchiveClass();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* bytes, size_t size) {
  const platform::Data data(bytes, bytes + size);
  files(data);
  Value value;
  std::string reason;
  if (platform::decodeValueJSON(platform::stringFromData(data), value, reason)) values(value);
  archives(data);
  return 0;
}
