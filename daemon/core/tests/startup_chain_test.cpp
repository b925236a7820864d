// The daemon with its whole start-up chain, on virtual time, a simulated radio and a
// simulated privileged helper.

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "daemon/bluetooth/EPVeskRegistryStatusCodeElection.h"
#include "daemon/bluetooth/VKExtensiblePair.h"
#include "daemon/core/VKPairingDaemon.h"
#include "daemon/core/tests/daemon_fixture.h"
#include "daemon/foundation/VKDataFileHelpers.h"
#include "daemon/foundation/VKOSTransaction.h"
#include "daemon/foundation/VKQueue.h"
#include "daemon/foundation/testing/FakeRootHelper.h"
#include "daemon/statemachine/VKAccountsManager.h"
#include "daemon/statemachine/VKRecoveryStepDeletePairingStore.h"
#include "daemon/statemachine/VKRecoveryStepResetNVRAM.h"
#include "daemon/statemachine/VKRecoveryStepUnpairBluetooth.h"
#include "framework/veskregistry/VKDataFileHistoryHelpers.h"
#include "framework/veskregistry/VKDataFilePaths.h"
#include "framework/veskregistry/VKDevicePropertyKeys.h"
#include "framework/veskregistry/VKRegistryFunctions.h"
#include "platform/aggregatemetrics/aggregatemetrics.h"
#include "platform/bluetooth/bluetooth.h"
#include "platform/bluetooth/sim/air.h"
#include "platform/files/files.h"
#include "platform/keybag/sim/simulated_keybag.h"
#include "platform/mxr/sim/phone.h"
#include "platform/notify/notify.h"
#include "platform/testing/log_capture.h"
#include "platform/testing/task_environment.h"
#include "platform/testing/temp_dir.h"

