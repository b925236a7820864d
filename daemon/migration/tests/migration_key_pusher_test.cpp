/*
 * Drives EPMigrationKeyPusher through registry writes, lock changes and clock steps, and reads the
 * outcome from its log lines, its tokens and the stored check dates. A test describes a watch with
 * addWatch(), calls start() to build the pusher on the registry queue, then changes something and
 * looks again. An eligible watch leads from the gate to fetching the key, comparing versions,
 * sending on a mismatch and storing the date of the check. The fixture lets queued work run out
 * after each change, so expectations see a settled state; delayed work needs env.advance(). The
 * tagging tests add a simulated Bluetooth stack and follow the delayed keychain backup.
 */
#include "daemon/migration/EPMigrationKeyPusher.h"

#include <gtest/gtest.h>

#include <functional>
#include <vector>

#include "daemon/bluetooth/tests/test_support.h"
#include "daemon/foundation/VKCapabilitySet.h"
#include "daemon/foundation/VKQueue.h"
#include "daemon/foundation/testing/FakeMigrationServices.h"
#include "daemon/migration/testing/SimulatedMigrationFacilities.h"
#include "framework/veskregistry/VKDevicePropertyKeys.h"
#include "platform/homescreen/homescreen.h"
#include "platform/keybag/keybag.h"
#include "platform/keybag/sim/simulated_keybag.h"
#include "platform/keychainsync/sim/simulated_keychainsync.h"
#include "platform/notify/notify.h"
#include "platform/testing/log_capture.h"
#include "platform/testing/task_environment.h"
#include "platform/testing/temp_dir.h"

namespace {

using platform::UUID;
using platform::Value;
namespace ks = platform::keychainsync;

const UUID kWatch = *UUID::fromString("11111111-1111-4111-8111-111111111111");
const UUID kWatchBT = *UUID::fromString("22222222-2222-4222-8222-222222222222");
const UUID kOtherWatch = *UUID::fromString("33333333-3333-4333-8333-333333333333");
// Version of the key that SetUp puts in the keychain. A watch reporting 3 is up to date; one
// without a revision is treated as having key 0.
constexpr int32_t kKeyVersion = 3;
// Where the real sender is in use, tests count this line to learn how many sends were started.
constexpr const char* kSendLine = "EPMigrationKeyPusher: Version mismatch; sending the key";
// Logged once the gate has let a watch through, so its absence means that the pusher stopped
// before asking for the key.
constexpr const char* kGrabLine = "EPMigrationKeyPusher: Trying to grab the key";

struct WatchSetup {
  bool paired = true;
  bool capable = true;
  // Left empty, the property is not written to the registry at all, which differs from writing a
  // zero.
  std::optional<int64_t> revision;
  bool bluetoothID = true;
};

class MigrationKeyPusherTest : public ::testing::Test {
 protected:
  // The keychain record and the sync membership are in place before a pusher exists, so start()
  // alone decides when the first push can happen. The gate test also calls this by hand for a
  // fresh round.
  void SetUp() override {
    platform::notify::testing::reset();
    dir.usePlatformDirectories();
    VKPBMigrationKeyForKeychain record;
    record.setKey(platform::Data(32, 5));
    record.setKeyVersion(kKeyVersion);
    keychain.fake->setItem("migration", EPKeychain::kMigration2Group, record.data());
    sync.setMembership(VKKeychainSyncStatusManager::kViewName, ks::ViewMembership::Member);
    registry = VKRegistryServer::create(migration_testing::facilitiesFromSimulations().keyBag);
    env.runUntilIdle();
  }
  // Releases the pusher and then the keymaster it uses on the queue where they were created. Works
  // when start() was never called, since resetting an empty pointer does nothing; the gate test
  // relies on that in its first round.
  void TearDown() override {
    onQueue([&] {
      pusher.reset();
      keymaster.reset();
    });
    syncManager.reset();
    platform::notify::testing::reset();
  }

