/*
 * Drives a registry server through its public calls and checks what observers, readers and later
 * servers on the same directory get to see. Writes are queued on the registry queue, so a test
 * makes its calls, runs the task environment until idle and only then looks at the results.
 * Opening a second server over the same files plays the part of a restart. Secure values live in a
 * store of their own while the collection holds placeholders for them, and the tests that use them
 * set up a simulated keybag before opening the server, since its lock state decides whether that
 * store is available.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>
#include <sstream>

#include "framework/veskregistry/VKDataFilePaths.h"
#include "framework/veskregistry/VKDevicePropertyKeys.h"
#include "framework/veskregistry/VKRegistryServer.h"
#include "framework/veskregistry/tests/registry_test_support.h"
#include "platform/files/files.h"
#include "platform/keybag/sim/simulated_keybag.h"
#include "platform/testing/log_capture.h"
#include "platform/testing/task_environment.h"
#include "platform/testing/temp_dir.h"

namespace {

using platform::UUID;
using platform::Value;

using registry_test::kWatchA;
using registry_test::kWatchB;
using registry_test::setProperties;

// A file that cannot be opened gives an empty string, the same as an empty file.
std::string fileText(const std::string& path) {
  std::ifstream in(path);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

class RegistryTest : public registry_test::RegistryServerTest {
 protected:
  using RegistryServerTest::write;
  // An overload declared here hides the base's write, which is why the using-declaration above is
  // needed. The vector type is spelled out because a bare {diff} would also match this overload.
  void write(const std::shared_ptr<VKRegistryServer>& server, const VKDeviceCollectionDiff& diff) {
    write(server, std::vector<VKDeviceCollectionDiff>{diff});
  }
};

TEST_F(RegistryTest, AppliedDiffReachesEveryObserverAndTheCollection) {
  auto server = open();
  std::vector<VKDeviceCollectionDiff> seenByFirst, seenBySecond;
  std::shared_ptr<VKMutableDeviceCollection> collectionSeen;
  server->addDiffObserverWithWriteBlock([&](const auto& diff, const auto& collection, const auto&, const auto&) {
    EXPECT_TRUE(server->registryQueue()->isCurrent());
    seenByFirst.push_back(diff);
    // Keeps the collection handed to the observer, so that the check after the write looks at what
    // the observer got and not at a fresh read from the server.
    collectionSeen = collection;
  });
  auto second = server->addDiffObserverWithWriteBlock(
      [&](const auto& diff, const auto&, const auto&, const auto&) { seenBySecond.push_back(diff); });

  const auto first = setProperties(kWatchA, {{VKDevicePropertyName, VKDevicePropertyDiffType::set("Watch")},
                                             {VKDevicePropertyIsPaired, VKDevicePropertyDiffType::set(true, 0)}});
  write(server, first);
  ASSERT_EQ(seenByFirst, std::vector<VKDeviceCollectionDiff>{first});
  EXPECT_EQ(seenBySecond, seenByFirst);
  EXPECT_EQ(*collectionSeen->objectForKeyedSubscript(kWatchA)->valueForProperty(VKDevicePropertyName), Value("Watch"));

  // Change type 2 removes the property; a removed observer hears nothing more.
  server->removeDiffObserver(second);
  write(server, setProperties(kWatchA, {{VKDevicePropertyName, VKDevicePropertyDiffType::remove()}}));
  // The first observer has now heard both diffs, while the second stays at the one that came
  // before its removal.
  EXPECT_EQ(seenByFirst.size(), 2u);
  EXPECT_EQ(seenBySecond.size(), 1u);

  server->grabRegistryWithReadBlock([&](const auto& collection, const auto&) {
    auto device = collection->objectForKeyedSubscript(kWatchA);
    ASSERT_NE(device, nullptr);
    EXPECT_FALSE(device->objectForKeyedSubscript(VKDevicePropertyName).has_value());
    // Removing the name leaves the device and its other properties in place, so the pairing flag
    // still counts for the collection.
    EXPECT_EQ(device->objectForKeyedSubscript(VKDevicePropertyIsPaired)->value(), Value(true));
    EXPECT_TRUE(collection->paired());
  });

  // Device change type 2 removes the record.
  write(server, VKDeviceCollectionDiff({{kWatchA, VKDeviceDiffType::remove()}}));
  EXPECT_EQ(server->collection()->count(), 0u);
}

TEST_F(RegistryTest, BlocksRunLaterOnTheRegistryQueueAndReadsSeeACopy) {
  auto server = open();
  bool ran = false;
  server->registryQueue()->suspend();  // holds the block back, whatever the workers do
  server->grabRegistryWithWriteBlockAsync([&](const auto& collection, const auto&) {
    EXPECT_TRUE(server->registryQueue()->isCurrent());
    ran = true;
    // A synchronous read from inside a write runs at once instead of deadlocking.
    server->grabRegistryWithReadBlock([](const auto&, const auto&) {});
    // A write block can change the registry in two ways: by applying diffs to the collection it is
    // given, or by returning one for the server to apply, as here.
    return std::optional(setProperties(kWatchA, {{VKDevicePropertyName, VKDevicePropertyDiffType::set("Returned")}}));
  });
  // The suspended queue makes this certain: the block cannot have started, so reading the flag
  // does not race with it.
  EXPECT_FALSE(ran) << "never inside the call";
  server->registryQueue()->resume();
  env_.runUntilIdle();
  EXPECT_TRUE(ran);
  EXPECT_EQ(*server->collection()->objectForKeyedSubscript(kWatchA)->valueForProperty(VKDevicePropertyName),
            Value("Returned"));

  // The block removes the device from the collection it is handed, and the count afterwards shows
  // that the server's own collection still has it.
  server->grabRegistryWithReadBlock([&](const auto& collection, const auto&) {
    collection->applyDiff(VKDeviceCollectionDiff({{kWatchA, VKDeviceDiffType::remove()}}));
  });
  EXPECT_EQ(server->collection()->count(), 1u) << "a read block's changes go nowhere";
}

TEST_F(RegistryTest, HistoryCountsDiffsAndSwitches) {
  auto server = open();
  // One timestamp serves all the diffs, so the inactive date can be compared for exact equality at
  // the end.
  const auto now = platform::Date::now();
  write(server, setProperties(kWatchA, VKMutableDevice::diffsToActivate_withDate(true, now)));
  // A rename is a diff but not a switch, which is what makes the two counts checked below differ.
  write(server, setProperties(kWatchA, {{VKDevicePropertyName, VKDevicePropertyDiffType::set("A")}}));
  server->grabHistoryWithWriteBlock([&](const auto& history, const auto&) {
    auto diffs = VKMutableDevice::diffsToActivate_withDate(false, now);
    // Deactivating one watch and activating the other travel in a single diff, so the history
    // gains one entry and one switch, not two of each.
    std::map<UUID, VKDeviceDiffType> both{{kWatchA, VKDeviceDiffType::update(diffs)},
                                          {kWatchB, VKDeviceDiffType::update(
                                                        VKMutableDevice::diffsToActivate_withDate(true, now))}};
    history->applyDiff(VKDeviceCollectionDiff(both));
    return std::nullopt;
  });
  // The history is kept beyond its block and inspected after the queue has run.
  std::shared_ptr<VKDeviceCollectionHistory> seen;
  server->grabHistoryWithReadBlock([&](const auto& history) { seen = history; });
  env_.runUntilIdle();
  ASSERT_NE(seen, nullptr);
  // Three diffs were applied, and two of them changed the active device. Switches are numbered
  // from 1, so 1 and 2 exist and 3 gives nothing.
  EXPECT_EQ(seen->nextIndex(), 3u);
  EXPECT_EQ(seen->switchIndex(), 2u);
  EXPECT_EQ(seen->switchAtIndex(1)->pairingID, kWatchA);
  EXPECT_EQ(seen->switchAtIndex(2)->pairingID, kWatchB);
  EXPECT_FALSE(seen->switchAtIndex(3).has_value());
  EXPECT_EQ(seen->deviceCollection()->activeDeviceID(), kWatchB);
  auto a = seen->deviceCollection()->objectForKeyedSubscript(kWatchA);
  // Deactivating a watch stores the date passed to diffsToActivate_withDate as its last inactive
  // date.
  EXPECT_EQ(*a->valueForProperty(VKDevicePropertyLastInactiveDate), Value(now));
}

TEST_F(RegistryTest, SecureValueIsKeptApartBehindAPlaceholder) {
  platform::keybag::sim::SimulatedKeyBag keyBag(/*unlockedSinceBoot=*/true);
  auto server = open();
  server->grabRegistryWithWriteBlockAsync([](const auto& collection, const auto& store) {
    EXPECT_NE(store, nullptr);
    // The store keeps the value and hands back a placeholder; only the placeholder goes into the
    // collection, and so into the history.
    auto placeholder = store->storeSecureProperty(Value("SERIAL-C0FFEE"));
    EXPECT_TRUE(placeholder.has_value());
    collection->applyDiff(setProperties(kWatchA, {{VKDevicePropertySerialNumber,
                                                   VKDevicePropertyDiffType::set(placeholder->value())}}));
    return std::nullopt;
  });
  env_.runUntilIdle();

  server->grabRegistryWithReadBlock([](const auto& collection, const auto& store) {
    const Value* stored = collection->objectForKeyedSubscript(kWatchA)->valueForProperty(VKDevicePropertySerialNumber);
    ASSERT_NE(stored, nullptr);
    // The stored property converts back to a placeholder id, and that id is the key to the real
    // value.
    auto placeholder = VKSecureDevicePropertyID::fromValue(*stored);
    ASSERT_TRUE(placeholder.has_value());
    EXPECT_EQ(store->securePropertyForID(*placeholder), Value("SERIAL-C0FFEE"));
    // An id that was never stored gives no value, so a stale placeholder can be told from a good
    // one.
    EXPECT_FALSE(store->securePropertyForID(VKSecureDevicePropertyID::newID()).has_value());
  });
  EXPECT_EQ(fileText(VKDataFilePaths::pathToVeskRegistryHistoryFile()).find("C0FFEE"), std::string::npos);
  EXPECT_NE(fileText(VKDataFilePaths::pathToVeskRegistrySecurePropertiesFile()).find("C0FFEE"), std::string::npos);
  for (const std::string& path : {VKDataFilePaths::pathToVeskRegistryHistoryFile(),
                                  VKDataFilePaths::pathToVeskRegistrySecurePropertiesFile()}) {
    struct stat st{};
    ASSERT_EQ(::stat(path.c_str(), &st), 0) << path;
    // The mask keeps the permission bits only: both files must be readable and writable by their
    // owner and closed to everyone else.
    EXPECT_EQ(st.st_mode & 0777, 0600u) << path;
  }
  // The store's description must leave out the values it holds.
  EXPECT_EQ(server->secureProperties()->description().find("C0FFEE"), std::string::npos);
}