namespace daemon_test {
namespace {

// Launches a recording daemon over files that a test prepared, then reads the outcome from the
// log, the disk and the daemon. The order matters: the chain loads the registry and the active
// slot while it launches, so writeRegistry and writeActiveSlot must come before start().
class StartUpChainTest : public daemon_test::StartUpChainFixture<daemon_test::RecordingDaemon> {
 protected:
  // Runs the work that is ready without moving virtual time on. A step that waits for a timer,
  // such as the settling after a sign-out's kill, is still pending when this returns, and the test
  // has to advance the clock itself.
  void start() {
    daemon_ = daemon_test::RecordingDaemon::makeWithStartUpChain();
    env_.runUntilIdle();
  }
  // A registry written before the daemon starts, as a previous run left it.
  void writeRegistry(const std::vector<std::pair<UUID, VKDevice::Properties>>& records) {
    auto history = std::make_shared<VKDeviceCollectionHistory>();
    history->applyDiff(daemon_test::diffSetting(records));
    // A fatal assertion returns from the function it stands in, so this helper has to stay void,
    // and a failure here does not stop the calling test.
    ASSERT_TRUE(VKDataFileHistoryHelpers::archiveDeviceHistory(*history));
  }
  static VKDevice::Properties record(bool paired, bool active, bool archived = false) {
    return daemon_test::record(paired, active, archived);
  }
  // The active slot as a previous run saved it: a machine in `state` and a recovery file
  // with real undo steps.
  static void writeActiveSlot(const std::string& state, const UUID& deviceID) {
    // These three steps are what the paired restart test counts before launch and expects to find
    // again afterwards.
    writeSavedActiveSlot(state, deviceID,
                         {VKRecoveryStepResetNVRAM::create(),
                          VKRecoveryStepUnpairBluetooth::initWithPairedBluetoothDeviceID(kPhoneBT),
                          VKRecoveryStepDeletePairingStore::initWithPairedVKDeviceID(deviceID)});
  }
  // Builds a separate manager from the active slot's recovery file rather than asking the daemon's
  // own, so the names show what was really saved, in the order the steps are held.
  static std::vector<std::string> stepClassesOnDisk() {
    auto manager = VKRecoveryManager::getManagerWithStatePath_deviceID_forReasons(
        VKDataFilePaths::pathToVeskRegistryHistoryRecoveryManagerFile(std::nullopt), std::nullopt, "check",
        VKStateMachineFacilities::inForce());
    std::vector<std::string> names;
    for (const auto& step : manager->recoverySteps()) names.push_back(step->className());
    return names;
  }
  // Looks through the whole captured log, so a test that launches more than once must clear the
  // log between launches or an earlier launch would satisfy this.
  bool settled() const { return logs_.contains(kSettledLine); }
  static bool initTransactionHeld() {
    // With start position 0, rfind can match only at the beginning of the name, which makes this a
    // prefix test: "init." further along in a name does not count.
    for (const auto& name : VKOSTransactionLogger::sharedInstance()->outstandingTransactionNames())
      if (name.rfind("init.", 0) == 0) return true;
    return false;
  }
  // Gives the first line that contains the text. A text that was not logged gives SIZE_MAX, which
  // compares greater than any real index, so "later than" also holds for a line that never came. A
  // test that needs the line to exist has to check that separately.
  size_t lineIndex(const std::string& text) const {
    const auto lines = logs_.lines();
    for (size_t i = 0; i < lines.size(); ++i)
      if (lines[i].find(text) != std::string::npos) return i;
    return SIZE_MAX;
  }
};

TEST_F(StartUpChainTest, FreshDirectoriesRunTheChainInOrderAndSettleUnpaired) {
  start();
  ASSERT_TRUE(settled());
  size_t previous = 0;
  for (const char* line :
       {"[VKRegistryDaemon init]", "initBluetoothWithBlock(block)", "qlnStartListener",
        "onLaunchContinueUntilIdle: Loading current state machine and recovery manager",
        "onLaunchContinueUntilIdle: State machine loaded", "onIdleSettleState",
        "onIdleSettleStateAfterDeterminingIfWeAreSyncing: Collection is NOT paired", kSettledLine}) {
    SCOPED_TRACE(line);
    const size_t at = lineIndex(line);
    ASSERT_NE(at, SIZE_MAX);
    // Equal indexes are allowed because the texts are matched as substrings. "onIdleSettleState"
    // is also the beginning of "onIdleSettleStateAfterDeterminingIfWeAreSyncing", so two entries
    // of the list may find the same line.
    EXPECT_GE(at, previous);
    previous = at;
  }
  // The active slot's file is the one with no device ID. Reading it back shows that the unpaired
  // machine was saved for the next launch and does not exist in memory alone.
  auto saved = std::dynamic_pointer_cast<VKStateMachine>(VKDataFileHelpers::unarchiveStateMachine(std::nullopt));
  ASSERT_TRUE(saved);
  EXPECT_EQ(saved->state()->currentStateName(), std::optional<std::string>("unpaired"));
  // A finished launch lets go of what kept the process alive: no "init." transaction is
  // outstanding and no KeepAlive file remains in the state directory.
  EXPECT_FALSE(initTransactionHeld());
  EXPECT_FALSE(platform::files::fileExists(platform::files::joinPath(VKDataFilePaths::pathToVeskRegistryStateDirectory(), "KeepAlive")));
  EXPECT_TRUE(daemon_->isStateMachineEnabled());
  EXPECT_FALSE(daemon_->delayPairingRequestQueueSuspended());
  EXPECT_TRUE(daemon_->readyStatusCodeVote());
  EXPECT_EQ(EPVeskRegistryStatusCodeElection::sharedInstance()->statusCode(), 2u);
  // Settling asks once whether an unpair is due.
  EXPECT_EQ(daemon_->needQuestions, 1u);
}

TEST_F(StartUpChainTest, TheMachineSetUpCountsThePairedStateAndBuildThenRefreshesTwiceADay) {
  struct Case {
    const char* name;
    daemon_test::Records records;
    int64_t paired;
    const char* buildKey;
  };
  // Takes the properties by value, so each case gets its own copy with the build added.
  auto withBuild = [](VKDevice::Properties properties, const char* build) {
    properties[VKDevicePropertySystemBuildVersion] = Value(build);
    return properties;
  };
  // The build key ends in "none" both when there is no device and when the paired device's build
  // is an empty string; the paired count tells these two apart.
  const Case cases[] = {
      {"fresh", {}, 0, "com.orvix.veskregistry.pairedDeviceBuild.none"},
      {"paired", {{kWatchA, withBuild(record(true, true), "21R123")}}, 1, "com.orvix.veskregistry.pairedDeviceBuild.21R123"},
      {"empty build", {{kWatchA, withBuild(record(true, true), "")}}, 1, "com.orvix.veskregistry.pairedDeviceBuild.none"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case gets its own directories and metrics recorder, so neither the registry nor the
    // counters of the previous case can leak into the next.
    platform::testing::TempDir temp;
    temp.usePlatformDirectories();
    platform::aggregatemetrics::RecordingAggregateMetrics metrics;
    if (!c.records.empty()) writeRegistry(c.records);
    start();
    ASSERT_TRUE(settled());
    EXPECT_EQ(metrics.scalars(), (std::map<std::string, int64_t>{{"com.orvix.VeskRegistry.isPaired", c.paired},
                                                                 {c.buildKey, 1}}));
    // The phone updated the watch: the next twice-daily refresh counts the new build.
    daemon_test::writeRecords(*daemon_, {{kWatchA, withBuild(record(true, true), "22A1")}});
    env_.runUntilIdle();
    // Stops one second short of the refresh period to show that writing the new build does not
    // count it by itself; the single second after that reaches the period exactly.
    env_.advance(VKPairingDaemon::kIsPairedGrumDKeyRefreshSeconds - 1);
    EXPECT_FALSE(metrics.scalars().count("com.orvix.veskregistry.pairedDeviceBuild.22A1"));
    env_.advance(1);
    // This is 1 in every case, including "fresh", which counted 0 at launch: the record written
    // above makes kWatchA paired.
    EXPECT_EQ(metrics.scalars().at("com.orvix.VeskRegistry.isPaired"), 1);
    EXPECT_EQ(metrics.scalars().count("com.orvix.veskregistry.pairedDeviceBuild.22A1"), 1u);
    // The case is taken down in order: the machine is invalidated on the daemon's queue while the
    // daemon still exists, then this reference to the daemon is dropped. The log is cleared so
    // that settled() cannot see this launch in the next case, and the remaining work is drained
    // while the temporary directories are still there.
    onDaemon([this] {
      if (daemon_->activeMachine()) daemon_->activeMachine()->invalidate();
    });
    daemon_.reset();
    logs_.clear();
    env_.runUntilIdle();
  }
}

// The registry has kWatchA active but not paired, and the saved machine stopped in "configure".
// The launch must turn that half-finished pairing into an unpairing, with the error and the
// recovery request in place, and not carry on from the saved state.
TEST_F(StartUpChainTest, ARestartDuringConfigureUnpairsWithoutResumingTheMachine) {
  writeRegistry({{kWatchA, record(false, true)}});
  writeActiveSlot("configure", kWatchA);
  start();
  // The sign-out's settling after the kill leaves the registry daemon queue free.
  bool ranMeanwhile = false;
  onDaemon([&ranMeanwhile] { ranMeanwhile = true; });
  EXPECT_TRUE(ranMeanwhile);
  EXPECT_FALSE(daemon_->readyStatusCodeVote()) << "the sign-out has not answered yet";
  // The sign-out answers once this delay has passed, and the ready vote, still withheld above, is
  // given after that.
  env_.advance(VKAccountsManager::kKillSettleSeconds);
  EXPECT_TRUE(logs_.contains("onLaunchContinueUntilIdle: We seem to be pairing- starting to unpair SM: configure"));
  auto machine = daemon_->activeMachine();
  ASSERT_TRUE(machine);
  ASSERT_TRUE(machine->state()->pairingError());
  EXPECT_EQ(machine->state()->pairingError()->code(), 11);
  // The error has to be in the saved machine too, so that it would still be known if the process
  // ended again before the unpairing was done.
  auto saved = std::dynamic_pointer_cast<VKStateMachine>(VKDataFileHelpers::unarchiveStateMachine(std::nullopt));
  ASSERT_TRUE(saved);
  ASSERT_TRUE(saved->state()->pairingError());
  EXPECT_EQ(saved->state()->pairingError()->code(), 11);
  // The comparison covers order and number: the accounts daemon is killed first, then the
  // authentication daemon, once each.
  EXPECT_EQ(killed_, (std::vector<std::string>{VKAccountsManager::kAccountsDaemonProcessName,
                                               VKAccountsManager::kAuthenticationDaemonProcessName}));
  ASSERT_TRUE(daemon_->activeRecoveryManager());
  EXPECT_TRUE(daemon_->activeRecoveryManager()->isRecoveryRequested());
  EXPECT_TRUE(daemon_->readyStatusCodeVote());
  // The launch continuation does not resume it; only a later settling may.
  EXPECT_GT(lineIndex("State machine started up"), lineIndex("onIdleSettleState"));
}

TEST_F(StartUpChainTest, ARestartWhilePairedKeepsTheSlotAndEveryUndoStep) {
  writeRegistry({{kWatchA, record(true, true)}});
  writeActiveSlot("paired", kWatchA);
  const auto before = stepClassesOnDisk();
  // Makes sure the later comparison is not between two empty lists.
  ASSERT_EQ(before.size(), 3u);
  start();
  ASSERT_TRUE(settled());
  ASSERT_TRUE(daemon_->activeMachine());
  EXPECT_EQ(daemon_->activeMachine()->state()->currentStateName(), std::optional<std::string>("paired"));
  EXPECT_EQ(daemon_->activeMachine()->state()->deviceID(), kWatchA);
  EXPECT_TRUE(logs_.contains("onIdleSettleStateAfterDeterminingIfWeAreSyncing: Active device is paired"));
  // Clearing the slot would replace the paired machine and discard its undo steps, so the launch
  // must not take that path at all.
  EXPECT_FALSE(logs_.contains("clearActiveSlotWithCompletion"));
  EXPECT_EQ(stepClassesOnDisk(), before);
  EXPECT_TRUE(daemon_->collection()->objectForKeyedSubscript(kWatchA)->isPaired());
}

TEST_F(StartUpChainTest, DamagedSlotFilesAreKeptAsideAndTheDaemonStillSettles) {
  const std::string machinePath = VKDataFilePaths::pathToVeskRegistryHistoryActiveStateMachineFile(std::nullopt);
  const std::string recoveryPath = VKDataFilePaths::pathToVeskRegistryHistoryRecoveryManagerFile(std::nullopt);
  // An object cut off after its first key, so the content cannot be parsed as a complete archive.
  const std::string garbage = "{\"archive\":";
  ASSERT_TRUE(platform::files::writeFileAtomically(machinePath, platform::Data(garbage.begin(), garbage.end())));
  ASSERT_TRUE(platform::files::writeFileAtomically(recoveryPath, platform::Data(garbage.begin(), garbage.end())));
  start();
  EXPECT_TRUE(settled());
  // Both damaged files survive under a ".damaged" suffix, while a usable unpaired machine takes
  // the active slot.
  EXPECT_TRUE(platform::files::fileExists(machinePath + ".damaged"));
  EXPECT_TRUE(platform::files::fileExists(recoveryPath + ".damaged"));
  EXPECT_EQ(daemon_->activeMachine()->state()->currentStateName(), std::optional<std::string>("unpaired"));
}

TEST_F(StartUpChainTest, AnUnknownRadioStateHoldsTheContinuationUntilTheFirstKnownOneOnce) {
  air_->setPowerState(platform::bluetooth::ManagerState::Unknown);
  int early = 0;
  bool restartedPostedBefore = true;
  // This block is queued before the daemon exists and samples the posted notifications at the
  // moment it runs. The counter is needed as well, because restartedPostedBefore starts as true
  // and would stay true if the block did not run.
  VKQueue::qlnPairingQueue()->dispatchAsync([&] {
    ++early;
    restartedPostedBefore = false;
    for (const auto& name : platform::notify::testing::postedNames())
      if (name == VKRestartedKestroNotification) restartedPostedBefore = true;
  });
  start();
  EXPECT_EQ(early, 1);
  EXPECT_TRUE(restartedPostedBefore);
  // The chain waits at the radio: the slot has not been loaded, and the init transaction is still
  // held because the launch is not over.
  EXPECT_FALSE(logs_.contains("onLaunchContinueUntilIdle"));
  EXPECT_TRUE(initTransactionHeld());

  air_->setPowerState(platform::bluetooth::ManagerState::PoweredOn);
  env_.runUntilIdle();
  // A second known state follows the first. The continuation must not run again for it, so its log
  // line is counted and not just looked for.
  air_->setPowerState(platform::bluetooth::ManagerState::PoweredOff);
  env_.runUntilIdle();
  EXPECT_EQ(logs_.count("onLaunchContinueUntilIdle: Loading current state machine and recovery manager"), 1u);
  EXPECT_EQ(early, 1);
  EXPECT_TRUE(settled());
}

TEST_F(StartUpChainTest, TheStoreCleanUpKeepsActiveAndArchivedDevices) {
  // One device for each kind: kWatchA is active, kWatchB is archived, and kWatchC is neither,
  // which leaves its store open to removal.
  writeRegistry({{kWatchA, record(false, true)}, {kWatchB, record(false, false, true)}, {kWatchC, record(false, false)}});
  // Read before the launch, so that the helper's arguments are compared with the index that was on
  // disk when the daemon started.
  const uint64_t nextIndex = VKDataFileHistoryHelpers::unarchiveDeviceHistory()->nextIndex();
  start();
  std::optional<Value> arguments;
  for (const auto& call : helper_->calls())
    if (call.operation.find("Cleanup") != std::string::npos) arguments = call.arguments;
  ASSERT_TRUE(arguments) << ::testing::PrintToString(helper_->operations());
  // The arguments are checked through their printed form, which keeps the test independent of how
  // they are nested. The two devices to keep and the next index must appear in it, and kWatchC
  // must not.
  const std::string text = arguments->description();
  EXPECT_NE(text.find(kWatchA.string()), std::string::npos) << text;
  EXPECT_NE(text.find(kWatchB.string()), std::string::npos) << text;
  EXPECT_EQ(text.find(kWatchC.string()), std::string::npos) << text;
  EXPECT_NE(text.find(std::to_string(nextIndex)), std::string::npos) << text;
}

TEST_F(StartUpChainTest, WithoutTheHelperTheChainGoesOn) {
  // The helper is withdrawn before the launch, so the connection fails. The failure is logged, and
  // the chain still goes on to Bluetooth and settles.
  helper_->unpublish();
  start();
  EXPECT_TRUE(logs_.contains("Could not connect to root daemon"));
  EXPECT_TRUE(logs_.contains("initBluetoothWithBlock(block)"));
  EXPECT_TRUE(settled());
}

TEST_F(StartUpChainTest, TheFirstUnlockGateOpensOnceAtTheUnlockAfterSettling) {
  // The key bag starts locked. Settling must not wait for the first unlock, while the work queued
  // behind the unlock must.
  platform::keybag::sim::SimulatedKeyBag keyBag(false);
  start();
  ASSERT_TRUE(settled());
  EXPECT_FALSE(daemon_->isDeviceUnlocked());
  EXPECT_FALSE(logs_.contains("deviceUnlocked called"));
  EXPECT_FALSE(logs_.contains("Resuming unlock queue..."));

  keyBag.unlock();
  platform::notify::post(VKPairingDaemon::kLockStatusNotification);
  env_.runUntilIdle();
  // The same notification again, with the device still unlocked. The gate is already open, so both
  // counts below stay at 1.
  platform::notify::post(VKPairingDaemon::kLockStatusNotification);
  env_.runUntilIdle();
  EXPECT_EQ(logs_.count("Resuming unlock queue..."), 1u);
  EXPECT_EQ(logs_.count("deviceUnlocked called"), 1u);
  // Queued in launch order: the unlock work, then the key manager.
  EXPECT_LT(lineIndex("deviceUnlocked called"), lineIndex("firstUnlockQueue: Migration initialized"));
  EXPECT_TRUE(daemon_->keymaster());
}

TEST_F(StartUpChainTest, AnAdvertiseAndPairAddsTheCoordinatorsUndoStepsToTheActiveRecoveryFile) {
  start();
  ASSERT_TRUE(settled());
  ASSERT_TRUE(daemon_->ep());
  onDaemon([this] {
    daemon_->ep()->advertiseAndPairWithAdvertisedName_andPairingMode_withGetStartedBlock(
        "Wobb1a00", VKPairingModeWatchPasscode, nullptr);
  });
  // Gives the coordinator three seconds of virtual time before the recovery file is read.
  env_.advance(3);
  // Made by the real factory, so they are the step classes a recovery file holds.
  EXPECT_EQ(stepClassesOnDisk(), (std::vector<std::string>{"VKRecoveryStepObliterate", "VKRecoveryStepResetNVRAM",
                                                           "VKRecoveryStepVelmoraReset"}));
  // This line would mean that the steps arrived while there was no active manager to hold them.
  EXPECT_FALSE(logs_.contains("No recovery manager to add"));
}

// The chain's small operations, on a daemon without its chain.
using ChainOperationsTest = daemon_test::DaemonTest;

TEST_F(ChainOperationsTest, NotifyTokensPostOnlyWhatChanged) {
  const std::string name = "com.orvix.veskregistry.test.token";
  int32_t token = -1;
  onDaemon([&] { token = daemon_->getNotifyTokenWithName(name); });
  ASSERT_NE(token, -1);
  struct Case {
    uint64_t value;
    bool alwaysPost;
    bool posts;
  } cases[] = {{7, false, true}, {7, false, false}, {7, true, true}, {8, false, true}};
  // The cases build on one another through a single token. The first 7 is new and posts, the
  // second 7 is skipped, the third posts because alwaysPost overrides the comparison, and 8 posts
  // because it differs from the stored 7.
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.value << (c.alwaysPost ? " always" : ""));
    const size_t before = platform::notify::testing::postedNames().size();
    onDaemon([&] { daemon_->updateNotifyToken_withValue_withNotificationName_alwaysPost(token, c.value, name, c.alwaysPost); });
    EXPECT_EQ(platform::notify::testing::postedNames().size() - before, c.posts ? 1u : 0u);
    uint64_t read = 0;
    onDaemon([&] { read = daemon_->readNotifyToken(token); });
    // The stored value is right in every case, including the one where no notification went out.
    EXPECT_EQ(read, c.value);
  }
  EXPECT_TRUE(logs_.contains("Skipping token " + std::to_string(token) + " update, looks like it is already set to value 7"));

