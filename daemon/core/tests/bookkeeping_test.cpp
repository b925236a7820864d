/*
 * Drives the daemon's upkeep of its records and checks what is left behind: registry entries, the
 * saved machine file, local pairings, status votes, transactions and launch notifications. The
 * tests seed the registry with addRecords, and some install a state machine and recovery manager
 * through makeActive before calling the daemon. Those calls and the handling of votes go through
 * onDaemon, and the checks after it rely on the work being finished when it returns. Where a test
 * needs a starting state that no call sets up, hook() writes the daemon's fields directly.
 */
#include "daemon/core/tests/daemon_fixture.h"

#include <algorithm>
#include <set>

#include "daemon/foundation/VKLaunchNotificationController.h"
#include "daemon/foundation/VKOSTransaction.h"
#include "platform/launch/launch.h"

namespace daemon_test {
namespace {

using BookkeepingTest = DaemonTest;

// Passes no callback, so a caller learns nothing of the outcome; the clean-up test runs env_ until
// idle before it relies on these pairings.
void localPairing(const UUID& device) {
  platform::mxr::LocalPairing::addPairedDevice(device, platform::DispatchQueue::global(0), nullptr);
}

// n must be a single digit: bt(3) ends in 000000000003, twelve characters, while 10 would make
// thirteen, and the parsed result is dereferenced without a check.
UUID bt(int n) { return *UUID::fromString("B0000000-0000-0000-0000-00000000000" + std::to_string(n)); }

VKDevice::Properties withBluetooth(VKDevice::Properties properties, const UUID& bluetoothID) {
  // The map is the function's own copy. emplace adds the key only when it is absent, so an
  // identifier already present would win over bluetoothID.
  properties.emplace(_VKDevicePropertyBluetoothIdentifier, Value(bluetoothID));
  return properties;
}

TEST_F(BookkeepingTest, MarkingPairedWritesOnceSavesTheSlotAndLeavesTheTriggerFile) {
  addRecords({{kWatchA, record(false, true)}});
  auto machine = machineIn("finalizePairing", kWatchA);
  makeActive(machine, managerFor(std::nullopt, true));
  // Any non-zero start will do: the move from 3 to 0 shows that marking the device paired resets
  // the counter.
  hook().pairingAttemptCounter() = 3;

  int completions = 0;
  onDaemon([&] { daemon_->setIsPaired_withPairingID_withCompletion(true, kWatchA, [&] { ++completions; }); });
  EXPECT_EQ(completions, 1);
  EXPECT_TRUE(daemon_->collection()->objectForKeyedSubscript(kWatchA)->isPaired());
  EXPECT_TRUE(machineFileExists(kWatchA));
  EXPECT_EQ(daemon_->activeRecoveryManager()->deviceID(), kWatchA);
  EXPECT_EQ(daemon_->pairingAttemptCounter(), 0u);
  const auto trigger = platform::files::readFile(VKPairingDaemon::unpairTriggerFilePath());
  ASSERT_TRUE(trigger);
  EXPECT_EQ(std::string(trigger->begin(), trigger->end()), "don't delete me unless you want to unpair\n");
  // 41 characters of text and the newline.
  EXPECT_EQ(trigger->size(), 42u);

  // Already paired: the record and the slot stay as they are, the clean-up still runs.
  ASSERT_TRUE(platform::files::removeFile(VKDataFilePaths::pathToVeskRegistryHistoryActiveStateMachineFile(kWatchA)));
  // Still 2 after the second call, which shows that the reset belongs to the change to paired and
  // not to every call.
  hook().pairingAttemptCounter() = 2;
  // Without this, the clean-up message could be left over from the first call.
  logs_.clear();
  onDaemon([&] { daemon_->setIsPaired_withPairingID_withCompletion(true, kWatchA, [&] { ++completions; }); });
  EXPECT_EQ(completions, 2);
  // The file was removed by hand before this call, so its absence shows that the slot was not
  // saved a second time.
  EXPECT_FALSE(machineFileExists(kWatchA));
  EXPECT_EQ(daemon_->pairingAttemptCounter(), 2u);
  EXPECT_TRUE(logs_.contains("Cleaning up extra devices"));

  // A pairing ID without a record changes nothing and still completes.
  onDaemon([&] { daemon_->setIsPaired_withPairingID_withCompletion(true, kWatchE, [&] { ++completions; }); });
  EXPECT_EQ(completions, 3);
  EXPECT_EQ(registryIDs(), std::vector<UUID>{kWatchA});
}

TEST_F(BookkeepingTest, CleanUpKeepsPairedArchivedActiveAndLiveRecordsAndPurgesTheMessagingService) {
  // One record for each reason to stay: A is paired, B archived, D flagged active, and E has only
  // the live state machine installed below. C has none of these and is the one to go.
  addRecords({{kWatchA, withBluetooth(record(true), bt(1))},
              {kWatchB, withBluetooth(record(false, false, true), bt(2))},
              {kWatchC, withBluetooth(record(false), bt(3))},
              {kWatchD, withBluetooth(record(false, true), bt(4))},
              {kWatchE, withBluetooth(record(false), bt(5))}});
  makeActive(machineIn("bluetoothAdvertising", kWatchE), managerFor(std::nullopt, false));
  // Six pairings for five records: bt(6) matches no record and is purged as unwanted, while bt(3)
  // goes along with C.
  for (int n = 1; n <= 6; ++n) localPairing(bt(n));
  env_.runUntilIdle();

  bool done = false;
  onDaemon([&] { daemon_->cleanUpDevices_withCompletion(false, [&] { done = true; }); });
  EXPECT_TRUE(done);
  EXPECT_EQ(registryIDs(), (std::vector<UUID>{kWatchA, kWatchB, kWatchD, kWatchE}));
  EXPECT_EQ(phone_->locallyPairedDevices(), (std::set<UUID>{bt(1), bt(2), bt(4), bt(5)}));
  EXPECT_TRUE(logs_.contains("Not deleting " + kWatchE.string() + " because it is the active state machine device"));
  EXPECT_TRUE(logs_.contains("Deleting unwanted MXR device " + bt(6).string()));

  done = false;
  // This call passes true and names A. A goes although it is paired, and D, which its active flag
  // saved in the call with false, goes too. Archived B and E with its live machine stay, and the
  // local pairings follow the records.
  onDaemon([&] { daemon_->cleanUpDevices_withDeviceToDelete_withCompletion(true, kWatchA, [&] { done = true; }); });
  EXPECT_TRUE(done);
  EXPECT_EQ(registryIDs(), (std::vector<UUID>{kWatchB, kWatchE}));
  EXPECT_EQ(phone_->locallyPairedDevices(), (std::set<UUID>{bt(2), bt(5)}));
}

TEST_F(BookkeepingTest, APurgeWhoseQueryFailsStillCompletes) {
  // Armed before the clean-up starts, so its query of the paired devices gets the error. The
  // completion must run on that path too, or a caller waiting for it would hang.
  phone_->failNextLocalPairing("list", platform::Error::make("test", 1));
  bool done = false;
  onDaemon([&] { daemon_->cleanUpDevices_withCompletion(false, [&] { done = true; }); });
  EXPECT_TRUE(done);
  EXPECT_TRUE(logs_.contains("calling MXRLocalPairingGetPairedDevices or GetPairingDevices"));
}

TEST_F(BookkeepingTest, ActiveFlagDiffs) {
  addRecords({{kWatchA, record(true, true)}, {kWatchB, record(true)}});
  // A device without a diff gives an empty set, so a false contains() cannot tell a missing diff
  // from a diff without that key. The checks on A below therefore also look for a key that must be
  // there.
  auto keysOf = [](const std::map<UUID, VKDeviceDiffType>& diffs, const UUID& id) {
    std::set<std::string> keys;
    if (auto it = diffs.find(id); it != diffs.end()) {
      for (const auto& [key, change] : it->second.diff()->diffProperties()) keys.insert(key);
    }
    return keys;
  };
  // The diffs are computed and not applied, so A is still the active record for each call in this
  // block.
  onDaemon([&] {
    const auto activateB = daemon_->_diffsForSetIsActive_withPairingID(true, kWatchB);
    // Two devices change: B gains the flag and a status, and A has its flag changed because B
    // takes its place.
    EXPECT_EQ(activateB.size(), 2u);
    EXPECT_TRUE(keysOf(activateB, kWatchB).contains(VKDevicePropertyIsActive));
    EXPECT_TRUE(keysOf(activateB, kWatchB).contains(_VKDevicePropertyStatusCode));
    EXPECT_TRUE(keysOf(activateB, kWatchA).contains(VKDevicePropertyIsActive));

    // The active device only gets its status again.
    const auto activateA = daemon_->_diffsForSetIsActive_withPairingID(true, kWatchA);
    EXPECT_EQ(activateA.size(), 1u);
    EXPECT_FALSE(keysOf(activateA, kWatchA).contains(VKDevicePropertyIsActive));
    EXPECT_TRUE(keysOf(activateA, kWatchA).contains(_VKDevicePropertyCompatibilityState));

    EXPECT_EQ(daemon_->_diffsForSetIsActive_withPairingID(false, kWatchB).size(), 1u);
    // With no pairing ID the single diff falls on A, the record that is active.
    const auto none = daemon_->_diffsForSetIsActive_withPairingID(false, std::nullopt);
    EXPECT_EQ(none.size(), 1u);
    EXPECT_TRUE(keysOf(none, kWatchA).contains(VKDevicePropertyIsActive));
  });
  addRecords({{kWatchA, record(true, false)}});
  // A is now inactive and no pairing ID is given, so there is no device to build a diff for.
  onDaemon([&] { EXPECT_FALSE(daemon_->_getSetIsActiveDiffWithIsActive_withPairingID(true, std::nullopt)); });
}

TEST_F(BookkeepingTest, CompatibilityStateIsInvalidWhileSwitchingOrUnpairingAndPublishedOnTheActiveRecord) {
  addRecords({{kWatchA, record(true, true)}});
  makeActive(machineIn("paired", kWatchA), managerFor(kWatchA, true));
  StatusCodeVoteHolder ready;  // a lone Switching vote is not elected
  onDaemon([&] {
    ready.vote = EPVeskRegistryStatusCodeElection::sharedInstance()->newStatusCodeVote(
        VKPairedDeviceRegistryStatusCodeReady);
    EXPECT_EQ(daemon_->compatibilityState(), kVKCompatibilityStateNormal);
  });
  for (uint32_t code : {VKPairedDeviceRegistryStatusCodeSwitching, VKPairedDeviceRegistryStatusCodeUnpairing}) {
    StatusCodeVoteHolder vote;
    onDaemon([&] { vote.vote = EPVeskRegistryStatusCodeElection::sharedInstance()->newStatusCodeVote(code); });
    onDaemon([&] { EXPECT_EQ(daemon_->compatibilityState(), 0u) << code; });
    const auto* published =
        daemon_->collection()->objectForKeyedSubscript(kWatchA)->valueForProperty(_VKDevicePropertyStatusCode);
    ASSERT_TRUE(published);
    EXPECT_EQ(published->asInt64(), code);
    // Released on the daemon before the holder leaves scope and before the next code votes, so
    // Unpairing stands against Ready without a leftover Switching vote.
    onDaemon([&] { vote.vote.reset(); });
  }
  onDaemon([&] { ready.vote.reset(); });
  EXPECT_TRUE(logs_.contains("compatibilityState: Returning VKCompatibilityStateInvalid statusCode=3"));
}

TEST_F(BookkeepingTest, AStatePublicationChangesTheRecordOnlyWhenStatusCodeOrCompatibilityMoves) {
  addRecords({{kWatchA, record(true, true)}});
  makeActive(machineIn("paired", kWatchA), managerFor(kWatchA, true));
  StatusCodeVoteHolder ready;
  onDaemon([&] {
    ready.vote = EPVeskRegistryStatusCodeElection::sharedInstance()->newStatusCodeVote(
        VKPairedDeviceRegistryStatusCodeReady);
  });
  int diffs = 0;
  // Registered after the Ready vote, so a diff caused by that vote is not counted.
  const auto token = daemon_->addDiffObserverWithWriteBlock([&](const auto&, const auto&, const auto&, const auto&) { ++diffs; });
  int completions = 0;
  auto publish = [&] { onDaemon([&] { daemon_->notifyStateChangedWithCompletion([&] { ++completions; }); }); };
  publish();
  publish();
  EXPECT_EQ(diffs, 0) << "nothing moved";
  EXPECT_EQ(completions, 2);

  StatusCodeVoteHolder unpairing;
  onDaemon([&] {
    unpairing.vote = EPVeskRegistryStatusCodeElection::sharedInstance()->newStatusCodeVote(
        VKPairedDeviceRegistryStatusCodeUnpairing);
  });
  // The vote alone publishes the new code; publish() has not been called again. The call below
  // then finds the record up to date and adds a completion but no diff.
  EXPECT_EQ(diffs, 1);
  const auto* published =
      daemon_->collection()->objectForKeyedSubscript(kWatchA)->valueForProperty(_VKDevicePropertyStatusCode);
  ASSERT_TRUE(published);
  EXPECT_EQ(published->asInt64(), VKPairedDeviceRegistryStatusCodeUnpairing);
  publish();
  EXPECT_EQ(diffs, 1);
  EXPECT_EQ(completions, 3);
  // Goes before the votes are released, since their release can change the status again and the
  // observer writes to a local counter.
  daemon_->removeDiffObserver(token);
  onDaemon([&] {
    unpairing.vote.reset();
    ready.vote.reset();
  });
}

TEST_F(BookkeepingTest, OnlyTheFirstNonReadyOutcomeTakesTheNotIdleTransaction) {
  std::shared_ptr<VKOSTransaction> first;
  onDaemon([&] {
    // The handler is called directly with a null manager, so the outcomes arrive in a fixed order
    // without an election: Ready takes nothing, Pairing takes the transaction, Switching must keep
    // it.
    daemon_->statusCodeManager_electionOutcomeChanged(nullptr, VKPairedDeviceRegistryStatusCodeReady);
    EXPECT_FALSE(daemon_->notIdleTransaction());
    daemon_->statusCodeManager_electionOutcomeChanged(nullptr, VKPairedDeviceRegistryStatusCodePairing);
    first = daemon_->notIdleTransaction();
    daemon_->statusCodeManager_electionOutcomeChanged(nullptr, VKPairedDeviceRegistryStatusCodeSwitching);
  });
  ASSERT_TRUE(first);
  // Compares pointers: a second transaction taken for Switching would be a different object.
  EXPECT_EQ(daemon_->notIdleTransaction(), first);
  // Drops the daemon's reference only; first keeps the object alive until the test returns.
  onDaemon([&] { hook().notIdleTransaction() = nullptr; });
}

TEST_F(BookkeepingTest, ARecoveryBecomingActiveTakesOneUnpairingVoteAndDropsThePairing) {
  auto manager = managerFor(kWatchA, true);
  onDaemon([&] {
    // Sets up a pairing in progress by hand, with both its transaction and its vote, so that the
    // test can see each of them dropped.
    hook().pairingTransaction() = VKOSTransaction::transactionWithName("pairing");
    hook().pairingStatusCodeVote() =
        EPVeskRegistryStatusCodeElection::sharedInstance()->newStatusCodeVote(VKPairedDeviceRegistryStatusCodePairing);
    // A report of false must leave the pairing alone; only the later true ends it.
    daemon_->recoveryManager_activeStateDidChange(*manager, false);
    EXPECT_TRUE(daemon_->pairingTransaction());
    daemon_->recoveryManager_activeStateDidChange(*manager, true);
    const auto vote = daemon_->recoveryStatusCodeVote();
    // A repeated report must keep the same vote object, not cast another.
    daemon_->recoveryManager_activeStateDidChange(*manager, true);
    EXPECT_EQ(daemon_->recoveryStatusCodeVote(), vote);
    EXPECT_FALSE(daemon_->pairingTransaction());
    EXPECT_FALSE(daemon_->pairingStatusCodeVote());
    EXPECT_EQ(daemon_->statusCode(), VKPairedDeviceRegistryStatusCodeUnpairing);
    hook().recoveryStatusCodeVote() = nullptr;
  });
}

TEST_F(BookkeepingTest, LaunchNotificationsAreOnExactlyWhileADeviceIsPaired) {
  namespace launch = platform::launch;
  // Registrations live outside the fixture, so they are cleared here and again at the end to keep
  // tests apart.
  launch::testing::reset();
  const auto registered = [] { return launch::testing::registeredEventNames(launch::kNotificationMatchingStream); };
  std::vector<std::string> all = VKLaunchNotificationController::launchNotifications();
  std::sort(all.begin(), all.end());  // the registry of events lists names in order

  addRecords({{kWatchA, {{VKDevicePropertyIsPaired, Value(true)}}}});
  EXPECT_EQ(registered(), all);

  // The paired device disappears by removal of its record, not by a cleared flag. The write is
  // asynchronous, so the check has to wait for env_ to run until idle.
  daemon_->grabRegistryWithWriteBlockAsync([](const auto& collection, const auto&) {
    collection->applyDiff(VKDeviceCollectionDiff(std::map<UUID, VKDeviceDiffType>{{kWatchA, VKDeviceDiffType::remove()}}));
    return std::nullopt;
  });
  env_.runUntilIdle();
  EXPECT_TRUE(registered().empty());
  launch::testing::reset();
}

}  // namespace
}  // namespace daemon_test