TEST_F(RegistryTest, RestartReadsEverythingBackAndSecureDataOnlyAfterFirstUnlock) {
  // The id made here is only a starting value; the write block replaces it, and it outlives the
  // first server so that the second can be asked for the same value.
  VKSecureDevicePropertyID placeholder = VKSecureDevicePropertyID::newID();
  {
    // This keybag and its server end with the scope, before the locked keybag below takes over as
    // the next boot.
    platform::keybag::sim::SimulatedKeyBag keyBag(/*unlockedSinceBoot=*/true);
    auto server = open();
    server->grabRegistryWithWriteBlockAsync([&](const auto& collection, const auto& store) {
      // An array of a string and a number checks that the secure file keeps structured values, not
      // just text.
      placeholder = *store->storeSecureProperty(Value(Value::Array{Value("IMEI"), Value(7)}));
      collection->applyDiff(setProperties(kWatchA, {{VKDevicePropertyIMEI, VKDevicePropertyDiffType::set(placeholder.value())},
                                                    {VKDevicePropertyName, VKDevicePropertyDiffType::set("Kept")},
                                                    {_VKDevicePropertyStatusCode, VKDevicePropertyDiffType::set(uint32_t{2})}}));
      return std::nullopt;
    });
    env_.runUntilIdle();
  }

  platform::keybag::sim::SimulatedKeyBag keyBag;  // a new boot: locked, never unlocked
  auto server = open();
  auto device = server->collection()->objectForKeyedSubscript(kWatchA);
  ASSERT_NE(device, nullptr);
  EXPECT_EQ(*device->valueForProperty(VKDevicePropertyName), Value("Kept"));
  // The status code was written as an unsigned 32-bit integer and must come back as that type, not
  // merely as an equal number.
  EXPECT_EQ(device->valueForProperty(_VKDevicePropertyStatusCode)->type(), Value::Type::UInt32);
  // Before the first unlock the plain history is readable but the secure store is null, so callers
  // must expect a collection without a store.
  EXPECT_EQ(server->secureProperties(), nullptr);

  int calls = 0;
  server->addSecurePropertiesObserverWithReadBlock([&](const auto& collection, const auto& store, const auto&) {
    ++calls;
    ASSERT_NE(store, nullptr);
    EXPECT_EQ(collection->count(), 1u);
    EXPECT_EQ(store->securePropertyForID(placeholder), Value(Value::Array{Value("IMEI"), Value(7)}));
  });
  server->grabRegistryWithReadBlock([](const auto&, const auto& store) { EXPECT_EQ(store, nullptr); });
  env_.runUntilIdle();
  // Neither registering the observer nor running the queue calls it while the secure data is still
  // out of reach.
  EXPECT_EQ(calls, 0);

  keyBag.unlock();
  env_.runUntilIdle();
  EXPECT_EQ(calls, 1);
  ASSERT_TRUE(server->isSecureDataAvailable());
  // Locking again after the first unlock and unlocking once more must not notify the observer a
  // second time.
  keyBag.lock();
  keyBag.unlock();
  env_.runUntilIdle();
  EXPECT_EQ(calls, 1) << "told once, at the first unlock";

  // An observer added later hears at once (asynchronously).
  server->registryQueue()->suspend();
  server->addSecurePropertiesObserverWithReadBlock([&](const auto&, const auto&, const auto&) { ++calls; });
  EXPECT_EQ(calls, 1);
  server->registryQueue()->resume();
  env_.runUntilIdle();
  EXPECT_EQ(calls, 2);
}