  onDaemon([&] { daemon_->updateNotifyToken_withValue_withNotificationName(-1, 3, name); });
  EXPECT_TRUE(logs_.contains("Can't update token -1, == NOTIFY_TOKEN_INVALID"));
  // Starts at 1 so that the 0 expected below has to come from reading the invalid token.
  uint64_t invalid = 1;
  onDaemon([&] { invalid = daemon_->readNotifyToken(-1); });
  EXPECT_EQ(invalid, 0u);
}

TEST_F(ChainOperationsTest, BluetoothInitBlocksRunOnceAtTheFirstKnownStateInOrder) {
  auto air = platform::bluetooth::sim::Air::create();
  // install returns the stack that was in place before; it is kept so that the end of the test can
  // put it back.
  auto previous = platform::bluetooth::Stack::install(air);
  air->setPowerState(platform::bluetooth::ManagerState::Unknown);
  std::vector<int> ran;
  onDaemon([&] {
    // One block is added before the Bluetooth set-up and the other is passed to it. Both wait for
    // the radio's state, and the one added first runs first.
    daemon_->addBluetoothInitBlock([&] { ran.push_back(1); });
    daemon_->initBluetoothWithBlock([&] { ran.push_back(2); });
  });
  EXPECT_TRUE(ran.empty());
  // The peripheral manager exists already, even though its state is unknown and no block has run.
  EXPECT_TRUE(daemon_->peripheral());
  // Powered off counts as a known state and releases the blocks. The change to powered on that
  // follows must not run them a second time.
  air->setPowerState(platform::bluetooth::ManagerState::PoweredOff);
  env_.runUntilIdle();
  air->setPowerState(platform::bluetooth::ManagerState::PoweredOn);
  env_.runUntilIdle();
  EXPECT_EQ(ran, (std::vector<int>{1, 2}));
  // A later call makes a new manager, which learns its state at its first callback; the
  // block then runs once.
  onDaemon([&] { daemon_->initBluetoothWithBlock([&] { ran.push_back(3); }); });
  EXPECT_EQ(ran, (std::vector<int>{1, 2, 3}));
  EXPECT_TRUE(logs_.contains("initBluetoothWithBlock(block)"));
  bool connected = false;
  bool poweredOn = false;
  onDaemon([&] {
    connected = daemon_->isBluetoothConnected();
    poweredOn = daemon_->isBluetoothPoweredOn();
  });
  EXPECT_TRUE(connected);
  EXPECT_TRUE(poweredOn);
  // Starts advertising directly on the peripheral, so that forceEndAdvertising has something to
  // stop.
  onDaemon([&] { daemon_->peripheral()->startAdvertising({}); });
  ASSERT_TRUE(air->advertisementData());
  onDaemon([&] { daemon_->forceEndAdvertising(); });
  EXPECT_FALSE(air->advertisementData());
  air->setPowerState(platform::bluetooth::ManagerState::PoweredOff);
  env_.runUntilIdle();
  onDaemon([&] {
    connected = daemon_->isBluetoothConnected();
    poweredOn = daemon_->isBluetoothPoweredOn();
  });
  // isBluetoothConnected stays true with the radio switched off, so it cannot stand in for
  // isBluetoothPoweredOn.
  EXPECT_TRUE(connected);
  EXPECT_FALSE(poweredOn);
  onDaemon([&] { daemon_->initBluetoothWithBlock(nullptr); });
  EXPECT_TRUE(logs_.contains("initBluetoothWithBlock(no block)"));
  // The peripheral was made on this test's simulated radio, so it is dropped on the daemon's queue
  // before the earlier stack is put back.
  onDaemon([&] { hook().peripheral() = nullptr; });
  platform::bluetooth::Stack::install(previous);
}

TEST_F(ChainOperationsTest, UnlockWorkBeforeEnablingOnlyFeedsTheMachine) {
  makeActive(machineIn("unpaired", std::nullopt), managerFor(std::nullopt, false));
  onDaemon([&] { daemon_->deviceUnlocked(); });
  EXPECT_TRUE(logs_.contains("deviceUnlocked called"));
  EXPECT_TRUE(logs_.contains("redisplayRunVarloDialog"));
  // "_redisplayRunVarloDialog" contains the text checked one line above, so that check alone could
  // not tell the two apart. This one shows that the work stopped at the outer call.
  EXPECT_FALSE(logs_.contains("_redisplayRunVarloDialog"));
  EXPECT_FALSE(logs_.contains("pollProperties"));
}

// The change observer, on a settled daemon: each diff posts the registry's notifications
// and queues the daemon's reactions.
class ChangeObserverTest : public StartUpChainTest {
 protected:
  // The launch has finished before a test body starts, so the notifications counted later come
  // from the test's own changes. A fatal failure here makes the framework skip the body.
  void SetUp() override {
    writeRegistry({{kWatchA, record(false, true)}, {kWatchB, record(false, false)}});
    start();
    ASSERT_TRUE(settled());
  }
  std::vector<std::string> postedAfter(const std::vector<std::pair<UUID, VKDevice::Properties>>& changes) {
    // The simulated notification list keeps growing, so its present length marks where the posts
    // caused by this change begin.
    const size_t before = platform::notify::testing::postedNames().size();
    daemon_test::writeRecords(*daemon_, changes);
    env_.runUntilIdle();
    // Other names posted along the way are ignored. The result keeps order and repeats, so a
    // notification posted twice would not equal a list that expects it once.
    static const std::set<std::string> observed{
        VKPairedDeviceRegistryDeviceDidPairKestroNotification,
        VKPairedDeviceRegistryDeviceDidUnpairKestroNotification,
        VKPairedDeviceRegistryPairedDeviceDidChangeVersionKestroNotification,
        VKPairedDeviceRegistryPairedDeviceDidChangeCapabilitiesKestroNotification,
        VKPairedDeviceRegistryDeviceIsPairingLinkIsUpKestroNotification,
        VKPairedDeviceRegistryRemoteUnpairingBeginningKestroNotification};
    const auto all = platform::notify::testing::postedNames();
    std::vector<std::string> names;
    for (size_t i = before; i < all.size(); ++i)
      if (observed.count(all[i])) names.push_back(all[i]);
    return names;
  }
};

TEST_F(ChangeObserverTest, EachPropertyChangePostsItsNotification) {
  struct Case {
    const char* what;
    std::vector<std::pair<UUID, VKDevice::Properties>> changes;
    std::vector<std::string> expected;
  } cases[] = {
      {"pairing", {{kWatchA, {{VKDevicePropertyIsPaired, Value(true)}}}}, {VKPairedDeviceRegistryDeviceDidPairKestroNotification}},
      {"unpairing after a failure", {{kWatchA, {{_VKDevicePropertyLastPairingError, Value(int64_t{11})}, {VKDevicePropertyIsPaired, Value(false)}}}}, {}},
      {"unpairing", {{kWatchB, {{VKDevicePropertyIsPaired, Value(false)}}}}, {VKPairedDeviceRegistryDeviceDidUnpairKestroNotification}},
      {"version", {{kWatchB, {{VKDevicePropertySystemBuildVersion, Value("21A1")}}}}, {VKPairedDeviceRegistryPairedDeviceDidChangeVersionKestroNotification}},
      {"capabilities of an inactive device", {{kWatchB, {{_VKDevicePropertyCapabilities, Value("caps")}}}}, {VKPairedDeviceRegistryPairedDeviceDidChangeCapabilitiesKestroNotification}},
      {"link up while not paired", {{kWatchB, {{_VKDevicePropertyCompatibilityState, Value(int64_t{3})}}}}, {VKPairedDeviceRegistryDeviceIsPairingLinkIsUpKestroNotification}},
      {"configure state 2", {{kWatchB, {{_VKDevicePropertyCompatibilityState, Value(int64_t{2})}}}}, {}},
      {"remote unpairing", {{kWatchB, {{_VKDevicePropertyRemoteUnpairingStarted, Value(true)}}}}, {VKPairedDeviceRegistryRemoteUnpairingBeginningKestroNotification}},
  };
  // The cases run in order on one daemon and one registry. The first makes kWatchA paired, and the
  // second unpairs it together with a pairing error, which must post nothing. The kWatchB
  // unpairing case writes false to a record set up as unpaired and still expects its post, so the
  // written property counts even without an earlier pairing.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(postedAfter(c.changes), c.expected);
  }
}