  // On return the block has run, together with the work it queued for the present moment. Timers
  // set for later still wait for env.advance().
  void onQueue(std::function<void()> block) {
    queue->async(std::move(block));
    env.runUntilIdle();
  }
  // The write block applies the diff to the collection itself and returns none. It holds its own
  // copy of the diff because it runs after this call has queued it.
  void write(const UUID& id, VKDevicePropertyDiffs diffs) {
    VKDeviceCollectionDiff diff({{id, VKDeviceDiffType::update(std::move(diffs))}});
    registry->grabRegistryWithWriteBlockAsync([diff](const auto& collection, const auto&) {
      collection->applyDiff(diff);
      return std::optional<VKDeviceCollectionDiff>();
    });
    env.runUntilIdle();
  }
  void addWatch(const UUID& id, const WatchSetup& setup, bool active = true) {
    Value::Set caps;
    if (setup.capable) caps.insert(Value(VKMigrationCapability()));
    // An unrelated capability keeps the set from being empty, so a watch that is not capable
    // differs only in lacking the migration one.
    caps.insert(Value(*UUID::fromString("44444444-4444-4444-8444-444444444444")));
    VKDevicePropertyDiffs diffs{
        {VKDevicePropertyIsActive, VKDevicePropertyDiffType::set(Value(active))},
        {VKDevicePropertyIsPaired, VKDevicePropertyDiffType::set(Value(setup.paired))},
        {_VKDevicePropertyCapabilities, VKDevicePropertyDiffType::set(Value(caps))},
    };
    if (setup.revision) {
      diffs.insert_or_assign(_VKDevicePropertyMigrationKeyRevision, VKDevicePropertyDiffType::set(Value(*setup.revision)));
    }
    if (setup.bluetoothID) {
      diffs.insert_or_assign(_VKDevicePropertyBluetoothIdentifier, VKDevicePropertyDiffType::set(Value(kWatchBT)));
    }
    write(id, std::move(diffs));
  }
  // Gathers the facilities and builds the objects in the order they depend on each other: unlock
  // manager, keymaster, pusher. Set holdSends before calling this, since the first push can happen
  // before it returns.
  void start() {
    const auto facilities = migration_testing::facilitiesFromSimulations();
    syncManager = VKKeychainSyncStatusManager::initWithQueue_keychainSync(queue, facilities.keychainSync);
    onQueue([&] {
      unlock = EPUnlockAssertionManager::initWithQueue(queue, facilities.keyBag);
      // The name matches the keychain item that SetUp stored.
      keymaster = EPKeymaster::initWithKeyName_shouldExport_unlockAssertionManager_okayToCreateKeyBlock_queue(
          "migration", false, unlock, nullptr, queue);
      pusher = EPMigrationKeyPusher::initWithRegistry_keymaster_keychainSyncStatusManager_keyBag_keychainSync(
          registry, keymaster, syncManager, facilities.keyBag, facilities.keychainSync);
      // Replaces the real sender with one that notes the target and keeps the completion, so a
      // test decides when the send ends. It is installed in the block that creates the pusher, so
      // that even the first push goes through it.
      if (holdSends) {
        pusher->setKeySender([this](const UUID& bt, std::function<void()> completion) {
          sentTo.push_back(bt);
          heldSends.push_back(std::move(completion));
        });
      }
    });
  }
  std::optional<Value> checkDate(const UUID& id) {
    return VKPreferences::initWithDomain(EPMigrationKeyPusher::kPreferencesDomain)
        ->objectForKeyedSubscript(EPMigrationKeyPusher::prefsKeyForPairingID(id));
  }
  // Dates are stored as seconds since the reference date. 49 * 3600.0 therefore stores a moment
  // 176400 s before now. The write reaches the store through queued work, hence the wait.
  void setCheckDate(const UUID& id, double secondsAgo) {
    VKPreferences::initWithDomain(EPMigrationKeyPusher::kPreferencesDomain)
        ->setObject_forKeyedSubscript(Value(platform::Date::now().timeIntervalSinceReferenceDate() - secondsAgo),
                                      EPMigrationKeyPusher::prefsKeyForPairingID(id));
    env.runUntilIdle();
  }
  // A token of -1 means not registered; both notifications have to be registered for this to hold.
  bool notificationsRegistered() const {
    return pusher->uiUnlockedNotifyToken() != -1 && pusher->keybagNotifyToken() != -1;
  }