TEST_F(RegistryTest, UnreferencedSecureValuesAreDroppedAtOpen) {
  platform::keybag::sim::SimulatedKeyBag keyBag(/*unlockedSinceBoot=*/true);
  {
    auto server = open();
    server->grabRegistryWithWriteBlockAsync([](const auto& collection, const auto& store) {
      auto kept = store->storeSecureProperty(Value("kept"));
      store->storeSecureProperty(Value("orphan"));  // as when a write stops between the files
      collection->applyDiff(setProperties(kWatchA, {{VKDevicePropertyUDID, VKDevicePropertyDiffType::set(kept->value())}}));
      return std::nullopt;
    });
    env_.runUntilIdle();
    // Both values stay while this server is open; the one without a placeholder in the collection
    // goes when the next server opens.
    EXPECT_EQ(server->secureProperties()->count(), 2u);
  }
  auto server = open();
  EXPECT_EQ(server->secureProperties()->count(), 1u);
  // The value is gone from the file too, so the cleanup is written back and not just made in
  // memory.
  EXPECT_EQ(fileText(VKDataFilePaths::pathToVeskRegistrySecurePropertiesFile()).find("orphan"), std::string::npos);
}

TEST_F(RegistryTest, DamagedFilesAreLoggedSetAsideAndTreatedAsAbsent) {
  platform::keybag::sim::SimulatedKeyBag keyBag(/*unlockedSinceBoot=*/true);
  // The contents run from text that does not parse, through a top level of the wrong type, to
  // well-formed records with keys missing, an empty body or version 99. Each must be rejected as a
  // whole.
  const char* contents[] = {
      "", "{", "garbage\x01", R"({"t":"null"})",
      R"({"t":"dict","v":[[{"t":"str","v":"format"},{"t":"str","v":"VeskRegistryHistory"}]]})",
      R"({"t":"dict","v":[[{"t":"str","v":"body"},{"t":"dict","v":[]}],[{"t":"str","v":"format"},{"t":"str","v":"VeskRegistryHistory"}],[{"t":"str","v":"version"},{"t":"i32","v":1}]]})",
      R"({"t":"dict","v":[[{"t":"str","v":"body"},{"t":"dict","v":[]}],[{"t":"str","v":"format"},{"t":"str","v":"VeskRegistryHistory"}],[{"t":"str","v":"version"},{"t":"i32","v":99}]]})",
  };
  // No server has run yet to create the directory, and an ofstream does not create one.
  platform::files::createDirectories(VKDataFilePaths::pathToVeskRegistryStateDirectory(), 0700);
  for (const char* content : contents) {
    const std::string history = VKDataFilePaths::pathToVeskRegistryHistoryFile();
    const std::string secure = VKDataFilePaths::pathToVeskRegistrySecurePropertiesFile();
    // Each temporary stream is closed at the end of its statement, so the content is on file
    // before the server opens it.
    std::ofstream(history) << content;
    std::ofstream(secure) << content;
    // A fresh capture for each content keeps messages from earlier rounds out of the count; two
    // are expected because both files are damaged.
    platform::testing::LogCapture logs;
    auto server = open();
    EXPECT_EQ(server->collection()->count(), 0u) << content;
    ASSERT_NE(server->secureProperties(), nullptr);
    EXPECT_EQ(server->secureProperties()->count(), 0u);
    EXPECT_GE(logs.count("treated as absent"), 2u) << content;
    EXPECT_TRUE(platform::files::fileExists(history + ".damaged"));
    // Usable again: the next write makes a good file.
    write(server, setProperties(kWatchA, {{VKDevicePropertyName, VKDevicePropertyDiffType::set("new")}}));
    // A second server has to get the device from disk, so the count of 1 shows that the write left
    // a readable file.
    EXPECT_EQ(VKRegistryServer::create(platform::keybag::KeyBag::shared())->collection()->count(), 1u);
    // Without this, the file set aside in one round would satisfy the existence check of the next.
    platform::files::removeFile(history + ".damaged");
  }
}

}  // namespace
