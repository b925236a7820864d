// The history on disk as snapshot and journal: what a commit writes, what reopening
// reads back, and what it makes of files left by older builds, crashes and imports.

#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "framework/veskregistry/VKDataFileHistoryHelpers.h"
#include "framework/veskregistry/VKDataFilePaths.h"
#include "framework/veskregistry/VKRegistryServer.h"
#include "framework/veskregistry/VKRegistryStore.h"
#include "framework/veskregistry/tests/registry_test_support.h"
#include "platform/files/files.h"
#include "platform/runtime/value_json.h"
#include "platform/testing/task_environment.h"
#include "platform/testing/temp_dir.h"

namespace {

using platform::Data;
using platform::UUID;
using platform::Value;

// The number goes into the first byte, so any two values from 0 to 255 give different ids. Bytes 6
// and 8 carry the version and variant bits of a version 4 UUID.
UUID deviceID(int i) {
  UUID::Bytes b{};
  b[0] = static_cast<uint8_t>(i);
  b[6] = 0x40;
  b[8] = 0x80;
  return UUID(b);
}

VKDeviceCollectionDiff setCounter(int device, int64_t value) {
  return VKDeviceCollectionDiff(
      {{deviceID(device), VKDeviceDiffType::update({{"counter", VKDevicePropertyDiffType::set(Value(value))}})}});
}

// A missing device, a missing property and a value that is no integer all give -1, so the counters
// written in these tests stay at zero or above.
int64_t counterOf(const VKMutableDeviceCollection& collection, int device) {
  auto d = collection.objectForKeyedSubscript(deviceID(device));
  const Value* v = d ? d->valueForProperty("counter") : nullptr;
  return v ? v->asInt64().value_or(-1) : -1;
}

// The sizes of the journal's records, walking its framing.
std::vector<uint32_t> journalRecords() {
  std::vector<uint32_t> sizes;
  auto bytes = platform::files::readFile(VKRegistryStore::journalPath());
  // Records start after the first 24 bytes; a missing or shorter file counts as one without
  // records.
  if (!bytes || bytes->size() < 24) return sizes;
  // Each record is 12 bytes of framing followed by its payload, and the first four bytes give the
  // payload's size, lowest byte first. A size of 1 at offset 24 puts the next record at 24 + 12 +
  // 1 = 37.
  for (size_t at = 24; at + 12 <= bytes->size();) {
    uint32_t size = 0;
    for (int i = 0; i < 4; ++i) size |= uint32_t{(*bytes)[at + i]} << (8 * i);
    // A payload that would run past the end of the file is torn: it is left out and ends the walk.
    if (at + 12 + size > bytes->size()) break;
    sizes.push_back(size);
    at += 12 + size;
  }
  return sizes;
}

class RegistryStoreTest : public registry_test::RegistryServerTest {
 protected:
  // Writes the whole journal anew with the bytes at its end. The journal must already exist,
  // because the result of reading it is dereferenced unchecked.
  void appendToJournal(const Data& bytes) {
    auto journal = *platform::files::readFile(VKRegistryStore::journalPath());
    journal.insert(journal.end(), bytes.begin(), bytes.end());
    ASSERT_TRUE(platform::files::writeFileAtomically(VKRegistryStore::journalPath(), journal, 0600));
  }

};

TEST_F(RegistryStoreTest, EachDiffIsOneRecordHoldingTheDevicesItChanged) {
  auto server = open();
  write(server, {setCounter(1, 1)});  // with no file yet, the first write lays down the snapshot
  EXPECT_TRUE(journalRecords().empty());
  std::map<UUID, VKDeviceDiffType> tenDevices;
  for (int i = 0; i < 10; ++i) {
    tenDevices.emplace(deviceID(2 + i),
                       VKDeviceDiffType::update({{"counter", VKDevicePropertyDiffType::set(Value(int64_t{i}))}}));
  }
  // One commit with three diffs gives three records, so records are counted by diff and not by
  // commit.
  write(server, {VKDeviceCollectionDiff(tenDevices), setCounter(1, 2), setCounter(1, 3)});
  const auto records = journalRecords();
  ASSERT_EQ(records.size(), 3u);
  // Ten devices against one in a registry of eleven: a record holds what it changed.
  EXPECT_GT(records[0], 3 * records[1]);
  EXPECT_EQ(records[1], records[2]);
  auto reopened = open();
  auto collection = reopened->collection();
  EXPECT_EQ(counterOf(*collection, 1), 3);
  EXPECT_EQ(counterOf(*collection, 11), 9);
  // One diff came from the snapshot and three from the journal, so replaying restores the
  // history's count as well as the devices.
  reopened->grabHistoryWithReadBlock([](const auto& history) { EXPECT_EQ(history->nextIndex(), 4u); });
  env_.runUntilIdle();
}

TEST_F(RegistryStoreTest, AFileWithoutJournalOpensAndGetsOneAtTheFirstWrite) {
  {
    // Archiving a history directly leaves a snapshot with no journal beside it, which the server
    // must be able to extend.
    VKDeviceCollectionHistory old;
    old.applyDiff(setCounter(1, 41));
    ASSERT_TRUE(VKDataFileHistoryHelpers::archiveDeviceHistory(old));
  }
  ASSERT_FALSE(platform::files::fileExists(VKRegistryStore::journalPath()));
  const auto oldFile = platform::files::readFile(VKDataFilePaths::pathToVeskRegistryHistoryFile());
  auto server = open();
  EXPECT_EQ(counterOf(*server->collection(), 1), 41);
  write(server, {setCounter(1, 42)});
  write(server, {setCounter(1, 43)});
  // The snapshot was already there, so even the first of the two commits becomes a journal record.
  EXPECT_EQ(journalRecords().size(), 2u);
  EXPECT_EQ(platform::files::readFile(VKDataFilePaths::pathToVeskRegistryHistoryFile()), oldFile)
      << "the file is extended, not rewritten";
  EXPECT_EQ(counterOf(*open()->collection(), 1), 43);
}

TEST_F(RegistryStoreTest, ReopeningIgnoresATornOrForeignTailAndAppendsAfterTheLastWholeRecord) {
  struct Case {
    const char* name;
    Data tail;
  };
  // The second tail announces 255 bytes of payload and holds one. The third announces one byte and
  // holds it, so its length is right and only the hash can give it away.
  const std::vector<Case> cases = {
      {"half a record header", Data{0x40, 0x00}},
      {"a record longer than the file", Data{0xff, 0x00, 0x00, 0x00, 1, 2, 3, 4, 5, 6, 7, 8, '{'}},
      {"a whole frame with a wrong hash", Data{0x01, 0x00, 0x00, 0x00, 1, 2, 3, 4, 5, 6, 7, 8, '{'}},
  };
  // The cases share one directory, so each one continues from the last. The first commits 1 and 2,
  // reads 2 back behind the torn tail and commits 3; the next starts at 4.
  int64_t counter = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    {
      auto server = open();
      write(server, {setCounter(1, ++counter)});
      write(server, {setCounter(1, ++counter)});
    }
    appendToJournal(c.tail);
    auto server = open();
    EXPECT_EQ(counterOf(*server->collection(), 1), counter);
    write(server, {setCounter(1, ++counter)});
    // Opening once more shows where the last commit went: had it been placed behind the torn
    // bytes, reading would stop before reaching it.
    EXPECT_EQ(counterOf(*open()->collection(), 1), counter) << "a commit after the torn tail was lost";
  }
}

