/*
 * Drives the pairing daemon's launch-time decisions and checks what each one leaves behind. The
 * first two tests call static functions on collections built by hand. The fixture tests put
 * records into the daemon's registry with addRecords, then call the daemon through onDaemon,
 * because state such as the mirror may be read on its queue alone. Results are read from recorded
 * unpair requests, a recording helper, the mirror or captured log lines. Preferences and system
 * versions must be set before a daemon is made, so the version test builds a second one.
 */
#include "daemon/core/tests/daemon_fixture.h"

#include "daemon/core/VKPairingCompatibilityVersionInfo.h"
#include "daemon/foundation/VKPreferences.h"
#include "daemon/foundation/VKRootCommander.h"

namespace daemon_test {
namespace {

using LaunchChecksTest = DaemonTest;

std::shared_ptr<const VKDevice> device(const UUID& id, VKDevice::Properties properties) {
  return std::make_shared<const VKDevice>(id, std::move(properties));
}

// Without a date the property is left out altogether, which is how a test gets an archived record
// that has never been given an inactive date.
VKDevice::Properties archivedInactiveSince(const std::optional<platform::Date>& date, bool paired = false) {
  auto properties = record(paired, false, true);
  if (date) properties.emplace(VKDevicePropertyLastInactiveDate, Value(*date));
  return properties;
}

TEST(StaleDevices, ArchivedRecordsAreStaleOutsideEightDaysAndUnpairedOnesAlways) {
  // A fixed time makes the limit exact to the second, which a real clock could not.
  const auto now = platform::Date::fromUnixTime(1'800'000'000);
  const UUID f = *UUID::fromString("66666666-0000-0000-0000-000000000000");
  const UUID g = *UUID::fromString("77777777-0000-0000-0000-000000000000");
  // Eight days are 8 x 86400 = 691200 seconds. kWatchA sits exactly on the limit and is kept, and
  // kWatchB is one second past it and stale. kWatchC lies as far in the future, so the distance
  // counts in both directions. kWatchD has no date to judge by and is stale.
  VKMutableDeviceCollection collection({
      {kWatchA, device(kWatchA, archivedInactiveSince(now.dateByAddingTimeInterval(-691200)))},
      {kWatchB, device(kWatchB, archivedInactiveSince(now.dateByAddingTimeInterval(-691201)))},
      {kWatchC, device(kWatchC, archivedInactiveSince(now.dateByAddingTimeInterval(691201)))},
      {kWatchD, device(kWatchD, archivedInactiveSince(std::nullopt))},
      {kWatchE, device(kWatchE, record(false))},
      {f, device(f, record(true))},
      // Archived comes first: a paired record that is archived is judged by its date.
      {g, device(g, archivedInactiveSince(now.dateByAddingTimeInterval(-691201), true))},
  });
  // The paired, unarchived f is the other record that must stay out. Vectors are compared, so the
  // order of the ids counts as well as their presence.
  EXPECT_EQ(VKPairingDaemon::staleArchivedAndUnpairedDeviceIDs(collection, now),
            (std::vector<UUID>{kWatchB, kWatchC, kWatchD, kWatchE, g}));
}

TEST(EnsureActiveDevice, ChoosesTheActivePairedDeviceElseTheMostRecentlyActivePairedOne) {
  const auto today = platform::Date::fromUnixTime(1'800'000'000);
  const auto yesterday = today.dateByAddingTimeInterval(-86400);
  // Active is false unless asked for, so that the date alone separates the candidates.
  auto pairedActiveAt = [](const platform::Date& date, bool active = false) {
    auto properties = record(true, active);
    properties.emplace(VKDevicePropertyLastActiveDate, Value(date));
    return properties;
  };
  // An active flag on an unpaired device counts for nothing: alone it gives no choice, and beside
  // paired devices it is passed over. A paired active device wins even with an older date, as
  // kWatchB does with yesterday against kWatchA's today.
  struct Case {
    const char* name;
    VKMutableDeviceCollection collection;
    std::optional<UUID> expected;
  } cases[] = {
      {"empty", VKMutableDeviceCollection(), std::nullopt},
      {"nothing paired", VKMutableDeviceCollection({{kWatchA, device(kWatchA, record(false, true))}}), std::nullopt},
      {"most recent wins whatever the order",
       VKMutableDeviceCollection({{kWatchA, device(kWatchA, pairedActiveAt(today))},
                                  {kWatchB, device(kWatchB, pairedActiveAt(yesterday))},
                                  {kWatchC, device(kWatchC, record(false, true))}}),
       kWatchA},
      {"no dates: the last paired one",
       VKMutableDeviceCollection({{kWatchA, device(kWatchA, record(true))}, {kWatchB, device(kWatchB, record(true))}}),
       kWatchB},
      {"a paired active device stays",
       VKMutableDeviceCollection({{kWatchA, device(kWatchA, pairedActiveAt(today))},
                                  {kWatchB, device(kWatchB, pairedActiveAt(yesterday, true))}}),
       kWatchB},
  };
  // The case name is printed on failure, since the loop shares one expectation between the cases.
  for (const auto& c : cases) EXPECT_EQ(VKPairingDaemon::ensureActiveDeviceChoice(c.collection), c.expected) << c.name;
}

TEST_F(LaunchChecksTest, TheStaleCheckUnpairsLaterUnlessAnUnpairIsElected) {
  addRecords({{kWatchA, record(true)}, {kWatchB, archivedInactiveSince(std::nullopt)}});
  // kWatchA is paired and not archived, so the archived, undated kWatchB is the one id expected in
  // the request.
  onDaemon([&] { daemon_->flagForUnpairStaleArchivedDevicesAndUnpairedDevices(); });
  ASSERT_EQ(daemon_->unpairRequests.size(), 1u);
  EXPECT_EQ(daemon_->unpairRequests[0].ids, std::vector<UUID>{kWatchB});
  EXPECT_EQ(daemon_->unpairRequests[0].reason, 0u);
  EXPECT_TRUE(daemon_->unpairRequests[0].later);

  // The holder lives outside the lambda, so the vote made on the daemon queue stays in force until
  // it is reset there at the end.
  StatusCodeVoteHolder unpairing;
  onDaemon([&] {
    unpairing.vote =
        EPVeskRegistryStatusCodeElection::sharedInstance()->newStatusCodeVote(VKPairedDeviceRegistryStatusCodeUnpairing);
  });
  // The first check had something to unpair, so its lines must go before the absence of the
  // clean-up line can mean anything.
  logs_.clear();
  onDaemon([&] { daemon_->flagForUnpairStaleArchivedDevicesAndUnpairedDevices(); });
  // The count is still that of the first check: the second one logs that it is looking, then asks
  // for nothing while the vote stands.
  EXPECT_EQ(daemon_->unpairRequests.size(), 1u);
  EXPECT_TRUE(logs_.contains("unpairStaleArchivedDevicesWithCompletion: Checking for stale devices"));
  EXPECT_FALSE(logs_.contains("Cleaning up extra devices"));
  onDaemon([&] { unpairing.vote.reset(); });
}

// An archived record is enough to keep the file, even though it is unpaired. The completion runs
// on both paths, whether the file stays or goes.
TEST_F(LaunchChecksTest, TheTriggerFileGoesOnlyWhenNothingIsPairedOrArchived) {
  addRecords({{kWatchA, archivedInactiveSince(std::nullopt)}});
  onDaemon([&] { daemon_->createUnpairTriggerFile(true); });
  int completions = 0;
  onDaemon([&] { daemon_->archiveWatchesIfRestoredFromBackup([&] { ++completions; }); });
  EXPECT_TRUE(platform::files::fileExists(VKPairingDaemon::unpairTriggerFilePath()));

  // This removes the sole record, so the next call finds neither a paired nor an archived device.
  daemon_->grabRegistryWithWriteBlockAsync([](const auto& collection, const auto&) {
    collection->applyDiff(VKDeviceCollectionDiff({{kWatchA, VKDeviceDiffType::remove()}}));
    return std::nullopt;
  });
  onDaemon([&] { daemon_->archiveWatchesIfRestoredFromBackup([&] { ++completions; }); });
  // The directory is checked rather than the file, because the directory goes too.
  EXPECT_FALSE(platform::files::isDirectory(VKPairingDaemon::unpairTriggerFileDirectory()));
  // A null completion is accepted, and the count stays at the two calls that passed one.
  onDaemon([&] { daemon_->archiveWatchesIfRestoredFromBackup(nullptr); });
  EXPECT_EQ(completions, 2);
  EXPECT_FALSE(logs_.contains("Deleting unpair trigger directory"));
}

// Notes what was asked and answers with an error, later and on the caller's queue. A daemon that
// went on only after a success would leave its block uncalled.
class RecordingRootCommander : public VKRootCommander {
 public:
  void enableVeskDaemonsWithBool_withQueue_withCompletion(bool enable, platform::DispatchQueueRef queue,
                                                          ErrorCompletion completion) override {
    asked.push_back(enable);
    queue->async([completion] {
      if (completion) completion(platform::Error::make("helper", 1));
    });
  }
  std::vector<bool> asked;
};

// Three states are tried in turn: no record at all, an active paired device, and the same device
// active but unpaired. Only the second may enable the daemons.
TEST_F(LaunchChecksTest, DaemonsAreEnabledExactlyWhenTheActiveDeviceIsPaired) {
  auto helper = std::make_shared<RecordingRootCommander>();
  hook().rootCommander() = helper;
  int blocks = 0;
  onDaemon([&] { daemon_->normalizeDaemonStateWithBlock([&] { ++blocks; }); });
  auto paired = record(true, true);
  paired.emplace(VKDevicePropertyPairingID, Value(kWatchA));
  addRecords({{kWatchA, paired}});
  onDaemon([&] { daemon_->normalizeDaemonStateWithBlock([&] { ++blocks; }); });
  addRecords({{kWatchA, record(false, true)}});
  onDaemon([&] { daemon_->normalizeDaemonStateWithBlock([&] { ++blocks; }); });
  EXPECT_EQ(helper->asked, (std::vector<bool>{false, true, false}));
  // The block ran every time although the helper answered with an error every time.
  EXPECT_EQ(blocks, 3);
}

TEST_F(LaunchChecksTest, TheMirrorFollowsTheCollectionAndTheLaterBluetoothIdentifierWins) {
  const UUID shared = *UUID::fromString("B0000000-0000-0000-0000-000000000001");
  auto withBluetooth = [&](VKDevice::Properties properties) {
    properties.emplace(_VKDevicePropertyBluetoothIdentifier, Value(shared));
    return properties;
  };
  onDaemon([&] {
    // Both records carry one Bluetooth identifier, so the map can hold a single entry for it.
    // kWatchB comes later and takes it, although kWatchA is the paired one.
    daemon_->updateMirrorWithCollection(VKMutableDeviceCollection(
        {{kWatchA, device(kWatchA, withBluetooth(record(true)))}, {kWatchB, device(kWatchB, withBluetooth(record(false)))}}));
  });
  onDaemon([&] {
    EXPECT_FALSE(daemon_->mirrorOfActiveDevice());
    EXPECT_FALSE(daemon_->mirrorOfActiveDeviceID());
    // Paired is true without an active device: one paired record in the collection is enough.
    EXPECT_TRUE(daemon_->mirrorOfIsPaired());
    EXPECT_EQ(daemon_->bluetoothIDToPairingID(), (std::map<UUID, UUID>{{shared, kWatchB}}));
  });
  // The new collection replaces the mirror instead of adding to it. kWatchC is active, unpaired
  // and has no Bluetooth identifier, so the paired flag falls and the map empties.
  onDaemon([&] {
    daemon_->updateMirrorWithCollection(VKMutableDeviceCollection({{kWatchC, device(kWatchC, record(false, true))}}));
  });
  onDaemon([&] {
    // A failed ASSERT here leaves the lambda, not the test, which is enough to protect the
    // dereference on the next line.
    ASSERT_TRUE(daemon_->mirrorOfActiveDevice());
    EXPECT_EQ(daemon_->mirrorOfActiveDevice()->pairingID(), kWatchC);
    EXPECT_EQ(daemon_->mirrorOfActiveDeviceID(), kWatchC);
    EXPECT_FALSE(daemon_->mirrorOfIsPaired());
    EXPECT_TRUE(daemon_->bluetoothIDToPairingID().empty());
  });
}

TEST_F(LaunchChecksTest, VersionOverridesAreLoggedOnlyWhenPresent) {
  logs_.clear();
  onDaemon([&] { daemon_->logIfVersionsAreOverridden(); });
  EXPECT_FALSE(logs_.contains("overridden"));

  auto prefs = VKPreferences::initWithDomain("com.orvix.mxr");
  // Only the maximum is overridden, so the expected line shows min 0 beside max 7.
  prefs->setObject_forKeyedSubscript(Value(int64_t{7}), "pairedMaxCompatibilityVersion");
  prefs->synchronize();
  env_.runUntilIdle();  // the daemon made next reads the override at its start
  VKPairingCompatibilityVersionInfo::setSystemVersions(
      std::make_shared<VKPairingCompatibilityVersionInfo>(true, 2, 9));
  auto daemon = RecordingDaemon::make();
  env_.runUntilIdle();
  onDaemon([&] { daemon->logIfVersionsAreOverridden(); });
  // The versions are set through a static function and would otherwise outlast this test.
  VKPairingCompatibilityVersionInfo::setSystemVersions(nullptr);
  EXPECT_EQ(logs_.count("Remote compatibility versions have been overridden via defaults at com.orvix.mxr. min: 0  "
                        "max: 7. Look in logs to find the real remote versions."),
            2u);  // at start-up and once more
  EXPECT_TRUE(logs_.contains(
      "Local compatibility versions have been overridden via defaults at com.orvix.VeskRegistry. min: 0->2  max: 11->9"));
}

TEST_F(LaunchChecksTest, MigrationDisconnectMarksThePeerForNewProperties) {
  makeActive(machineIn("configure", kWatchA), managerFor(std::nullopt, false));
  onDaemon([&] {
    daemon_->activeMachine()->state()->setMXRAccountAndDevicePresent(true);
    // Cleared first, so that a later true can come only from the disconnection call. Passing false
    // must leave both values as they are; passing true clears the one and sets the other.
    hook().initRemoteProperties() = false;
    daemon_->setServiceDisconnectionWithBool(false);
    EXPECT_TRUE(daemon_->activeMachine()->state()->MXRAccountAndDevicePresent());
    EXPECT_FALSE(daemon_->initRemoteProperties());
    daemon_->setServiceDisconnectionWithBool(true);
    EXPECT_FALSE(daemon_->activeMachine()->state()->MXRAccountAndDevicePresent());
    EXPECT_TRUE(daemon_->initRemoteProperties());
  });
  EXPECT_TRUE(logs_.contains("Service disconnection=YES requested by Migration"));
}

TEST_F(LaunchChecksTest, ChipIDBroadcastsAreLoggedForNumbersOnly) {
  onDaemon([&] {
    // 0x8301 is 33537 in decimal, the form the log uses. The string "8301" holds digits but is not
    // a number value, so it is not converted and not logged.
    daemon_->broadcastActiveDeviceChipID_from(Value(int64_t{0x8301}), "diff");
    daemon_->broadcastActiveDeviceChipID_from(Value("8301"), "switch");
  });
  EXPECT_TRUE(logs_.contains("ChipID 33537 broadcast from diff"));
  EXPECT_FALSE(logs_.contains("broadcast from switch"));
}

}  // namespace
}  // namespace daemon_test

namespace daemon_test {
namespace {

using MirrorDeathTest = DaemonTest;

// The threadsafe style runs the test binary again for the dying child instead of going on from a
// bare fork, which is unreliable once other threads exist. The pattern is matched against what the
// child writes to stderr. The call is made straight from the test body, without onDaemon.
TEST_F(MirrorDeathTest, ReadingTheMirroredDeviceOffTheDaemonQueueStopsTheProcess) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_DEATH(daemon_->mirrorOfActiveDevice(), "mirrorOfActiveDevice");
}

}  // namespace
}  // namespace daemon_test