TEST_F(ChangeObserverTest, ActivationRetargetsTheRecoveryManagerAndADuplicateAddressUnpairsTheOther) {
  // Both devices change in a single diff, so the active role moves from kWatchA to kWatchB in one
  // step, and the recovery manager must follow the newly active device.
  postedAfter({{kWatchB, {{VKDevicePropertyIsActive, Value(true)}}}, {kWatchA, {{VKDevicePropertyIsActive, Value(false)}}}});
  EXPECT_EQ(daemon_->activeRecoveryManager()->deviceID(), kWatchB);

  postedAfter({{kWatchA, {{VKDevicePropertyBluetoothMACAddress, Value("AA:BB")}}}});
  // The first address has no duplicate yet. Clearing the list ensures that just the requests
  // caused by the second write are examined.
  daemon_->unpairRequests.clear();
  postedAfter({{kWatchB, {{VKDevicePropertyBluetoothMACAddress, Value("AA:BB")}}}});
  std::vector<UUID> unpaired;
  for (const auto& request : daemon_->unpairRequests) {
    EXPECT_EQ(request.reason, 0u);
    EXPECT_TRUE(request.later);
    unpaired.insert(unpaired.end(), request.ids.begin(), request.ids.end());
  }
  // kWatchB receives the address last and is the active device, so kWatchA is the one to go. The
  // exact list also rules out a repeated request and one for kWatchB.
  EXPECT_EQ(unpaired, std::vector<UUID>{kWatchA});
}

