/*
 * Checks the key manager against a fake keychain and a simulated key bag: what availability a key
 * handle reports, when a missing key gets created, and which stored item the lookup prefers. The
 * tests build a manager with make(), take a handle with takeKey(), then change the lock state or
 * the keychain and let the queue drain before looking again. The manager, its unlock manager and
 * the helper blocks share one queue. The last test skips handles and calls the lookup directly.
 */
#include "daemon/bluetooth/EPKeymaster.h"

#include <gtest/gtest.h>

#include "daemon/bluetooth/tests/test_support.h"
#include "daemon/foundation/testing/FakeMigrationServices.h"
#include "platform/keybag/sim/simulated_keybag.h"
#include "platform/testing/log_capture.h"
#include "platform/testing/task_environment.h"

namespace {

using platform::Data;

// Declaration order matters here: the initializer of unlock uses queue and KeyBag::shared(), so
// the queue and the simulated bag must stay above it. Destruction runs in reverse, so the
// keymaster goes before the things it was built from.
class KeymasterTest : public ::testing::Test {
 protected:
  // A second call within a test replaces the manager, and the assignment runs on the queue.
  // Leaving out the permission block does not forbid creation: a manager made with shouldExport
  // true and a null block still creates a missing key.
  void make(bool shouldExport, std::function<bool()> permission = nullptr, std::string name = "migration") {
    onQueue([&] {
      keymaster = EPKeymaster::initWithKeyName_shouldExport_unlockAssertionManager_okayToCreateKeyBlock_queue(
          name, shouldExport, unlock, std::move(permission), queue);
    });
  }
  std::shared_ptr<EPKey> takeKey() {
    std::shared_ptr<EPKey> key;
    onQueue([&] { key = keymaster->newKeyWithDelegate(owner); });
    return key;
  }
  // Returns after the environment is idle, so blocks may capture locals by reference and callers
  // can read the results straight away.
  void onQueue(std::function<void()> block) {
    queue->async(std::move(block));
    env.runUntilIdle();
  }
  void setRawKey() { keychain.fake->setItem(EPKeychain::kRawKeyName, EPKeychain::kMigrationGroup, Data(32, 7)); }