  platform::testing::TempDir dir;
  platform::testing::TaskEnvironment env;
  platform::testing::LogCapture logs;
  ScopedFakeKeychain keychain;
  // The simulations are declared ahead of the registry and the managers, so they are destroyed
  // after them.
  platform::keybag::sim::SimulatedKeyBag keyBag{true};
  ks::sim::SimulatedKeychainSync sync;
  platform::DispatchQueueRef queue = VKQueue::registryDaemonQueue()->queue();
  std::shared_ptr<VKRegistryServer> registry;
  std::shared_ptr<VKKeychainSyncStatusManager> syncManager;
  std::shared_ptr<EPUnlockAssertionManager> unlock;
  std::shared_ptr<EPKeymaster> keymaster;
  std::shared_ptr<EPMigrationKeyPusher> pusher;
  bool holdSends = false;
  std::vector<UUID> sentTo;
  std::vector<std::function<void()>> heldSends;
};

TEST_F(MigrationKeyPusherTest, AWatchWithoutAKeyGetsItOnceThePhoneIsUnlockedAndTheWatchIsConfirmed) {
  holdSends = true;
  addWatch(kWatch, {});
  start();
  EXPECT_TRUE(logs.contains("EPMigrationKeyPusher: Pushing migration key because the phone has become unlocked"));
  EXPECT_TRUE(logs.contains(kGrabLine));
  EXPECT_TRUE(logs.contains("EPMigrationKeyPusher: Watch has key 0. Keychain key version is 3"));
  // The send is addressed by Bluetooth identifier, not by the pairing identifier that names the
  // registry record.
  ASSERT_EQ(sentTo, std::vector<UUID>{kWatchBT});
  EXPECT_TRUE(pusher->sendingTheKey());
  EXPECT_TRUE(pusher->holdsTransaction());
  EXPECT_TRUE(notificationsRegistered());
  // The date is stored when the send completes, not when it starts; a send that never finishes
  // leaves the check due.
  EXPECT_FALSE(checkDate(kWatch));

  // More updates while the send is in flight stop at the send in progress.
  onQueue([&] {
    pusher->update();
    pusher->update();
  });
  EXPECT_EQ(sentTo.size(), 1u);
  // The comparison was logged once, during start(), so neither extra update got as far as the
  // versions.
  EXPECT_EQ(logs.count("EPMigrationKeyPusher: Watch has key"), 1u);

  onQueue([&] { heldSends[0](); });
  EXPECT_FALSE(pusher->sendingTheKey());
  EXPECT_FALSE(pusher->holdsTransaction());
  EXPECT_FALSE(pusher->holdsKey());
  ASSERT_TRUE(checkDate(kWatch));
  // Exact equality is possible because the simulated clock stands still between calls to
  // env.advance().
  EXPECT_DOUBLE_EQ(*checkDate(kWatch)->asDouble(), platform::Date::now().timeIntervalSinceReferenceDate());

  // The watch reports the new revision: with the check confirmed a minute ago, the gate closes.
  env.advance(60);
  // The minute matters: a check of age zero still counts as due. At 60 s it is within 48 hours,
  // and with a known revision nothing is left to do, so the notifications are given up.
  write(kWatch, {{_VKDevicePropertyMigrationKeyRevision, VKDevicePropertyDiffType::set(Value(int64_t(kKeyVersion)))}});
  EXPECT_FALSE(notificationsRegistered());
  EXPECT_EQ(sentTo.size(), 1u);
}

TEST_F(MigrationKeyPusherTest, TheGateKeepsEveryIneligibleWatchFromAPush) {
  struct Case {
    const char* name;
    WatchSetup watch;
    bool syncEnabled;
    std::optional<double> confirmedSecondsAgo;
  };
  // The braces give paired, capable, revision and Bluetooth identifier. Each row breaks one
  // condition; the empty braces in the sync row are a fully eligible watch. In the last row the
  // key is old, 1 against 3, but a check 108000 s ago is within the 172800 s limit, so the old key
  // alone opens nothing.
  const Case cases[] = {
      {"no migration capability", {true, false, std::nullopt, true}, true, {}},
      {"not paired", {false, true, std::nullopt, true}, true, {}},
      {"keychain sync off", {}, false, {}},
      {"key known, confirmed 30 hours ago", {true, true, 1, true}, true, 30 * 3600.0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Ends what the previous round, or the framework's own SetUp, has built. The log is cleared
    // between the two calls so that lines from an earlier row cannot satisfy or break this one.
    TearDown();
    logs.clear();
    SetUp();
    // Each case starts from no record and no check date (the directory is shared).
    VKDeviceCollectionDiff removal({{kWatch, VKDeviceDiffType::remove()}});
    registry->grabRegistryWithWriteBlockAsync([removal](const auto& collection, const auto&) {
      collection->applyDiff(removal);
      return std::optional<VKDeviceCollectionDiff>();
    });
    VKPreferences::initWithDomain(EPMigrationKeyPusher::kPreferencesDomain)
        ->setObject_forKeyedSubscript(Value(nullptr), EPMigrationKeyPusher::prefsKeyForPairingID(kWatch));
    env.runUntilIdle();
    // SetUp has just made the device a member again, so the override comes after it and before
    // start() reads it.
    sync.setMembership(VKKeychainSyncStatusManager::kViewName,
                       c.syncEnabled ? ks::ViewMembership::Member : ks::ViewMembership::NotMember);
    if (c.confirmedSecondsAgo) setCheckDate(kWatch, *c.confirmedSecondsAgo);
    addWatch(kWatch, c.watch);
    start();
    // Lock events and registry changes change nothing.
    for (int i = 0; i < 3; ++i) {
      keyBag.lock();
      env.runUntilIdle();
      keyBag.unlock();
      // Posted by hand so that a registration left behind by mistake would be woken.
      platform::notify::post(platform::homescreen::kUILockStateNotification);
      platform::notify::post(platform::keybag::kLockStatusNotification);
      env.runUntilIdle();
    }
    // For an eligible watch a name change is enough to force a check, as a later test shows; here
    // the gate has to hold against it.
    write(kWatch, {{VKDevicePropertyName, VKDevicePropertyDiffType::set(Value("Watch"))}});
    EXPECT_FALSE(logs.contains(kGrabLine));
    EXPECT_FALSE(logs.contains(kSendLine));
    EXPECT_FALSE(notificationsRegistered());
    EXPECT_FALSE(pusher->holdsTransaction());
    EXPECT_FALSE(pusher->holdsKey());
  }
}

TEST_F(MigrationKeyPusherTest, ADueCheckOfAWatchWithAnOldKeyPushesAndAnEqualVersionOnlyConfirms) {
  // 176400 s is past the limit of 172800 s, so the check is due although the watch already has a
  // key.
  setCheckDate(kWatch, 49 * 3600.0);
  addWatch(kWatch, {true, true, 1, true});
  start();
  EXPECT_EQ(logs.count(kSendLine), 1u);
  EXPECT_TRUE(logs.contains("EPMigrationKeyPusher: Watch has key 1. Keychain key version is 3"));

  // An equal version confirms without sending, and only once the check is due again.
  write(kWatch, {{_VKDevicePropertyMigrationKeyRevision, VKDevicePropertyDiffType::set(Value(int64_t(kKeyVersion)))}});
  // The earlier checks moved the date forward. Setting it back again means that a date equal to
  // now, expected below, proves that another check ran.
  setCheckDate(kWatch, 49 * 3600.0);
  // The value written is the one already stored; the write itself is enough to make the pusher
  // look again.
  write(kWatch, {{VKDevicePropertyIsPaired, VKDevicePropertyDiffType::set(Value(true))}});
  EXPECT_TRUE(logs.contains("EPMigrationKeyPusher: Pushing migration key because something changed in the registry"));
  EXPECT_TRUE(logs.contains("EPMigrationKeyPusher: Watch has key 3. Keychain key version is 3"));
  EXPECT_EQ(logs.count(kSendLine), 1u);
  EXPECT_DOUBLE_EQ(*checkDate(kWatch)->asDouble(), platform::Date::now().timeIntervalSinceReferenceDate());
}

TEST_F(MigrationKeyPusherTest, RegistryChangesOfTheActiveDeviceAndOfCapabilitiesForceAPush) {
  addWatch(kWatch, {});
  // Paired and capable but not active, so it takes no part until it is made active below.
  addWatch(kOtherWatch, {}, false);
  start();
  ASSERT_EQ(logs.count(kSendLine), 1u);

  // A change of the paired active device forces a check and remembers the device.
  write(kWatch, {{VKDevicePropertyName, VKDevicePropertyDiffType::set(Value("Watch"))}});
  EXPECT_EQ(logs.count("EPMigrationKeyPusher: Looks like the device registry has updated the pairing state"), 1u);
  EXPECT_TRUE(logs.contains("EPMigrationKeyPusher: Pushing migration key because something changed in the registry"));

  // No active device any more, then another one: each is a forced check, and the new
  // watch (no key yet) gets the key.
  write(kWatch, {{VKDevicePropertyIsActive, VKDevicePropertyDiffType::set(Value(false))}});
  EXPECT_EQ(logs.count("EPMigrationKeyPusher: Looks like the device registry has updated the active state"), 1u);
  // Check dates are kept per pairing identifier: the push to the first watch has left none for
  // this one.
  EXPECT_FALSE(checkDate(kOtherWatch));
  write(kOtherWatch, {{VKDevicePropertyIsActive, VKDevicePropertyDiffType::set(Value(true))}});
  EXPECT_EQ(logs.count("EPMigrationKeyPusher: Looks like the device registry has updated the pairing state"), 2u);
  EXPECT_TRUE(checkDate(kOtherWatch));

  // Capabilities of a device that is not the active one.
  write(kWatch, {{_VKDevicePropertyCapabilities, VKDevicePropertyDiffType::set(Value(Value::Set{}))}});
  EXPECT_TRUE(logs.contains("EPMigrationKeyPusher: Looks like the device registry has updated the capabilities"));
}

TEST_F(MigrationKeyPusherTest, NoBluetoothIdentifierDropsTheKeyAndAnUnavailableKeyWaits) {
  addWatch(kWatch, {true, true, std::nullopt, false});
  // Without an address the pusher gets as far as fetching the key and then lets it go. The
  // transaction stays held, as the watch still has no key.
  start();
  EXPECT_TRUE(logs.contains(kGrabLine));
  EXPECT_FALSE(logs.contains(kSendLine));
  EXPECT_FALSE(pusher->holdsKey());
  EXPECT_TRUE(pusher->holdsTransaction());

  // Locked with no assertion possible yet: the handle waits at "becoming available".
  keyBag.lock();
  env.runUntilIdle();
  // The missing address arrives while the key bag is locked. The pusher now keeps its key handle
  // and waits, and the unlock below carries the push on without another registry change.
  write(kWatch, {{_VKDevicePropertyBluetoothIdentifier, VKDevicePropertyDiffType::set(Value(kWatchBT))}});
  EXPECT_TRUE(logs.contains("EPMigrationKeyPusher: Haven't gotten the unlock assertion yet"));
  EXPECT_TRUE(pusher->holdsKey());
  keyBag.unlock();
  env.runUntilIdle();
  EXPECT_EQ(logs.count(kSendLine), 1u);
}

TEST_F(MigrationKeyPusherTest, TheCheckIsDueWithoutARecordOrAfterFortyEightHours) {
  start();
  struct Case {
    const char* name;
    std::optional<Value> stored;
    bool due;
  };
  const double now = platform::Date::now().timeIntervalSinceReferenceDate();
  // The check is not due while the age is above zero and at most 172800 s. Exactly 48 hours is
  // therefore still inside, while ages of zero and -3600 s are outside and due, as is a value that
  // cannot be read as a number.
  const Case cases[] = {
      {"missing", std::nullopt, true},
      {"not a number", Value("yesterday"), true},
      {"30 hours ago", Value(now - 30 * 3600.0), false},
      {"exactly 48 hours ago", Value(now - 172800.0), false},
      {"49 hours ago", Value(now - 49 * 3600.0), true},
      {"just now", Value(now), true},
      {"in the future", Value(now + 3600.0), true},
  };
  auto prefs = VKPreferences::initWithDomain(EPMigrationKeyPusher::kPreferencesDomain);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A null value stands for no record, which also clears what the row before stored.
    prefs->setObject_forKeyedSubscript(c.stored ? *c.stored : Value(nullptr),
                                       EPMigrationKeyPusher::prefsKeyForPairingID(kWatch));
    env.runUntilIdle();  // the write reaches the store the pusher reads
    EXPECT_EQ(pusher->shouldConfirmKeyForWatch(kWatch), c.due);
  }
  // Without a watch there is nothing to confirm, so a missing identifier differs from a missing
  // date.
  EXPECT_FALSE(pusher->shouldConfirmKeyForWatch(std::nullopt));
  EXPECT_EQ(EPMigrationKeyPusher::prefsKeyForPairingID(kWatch),
            "migrationKeyCheckDate.11111111-1111-4111-8111-111111111111");
}

TEST_F(MigrationKeyPusherTest, NotificationRegistrationFailuresAreLoggedAndUILockStateIsRead) {
  addWatch(kWatch, {});
  // Has to be set before start(), where the pusher registers. One failed registration must not
  // stop the other: the key bag token is still valid below.
  platform::notify::testing::setRegistrationFailure(platform::homescreen::kUILockStateNotification, true);
  start();
  EXPECT_TRUE(logs.contains(
      "EPMigrationKeyPusher: notify_registery_dispatch UI Unlock notification ***FAILED*** and returned 1000000"));
  EXPECT_EQ(pusher->uiUnlockedNotifyToken(), -1);
  EXPECT_NE(pusher->keybagNotifyToken(), -1);
  EXPECT_TRUE(pusher->isUIUnlocked());
  platform::notify::testing::setRegistrationFailure(platform::homescreen::kUILockStateNotification, false);

  // With the failure lifted, registering again gives the pusher a token to read the lock state
  // through.
  onQueue([&] { pusher->registerForNotifications(); });
  int token = -1;
  // Notification state belongs to the name, not the token, so a state set through this second
  // token is what the pusher reads: 1 is locked, 0 is unlocked.
  ASSERT_EQ(platform::notify::registerCheck(platform::homescreen::kUILockStateNotification, &token), 0u);
  platform::notify::setState(token, 1);
  EXPECT_FALSE(pusher->isUIUnlocked());
  platform::notify::setState(token, 0);
  EXPECT_TRUE(pusher->isUIUnlocked());
  platform::notify::cancel(token);
}

class MigrationKeyPusherTaggingTest : public MigrationKeyPusherTest {
 protected:
  void SetUp() override {
    MigrationKeyPusherTest::SetUp();
    platform::bluetooth::Stack::install(air);
    theFactory(env);
  }
  // The pusher goes first, while the simulated stack it may have used is still installed.
  void TearDown() override {
    MigrationKeyPusherTest::TearDown();
    platform::bluetooth::Stack::install(nullptr);
  }
  std::shared_ptr<platform::bluetooth::sim::Air> air = platform::bluetooth::sim::Air::create();
};

TEST_F(MigrationKeyPusherTaggingTest, TaggingMarksEachKnownPeripheralThenForcesOneBackupFiveSecondsLater) {
  start();
  air->addPairedPeer(kWatchBT);
  int completions = 0;
  // With nobody to tag the completion still runs, and no backup is scheduled.
  onQueue([&] { pusher->tagInBluetoothWatches_withCompletion({}, [&] { ++completions; }); });
  EXPECT_EQ(completions, 1);
  EXPECT_FALSE(pusher->holdsBackupTransaction());

  // Backups now start but do not finish until released, which keeps one in progress for the
  // overlap check below.
  sync.setHoldBackups(true);
  onQueue([&] { pusher->tagInBluetoothWatches_withCompletion({kWatchBT}, [&] { ++completions; }); });
  // The completion does not wait for the backup, which is still five seconds away and keeps its
  // own transaction.
  EXPECT_EQ(completions, 2);
  EXPECT_TRUE(pusher->holdsBackupTransaction());
  EXPECT_EQ(air->tags(), (std::vector<std::pair<UUID, std::string>>{{kWatchBT, "IsOrvixWatch"}}));
  EXPECT_TRUE(logs.contains("Tagging peripheral (" + kWatchBT.string() + ") as Orvix Watch"));
  env.advance(4.9);
  EXPECT_EQ(sync.backupCount(), 0u);
  // 4.9 and 0.1 add up to the full five seconds.
  env.advance(0.1);
  EXPECT_EQ(sync.backupCount(), 1u);
  EXPECT_TRUE(logs.contains("Forcing secure backup"));

  // A direct call skips the five-second delay. While a backup is running it only logs, so the
  // count stays at one.
  onQueue([&] { pusher->forceSecureBackup(); });
  EXPECT_TRUE(logs.contains("Secure backup already running!"));
  EXPECT_EQ(sync.backupCount(), 1u);

  sync.releaseBackups();
  env.runUntilIdle();
  EXPECT_TRUE(logs.contains("Secure backup successfully forced"));
  EXPECT_FALSE(pusher->holdsBackupTransaction());

  sync.setHoldBackups(false);
  sync.setBackupError(platform::Error::make("test.backup", 4));
  // Accepted because the earlier backup has finished; a running one would have turned it away
  // before the error could appear.
  onQueue([&] { pusher->forceSecureBackup(); });
  EXPECT_TRUE(logs.contains("Error test.backup:4 forcing secure backup"));
}

}  // namespace