// The coordinator pairing a phone through the real daemon: every answer the daemon owes the
// coordinator arrives, so the pairing runs on to the messaging link.
class CoordinatorPairingTest : public StartUpChainTest {
 protected:
  // Sees the notices the daemon sends its pairing clients.
  class NoticeRecordingDaemon : public daemon_test::RecordingDaemon {
   public:
    // init is called once the object is complete and owned by a shared_ptr. Virtual calls made
    // during the launch therefore reach the overrides in this class, which they would not do from
    // a base class constructor.
    static std::shared_ptr<NoticeRecordingDaemon> make() {
      std::shared_ptr<NoticeRecordingDaemon> daemon(new NoticeRecordingDaemon());
      daemon->init(true);
      return daemon;
    }
    // Records the passcode and then passes it to the real sender, so the daemon behaves as it
    // would without the recorder.
    void sendQLNDeviceNeedsPasscodeMessage_passcode(const UUID& pairingID, uint32_t passcode) override {
      passcodes.emplace_back(pairingID, passcode);
      VKPairingDaemon::sendQLNDeviceNeedsPasscodeMessage_passcode(pairingID, passcode);
    }
    std::vector<std::pair<UUID, uint32_t>> passcodes;
  };

  // The messaging phone has to exist before startAndAdvertise makes the daemon that will talk to
  // it.
  CoordinatorPairingTest() { mxrPhone_ = platform::mxr::sim::Phone::create(); }
  // The pairing is ended before the fixture takes the radio away, so the coordinator lets
  // go of what it made on it.
  ~CoordinatorPairingTest() override {
    // A test that stopped early may have no daemon or no coordinator to wind down.
    if (daemon_ && daemon_->ep()) {
      onDaemon([this] { daemon_->ep()->setPairingMode(VKPairingModeInactive); });
      // Virtual time has to pass here for the coordinator's delayed clean-up to run while the
      // radio and the phone are still present.
      env_.advance(5);
    }
    phone_.reset();
  }