  platform::testing::TaskEnvironment env;
  platform::testing::LogCapture logs;
  ScopedFakeKeychain keychain;
  platform::keybag::sim::SimulatedKeyBag keyBag{true};
  platform::DispatchQueueRef queue = platform::DispatchQueue::create("test.keymaster");
  std::shared_ptr<EPUnlockAssertionManager> unlock = EPUnlockAssertionManager::initWithQueue(queue, platform::keybag::KeyBag::shared());
  std::shared_ptr<RecordingOwner> owner = std::make_shared<RecordingOwner>();
  std::shared_ptr<EPKeymaster> keymaster;
};

TEST_F(KeymasterTest, WithoutDistributionAvailabilityFollowsTheUnlockAssertionAndTheKeychainIsUntouched) {
  make(false, [] { return true; });
  // No handle has been taken yet, so the manager stays at "becoming available" although the bag is
  // unlocked.
  EXPECT_EQ(keymaster->availability(), EPResourceAvailabilityResourceIsBecomingAvailable);
  auto key = takeKey();
  EXPECT_EQ(key->availability(), EPResourceAvailabilityResourceIsAvailable) << "no key item exists";
  keyBag.lock();
  env.runUntilIdle();
  EXPECT_EQ(key->availability(), EPResourceAvailabilityResourceIsBecomingAvailable);
  // The refusal is set while the bag is still locked, so that the assertion requested after the
  // unlock is the one that fails.
  keyBag.refuseLockAssertions(platform::Error::make("test.keybag", 3));
  keyBag.unlock();
  env.runUntilIdle();
  EXPECT_EQ(key->availability(), EPResourceAvailabilityResourceWillNotBecomeAvailable);
  ASSERT_TRUE(key->error());
  EXPECT_TRUE(key->error()->is("test.keybag", 3)) << "the unlock manager's error";
  // Even with a permission block that says yes, shouldExport being false keeps the manager away
  // from the keychain.
  EXPECT_TRUE(keychain.fake->calls().empty());

  onQueue([&] { key.reset(); });
  // Dropping the last handle also clears the failed state: the manager goes from "will not become
  // available" back to its starting value.
  EXPECT_EQ(keymaster->availability(), EPResourceAvailabilityResourceIsBecomingAvailable);
  EXPECT_EQ(keyBag.liveLockAssertionCount(), 0u) << "the client assertion went with the last handle";
}

TEST_F(KeymasterTest, DistributingWithAKeyInTheKeychainCreatesNone) {
  setRawKey();
  make(true);
  auto key = takeKey();
  EXPECT_EQ(key->availability(), EPResourceAvailabilityResourceIsAvailable);
  EXPECT_EQ(keychain.fake->count("newKeys"), 0u);
  EXPECT_TRUE(logs.contains("EPKeymaster: Retrieved key"));
  // These are the bytes setRawKey() stored; the log may say that a key was retrieved but must not
  // show its content.
  EXPECT_FALSE(logs.contains(platform::hexString(Data(32, 7))));
}

TEST_F(KeymasterTest, DistributingWithoutPermissionWaitsAtZeroUntilTheKeychainChanges) {
  bool allowed = false;
  make(true, [&] { return allowed; });
  auto key = takeKey();
  EXPECT_EQ(key->availability(), EPResourceAvailabilityResourceIsBecomingAvailable);
  EXPECT_TRUE(logs.contains("EPKeyMaster: Not allowed to create key"));
  // The flag stays false to the end of the test, so the later availability can come only from the
  // key stored below, not from a late creation.
  EXPECT_EQ(keychain.fake->count("newKeys"), 0u);

  // The phone's key arrives.
  EXPECT_TRUE(EPKeychain::storeKeyWithData_name_keychainGroup(Data(32, 1), EPKeychain::kRawKeyName,
                                                              EPKeychain::kMigrationGroup));
  env.runUntilIdle();
  EXPECT_EQ(key->availability(), EPResourceAvailabilityResourceIsAvailable);
  EXPECT_EQ(keychain.fake->count("newKeys"), 0u);
}

TEST_F(KeymasterTest, DistributingCreatesAMissingKeyAndAFailureIsFinal) {
  make(true);
  keychain.fake->newKeysSucceed = false;
  auto key = takeKey();
  EXPECT_EQ(key->availability(), EPResourceAvailabilityResourceWillNotBecomeAvailable);
  ASSERT_TRUE(key->error());
  EXPECT_TRUE(key->error()->is("com.orvix.veskregistry", 555));
  EXPECT_EQ(key->error()->localizedDescription(), "Can't create key");

  // Creation could work from here on, yet the second handle must still report failure: the earlier
  // verdict stays with this manager through a lock cycle and a new handle.
  keychain.fake->newKeysSucceed = true;
  keyBag.lock();
  env.runUntilIdle();
  keyBag.unlock();
  env.runUntilIdle();
  onQueue([&] { key.reset(); });
  auto again = takeKey();
  EXPECT_EQ(again->availability(), EPResourceAvailabilityResourceWillNotBecomeAvailable);

  EXPECT_EQ(keychain.fake->count("newKeys"), 2u) << "asked again in the new need period, and still unavailable";

  // A manager that succeeds becomes available; a created key is found again by the lookup.
  keychain.fake->recordForNewKey = [](const Data& raw) { return EPKey::keyFromData(raw)->data(); };
  make(true, nullptr, "other");
  auto created = takeKey();
  EXPECT_EQ(created->availability(), EPResourceAvailabilityResourceIsAvailable);
  EXPECT_EQ(keychain.fake->count("newKeys"), 3u);
  // Releasing the handle ends the need, so the next one has to find the stored key; the count
  // staying at 3 shows that no further key was made.
  onQueue([&] { created.reset(); });
  auto later = takeKey();
  EXPECT_EQ(later->availability(), EPResourceAvailabilityResourceIsAvailable);
  EXPECT_EQ(keychain.fake->count("newKeys"), 3u);
}

TEST_F(KeymasterTest, TheLookupFindsEitherLayout) {
  make(false);
  // Two different fillings tell the sources apart: a result of nines came from the raw item, one
  // of fours from a record.
  const Data raw(32, 9), recordKey(32, 4);
  auto recordOf = [](const Data& k) {
    VKPBMigrationKeyForKeychain r;
    r.setKey(k);
    r.setKeyVersion(3);
    return r.data();
  };
  struct Case {
    const char* name;
    std::optional<Data> recordItem, oldItem, rawItem;
    std::optional<Data> found;
  };
  const std::vector<Case> cases = {
      {"record and raw: the raw bytes", recordOf(recordKey), std::nullopt, raw, raw},
      {"record alone (as created)", recordOf(recordKey), std::nullopt, std::nullopt, recordKey},
      {"old record", std::nullopt, recordOf(recordKey), std::nullopt, recordKey},
      {"old item without a key, then raw", std::nullopt, Data{0x10, 0x01}, raw, raw},
      {"raw alone", std::nullopt, std::nullopt, raw, raw},
      {"nothing", std::nullopt, std::nullopt, std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::Message() << "row " << (&c - std::data(cases)));
    // Three items are written for each row, absent ones as nullopt, so nothing is left over from
    // the row before. Without that, the "nothing" row would still find the raw key of "raw alone".
    keychain.fake->setItem("k", EPKeychain::kMigration2Group, c.recordItem);
    keychain.fake->setItem("k", EPKeychain::kMigrationGroup, c.oldItem);
    keychain.fake->setItem(EPKeychain::kRawKeyName, EPKeychain::kMigrationGroup, c.rawItem);
    // A new manager per row keeps a key found earlier from answering for this one.
    auto manager = EPKeymaster::initWithKeyName_shouldExport_unlockAssertionManager_okayToCreateKeyBlock_queue(
        "k", false, unlock, nullptr, queue);
    auto record = manager->getAndMigrateKey(true);
    EXPECT_EQ(record ? std::optional<Data>(record->key()) : std::nullopt, c.found) << c.name;
    if (record) {
      // The version must be at least 1 for raw items too, which are bare key bytes; the records
      // built above carry 3.
      EXPECT_GE(record->keyVersion(), 1) << c.name;
    }
  }
}

}  // namespace