TEST_F(RegistryStoreTest, AJournalOfAnotherSnapshotIsIgnored) {
  {
    auto server = open();
    write(server, {setCounter(1, 1)});
    // The first commit lays down the snapshot, so it takes this second one to put a record in the
    // journal that must later be ignored.
    write(server, {setCounter(1, 2)});
  }
  // An import replaces the file: the journal beside it no longer extends it.
  VKDeviceCollectionHistory imported;
  imported.applyDiff(setCounter(1, 100));
  ASSERT_TRUE(VKDataFileHistoryHelpers::archiveDeviceHistory(imported));
  auto server = open();
  EXPECT_EQ(counterOf(*server->collection(), 1), 100);
  write(server, {setCounter(2, 7)});
  // A second reopening shows that the new commit is tied to the imported snapshot, and that the
  // old record for device 1 does not come back with it.
  auto reopened = open()->collection();
  EXPECT_EQ(counterOf(*reopened, 1), 100);
  EXPECT_EQ(counterOf(*reopened, 2), 7);
}

TEST_F(RegistryStoreTest, AJournalLargerThanTheSnapshotIsFoldedIntoIt) {
  auto server = open();
  // Every commit carries at least 64 KiB. With the first in the snapshot, eleven unfolded records
  // would take over 704 KiB, well above the 512 KiB limit checked below.
  const std::string filler(64 * 1024, 'f');
  for (int i = 1; i <= 12; ++i) {
    write(server, {VKDeviceCollectionDiff({{deviceID(1), VKDeviceDiffType::update(
                                                             {{"counter", VKDevicePropertyDiffType::set(Value(int64_t{i}))},
                                                              {"filler", VKDevicePropertyDiffType::set(Value(filler))}})}})});
  }
  const auto journal = platform::files::readFile(VKRegistryStore::journalPath());
  ASSERT_TRUE(journal.has_value());
  EXPECT_LT(journal->size(), 512u * 1024) << "never folded";
  EXPECT_EQ(counterOf(*open()->collection(), 1), 12);
}

}  // namespace