  // Used in place of start(), because these tests need the daemon that records notices. The phone
  // is added after the daemon has settled and advertised for three seconds, so it connects to a
  // watch that is ready to pair.
  void startAndAdvertise(VKPairingMode mode) {
    recording_ = NoticeRecordingDaemon::make();
    daemon_ = recording_;
    env_.runUntilIdle();
    ASSERT_TRUE(settled());
    ASSERT_TRUE(daemon_->ep());
    onDaemon([&] { daemon_->ep()->advertiseAndPairWithAdvertisedName_andPairingMode_withGetStartedBlock("W", mode, nullptr); });
    env_.advance(3);
    phone_ = air_->addPhone(kPhoneBT, -40);
    phone_->connectToWatch([](platform::ErrorRef) {});
    env_.runUntilIdle();
  }
  // Finds the record by the phone's Bluetooth identifier, since the pairing ID is not known to the
  // test beforehand. The identifier is accepted as a UUID or as its string form, and an empty
  // result means that no record carries it.
  std::optional<UUID> pairedRecord() {
    for (const auto& id : daemon_->collection()->pairingIDs()) {
      auto device = daemon_->collection()->objectForKeyedSubscript(id);
      const Value* bt = device ? device->valueForProperty(_VKDevicePropertyBluetoothIdentifier) : nullptr;
      if (bt && (bt->asUUID() == kPhoneBT || (bt->asString() && *bt->asString() == kPhoneBT.string()))) return id;
    }
    return std::nullopt;
  }
  // Keeps just the calls made for this phone, in the order they came, so the order of the
  // operations can be checked too.
  std::vector<std::string> localPairing() const {
    std::vector<std::string> ops;
    for (const auto& call : mxrPhone_->localPairingCalls())
      if (call.device == kPhoneBT) ops.push_back(call.operation);
    return ops;
  }

  // mxrPhone_ is the phone's messaging side and phone_ its presence on the simulated radio.
  // recording_ and daemon_ share one object; the second pointer gives access to the recorded
  // passcodes.
  std::shared_ptr<platform::mxr::sim::Phone> mxrPhone_;
  std::shared_ptr<NoticeRecordingDaemon> recording_;
  platform::bluetooth::sim::RemotePhoneRef phone_;
};

TEST_F(CoordinatorPairingTest, AnOutOfBandPairingWritesThePhonesRecordAndItsStoreAndReachesTheMessagingLink) {
  startAndAdvertise(VKPairingModeWatchOOB);
  platform::bluetooth::sim::PairingScript script;
  script.type = platform::bluetooth::PairingType::PasskeyOutOfBand;
  // The key is the one the watch side produced, so it can be read only after startAndAdvertise;
  // the phone hands it back as proof of the out-of-band exchange.
  script.oobKey = air_->latestLocalOOBData();
  phone_->requestPairing(script);
  env_.runUntilIdle();

  EXPECT_EQ(phone_->lastPairingSucceeded(), std::optional<bool>(true));
  const auto id = pairedRecord();
  ASSERT_TRUE(id);
  auto device = daemon_->collection()->objectForKeyedSubscript(*id);
  EXPECT_EQ(*device->valueForProperty(VKDevicePropertyAdvertisedName), Value("W"));
  EXPECT_EQ(*device->valueForProperty(VKDevicePropertyIsActive), Value(true));
  EXPECT_EQ(*device->valueForProperty(_VKDevicePropertyPairingStatusBluetoothPaired), Value(true));
  const Value* store = device->valueForProperty(VKDevicePropertyLocalPairingDataStorePath);
  // The pointer is dereferenced below, so the test must stop here if the property is missing.
  ASSERT_TRUE(store);
  EXPECT_EQ(*store, Value(temp_.libraryDirectory() + "/DeviceRegistry/" + id->string()));
  // The path in the record is not enough: the directory itself must have been created as well.
  EXPECT_TRUE(platform::files::isDirectory(*store->asString()));
  EXPECT_EQ(daemon_->bluetoothIDToPairingID().at(kPhoneBT), *id);
  // The Bluetooth layer's device is written with its fixed signal strength.
  EXPECT_EQ(*device->valueForProperty(_VKDevicePropertyRSSI), Value(int64_t{-30}));
  // The messaging link is asked to add the phone before it is asked to connect to it, and each
  // happens once.
  EXPECT_EQ(localPairing(), (std::vector<std::string>{"add", "connect"}));
  EXPECT_FALSE(logs_.contains("not available in this daemon yet: -[VKPairingDaemon create"));
  EXPECT_FALSE(logs_.contains("Failed to create directory"));
}

TEST_F(CoordinatorPairingTest, APasskeyPairingHandsThePasskeyToTheNoticeSenderAndNeverToALog) {
  startAndAdvertise(VKPairingModeWatchPasscode);
  platform::bluetooth::sim::PairingScript script;
  script.type = platform::bluetooth::PairingType::PasskeyDisplay;
  // A distinctive six-digit number, so that searching the log for it does not match something
  // unrelated.
  script.passkey = 246813;
  phone_->requestPairing(script);
  env_.runUntilIdle();
  // One notice exactly, and a fatal check because the next lines index the list.
  ASSERT_EQ(recording_->passcodes.size(), 1u);
  EXPECT_EQ(recording_->passcodes[0].second, 246813u);
  // The notice must name the same pairing ID as the record written for this phone, so a client can
  // match the passkey to its device.
  EXPECT_EQ(pairedRecord(), recording_->passcodes[0].first);
  EXPECT_FALSE(logs_.contains("246813"));
}

}  // namespace
}  // namespace daemon_test
